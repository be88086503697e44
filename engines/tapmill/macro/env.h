// The macro interpreter's only contact with the world: input, pointer, screen, clock, waits,
// stored macros and recordings. A macro run supplies one (the engine's macro environment); tests
// supply a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "engines/tapmill/macro/macro.h"
#include "engines/input/event.h"
#include "engines/tapmill/vision/image.h"
#include "engines/tapmill/vision/search.h"

namespace tapmill::macro {

struct WaitResult {
  int64_t paused_ns = 0;  // how long the run was paused on the way
  bool ok = false;        // false: the run is being stopped
};

// Called synchronously from the run's own task only; implementations need no locking for the
// interpreter's sake.
class Env {
 public:
  virtual ~Env() = default;

  // The pointer's position in points.
  virtual common::Result<std::pair<int64_t, int64_t>> Cursor() = 0;
  // Executes the events in order as one batch. Refusing because the run is stopping gives an
  // error that is (or wraps) ErrStopped.
  virtual common::Error Exec(const std::vector<input::Event>& events) = 0;
  // Finds a stored image template inside `r` (screen points).
  virtual common::Result<vision::Found> FindImage(const std::string& image, const vision::Rectangle& r,
                                                  double threshold) = 0;
  // The stored macro with this identifier, or null. The stored document is handed out shared,
  // not copied: a call of a large macro costs no copy, and the caller keeps it alive while its
  // steps run even when the store replaces it meanwhile.
  virtual std::shared_ptr<const macro::Macro> Macro(const std::string& id) = 0;
  // The engine clock's time in ns.
  virtual int64_t Now() = 0;
  // One screen pixel.
  virtual common::Result<vision::Color> Pixel(int64_t x, int64_t y) = 0;
  // Plays a saved recording and gives its stop reason.
  virtual common::Result<std::string> RunRecording(const std::string& id, double speed, int64_t repeat) = 0;
  // Waits until `deadline_ns` on the engine clock, reporting how long the run was paused on the
  // way (the caller moves its schedule by that much); ok false when the run is being stopped.
  virtual WaitResult WaitUntil(int64_t deadline_ns) = 0;
};

}  // namespace tapmill::macro
