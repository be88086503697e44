// How runs reach the input layer: the executor over the input backend, the executor that posts
// nothing (the benchmark), and the held-input tracker that wraps the engine's executor for one
// run so that every key and button the run leaves pressed is released at its end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engines/input/input.h"
#include "engines/tapmill/sched/run.h"

namespace tapmill::core {

// Posts through the input backend: Exec injects each event in order and stops at the first the
// backend refuses; an event the backend gave up (input::ErrNotPosted) does not stop the rest, and
// its error is answered once all were tried. Safe for concurrent use when the backend is.
class BackendExec final : public sched::Executor {
 public:
  explicit BackendExec(std::shared_ptr<input::Backend> b) : B(std::move(b)) {}
  common::Result<sched::CursorPos> Cursor() override;
  common::Error Exec(std::span<const input::Event> events) override;
  common::Error ReleaseAll() override;
  common::Error Exec(std::span<const input::Event> events, const common::StopSignal& stop) override;
  common::Error ReleaseAll(const common::StopSignal& stop) override;
  common::Result<sched::CursorPos> Cursor(const common::StopSignal& stop) override;

  std::shared_ptr<input::Backend> B;
};

// Posts nothing; the pointer stays at (X, Y).
class NullExec final : public sched::Executor {
 public:
  NullExec(int64_t x = 0, int64_t y = 0) : X(x), Y(y) {}
  common::Result<sched::CursorPos> Cursor() override { return sched::CursorPos{X, Y}; }
  common::Error Exec(std::span<const input::Event>) override { return {}; }
  common::Error ReleaseAll() override { return {}; }

  int64_t X;
  int64_t Y;
};

// The modifier bit of a modifier key's own HID usage (0xE0..0xE7); 0 for every other key.
uint16_t ModifierBit(uint16_t usage);

// Wraps the engine's executor for one run and remembers what the run holds down. Used from the
// run's task and its pause handling; its lock is never held while the wrapped executor runs.
// Given the run's stop signal, everything it passes on is bounded by it: once the run is
// stopped, input that cannot be taken without waiting (a helper that does not read) is given
// up, so neither the run nor its final release waits for it.
class Tracker final : public sched::Executor {
 public:
  explicit Tracker(sched::Executor* ex, common::StopSignal stop = {}) : ex_(ex), stop_(std::move(stop)) {}

  common::Result<sched::CursorPos> Cursor() override { return ex_->Cursor(stop_); }
  // Records held input, then passes the events on; input counts as held even when that fails.
  // A button release goes only for a button the run holds: one whose press was skipped, or that
  // a pause (Release) let go of already, is left out, and a list left empty posts nothing.
  common::Error Exec(std::span<const input::Event> events) override;
  common::Error ReleaseAll() override { return ex_->ReleaseAll(stop_); }

  // Releases everything the run holds: keys in the reverse order of their latest press (each
  // with its press's modifier bits less its own bit), then buttons 1..32 at their press
  // position, each as its own call; then the executor's release-everything, always. Failures
  // are ignored.
  void Release();

  sched::Executor* wrapped() const { return ex_; }
  // How many entries the tracker keeps: keys in press order and held buttons. Bounded by what
  // is held, however long the run.
  size_t Kept();

 private:
  sched::Executor* const ex_;
  const common::StopSignal stop_;
  std::mutex mu_;
  std::map<uint16_t, uint16_t> keys_;                        // usage -> modifier bits of the press
  std::vector<uint16_t> order_;                              // held usages in press order
  std::map<int64_t, std::pair<int64_t, int64_t>> buttons_;  // button -> press position
};

}  // namespace tapmill::core
