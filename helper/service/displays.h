// The registry of active displays: their records for the engine and their rectangles for the
// threads that clamp and test pointer positions.
//
// `list` and `rectCache` are replaced together under one lock, so a reader always sees a matching
// pair; readers copy them and let go of the lock at once. Enumeration runs outside the lock.
// refresh() and scheduleRefresh() belong to the main thread; json(), list() and rects() may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/platform.h"

namespace tapmill::helper::service {

class TaskQueue;

struct DisplayInfo {
  std::string id;
  std::string name;
  int64_t x = 0, y = 0, w = 0, h = 0;
  int64_t wpx = 0, hpx = 0;
  double scale = 1.0;
  int64_t widthMm = 0, heightMm = 0;
  bool primary = false;
  int64_t rotation = 0;
  uint32_t cg = 0;

  bool operator==(const DisplayInfo&) const = default;
  // The wire record: every key, in the protocol's order, compact.
  std::string json() const;
};

// The identifier formats of a display: from its EDID numbers when it has a serial number, else
// from its UUID text (lower-cased), else from its numbers and display number.
std::string DisplayIdEDID(uint32_t vendor, uint32_t model, uint32_t serial);
std::string DisplayIdUUID(std::string_view uuid);
std::string DisplayIdFallback(uint32_t vendor, uint32_t model, uint32_t cg);

// Rounds halves away from zero and clamps to the int64 range (NaN gives 0).
int64_t RoundAway(double v);

class Displays {
 public:
  // `main` runs delayed refreshes; `send` hands lines to the output; `changed` runs on the main
  // queue after a delayed refresh found a new list (the service sends the displays event).
  Displays(platform::Platform& platform, TaskQueue* main, std::function<void(std::string)> send,
           std::function<void()> changed);
  Displays(const Displays&) = delete;
  Displays& operator=(const Displays&) = delete;

  // A fresh list from the display services; touches no registry state.
  std::vector<DisplayInfo> enumerate();
  // Replaces the list and the rectangles; true when the list changed.
  bool refresh();
  // The current list as a JSON array ("[]" when empty).
  std::string json();
  std::vector<DisplayInfo> list();
  std::vector<platform::Rect> rects();

  // Registers the reconfiguration callback; a failure is logged as a warning and the periodic
  // refreshes carry on alone.
  void registerCallback();
  // Main thread: one refresh 0.25 s from now unless one is already pending.
  void scheduleRefresh();

 private:
  static void displayReconfigured(uint32_t display, uint32_t flags, void* user_info);

  platform::Platform& platform_;
  TaskQueue* main_;
  std::function<void(std::string)> send_;
  std::function<void()> changed_;
  std::mutex lock_;
  std::vector<DisplayInfo> list_;
  std::vector<platform::Rect> rect_cache_;
  bool refresh_pending_ = false;  // main thread only
};

}  // namespace tapmill::helper::service
