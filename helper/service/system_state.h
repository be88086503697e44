// What the system lets the helper do and the state of the user's session: the snapshot
// (SysState), the permission calls, and the texts built from them (the status record and the
// front-application line).
//
// System functions keep no state; they run on the main thread (the snapshot lives in the
// service). StatusJSON and FrontLine are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "helper/platform/platform.h"

namespace tapmill::helper::service {

struct SysState {
  bool ax = false;
  bool listen = false;
  bool post = false;
  bool screen = false;
  bool secure = false;
  int32_t securePid = 0;
  std::string secureApp;
  bool locked = false;
  bool console = true;
  bool sessionKnown = false;
  std::string clipAccess;

  bool operator==(const SysState&) const = default;
};

namespace System {

// A fresh snapshot; without `permissions` the four permission flags come from `previous`.
SysState probe(platform::Platform& p, bool permissions, const std::optional<SysState>& previous);
// A process's name, never empty: its application's name, its process name, else "PID <id>".
std::string appName(platform::Platform& p, int32_t pid);
// Asks for one of "accessibility", "input-monitoring", "post", "screen-recording"; false for any
// other name.
bool request(platform::Platform& p, const std::string& perm);
// Opens the privacy pane of a permission; false when the name has no pane or it cannot be opened.
bool openSettings(platform::Platform& p, const std::string& perm);
// The settings URL of a permission's pane, empty for a name without one.
std::string settingsURL(const std::string& perm);

}  // namespace System

// What the status record needs from the event tap and captured mode.
struct TapStatus {
  bool working = false;
  bool started = false;
  bool captured = false;
  int64_t disabledCount = 0;
};

struct LayoutStatus {
  std::string kbd;  // "ansi", "iso", "jis", "unknown"
  std::string source;
  std::string language;
  std::string name;
};

// The status record as JSON object text.
std::string StatusJSON(const SysState& sys, const TapStatus& tap, const LayoutStatus& layout,
                       const std::string& product, bool is_tapmill);

// Whether one of the process's ordinary windows covers a whole display.
bool CoversDisplay(platform::Platform& p, int32_t pid);

// The front line: {"ev":"front","app":<name>[,"fs":true]}.
std::string FrontLine(platform::Platform& p);

}  // namespace tapmill::helper::service
