#include "engines/tapmill/core/exec.h"

#include <algorithm>

namespace tapmill::core {

namespace {
common::Result<sched::CursorPos> Pos(const common::Result<std::pair<int64_t, int64_t>>& c) {
  if (!c.ok()) return c.error();
  return sched::CursorPos{c->first, c->second};
}
}  // namespace

common::Result<sched::CursorPos> BackendExec::Cursor() { return Pos(B->Cursor()); }

common::Result<sched::CursorPos> BackendExec::Cursor(const common::StopSignal& stop) { return Pos(B->Cursor(stop)); }

// An event the input layer gave up did not happen; the rest of the action still goes (the
// releases after a media key given up must not be left out), and the first such error is
// answered at the end. Any other failure stops at once.
common::Error BackendExec::Exec(std::span<const input::Event> events) {
  common::Error not_posted;
  for (const input::Event& e : events) {
    common::Error err = B->Inject(e);
    if (!err) continue;
    if (!common::Is(err, input::ErrNotPosted)) return err;
    if (!not_posted) not_posted = err;
  }
  return not_posted;
}

common::Error BackendExec::ReleaseAll() { return B->ReleaseAll(); }

common::Error BackendExec::Exec(std::span<const input::Event> events, const common::StopSignal& stop) {
  common::Error not_posted;
  for (const input::Event& e : events) {
    common::Error err = B->Inject(e, stop);
    if (!err) continue;
    if (!common::Is(err, input::ErrNotPosted)) return err;
    if (!not_posted) not_posted = err;
  }
  return not_posted;
}

common::Error BackendExec::ReleaseAll(const common::StopSignal& stop) { return B->ReleaseAll(stop); }

uint16_t ModifierBit(uint16_t usage) {
  switch (usage) {
    case 0xE0: return 0x04;
    case 0xE1: return 0x01;
    case 0xE2: return 0x10;
    case 0xE3: return 0x40;
    case 0xE4: return 0x08;
    case 0xE5: return 0x02;
    case 0xE6: return 0x20;
    case 0xE7: return 0x80;
    default: return 0;
  }
}

common::Error Tracker::Exec(std::span<const input::Event> events) {
  // Built only when a release is left out, so an action that loses nothing is passed on as it is.
  std::vector<input::Event> kept;
  bool left_out = false;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < events.size(); ++i) {
      const input::Event& e = events[i];
      bool keep = true;
      if (e.Kind == "key" && e.Usage != 0 && !e.Repeat) {
        if (e.Down) {
          if (!keys_.count(e.Usage)) order_.push_back(e.Usage);
          keys_[e.Usage] = e.Mods;
        } else if (keys_.erase(e.Usage) != 0) {
          // Only held keys stay in the press order, so a long run of taps keeps it as small as
          // what is held; the order of the keys still down is unchanged.
          order_.erase(std::find(order_.begin(), order_.end(), e.Usage));
        }
      } else if (e.Kind == "button") {
        if (e.Down) {
          buttons_[e.Button] = {e.X, e.Y};
        } else {
          // A button the run does not hold was never pressed by it (the press was skipped over
          // the app's own window) or was let go of already (a pause released it): its release
          // would land wherever the pointer is now, on something the run never pressed.
          keep = buttons_.erase(e.Button) != 0;
        }
      }
      if (!keep && !left_out) {
        left_out = true;
        kept.assign(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (keep && left_out) {
        kept.push_back(e);
      }
    }
  }
  if (!left_out) return ex_->Exec(events, stop_);
  if (kept.empty()) return {};
  return ex_->Exec(kept, stop_);
}

void Tracker::Release() {
  std::vector<input::Event> releases;
  {
    std::lock_guard lock(mu_);
    // order_ holds each held key once, at its latest press since it was last up.
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      releases.push_back(input::KeyEvent(*it, keys_.at(*it) & ~ModifierBit(*it), false));
    }
    for (int64_t b = 1; b <= 32; b++) {
      auto it = buttons_.find(b);
      if (it == buttons_.end()) continue;
      releases.push_back(input::ButtonEvent(b, false, 1, it->second.first, it->second.second));
    }
    keys_.clear();
    order_.clear();
    buttons_.clear();
  }
  for (const input::Event& e : releases) ex_->Exec(std::span<const input::Event>(&e, 1), stop_);
  ex_->ReleaseAll(stop_);
}

size_t Tracker::Kept() {
  std::lock_guard lock(mu_);
  return keys_.size() + order_.size() + buttons_.size();
}

}  // namespace tapmill::core
