#include "engines/tapmill/plan/key_plan.h"

#include <algorithm>

namespace tapmill::plan {

namespace {

struct ModKey {
  uint16_t bit;
  uint16_t usage;
};

// The order in which modifiers are pressed; releases go in reverse.
constexpr ModKey kModOrder[] = {
    {0x04, 224}, {0x08, 228}, {0x01, 225}, {0x02, 229}, {0x10, 226}, {0x20, 230}, {0x40, 227}, {0x80, 231},
};

model::KeySettings Normalized(const model::KeySettings& s) {
  model::KeySettings c = s;
  c.Normalize();
  return c;
}

}  // namespace

std::pair<std::vector<Event>, std::vector<Event>> KeyPress(uint16_t usage, uint16_t mods) {
  std::pair<std::vector<Event>, std::vector<Event>> out;
  auto& [presses, releases] = out;
  uint16_t held = 0;
  for (const ModKey& m : kModOrder) {
    if ((mods & m.bit) == 0) continue;
    held |= m.bit;
    presses.push_back(KeyEvent(m.usage, held, true));
  }
  presses.push_back(KeyEvent(usage, held, true));
  releases.push_back(KeyEvent(usage, held, false));
  for (auto it = std::rbegin(kModOrder); it != std::rend(kModOrder); ++it) {
    if ((held & it->bit) == 0) continue;
    held &= static_cast<uint16_t>(~it->bit);
    releases.push_back(KeyEvent(it->usage, held, false));
  }
  return out;
}

KeyPlan::KeyPlan(const model::KeySettings& settings, int64_t start, Rand* rand)
    : CyclePlan(start, rand), s_(Normalized(settings)) {
  SetLimits(s_.DurationMs() * kMillisecond, s_.RepeatMode == model::kRepeatTimes, s_.RepeatCount);
  std::tie(presses_, releases_) = KeyPress(s_.Usage, s_.Mods);
}

int64_t KeyPlan::IntervalGap() {
  const int64_t ms = std::max<int64_t>(s_.IntervalMs(), 1);
  return RandomGap(ms * kMillisecond, s_.RandomMs * kMillisecond, rand_);
}

void KeyPlan::PlanCycle(int64_t gap) {
  ++cycles_;
  auto add = [&](int64_t step_gap, std::vector<Event> events, bool end) {
    Step st;
    st.Gap = step_gap;
    st.Action.Events = std::move(events);
    st.Action.Cycle = cycles_;
    st.Action.EndOfCycle = end;
    st.Action.Index = -1;
    steps_.push_back(std::move(st));
  };
  if (!s_.Text.empty()) {
    // The helper types the text; no key is pressed.
    Event e;
    e.Kind = "key";
    e.Text = s_.Text;
    e.Down = true;
    add(gap, {std::move(e)}, true);
    return;
  }
  if (s_.HoldMs > 0) {
    add(gap, presses_, false);
    add(s_.HoldMs * kMillisecond, releases_, true);
    return;
  }
  std::vector<Event> both = presses_;
  both.insert(both.end(), releases_.begin(), releases_.end());
  add(gap, std::move(both), true);
}

std::unique_ptr<KeyPlan> NewKeyPlan(const model::KeySettings& settings, int64_t start, Rand* rand) {
  return std::make_unique<KeyPlan>(settings, start, rand);
}

}  // namespace tapmill::plan
