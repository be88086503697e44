// The playback planner: turns a recording's events into actions with the recorder settings' real
// or fixed delays, speed, passes and position jitter, shifted by an offset.
#pragma once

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
};

// With no events the plan is done at once ("Nothing to do").
std::unique_ptr<PlaybackPlan> NewPlaybackPlan(std::span<const model::RecEvent> events,
                                              const PlaybackOptions& options,
                                              const model::RecorderSettings& settings);

}  // namespace tapmill::plan
