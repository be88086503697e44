#include "engines/tapmill/macro/fake_env.h"

#include <algorithm>

#include "engines/tapmill/macro/runner.h"

namespace tapmill::macro {

std::vector<input::Event> FakeEnv::Events() const {
  std::vector<input::Event> out;
  for (const Batch& b : batches) out.insert(out.end(), b.events.begin(), b.events.end());
  return out;
}

common::Error FakeEnv::Exec(const std::vector<input::Event>& events) {
  if (Stopping()) return ErrStopped;
  if (exec_error) return exec_error;
  batches.push_back(Batch{now, events});
  now += exec_ns;
  if (on_exec) on_exec(events);
  return {};
}

common::Result<vision::Found> FakeEnv::FindImage(const std::string& image, const vision::Rectangle& r,
                                                 double threshold) {
  image_calls.push_back(ImageCall{image, r, threshold});
  if (find) return find(image_calls.back());
  return vision::Found{};
}

std::shared_ptr<const macro::Macro> FakeEnv::Macro(const std::string& id) {
  auto it = macros.find(id);
  if (it == macros.end()) return nullptr;
  return std::make_shared<const macro::Macro>(it->second);
}

common::Result<vision::Color> FakeEnv::Pixel(int64_t x, int64_t y) {
  pixel_calls.emplace_back(x, y);
  if (pixel_error) return pixel_error;
  auto it = pixels.find({x, y});
  return it == pixels.end() ? vision::Color{0, 0, 0, 255} : it->second;
}

common::Result<std::string> FakeEnv::RunRecording(const std::string& id, double speed, int64_t repeat) {
  recording_calls.push_back(RecordingCall{id, speed, repeat});
  auto it = recordings.find(id);
  if (it == recordings.end()) return common::Newf("recording {}: not found", id);
  now += recording_ns;
  return it->second;
}

WaitResult FakeEnv::WaitUntil(int64_t deadline_ns) {
  wait_deadlines.push_back(deadline_ns);
  const int call = static_cast<int>(wait_deadlines.size());
  if (Stopping() || waits_fail) return WaitResult{0, false};
  int64_t paused = 0;
  if (auto it = pause_on_wait.find(call); it != pause_on_wait.end()) paused = it->second;
  const int64_t end = std::max(now, deadline_ns + paused);
  if (stop_at >= 0 && end >= stop_at) {
    now = std::max(now, stop_at);
    return WaitResult{0, false};
  }
  now = end;
  return WaitResult{paused, true};
}

}  // namespace tapmill::macro
