// A scripted macro environment for tests: a virtual clock that only waits move, recorded input
// batches, scripted pixels, image answers, stored macros and recordings, and scripted pauses and
// stops. Nothing here waits on real time. Not safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engines/tapmill/macro/env.h"

namespace tapmill::macro {

class FakeEnv : public Env {
 public:
  struct Batch {
    int64_t at = 0;  // the clock when it was executed
    std::vector<input::Event> events;
  };
  struct ImageCall {
    std::string image;
    vision::Rectangle r;
    double threshold = 0;
  };
  struct RecordingCall {
    std::string id;
    double speed = 0;
    int64_t repeat = 0;
  };

  // ---- Script -------------------------------------------------------------------------------
  int64_t now = 1'000'000'000;  // the virtual clock, ns
  int64_t exec_ns = 0;          // how long each Exec takes
  // Called after each executed batch (may move the clock, raise the stop, ...).
  std::function<void(const std::vector<input::Event>&)> on_exec;
  common::Error exec_error;     // every Exec fails with it (none: Exec works)
  bool stopped = false;         // the run is being stopped: Exec refuses, waits report false
  bool waits_fail = false;      // waits report false, Exec still works
  int64_t stop_at = -1;         // the stop is raised when the clock reaches this time (-1: never)
  std::map<int, int64_t> pause_on_wait;  // WaitUntil call number (from 1) → pause during it, ns

  std::pair<int64_t, int64_t> cursor{0, 0};
  common::Error cursor_error;  // Cursor fails with it (none: Cursor works)
  std::map<std::pair<int64_t, int64_t>, vision::Color> pixels;  // missing: opaque black
  common::Error pixel_error;
  // Answers FindImage; by default nothing is found.
  std::function<common::Result<vision::Found>(const ImageCall&)> find;
  std::map<std::string, macro::Macro> macros;
  std::map<std::string, common::Result<std::string>> recordings;  // missing: an error
  int64_t recording_ns = 0;  // how long each recording plays

  // ---- Record -------------------------------------------------------------------------------
  std::vector<Batch> batches;
  std::vector<int64_t> wait_deadlines;
  std::vector<ImageCall> image_calls;
  std::vector<RecordingCall> recording_calls;
  std::vector<std::pair<int64_t, int64_t>> pixel_calls;

  // Every executed event, in order, without the batch boundaries.
  std::vector<input::Event> Events() const;

  // ---- Env ----------------------------------------------------------------------------------
  common::Result<std::pair<int64_t, int64_t>> Cursor() override {
    if (cursor_error) return cursor_error;
    return cursor;
  }
  common::Error Exec(const std::vector<input::Event>& events) override;
  common::Result<vision::Found> FindImage(const std::string& image, const vision::Rectangle& r,
                                          double threshold) override;
  std::shared_ptr<const macro::Macro> Macro(const std::string& id) override;
  int64_t Now() override { return now; }
  common::Result<vision::Color> Pixel(int64_t x, int64_t y) override;
  common::Result<std::string> RunRecording(const std::string& id, double speed, int64_t repeat) override;
  WaitResult WaitUntil(int64_t deadline_ns) override;

 private:
  bool Stopping() const { return stopped || (stop_at >= 0 && now >= stop_at); }
};

}  // namespace tapmill::macro
