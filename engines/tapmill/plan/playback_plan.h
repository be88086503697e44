// The playback planner: turns a recording's events into actions with the recorder settings' real
// or fixed delays, speed, passes and position jitter, shifted by an offset.
//
// Jitter moves whole gestures: a press made while the plan holds no button draws one offset, and
// every positioned event until the plan's last held button is released (further presses, drags,
// moves, scrolls, the releases) takes that same offset. So a jittered click is still a press and a
// release at one place, never a short drag, and a recorded drag keeps its shape. Moves and scrolls
// outside a gesture are not jittered; a release with no gesture open (a recording that starts
// with the button already down) draws an offset of its own.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <span>

#include "engines/tapmill/model/recording.h"
#include "engines/tapmill/model/settings.h"
#include "engines/tapmill/plan/chain.h"

namespace tapmill::plan {

struct PlaybackOptions {
  int64_t Start = 0;    // the plan's start time
  int64_t OffsetX = 0;  // added to every recorded position
  int64_t OffsetY = 0;
  plan::Rand* Rand = nullptr;  // may be null; must outlive the plan
};

class PlaybackPlan final : public Source {
 public:
  // `events` are the caller's and must outlive the plan; they are not copied.
  PlaybackPlan(std::span<const model::RecEvent> events, const PlaybackOptions& options,
               const model::RecorderSettings& settings);

  DoneInfo Done() const override;
  bool Next(int64_t now, Action& out) override;
  void Shift(int64_t d) override { chain_.Shift(d); }
  // The current pass, from 1 (0 before the first action).
  int64_t Pass() const { return pass_; }

 private:
  void Fill(const model::RecEvent& ev, Action& a);
  // The jitter of one recorded event, and the gesture bookkeeping that decides it.
  void Jitter(const model::RecEvent& ev, int64_t& dx, int64_t& dy);
  void Draw(int64_t& dx, int64_t& dy);

  std::span<const model::RecEvent> events_;
  model::RecorderSettings s_;
  PlaybackOptions o_;
  internal::Chain chain_;
  size_t index_ = 0;
  int64_t pass_ = 0;
  bool done_ = false;
  // Where the plan's last action with a position put the pointer.
  bool placed_ = false;
  int64_t placed_x_ = 0;
  int64_t placed_y_ = 0;
  // The buttons the plan's presses hold down (by button number), and the offset of the gesture
  // they make. Kept across passes: a pass that ends with a button down leaves it down on the
  // desktop, so the next pass is still inside that gesture until the button comes up.
  std::bitset<256> held_;
  int64_t gesture_dx_ = 0;
  int64_t gesture_dy_ = 0;
};

// With no events the plan is done at once ("Nothing to do").
std::unique_ptr<PlaybackPlan> NewPlaybackPlan(std::span<const model::RecEvent> events,
                                              const PlaybackOptions& options,
                                              const model::RecorderSettings& settings);

}  // namespace tapmill::plan
