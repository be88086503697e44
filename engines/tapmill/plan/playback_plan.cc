#include "engines/tapmill/plan/playback_plan.h"

#include <cmath>

namespace tapmill::plan {

namespace {

model::RecorderSettings Normalized(const model::RecorderSettings& s) {
  model::RecorderSettings c = s;
  c.Normalize();
  return c;
}

}  // namespace

PlaybackPlan::PlaybackPlan(std::span<const model::RecEvent> events, const PlaybackOptions& options,
                           const model::RecorderSettings& settings)
    : events_(events), s_(Normalized(settings)), o_(options) {
  chain_.start = options.Start;
  if (events_.empty()) {
    done_ = true;
    chain_.reason = kReasonNothingToDo;
  }
}

DoneInfo PlaybackPlan::Done() const {
  if (chain_.reason.empty()) return {kReasonPlaybackFinished, 0};
  return {chain_.reason, 0};
}

bool PlaybackPlan::Next(int64_t now, Action& out) {
  if (done_) return false;
  const bool forever = s_.PlaybackRepeatUntilStopped;
  if (index_ == 0) {
    if (!forever && pass_ >= s_.PlaybackRepeatCount) {
      done_ = true;
      chain_.reason = kReasonPlaybackFinished;
      return false;
    }
    ++pass_;
  }
  const model::RecEvent& ev = events_[index_];
  const int64_t delay = s_.UseRealDelays ? ev.DelayMs : s_.FixedDelayMs;
  const int64_t gap =
      static_cast<int64_t>(std::llround(static_cast<double>(delay) * 1e6 / s_.PlaybackSpeed));
  const int64_t t = chain_.Place(gap, now);
  chain_.Commit(t);

  out = Action{};
  Fill(ev, out);
  out.At = t;
  out.Gap = gap;
  out.Cycle = pass_;
  out.Index = static_cast<int64_t>(index_);
  if (++index_ == events_.size()) {
    index_ = 0;
    out.EndOfCycle = true;
    if (!forever && pass_ >= s_.PlaybackRepeatCount) {
      done_ = true;
      chain_.reason = kReasonPlaybackFinished;
    }
  }
  return true;
}

void PlaybackPlan::Fill(const model::RecEvent& ev, Action& a) {
  using model::RecKind;
  int64_t dx = 0;
  int64_t dy = 0;
  Jitter(ev, dx, dy);
  const int64_t x = ev.X + o_.OffsetX + dx;
  const int64_t y = ev.Y + o_.OffsetY + dy;
  a.X = x;
  a.Y = y;
  switch (ev.Kind) {
    case RecKind::kKeyDown:
    case RecKind::kKeyUp:
      a.Events.push_back(KeyEvent(ev.Usage, ev.Mods, ev.Kind == RecKind::kKeyDown));
      break;
    case RecKind::kScroll: {
      a.HasPos = true;
      Event wheel;
      wheel.Kind = "wheel";
      wheel.DX = static_cast<double>(ev.ScrollX);
      wheel.DY = static_cast<double>(ev.ScrollY);
      wheel.Pixel = ev.Pixel;
      a.Events.reserve(2);
      a.Events.push_back(MoveEvent(x, y));
      a.Events.push_back(std::move(wheel));
      break;
    }
    case RecKind::kMouseDown:
    case RecKind::kMouseUp: {
      // The helper presses and releases where the pointer is, so the pointer goes to the
      // recorded (offset, jittered) place first; with a button held that move is a drag. A release
      // where the press (or the drag before it) left the pointer needs none: a move of nothing
      // with the button down would put a drag into a plain click.
      a.HasPos = true;
      const bool down = ev.Kind == RecKind::kMouseDown;
      a.Events.reserve(2);
      if (down || !placed_ || placed_x_ != x || placed_y_ != y) a.Events.push_back(MoveEvent(x, y));
      a.Events.push_back(
          ButtonEvent(static_cast<int64_t>(ev.Button), down, ev.Clicks < 1 ? 1 : ev.Clicks, x, y));
      if (down) a.Clicks = 1;
      break;
    }
    case RecKind::kMouseDrag:
    case RecKind::kMouseMove:
      a.HasPos = true;
      a.Events.push_back(MoveEvent(x, y));
      break;
    default:
      break;
  }
  if (a.HasPos) {
    placed_ = true;
    placed_x_ = x;
    placed_y_ = y;
  }
}

void PlaybackPlan::Jitter(const model::RecEvent& ev, int64_t& dx, int64_t& dy) {
  using model::RecKind;
  const size_t button = static_cast<size_t>(ev.Button);
  switch (ev.Kind) {
    case RecKind::kMouseDown:
      // Only the first press of a gesture draws: a press made with a button already down would
      // otherwise pull the held button across the desktop to a new place.
      if (held_.none()) Draw(gesture_dx_, gesture_dy_);
      held_.set(button);
      dx = gesture_dx_;
      dy = gesture_dy_;
      break;
    case RecKind::kMouseUp:
      if (held_.none()) {
        Draw(dx, dy);
        break;
      }
      held_.reset(button);
      dx = gesture_dx_;
      dy = gesture_dy_;
      break;
    case RecKind::kMouseDrag:
    case RecKind::kMouseMove:
    case RecKind::kScroll:
      // With a button down the pointer stays on the gesture's offset: going back to the recorded
      // place would drag the held button there and back.
      if (held_.any()) {
        dx = gesture_dx_;
        dy = gesture_dy_;
      }
      break;
    default:
      break;
  }
}

// x is drawn first, then y, each uniform over -j..j; no jitter draws nothing.
void PlaybackPlan::Draw(int64_t& dx, int64_t& dy) {
  const int64_t j = s_.JitterPx;
  if (j <= 0 || o_.Rand == nullptr) {
    dx = 0;
    dy = 0;
    return;
  }
  dx = o_.Rand->Int64N(2 * j + 1) - j;
  dy = o_.Rand->Int64N(2 * j + 1) - j;
}

std::unique_ptr<PlaybackPlan> NewPlaybackPlan(std::span<const model::RecEvent> events,
                                              const PlaybackOptions& options,
                                              const model::RecorderSettings& settings) {
  return std::make_unique<PlaybackPlan>(events, options, settings);
}

}  // namespace tapmill::plan
