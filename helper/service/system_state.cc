#include "helper/service/system_state.h"

#include <vector>

#include "helper/service/json_text.h"

namespace tapmill::helper::service {
namespace {

// A dictionary value as a Boolean, nothing when it is no number.
std::optional<bool> BoolOf(const platform::Dict& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i != 0;
  if (auto* f = std::get_if<double>(&it->second)) return *f != 0;
  return std::nullopt;
}

std::optional<int64_t> IntOf(const platform::Dict& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (auto* b = std::get_if<bool>(&it->second)) return *b ? 1 : 0;
  if (auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (auto* f = std::get_if<double>(&it->second)) {
    if (!(*f > -2147483649.0 && *f < 2147483648.0)) return std::nullopt;
    return static_cast<int64_t>(*f);
  }
  return std::nullopt;
}

bool AtLeast(const platform::OSVersion& v, int64_t major, int64_t minor) {
  return v.major > major || (v.major == major && v.minor >= minor);
}

}  // namespace

SysState System::probe(platform::Platform& p, bool permissions,
                       const std::optional<SysState>& previous) {
  SysState s;
  if (permissions) {
    s.ax = p.permissions.IsProcessTrusted(false);
    s.listen = p.permissions.PreflightListenEventAccess();
    s.post = p.permissions.PreflightPostEventAccess();
    s.screen = p.permissions.PreflightScreenCaptureAccess();
  } else if (previous) {
    s.ax = previous->ax;
    s.listen = previous->listen;
    s.post = previous->post;
    s.screen = previous->screen;
  }
  s.secure = p.permissions.IsSecureEventInputEnabled();
  if (std::optional<platform::Dict> dict = p.session.CopyCurrentDictionary()) {
    s.sessionKnown = true;
    s.locked = BoolOf(*dict, "CGSSessionScreenIsLocked").value_or(false);
    s.console = BoolOf(*dict, "kCGSSessionOnConsoleKey").value_or(true);
    if (s.secure) {
      if (auto pid = IntOf(*dict, "kCGSSessionSecureInputPID"); pid && *pid > 0) {
        s.securePid = static_cast<int32_t>(*pid);
        s.secureApp = appName(p, s.securePid);
      }
    }
  } else {
    s.sessionKnown = false;
    s.locked = false;
    s.console = true;
  }
  if (AtLeast(p.system.OperatingSystemVersion(), 15, 4)) {
    switch (p.pasteboard.AccessBehavior()) {
      case platform::PasteboardAccess::kAsk: s.clipAccess = "ask"; break;
      case platform::PasteboardAccess::kAlwaysDeny: s.clipAccess = "deny"; break;
      case platform::PasteboardAccess::kAlwaysAllow: s.clipAccess = "allow"; break;
      default: s.clipAccess = "default"; break;
    }
  } else if (previous) {
    s.clipAccess = previous->clipAccess;
  }
  return s;
}

std::string System::appName(platform::Platform& p, int32_t pid) {
  if (auto app = p.workspace.RunningApplication(pid)) {
    if (app->localized_name && !app->localized_name->empty()) return *app->localized_name;
  }
  if (auto name = p.processes.ProcessName(pid); name && !name->empty()) return *name;
  return "PID " + std::to_string(pid);
}

bool System::request(platform::Platform& p, const std::string& perm) {
  if (perm == "accessibility") return p.permissions.IsProcessTrusted(true);
  if (perm == "input-monitoring") return p.permissions.RequestListenEventAccess();
  if (perm == "post") return p.permissions.RequestPostEventAccess();
  if (perm == "screen-recording") return p.permissions.RequestScreenCaptureAccess();
  return false;
}

std::string System::settingsURL(const std::string& perm) {
  static const std::map<std::string, std::string> kURLs = {
      {"accessibility",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"input-monitoring",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
      {"screen-recording",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
  };
  auto it = kURLs.find(perm);
  return it == kURLs.end() ? "" : it->second;
}

bool System::openSettings(platform::Platform& p, const std::string& perm) {
  const std::string url = settingsURL(perm);
  if (url.empty()) return false;
  return p.workspace.OpenURL(url);
}

std::string StatusJSON(const SysState& sys, const TapStatus& tap, const LayoutStatus& layout,
                       const std::string& product, bool is_tapmill) {
  std::vector<std::string> need;
  if (!sys.ax || !sys.post) need.emplace_back("accessibility");
  if (sys.ax && !tap.working && tap.started && !sys.listen) need.emplace_back("input-monitoring");

  std::vector<std::string> notes;
  if (sys.secure && is_tapmill) {
    if (sys.secureApp.empty()) {
      notes.push_back("Secure Event Input is on: macOS hides typing from " + product +
                      ", so its stop keys and key recording do not work until the app holding it "
                      "lets go.");
    } else {
      notes.push_back("Secure Event Input is on (" + sys.secureApp + "): macOS hides typing from " +
                      product +
                      ", so its stop keys and key recording do not work until that app's password "
                      "field loses focus.");
    }
  } else if (sys.secure) {
    if (sys.secureApp.empty()) {
      notes.emplace_back(
          "Secure Event Input is on: typing on this Mac cannot reach other computers until the "
          "app holding it lets go.");
    } else {
      notes.push_back("Secure Event Input is on (" + sys.secureApp +
                      "): typing on this Mac cannot reach other computers until that app's "
                      "password field loses focus.");
    }
  }
  if (tap.disabledCount > 0) {
    notes.push_back("macOS switched the event tap off " + std::to_string(tap.disabledCount) +
                    " time(s); it was switched back on.");
  }
  if (!is_tapmill) {
    if (sys.clipAccess == "ask") {
      notes.push_back("macOS asks before " + product +
                      " reads the clipboard; allow it in System Settings \u2192 Privacy & "
                      "Security.");
    } else if (sys.clipAccess == "deny") {
      notes.emplace_back(
          "Clipboard reading is denied in System Settings; copying from this Mac to other "
          "computers will not work.");
    }
  }
  if (!sys.sessionKnown) notes.emplace_back("Not running inside a logged-in user session.");

  JObj o;
  o.text = "{";
  o.boolean("tap", tap.working)
      .boolean("started", tap.started)
      .boolean("captured", tap.captured)
      .boolean("ax", sys.ax)
      .boolean("listen", sys.listen)
      .boolean("post", sys.post)
      .boolean("screen", sys.screen)
      .boolean("secure", sys.secure);
  if (!sys.secureApp.empty()) o.str("secureApp", sys.secureApp).integer("securePid", sys.securePid);
  o.boolean("locked", sys.locked).boolean("console", sys.console);
  o.str("kbd", layout.kbd).str("layout", layout.source);
  if (!layout.language.empty()) o.str("layoutLang", layout.language);
  if (!layout.name.empty()) o.str("layoutName", layout.name);
  if (!sys.clipAccess.empty()) o.str("clipAccess", sys.clipAccess);
  o.strs("need", need).strs("notes", notes);
  o.text += '}';
  return o.text;
}

bool CoversDisplay(platform::Platform& p, int32_t pid) {
  std::optional<std::vector<platform::WindowInfo>> windows = p.processes.OnScreenWindows();
  if (!windows) return false;
  uint32_t ids[32];
  uint32_t count = 0;
  if (p.displays.GetActiveDisplayList(32, ids, &count) != 0 || count == 0) return false;
  std::vector<platform::Rect> rects;
  for (uint32_t i = 0; i < count && i < 32; ++i) rects.push_back(p.displays.Bounds(ids[i]));
  for (const platform::WindowInfo& w : *windows) {
    if (w.owner_pid != pid || w.layer != 0 || !w.bounds) continue;
    for (const platform::Rect& r : rects) {
      if (w.bounds->Contains(r)) return true;
    }
  }
  return false;
}

std::string FrontLine(platform::Platform& p) {
  std::optional<platform::RunningApp> app = p.workspace.FrontmostApplication();
  std::string name;
  bool fs = false;
  if (app) {
    if (app->bundle_id) {
      name = *app->bundle_id;
    } else if (app->localized_name) {
      name = *app->localized_name;
    }
    fs = CoversDisplay(p, app->pid);
  }
  JObj o;
  o.text = "{";
  o.str("ev", "front").str("app", name);
  if (fs) o.boolean("fs", true);
  o.text += '}';
  return o.text;
}

}  // namespace tapmill::helper::service
