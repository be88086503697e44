#include "engines/tapmill/model/profile.h"

#include <array>

#include "common/text.h"

namespace tapmill::model {

std::string Profile::Refusal() const {
  if (Kind.empty() || Kind == kKindClicker || Kind == kKindKeys) return "";
  if (Kind == kKindPlayback) return Recording.empty() ? "a playback profile needs a recording" : "";
  return "unknown kind " + common::Quote(Kind);
}

common::Error Profile::Normalize() {
  Name = std::string(common::TrimSpace(Name));
  if (Name.empty()) Name = "Untitled";
  // Cut at a character boundary so the stored name is still the name the user gave.
  if (Name.size() > kMaxProfileNameBytes) Name.resize(common::TruncateUTF8(Name, kMaxProfileNameBytes).size());

  if (std::string why = Refusal(); !why.empty()) {
    return common::Error::New("profile " + common::Quote(Name) + ": " + why);
  }
  if (Kind == kKindKeys) {
    if (!Keys) Keys = DefaultKeySettings();
    Keys->Normalize();
  } else if (Kind == kKindPlayback) {
    if (!Recorder) Recorder = DefaultRecorderSettings();
    Recorder->Normalize();
  } else {
    Kind = kKindClicker;
    if (!Clicker) Clicker = DefaultClickSettings();
    Clicker->Normalize();
  }
  if (Kind != kKindPlayback) OwnRecording = false;
  if (Hotkey && Hotkey->Usage == 0) Hotkey.reset();
  return {};
}

namespace {

constexpr std::array<std::string_view, 4> kIntervalParts = {"intervalHours", "intervalMins", "intervalSecs",
                                                             "intervalMillis"};
constexpr std::array<std::string_view, 3> kDurationParts = {"durationHours", "durationMins", "durationSecs"};

struct PartsGiven {
  std::array<bool, 4> interval{};
  std::array<bool, 3> duration{};
};

// Which parts the members of `object` that decode into the settings `field` give, matched as the
// binding matches names (without regard to case). They decode one after another: a null member
// resets the settings, so only what follows the last null counts.
PartsGiven Given(common::json::Value object, std::string_view field) {
  PartsGiven given;
  for (size_t i = 0, n = object.Size(); i < n; ++i) {
    const common::json::Value::Member m = object.MemberAt(i);
    if (!common::EqualFold(m.name, field)) continue;
    if (m.value.IsNull()) {
      given = PartsGiven{};
      continue;
    }
    for (size_t j = 0, parts = m.value.Size(); j < parts && m.value.IsObject(); ++j) {
      const common::json::Value::Member part = m.value.MemberAt(j);
      if (part.value.IsNull()) continue;  // leaves the part as it was
      for (size_t k = 0; k < kIntervalParts.size(); ++k) {
        if (common::EqualFold(part.name, kIntervalParts[k])) given.interval[k] = true;
      }
      for (size_t k = 0; k < kDurationParts.size(); ++k) {
        if (common::EqualFold(part.name, kDurationParts[k])) given.duration[k] = true;
      }
    }
  }
  return given;
}

template <size_t N>
void ZeroLeftOut(const std::array<bool, N>& given, const std::array<int64_t*, N>& parts) {
  bool any = false;
  for (bool g : given) any = any || g;
  if (!any) return;
  for (size_t k = 0; k < N; ++k) {
    if (!given[k]) *parts[k] = 0;
  }
}

template <class S>
void OneSetting(common::json::Value object, std::string_view field, std::optional<S>& s) {
  if (!s) return;
  const PartsGiven given = Given(object, field);
  ZeroLeftOut(given.interval, std::array<int64_t*, 4>{&s->IntervalHours, &s->IntervalMins, &s->IntervalSecs,
                                                      &s->IntervalMillis});
  ZeroLeftOut(given.duration, std::array<int64_t*, 3>{&s->DurationHours, &s->DurationMins, &s->DurationSecs});
}

}  // namespace

void JsonDecoded(Profile& p, common::json::Value object) {
  OneSetting(object, "clicker", p.Clicker);
  OneSetting(object, "keys", p.Keys);
}

}  // namespace tapmill::model
