#include "helper/platform/sim_platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "helper/platform/png_codec.h"
#include "helper/platform/sim_control.h"

namespace tapmill::helper::platform {
namespace {

constexpr std::string_view kLayoutDataPrefix = "sim-keylayout:";

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// JSON string text for journal lines (control characters escaped; bytes otherwise kept).
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string Num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

void WriteFully(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the journal is best effort; the simulation goes on without it
    off += static_cast<size_t>(n);
  }
}

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// ---- Desktop JSON ------------------------------------------------------------------------------

namespace json = common::json;

std::optional<double> NumberOf(json::Value v) {
  if (v.IsBool()) return v.Bool() ? 1.0 : 0.0;
  if (!v.IsNumber()) return std::nullopt;
  return v.Double();
}

// True when `d` converts to the integer type T without leaving its range (the fraction is cut).
template <class T>
bool FitsInteger(double d) {
  return d >= static_cast<double>(std::numeric_limits<T>::min()) &&
         d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
}

template <class T>
std::string RangeError(std::string_view key) {
  return std::string(key) + " must be a number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
         std::to_string(std::numeric_limits<T>::max());
}

// A number member into `out`; a value an integer member cannot hold is refused, never cast.
template <class T>
bool ReadNumber(json::Value obj, std::string_view key, T& out, std::string& err) {
  json::Value v = obj.Find(key);
  if (v.IsMissing()) return true;
  std::optional<double> d = NumberOf(v);
  if (!d) {
    err = std::string(key) + " must be a number";
    return false;
  }
  if constexpr (std::is_integral_v<T>) {
    if (!FitsInteger<T>(*d)) {
      err = RangeError<T>(key);
      return false;
    }
  }
  out = static_cast<T>(*d);
  return true;
}

// A whole number for an int64 field that is absent when the member is not a number.
bool ReadOptionalInt64(json::Value v, std::string_view key, std::optional<int64_t>& out, std::string& err) {
  std::optional<double> d = NumberOf(v);
  if (!d && !v.IsNumber()) return true;
  if (!d || !FitsInteger<int64_t>(*d)) {  // no d: a number beyond the range of doubles
    err = RangeError<int64_t>(key);
    return false;
  }
  out = static_cast<int64_t>(*d);
  return true;
}

// A size in points times a scale as a whole number of pixels (or points, at scale 1).
bool ModeSize(double points, double scale, std::string_view key, uint64_t& out, std::string& err) {
  const double v = points * scale;
  if (!FitsInteger<uint64_t>(v)) {
    err = std::string(key) + " is too large";
    return false;
  }
  out = static_cast<uint64_t>(v);
  return true;
}

bool ReadBool(json::Value obj, std::string_view key, bool& out, std::string& err) {
  json::Value v = obj.Find(key);
  if (v.IsMissing()) return true;
  if (!v.IsBool()) {
    err = std::string(key) + " must be true or false";
    return false;
  }
  out = v.Bool();
  return true;
}

bool ReadString(json::Value obj, std::string_view key, std::optional<std::string>& out,
                std::string& err) {
  json::Value v = obj.Find(key);
  if (v.IsMissing()) return true;
  if (v.IsNull()) {
    out.reset();
    return true;
  }
  if (!v.IsString()) {
    err = std::string(key) + " must be a string";
    return false;
  }
  out = std::string(v.Str());
  return true;
}

bool ReadDisplay(json::Value v, SimDisplay& d, std::string& err) {
  if (!v.IsObject()) {
    err = "a display must be an object";
    return false;
  }
  if (!ReadNumber(v, "cg", d.cg, err) || !ReadNumber(v, "x", d.bounds.x, err) ||
      !ReadNumber(v, "y", d.bounds.y, err) || !ReadNumber(v, "w", d.bounds.width, err) ||
      !ReadNumber(v, "h", d.bounds.height, err) || !ReadNumber(v, "rotation", d.rotation, err) ||
      !ReadNumber(v, "widthMm", d.size_mm.width, err) ||
      !ReadNumber(v, "heightMm", d.size_mm.height, err) || !ReadBool(v, "main", d.main, err) ||
      !ReadBool(v, "builtin", d.builtin, err) || !ReadNumber(v, "vendor", d.vendor, err) ||
      !ReadNumber(v, "model", d.model, err) || !ReadNumber(v, "serial", d.serial, err) ||
      !ReadString(v, "uuid", d.uuid, err) || !ReadNumber(v, "mirrors", d.mirrors, err)) {
    return false;
  }
  if (d.bounds.width < 0 || d.bounds.height < 0) {
    err = d.bounds.width < 0 ? "w must not be negative" : "h must not be negative";
    return false;
  }
  // A display's mode follows its size at the given scale unless given outright.
  double scale = 2.0;
  if (!ReadNumber(v, "scale", scale, err)) return false;
  if (scale < 0) {
    err = "scale must not be negative";
    return false;
  }
  if (d.mode) {
    DisplayMode m;
    if (!ModeSize(d.bounds.width, scale, "w", m.pixel_width, err) ||
        !ModeSize(d.bounds.height, scale, "h", m.pixel_height, err) ||
        !ModeSize(d.bounds.width, 1, "w", m.width, err) || !ModeSize(d.bounds.height, 1, "h", m.height, err)) {
      return false;
    }
    d.mode = m;
  }
  json::Value mode = v.Find("mode");
  if (mode.IsNull() && !mode.IsMissing()) {
    d.mode.reset();
  } else if (mode.IsObject()) {
    DisplayMode m = d.mode.value_or(DisplayMode{});
    if (!ReadNumber(mode, "pixelWidth", m.pixel_width, err) ||
        !ReadNumber(mode, "pixelHeight", m.pixel_height, err) ||
        !ReadNumber(mode, "width", m.width, err) || !ReadNumber(mode, "height", m.height, err)) {
      return false;
    }
    d.mode = m;
  }
  if (json::Value pic = v.Find("picture"); pic.IsString()) {
    const std::string path(pic.Str());
    std::optional<std::string> bytes = ReadFile(path);
    std::optional<PixelImage> img = bytes ? DecodePNG(*bytes) : std::nullopt;
    if (!img) {
      err = "picture " + path + " is not a readable PNG";
      return false;
    }
    d.picture = std::make_shared<const PixelImage>(std::move(*img));
  }
  if (d.screen) {
    d.screen->screen_number = d.cg;
    d.screen->backing_scale_factor = scale;
  }
  json::Value screen = v.Find("screen");
  if (screen.IsNull() && !screen.IsMissing()) {
    d.screen.reset();
  } else if (screen.IsObject()) {
    ScreenInfo s = d.screen.value_or(ScreenInfo{d.cg, scale, ""});
    std::optional<std::string> name = s.localized_name;
    if (!ReadString(screen, "name", name, err) ||
        !ReadNumber(screen, "scale", s.backing_scale_factor, err)) {
      return false;
    }
    s.localized_name = name.value_or("");
    json::Value num = screen.Find("number");
    if (!num.IsMissing()) {
      s.screen_number.reset();  // not a number: the entry is passed over
      if (num.IsNumber() && !ReadOptionalInt64(num, "number", s.screen_number, err)) {
        err = "screen: " + err;
        return false;
      }
    }
    d.screen = s;
  }
  return true;
}

bool ReadApp(json::Value v, RunningApp& app, std::string& err) {
  if (!v.IsObject()) {
    err = "an application must be an object";
    return false;
  }
  return ReadNumber(v, "pid", app.pid, err) && ReadString(v, "bundleId", app.bundle_id, err) &&
         ReadString(v, "name", app.localized_name, err);
}

}  // namespace

bool Rect::Contains(const Rect& inner) const {
  if (width <= 0 || height <= 0 || inner.width <= 0 || inner.height <= 0) return false;
  return inner.x >= x && inner.y >= y && inner.x + inner.width <= x + width &&
         inner.y + inner.height <= y + height;
}

SimPlatform::SimPlatform(SimDesktop desktop)
    : desktop_(std::move(desktop)),
      platform_{*this, *this, *this, *this, *this, *this, *this, *this,
                *this, *this, *this, *this, *this, *this, *this, *this} {}

SimPlatform::~SimPlatform() {
  {
    std::lock_guard l(answer_mu_);
    answer_stop_ = true;
  }
  answer_cv_.notify_all();
  if (answer_thread_.joinable()) answer_thread_.join();
  if (journal_fd_ >= 0) ::close(journal_fd_);
}

SimPlatform& SimPlatform::Shared() {
  // Leaked on purpose: helper threads may use it while the process exits.
  static SimPlatform* shared = [] {
    SimDesktop desktop;
    if (const char* path = std::getenv("TAPMILL_SIM_DESKTOP"); path != nullptr && *path) {
      std::string text;
      std::string err;
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        err = common::Error::Path("open", path, errno).Message();
      } else {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) err = common::Error::Path("read", path, errno).Message();
          if (n <= 0) break;
          text.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
      }
      if (err.empty()) {
        SimDesktop merged = desktop;
        err = ApplyDesktopJSON(text, merged);
        if (!err.empty()) err = path + std::string(": ") + err;
        if (err.empty()) desktop = std::move(merged);
      }
      if (!err.empty()) {
        std::string line = "simulated desktop: " + err + "; using the default desktop";
        WriteFully(2, line + "\n");
        desktop.setup_problems.push_back(std::move(line));
      }
    }
    auto* p = new SimPlatform(std::move(desktop));
    if (const char* path = std::getenv("TAPMILL_SIM_JOURNAL"); path != nullptr && *path) {
      p->OpenJournal(path);
    }
    if (const char* path = std::getenv("TAPMILL_SIM_CONTROL"); path != nullptr && *path) {
      std::string err = StartSimControl(*p, path);
      if (!err.empty()) {
        const std::string line = "simulated desktop: " + err;
        WriteFully(2, line + "\n");
        p->Update([&](SimDesktop& d) { d.setup_problems.push_back(line); });
      }
    }
    return p;
  }();
  return *shared;
}

std::string SimPlatform::ApplyDesktopJSON(std::string_view json_text, SimDesktop& d) {
  auto doc = json::Document::ParseView(json_text);
  if (!doc.ok()) return doc.error().Message();
  json::Value root = doc->Root();
  if (!root.IsObject()) return "the desktop must be a JSON object";
  std::string err;

  if (json::Value os = root.Find("os"); os.IsString()) {
    int64_t parts[3] = {0, 0, 0};
    int got = std::sscanf(std::string(os.Str()).c_str(), "%ld.%ld.%ld", &parts[0], &parts[1],
                          &parts[2]);
    if (got < 1) return "os must look like 14.5.0";
    d.os = OSVersion{parts[0], parts[1], parts[2]};
  }
  if (json::Value list = root.Find("displays"); !list.IsMissing()) {
    if (!list.IsArray()) return "displays must be an array";
    std::vector<SimDisplay> displays;
    for (size_t i = 0; i < list.Size(); ++i) {
      SimDisplay disp;
      disp.cg = static_cast<uint32_t>(i + 1);
      disp.main = i == 0;
      disp.builtin = i == 0;
      if (!ReadDisplay(list.At(i), disp, err)) return "displays: " + err;
      displays.push_back(std::move(disp));
    }
    d.displays = std::move(displays);
  }
  if (!ReadNumber(root, "displayListError", d.display_list_error, err) ||
      !ReadNumber(root, "reconfigurationError", d.reconfiguration_error, err)) {
    return err;
  }
  if (json::Value p = root.Find("permissions"); !p.IsMissing()) {
    if (!p.IsObject()) return "permissions must be an object";
    if (!ReadBool(p, "accessibility", d.accessibility, err) ||
        !ReadBool(p, "input-monitoring", d.input_monitoring, err) ||
        !ReadBool(p, "post", d.post_events, err) ||
        !ReadBool(p, "screen-recording", d.screen_recording, err)) {
      return "permissions: " + err;
    }
  }
  if (json::Value s = root.Find("session"); !s.IsMissing()) {
    if (s.IsNull()) {
      d.session.reset();
    } else if (s.IsObject()) {
      Dict dict = d.session.value_or(Dict{});
      bool locked = false;
      bool console = true;
      if (auto it = dict.find("CGSSessionScreenIsLocked"); it != dict.end()) {
        if (auto* b = std::get_if<bool>(&it->second)) locked = *b;
      }
      if (auto it = dict.find("kCGSSessionOnConsoleKey"); it != dict.end()) {
        if (auto* b = std::get_if<bool>(&it->second)) console = *b;
      }
      if (!ReadBool(s, "locked", locked, err) || !ReadBool(s, "console", console, err)) {
        return "session: " + err;
      }
      dict["CGSSessionScreenIsLocked"] = locked;
      dict["kCGSSessionOnConsoleKey"] = console;
      d.session = std::move(dict);
    } else {
      return "session must be null or an object";
    }
  }
  if (json::Value s = root.Find("secureInput"); !s.IsMissing()) {
    if (!s.IsObject()) return "secureInput must be an object";
    int64_t pid = 0;
    if (!ReadBool(s, "on", d.secure_input, err) || !ReadNumber(s, "pid", pid, err)) {
      return "secureInput: " + err;
    }
    if (pid > 0) {
      if (!d.session) d.session = Dict{};
      (*d.session)["kCGSSessionSecureInputPID"] = pid;
    }
  }
  if (json::Value f = root.Find("front"); !f.IsMissing()) {
    if (f.IsNull()) {
      d.front.reset();
    } else {
      RunningApp app;
      if (!ReadApp(f, app, err)) return "front: " + err;
      d.front = app;
      bool known = false;
      for (const RunningApp& a : d.apps) known = known || a.pid == app.pid;
      if (!known) d.apps.push_back(app);
    }
  }
  if (json::Value a = root.Find("apps"); !a.IsMissing()) {
    if (!a.IsArray()) return "apps must be an array";
    for (size_t i = 0; i < a.Size(); ++i) {
      RunningApp app;
      if (!ReadApp(a.At(i), app, err)) return "apps: " + err;
      d.apps.push_back(app);
      json::Value pname = a.At(i).Find("process");
      if (pname.IsString()) d.process_names[app.pid] = std::string(pname.Str());
    }
  }
  if (json::Value w = root.Find("windows"); !w.IsMissing()) {
    if (w.IsNull()) {
      d.windows.reset();
    } else if (w.IsArray()) {
      std::vector<WindowInfo> windows;
      for (size_t i = 0; i < w.Size(); ++i) {
        json::Value e = w.At(i);
        if (!e.IsObject()) return "windows: a window must be an object";
        WindowInfo win;
        if (!ReadOptionalInt64(e.Find("pid"), "pid", win.owner_pid, err)) return "windows: " + err;
        win.layer = 0;
        if (json::Value l = e.Find("layer"); !l.IsMissing()) {
          win.layer.reset();
          if (!ReadOptionalInt64(l, "layer", win.layer, err)) return "windows: " + err;
        }
        Rect r;
        if (!ReadNumber(e, "x", r.x, err) || !ReadNumber(e, "y", r.y, err) ||
            !ReadNumber(e, "w", r.width, err) || !ReadNumber(e, "h", r.height, err)) {
          return "windows: " + err;
        }
        win.bounds = r;
        windows.push_back(win);
      }
      d.windows = std::move(windows);
    } else {
      return "windows must be null or an array";
    }
  }
  if (json::Value l = root.Find("layouts"); !l.IsMissing()) {
    if (!l.IsObject()) return "layouts must be an object";
    if (!ReadString(l, "current", d.current_layout, err) ||
        !ReadString(l, "asciiCapable", d.ascii_layout, err) ||
        !ReadNumber(l, "keyboardType", d.keyboard_type, err)) {
      return "layouts: " + err;
    }
    if (json::Value inst = l.Find("installed"); !inst.IsMissing()) {
      if (!inst.IsArray()) return "layouts: installed must be an array";
      for (size_t i = 0; i < inst.Size(); ++i) {
        json::Value e = inst.At(i);
        if (!e.IsObject() || !e.Find("id").IsString()) {
          return "layouts: an installed layout needs an id";
        }
        SimLayout lay;
        lay.id = std::string(e.Find("id").Str());
        if (!ReadString(e, "name", lay.name, err) ||
            !ReadBool(e, "layoutData", lay.has_layout_data, err)) {
          return "layouts: " + err;
        }
        if (json::Value langs = e.Find("languages"); langs.IsArray()) {
          std::vector<std::string> v;
          for (size_t k = 0; k < langs.Size(); ++k) {
            if (langs.At(k).IsString()) v.emplace_back(langs.At(k).Str());
          }
          lay.languages = std::move(v);
        } else if (!langs.IsMissing()) {
          lay.languages.reset();
        }
        std::erase_if(d.layouts, [&](const SimLayout& x) { return x.id == lay.id; });
        d.layouts.push_back(std::move(lay));
      }
    }
    if (json::Value types = l.Find("keyboardTypes"); types.IsObject()) {
      for (size_t i = 0; i < types.Size(); ++i) {
        auto m = types.MemberAt(i);
        uint32_t t = 0;
        const auto [end, ec] = std::from_chars(m.name.data(), m.name.data() + m.name.size(), t);
        if (ec != std::errc() || end != m.name.data() + m.name.size()) {
          return "layouts: keyboardTypes: " + std::string(m.name) + " is not a keyboard type from 0 to 4294967295";
        }
        std::string kind = m.value.IsString() ? std::string(m.value.Str()) : "";
        d.layout_types[t] = kind == "ansi"  ? 0x414E5349u
                            : kind == "iso" ? 0x49534F20u
                            : kind == "jis" ? 0x4A495320u
                                            : 0u;
      }
    }
  }
  if (json::Value c = root.Find("clipboardAccess"); c.IsString()) {
    std::string_view s = c.Str();
    d.clipboard_access = s == "ask"     ? PasteboardAccess::kAsk
                         : s == "allow" ? PasteboardAccess::kAlwaysAllow
                         : s == "deny"  ? PasteboardAccess::kAlwaysDeny
                                        : PasteboardAccess::kDefault;
  }
  if (json::Value c = root.Find("capture"); !c.IsMissing()) {
    if (!c.IsObject()) return "capture must be an object";
    auto answer = [&](std::string_view key, SimAnswer& out) -> bool {
      json::Value a = c.Find(key);
      if (a.IsMissing()) return true;
      std::string_view t = a.IsString() ? a.Str() : "";
      if (t == "ok") out = SimAnswer::kOk;
      else if (t == "error") out = SimAnswer::kError;
      else if (t == "nothing") out = SimAnswer::kNothing;
      else if (t == "never") out = SimAnswer::kNever;
      else return false;
      return true;
    };
    double delay_ms = d.capture.delay_s * 1000;
    std::optional<std::string> list_error = d.capture.list_error;
    std::optional<std::string> shot_error = d.capture.shot_error;
    if (!ReadNumber(c, "delayMs", delay_ms, err) || !ReadBool(c, "legacyCall", d.capture.legacy_call, err) ||
        !ReadBool(c, "legacyImage", d.capture.legacy_image, err) ||
        !ReadString(c, "listError", list_error, err) || !ReadString(c, "shotError", shot_error, err)) {
      return "capture: " + err;
    }
    if (!answer("list", d.capture.list) || !answer("shot", d.capture.shot)) {
      return "capture: list and shot must be \"ok\", \"error\", \"nothing\" or \"never\"";
    }
    d.capture.delay_s = delay_ms / 1000;
    d.capture.list_error = list_error.value_or("");
    d.capture.shot_error = shot_error.value_or("");
    if (json::Value u = c.Find("unlisted"); u.IsArray()) {
      d.capture.unlisted.clear();
      for (size_t i = 0; i < u.Size(); ++i) {
        if (auto n = NumberOf(u.At(i))) d.capture.unlisted.push_back(static_cast<uint32_t>(*n));
      }
    }
  }
  if (json::Value r = root.Find("realtime"); !r.IsMissing()) {
    const std::string_view v = r.IsString() ? r.Str() : std::string_view();
    if (v == "refuse") d.realtime = SimDesktop::RealTime::kRefuse;
    else if (v == "grant") d.realtime = SimDesktop::RealTime::kGrant;
    else if (v == "fifo") d.realtime = SimDesktop::RealTime::kFifo;
    else return "realtime must be \"refuse\", \"grant\" or \"fifo\"";
  }
  if (json::Value t = root.Find("timebase"); !t.IsMissing()) {
    if (!t.IsArray() || t.Size() != 2 || !NumberOf(t.At(0)) || !NumberOf(t.At(1)) ||
        *NumberOf(t.At(0)) < 1 || *NumberOf(t.At(1)) < 1) {
      return "timebase must be [numer, denom] with both at least 1";
    }
    d.timebase = Timebase{static_cast<uint32_t>(*NumberOf(t.At(0))),
                          static_cast<uint32_t>(*NumberOf(t.At(1)))};
  }
  if (!ReadBool(root, "naturalScrolling", d.natural_scrolling, err) ||
      !ReadNumber(root, "doubleClickInterval", d.double_click_interval, err) ||
      !ReadNumber(root, "sessionStallMs", d.session_stall_ms, err) ||
      !ReadBool(root, "capsLock", d.caps_lock, err) ||
      !ReadBool(root, "eventsFail", d.events_fail, err)) {
    return err;
  }
  if (json::Value c = root.Find("cursor"); c.IsObject()) {
    if (!ReadNumber(c, "x", d.cursor.x, err) || !ReadNumber(c, "y", d.cursor.y, err)) {
      return "cursor: " + err;
    }
  }
  return "";
}

bool SimPlatform::OpenJournal(const std::string& path) {
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::lock_guard lock(mu_);
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = fd;
  return path.empty() || fd >= 0;
}

void SimPlatform::JournalLocked(std::string_view fx, std::string_view fields_json) {
  if (journal_fd_ < 0) return;
  std::string line = "{\"ns\":" + std::to_string(MonotonicNs()) + ",\"fx\":" + Quote(fx);
  line += fields_json;
  line += "}\n";
  WriteFully(journal_fd_, line);  // one write per line: O_APPEND keeps lines whole
}

SimDesktop SimPlatform::Snapshot() const {
  std::lock_guard lock(mu_);
  return desktop_;
}

void SimPlatform::Update(const std::function<void(SimDesktop&)>& change) {
  std::lock_guard lock(mu_);
  change(desktop_);
}

void SimPlatform::PostNotification(NotificationCenter center, const std::string& name) {
  std::vector<std::function<void()>> targets;
  {
    std::lock_guard lock(mu_);
    for (const Observer& o : observers_) {
      if (o.center == center && o.name == name) targets.push_back(o.cb);
    }
  }
  for (auto& cb : targets) cb();
}

void SimPlatform::Reconfigure(uint32_t display, uint32_t flags) {
  std::vector<Callback> targets;
  {
    std::lock_guard lock(mu_);
    targets = callbacks_;
  }
  for (const Callback& c : targets) c.cb(display, flags, c.user_info);
}

uint32_t SimPlatform::PatternPixel(uint32_t cg, int64_t px, int64_t py) {
  uint32_t r = static_cast<uint32_t>((px + 17 * static_cast<int64_t>(cg)) & 0xff);
  uint32_t g = static_cast<uint32_t>(py & 0xff);
  uint32_t b = static_cast<uint32_t>((px ^ py) & 0xff);
  return (r << 24) | (g << 16) | (b << 8) | 0xffu;
}

uint32_t SimPlatform::PixelAt(const SimDisplay& d, int64_t px, int64_t py) {
  if (!d.picture || d.picture->width < 1 || d.picture->height < 1) return PatternPixel(d.cg, px, py);
  const int64_t dw = d.mode ? static_cast<int64_t>(d.mode->pixel_width)
                            : static_cast<int64_t>(d.bounds.width);
  const int64_t dh = d.mode ? static_cast<int64_t>(d.mode->pixel_height)
                            : static_cast<int64_t>(d.bounds.height);
  const int64_t x = std::clamp<int64_t>(dw > 0 ? px * d.picture->width / dw : 0, 0, d.picture->width - 1);
  const int64_t y = std::clamp<int64_t>(dh > 0 ? py * d.picture->height / dh : 0, 0, d.picture->height - 1);
  const auto* p = reinterpret_cast<const uint8_t*>(d.picture->rgba.data()) +
                  4 * (y * d.picture->width + x);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

const SimDisplay* SimPlatform::FindLocked(uint32_t display) const {
  for (const SimDisplay& d : desktop_.displays) {
    if (d.cg == display) return &d;
  }
  return nullptr;
}

// ---- DisplayServices ----------------------------------------------------------------------------

int32_t SimPlatform::GetActiveDisplayList(uint32_t max, uint32_t* ids, uint32_t* count) {
  std::lock_guard lock(mu_);
  if (desktop_.display_list_error != 0) return desktop_.display_list_error;
  if (ids == nullptr) {
    *count = static_cast<uint32_t>(desktop_.displays.size());
    return 0;
  }
  uint32_t n = 0;
  for (const SimDisplay& d : desktop_.displays) {
    if (n >= max) break;
    ids[n++] = d.cg;
  }
  *count = n;
  return 0;
}

uint32_t SimPlatform::MirrorsDisplay(uint32_t display) {
  std::lock_guard lock(mu_);
  const SimDisplay* d = FindLocked(display);
  return d ? d->mirrors : 0;
}

Rect SimPlatform::Bounds(uint32_t display) {
  std::lock_guard lock(mu_);
  const SimDisplay* d = FindLocked(display);
  return d ? d->bounds : Rect{};
}

std::optional<DisplayMode> SimPlatform::CopyDisplayMode(uint32_t display) {
  std::lock_guard lock(mu_);
  const SimDisplay* d = FindLocked(display);
  return d ? d->mode : std::nullopt;
}

double SimPlatform::Rotation(uint32_t display) {
  std::lock_guard lock(mu_);
  const SimDisplay* d = FindLocked(display);
  return d ? d->rotation : 0;
}

Size SimPlatform::ScreenSize(uint32_t display) {
  std::lock_guard lock(mu_);
  const SimDisplay* d = FindLocked(display);
  return d ? d->size_mm : Size{};
}

bool SimPlatform::IsMain(uint32_t display) {
  std::lock_guard lock(mu_);
  const SimDisplay* d = FindLocked(display);
  return d && d->main;
}

bool SimPlatform::IsBuiltin(uint32_t display) {
  std::lock_guard lock(mu_);
  const SimDisplay* d = FindLocked(display);
  return d && d->builtin;
}

uint32_t SimPlatform::VendorNumber(uint32_t display) {
  std::lock_guard lock(mu_);
  const SimDisplay* d = FindLocked(display);
  return d ? d->vendor : 0;
}

uint32_t SimPlatform::ModelNumber(uint32_t display) {
  std::lock_guard lock(mu_);
  const SimDisplay* d = FindLocked(display);
  return d ? d->model : 0;
}

uint32_t SimPlatform::SerialNumber(uint32_t display) {
  std::lock_guard lock(mu_);
  const SimDisplay* d = FindLocked(display);
  return d ? d->serial : 0;
}

std::optional<std::string> SimPlatform::UUIDText(uint32_t display) {
  std::lock_guard lock(mu_);
  const SimDisplay* d = FindLocked(display);
  return d ? d->uuid : std::nullopt;
}

int32_t SimPlatform::RegisterReconfigurationCallback(ReconfigurationCallback cb, void* user_info) {
  std::lock_guard lock(mu_);
  if (desktop_.reconfiguration_error != 0) return desktop_.reconfiguration_error;
  callbacks_.push_back(Callback{cb, user_info});
  return 0;
}

std::vector<ScreenInfo> SimPlatform::List() {
  std::lock_guard lock(mu_);
  std::vector<ScreenInfo> out;
  for (const SimDisplay& d : desktop_.displays) {
    if (d.screen) out.push_back(*d.screen);
  }
  return out;
}

// ---- Cursor and events ----------------------------------------------------------------------------

std::optional<Point> SimPlatform::LocationFromNewEvent() {
  std::lock_guard lock(mu_);
  if (desktop_.events_fail) return std::nullopt;
  return desktop_.cursor;
}

int32_t SimPlatform::Warp(Point p) {
  std::lock_guard lock(mu_);
  desktop_.cursor = p;
  JournalLocked("warp", ",\"x\":" + Num(p.x) + ",\"y\":" + Num(p.y));
  return 0;
}

int32_t SimPlatform::Hide() {
  std::lock_guard lock(mu_);
  ++desktop_.cursor_hides;  // hides nest: each needs its own show
  desktop_.cursor_visible = false;
  JournalLocked("cursor.hide", "");
  return 0;
}

int32_t SimPlatform::Show() {
  std::lock_guard lock(mu_);
  if (desktop_.cursor_hides > 0) --desktop_.cursor_hides;
  desktop_.cursor_visible = desktop_.cursor_hides == 0;
  JournalLocked("cursor.show", "");
  return 0;
}

namespace {

class SimEventSource final : public EventSource {
 public:
  void SetUserData(int64_t data) override { user_data_.store(data); }
  int64_t UserData() override { return user_data_.load(); }
  void SetLocalEventsSuppressionInterval(double) override {}
  void SetLocalEventsFilterDuringSuppressionState(uint32_t, uint32_t) override {}

 private:
  std::atomic<int64_t> user_data_{0};
};

const char* TypeName(EventType t) {
  switch (t) {
    case EventType::kNull: return "null";
    case EventType::kLeftMouseDown: return "leftMouseDown";
    case EventType::kLeftMouseUp: return "leftMouseUp";
    case EventType::kRightMouseDown: return "rightMouseDown";
    case EventType::kRightMouseUp: return "rightMouseUp";
    case EventType::kMouseMoved: return "mouseMoved";
    case EventType::kLeftMouseDragged: return "leftMouseDragged";
    case EventType::kRightMouseDragged: return "rightMouseDragged";
    case EventType::kKeyDown: return "keyDown";
    case EventType::kKeyUp: return "keyUp";
    case EventType::kFlagsChanged: return "flagsChanged";
    case EventType::kSystemDefined: return "systemDefined";
    case EventType::kScrollWheel: return "scrollWheel";
    case EventType::kOtherMouseDown: return "otherMouseDown";
    case EventType::kOtherMouseUp: return "otherMouseUp";
    case EventType::kOtherMouseDragged: return "otherMouseDragged";
  }
  return "other";
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool IsMouseType(EventType t) {
  switch (t) {
    case EventType::kLeftMouseDown: case EventType::kLeftMouseUp: case EventType::kRightMouseDown:
    case EventType::kRightMouseUp: case EventType::kMouseMoved: case EventType::kLeftMouseDragged:
    case EventType::kRightMouseDragged: case EventType::kOtherMouseDown:
    case EventType::kOtherMouseUp: case EventType::kOtherMouseDragged:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<EventSource> SimPlatform::CreateSource(SourceState) {
  std::lock_guard lock(mu_);
  if (desktop_.sources_fail) return nullptr;
  return std::make_unique<SimEventSource>();
}

std::optional<Event> SimPlatform::NewEventLocked(EventSource* source, EventType type, Point at) {
  if (desktop_.events_fail) return std::nullopt;
  Event ev;
  ev.type = type;
  ev.location = at;
  const uint64_t ns = static_cast<uint64_t>(MonotonicNs());
  const Timebase tb = desktop_.timebase;
  ev.timestamp = tb.numer == tb.denom ? ns : ns / tb.numer * tb.denom + ns % tb.numer * tb.denom / tb.numer;
  ev.SetInteger(EventField::kEventSourceUnixProcessID, static_cast<int64_t>(::getpid()));
  ev.SetInteger(EventField::kEventSourceUserData, source ? source->UserData() : 0);
  return ev;
}

std::optional<Event> SimPlatform::Create(EventSource* source) {
  std::lock_guard lock(mu_);
  return NewEventLocked(source, EventType::kNull, desktop_.cursor);
}

std::optional<Event> SimPlatform::CreateMouse(EventSource* source, EventType type, Point at,
                                              MouseButton button) {
  std::lock_guard lock(mu_);
  std::optional<Event> ev = NewEventLocked(source, type, at);
  if (ev) {
    ev->SetInteger(EventField::kMouseEventButtonNumber, static_cast<int64_t>(button));
    ev->SetInteger(EventField::kMouseEventClickState, 1);
  }
  return ev;
}

std::optional<Event> SimPlatform::CreateKeyboard(EventSource* source, uint16_t vk, bool down) {
  std::lock_guard lock(mu_);
  std::optional<Event> ev =
      NewEventLocked(source, down ? EventType::kKeyDown : EventType::kKeyUp, desktop_.cursor);
  if (ev) ev->SetInteger(EventField::kKeyboardEventKeycode, vk);
  return ev;
}

std::optional<Event> SimPlatform::CreateScrollWheel2(EventSource* source, ScrollUnit unit,
                                                     uint32_t count, int32_t w1, int32_t w2,
                                                     int32_t w3) {
  std::lock_guard lock(mu_);
  if (count < 1 || count > 3) return std::nullopt;
  std::optional<Event> ev = NewEventLocked(source, EventType::kScrollWheel, desktop_.cursor);
  if (!ev) return ev;
  ev->SetInteger(EventField::kScrollWheelEventDeltaAxis1, w1);
  if (count >= 2) ev->SetInteger(EventField::kScrollWheelEventDeltaAxis2, w2);
  (void)w3;
  ev->SetInteger(EventField::kScrollWheelEventIsContinuous, unit == ScrollUnit::kPixel ? 1 : 0);
  return ev;
}

std::optional<Event> SimPlatform::CreateSystemDefined(Point at, uint64_t modifier_flags,
                                                      double /*timestamp*/, int64_t /*window*/,
                                                      int16_t subtype, int64_t data1,
                                                      int64_t data2) {
  std::lock_guard lock(mu_);
  std::optional<Event> ev = NewEventLocked(nullptr, EventType::kSystemDefined, at);
  if (!ev) return ev;
  ev->flags = modifier_flags;
  ev->subtype = subtype;
  ev->data1 = data1;
  ev->data2 = data2;
  return ev;
}

void SimPlatform::Post(TapLocation tap, const Event& ev) {
  std::string f = ",\"tap\":" + std::to_string(static_cast<uint32_t>(tap)) +
                  ",\"type\":" + Quote(TypeName(ev.type)) + ",\"x\":" + Num(ev.location.x) +
                  ",\"y\":" + Num(ev.location.y) + ",\"flags\":" + std::to_string(ev.flags) +
                  ",\"fields\":{";
  bool first = true;
  for (EventField field : ev.SetFields()) {
    if (!first) f += ",";
    first = false;
    f += "\"" + std::to_string(static_cast<uint32_t>(field)) + "\":" +
         std::to_string(ev.Integer(field));
  }
  f += "}";
  if (!ev.unicode.empty()) f += ",\"text\":" + Quote(Utf8(ev.unicode));
  if (ev.type == EventType::kSystemDefined) {
    f += ",\"subtype\":" + std::to_string(ev.subtype) + ",\"data1\":" + std::to_string(ev.data1) +
         ",\"data2\":" + std::to_string(ev.data2);
  }
  // The posting thread's name tells a test which road an event took (timed posting or injection).
  char thread[16] = {};
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  f += ",\"thread\":" + Quote(thread);
  {
  std::lock_guard lock(mu_);
  if (IsMouseType(ev.type)) desktop_.cursor = ev.location;
  const int64_t number = ev.Integer(EventField::kMouseEventButtonNumber);
  switch (ev.type) {
    case EventType::kLeftMouseDown: desktop_.held_buttons.insert(1); break;
    case EventType::kLeftMouseUp: desktop_.held_buttons.erase(1); break;
    case EventType::kRightMouseDown: desktop_.held_buttons.insert(2); break;
    case EventType::kRightMouseUp: desktop_.held_buttons.erase(2); break;
    case EventType::kOtherMouseDown: desktop_.held_buttons.insert(number + 1); break;
    case EventType::kOtherMouseUp: desktop_.held_buttons.erase(number + 1); break;
    case EventType::kKeyDown:
      desktop_.held_keys.insert(static_cast<uint16_t>(ev.Integer(EventField::kKeyboardEventKeycode)));
      break;
    case EventType::kKeyUp:
      desktop_.held_keys.erase(static_cast<uint16_t>(ev.Integer(EventField::kKeyboardEventKeycode)));
      break;
    default: break;
  }
  if (desktop_.record_posted) desktop_.posted.push_back(ev);
  JournalLocked("post", f);
  }
  // Posted events pass the session's event taps like any other (the helper's own come back).
  LoopBack(ev);
}

uint64_t SimPlatform::SourceFlagsState(SourceState) {
  std::lock_guard lock(mu_);
  return desktop_.caps_lock ? 0x10000 : 0;
}

// ---- Permissions ------------------------------------------------------------------------------------

bool SimPlatform::IsProcessTrusted(bool prompt) {
  std::lock_guard lock(mu_);
  if (prompt) JournalLocked("prompt", ",\"perm\":\"accessibility\"");
  return desktop_.accessibility;
}

bool SimPlatform::PreflightListenEventAccess() {
  std::lock_guard lock(mu_);
  return desktop_.input_monitoring;
}

bool SimPlatform::PreflightPostEventAccess() {
  std::lock_guard lock(mu_);
  return desktop_.post_events;
}

bool SimPlatform::PreflightScreenCaptureAccess() {
  std::lock_guard lock(mu_);
  return desktop_.screen_recording;
}

bool SimPlatform::RequestListenEventAccess() {
  std::lock_guard lock(mu_);
  JournalLocked("prompt", ",\"perm\":\"input-monitoring\"");
  return desktop_.input_monitoring;
}

bool SimPlatform::RequestPostEventAccess() {
  std::lock_guard lock(mu_);
  JournalLocked("prompt", ",\"perm\":\"post\"");
  return desktop_.post_events;
}

bool SimPlatform::RequestScreenCaptureAccess() {
  std::lock_guard lock(mu_);
  JournalLocked("prompt", ",\"perm\":\"screen-recording\"");
  return desktop_.screen_recording;
}

bool SimPlatform::IsSecureEventInputEnabled() {
  std::lock_guard lock(mu_);
  return desktop_.secure_input;
}

std::optional<Dict> SimPlatform::CopyCurrentDictionary() {
  double stall_ms = 0;
  {
    std::lock_guard lock(mu_);
    stall_ms = std::exchange(desktop_.session_stall_ms, 0);
  }
  // Without the lock: only the asking thread is held up, not the rest of the desktop.
  if (stall_ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(stall_ms));
  std::lock_guard lock(mu_);
  return desktop_.session;
}

// ---- Workspace and processes --------------------------------------------------------------------

std::optional<RunningApp> SimPlatform::FrontmostApplication() {
  std::lock_guard lock(mu_);
  return desktop_.front;
}

std::optional<RunningApp> SimPlatform::RunningApplication(int32_t pid) {
  std::lock_guard lock(mu_);
  for (const RunningApp& a : desktop_.apps) {
    if (a.pid == pid) return a;
  }
  return std::nullopt;
}

bool SimPlatform::OpenURL(const std::string& url) {
  std::lock_guard lock(mu_);
  JournalLocked("settings", ",\"url\":" + Quote(url));
  return desktop_.open_url_works;
}

void SimPlatform::AddObserver(NotificationCenter center, const std::string& name,
                              std::function<void()> cb) {
  std::lock_guard lock(mu_);
  observers_.push_back(Observer{center, name, std::move(cb)});
}

std::optional<std::string> SimPlatform::ProcessName(int32_t pid) {
  std::lock_guard lock(mu_);
  auto it = desktop_.process_names.find(pid);
  if (it == desktop_.process_names.end()) return std::nullopt;
  return it->second.substr(0, 255);
}

std::optional<std::vector<WindowInfo>> SimPlatform::OnScreenWindows() {
  std::lock_guard lock(mu_);
  return desktop_.windows;
}

OSVersion SimPlatform::OperatingSystemVersion() {
  std::lock_guard lock(mu_);
  return desktop_.os;
}

std::vector<std::string> SimPlatform::SetupProblems() {
  std::lock_guard lock(mu_);
  return desktop_.setup_problems;
}

// ---- Pasteboard -------------------------------------------------------------------------------------

PasteboardAccess SimPlatform::AccessBehavior() {
  std::lock_guard lock(mu_);
  return desktop_.clipboard_access;
}

int64_t SimPlatform::ChangeCount() {
  std::lock_guard lock(mu_);
  return desktop_.pasteboard_changes;
}

std::optional<std::vector<std::string>> SimPlatform::Types() {
  std::lock_guard lock(mu_);
  std::vector<std::string> types;
  for (const Item& item : desktop_.pasteboard) {
    for (const auto& [type, bytes] : item) {
      if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    }
  }
  return types;
}

std::optional<std::string> SimPlatform::StringForType(const std::string& type) {
  return DataForType(type);  // strings are stored as their UTF-8 bytes
}

std::optional<std::string> SimPlatform::DataForType(const std::string& type) {
  std::lock_guard lock(mu_);
  for (const Item& item : desktop_.pasteboard) {
    for (const auto& [t, bytes] : item) {
      if (t == type) return bytes;
    }
  }
  return std::nullopt;
}

std::vector<std::string> SimPlatform::ReadFileURLs() {
  std::lock_guard lock(mu_);
  std::vector<std::string> urls;
  for (const Item& item : desktop_.pasteboard) {
    for (const auto& [t, bytes] : item) {
      if (t == "public.file-url" && bytes.rfind("file://", 0) == 0) {
        urls.push_back(bytes);
        break;
      }
    }
  }
  return urls;
}

void SimPlatform::ClearContents() {
  std::lock_guard lock(mu_);
  desktop_.pasteboard.clear();
  desktop_.pasteboard_changes++;
}

bool SimPlatform::WriteObjects(const std::vector<Item>& items) {
  std::lock_guard lock(mu_);
  std::string fields = ",\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    fields += i ? ",[" : "[";
    for (size_t k = 0; k < items[i].size(); ++k) {
      if (k) fields += ",";
      fields += Quote(items[i][k].first);
    }
    fields += "]";
  }
  fields += "]";
  if (desktop_.pasteboard_refuses) {
    JournalLocked("pasteboard.refused", fields);
    return false;
  }
  desktop_.pasteboard = items;
  JournalLocked("pasteboard", fields);
  return true;
}

void SimPlatform::ForeignCopy(std::vector<Item> items) {
  std::lock_guard lock(mu_);
  desktop_.pasteboard = std::move(items);
  desktop_.pasteboard_changes++;
}

namespace {
constexpr std::string_view kTIFFMagic{"SIMTIFF\0", 8};

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t GetU32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}
}  // namespace

std::string SimPlatform::EncodeTIFF(const PixelImage& image) {
  std::string out(kTIFFMagic);
  PutU32(out, static_cast<uint32_t>(image.width));
  PutU32(out, static_cast<uint32_t>(image.height));
  out += image.rgba;
  return out;
}

std::optional<PixelImage> SimPlatform::DecodeTIFF(std::string_view data) {
  if (data.size() < 16 || data.substr(0, 8) != kTIFFMagic) return std::nullopt;
  PixelImage img{GetU32(data, 8), GetU32(data, 12), {}};
  if (img.width < 1 || img.height < 1 ||
      static_cast<uint64_t>(img.width) * static_cast<uint64_t>(img.height) * 4 != data.size() - 16) {
    return std::nullopt;
  }
  img.rgba = std::string(data.substr(16));
  return img;
}

std::optional<std::string> SimPlatform::PNGFromTIFF(const std::string& tiff) {
  std::optional<PixelImage> img = DecodeTIFF(tiff);
  if (!img) return std::nullopt;
  return EncodePNG(img->rgba, img->width, img->height, true);
}

std::optional<std::string> SimPlatform::TIFFFromPNG(const std::string& png) {
  std::optional<PixelImage> img = DecodePNG(png);
  if (!img) return std::nullopt;
  return EncodeTIFF(*img);
}

// ---- Input sources ----------------------------------------------------------------------------------

std::optional<InputSource> SimPlatform::SourceLocked(const std::optional<std::string>& id) const {
  if (!id) return std::nullopt;
  for (const SimLayout& l : desktop_.layouts) {
    if (l.id != *id) continue;
    InputSource s;
    if (l.has_layout_data) s.unicode_layout_data = std::string(kLayoutDataPrefix) + l.id;
    s.id = l.id;
    s.languages = l.languages;
    s.localized_name = l.name;
    return s;
  }
  return std::nullopt;
}

std::optional<InputSource> SimPlatform::CurrentKeyboardLayoutSource() {
  std::lock_guard lock(mu_);
  return SourceLocked(desktop_.current_layout);
}

std::optional<InputSource> SimPlatform::CurrentASCIICapableKeyboardLayoutSource() {
  std::lock_guard lock(mu_);
  return SourceLocked(desktop_.ascii_layout);
}

std::vector<InputSource> SimPlatform::InstalledSources(const std::string& id) {
  std::lock_guard lock(mu_);
  std::vector<InputSource> out;
  if (auto s = SourceLocked(id)) out.push_back(*s);
  return out;
}

uint32_t SimPlatform::KeyboardType() {
  std::lock_guard lock(mu_);
  return desktop_.keyboard_type;
}

uint32_t SimPlatform::LayoutType(uint32_t keyboard_type) {
  std::lock_guard lock(mu_);
  auto it = desktop_.layout_types.find(keyboard_type);
  return it == desktop_.layout_types.end() ? 0 : it->second;
}

int32_t SimPlatform::TranslateKey(const std::string& layout_data, uint16_t vk, uint32_t mods,
                                  uint32_t /*keyboard_type*/, uint32_t* dead_state,
                                  size_t max_len, size_t* len, char16_t* out) {
  // A small rendering of four Latin layouts over the ANSI key positions: enough to exercise
  // shifted keys, the layouts' letter swaps and one dead key (Option-E, acute accent).
  constexpr int32_t kParamErr = -50;
  *len = 0;
  if (layout_data.rfind(kLayoutDataPrefix, 0) != 0) return kParamErr;
  std::string id = layout_data.substr(kLayoutDataPrefix.size());
  static constexpr struct {
    uint16_t vk;
    char plain;
    char shifted;
  } kKeys[] = {
      {0, 'a', 'A'},  {1, 's', 'S'},  {2, 'd', 'D'},  {3, 'f', 'F'},  {4, 'h', 'H'},
      {5, 'g', 'G'},  {6, 'z', 'Z'},  {7, 'x', 'X'},  {8, 'c', 'C'},  {9, 'v', 'V'},
      {11, 'b', 'B'}, {12, 'q', 'Q'}, {13, 'w', 'W'}, {14, 'e', 'E'}, {15, 'r', 'R'},
      {16, 'y', 'Y'}, {17, 't', 'T'}, {18, '1', '!'}, {19, '2', '@'}, {20, '3', '#'},
      {21, '4', '$'}, {22, '6', '^'}, {23, '5', '%'}, {24, '=', '+'}, {25, '9', '('},
      {26, '7', '&'}, {27, '-', '_'}, {28, '8', '*'}, {29, '0', ')'}, {30, ']', '}'},
      {31, 'o', 'O'}, {32, 'u', 'U'}, {33, '[', '{'}, {34, 'i', 'I'}, {35, 'p', 'P'},
      {37, 'l', 'L'}, {38, 'j', 'J'}, {39, '\'', '"'}, {40, 'k', 'K'}, {41, ';', ':'},
      {42, '\\', '|'}, {43, ',', '<'}, {44, '/', '?'}, {45, 'n', 'N'}, {46, 'm', 'M'},
      {47, '.', '>'}, {49, ' ', ' '}, {50, '`', '~'},
  };
  const bool shift = (mods & 2) != 0;
  const bool caps = (mods & 4) != 0;
  const bool option = (mods & 8) != 0;
  char16_t ch = 0;
  for (const auto& k : kKeys) {
    if (k.vk == vk) {
      ch = static_cast<char16_t>(shift ? k.shifted : k.plain);
      break;
    }
  }
  // Each layout's own characters on the two ISO keys (vk 10 and 50), and German's acute accent,
  // a dead key on vk 24.
  const bool german = id == "com.apple.keylayout.German";
  if (german && vk == 24 && !shift && !option && *dead_state == 0) {
    *dead_state = 1;  // acute accent pending
    return 0;
  }
  if (german && vk == 50) ch = shift ? u'>' : u'<';
  if (id == "com.apple.keylayout.French" && vk == 10) ch = shift ? u'#' : u'@';
  if (id == "com.apple.keylayout.British" && vk == 10) ch = shift ? u'\u00b1' : u'\u00a7';
  if (ch == 0) return 0;  // a key that produces no text
  auto swap = [&](char16_t a, char16_t b) {
    auto lower = [](char16_t c) { return static_cast<char16_t>(c | 0x20); };
    char16_t l = lower(ch);
    bool upper = ch != l;
    if (l == a) ch = upper ? static_cast<char16_t>(b & ~0x20) : b;
    else if (l == b) ch = upper ? static_cast<char16_t>(a & ~0x20) : a;
  };
  if (id == "com.apple.keylayout.German") swap(u'y', u'z');
  if (id == "com.apple.keylayout.French") {
    swap(u'a', u'q');
    swap(u'w', u'z');
  }
  if (id == "com.apple.keylayout.British" && shift && vk == 20) ch = u'\u00a3';
  if (caps && ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 32);
  if (option && vk == 14 && *dead_state == 0) {
    *dead_state = 1;  // acute accent pending
    return 0;
  }
  std::u16string text;
  if (*dead_state == 1) {
    *dead_state = 0;
    if (ch == u'e') text = u"\u00e9";
    else if (ch == u'E') text = u"\u00c9";
    else text = std::u16string(u"\u00b4") + ch;
  } else {
    text = std::u16string(1, ch);
  }
  size_t n = std::min(text.size(), max_len);
  for (size_t i = 0; i < n; ++i) out[i] = text[i];
  *len = n;
  return 0;
}

// ---- Screen capture, HID and preferences ------------------------------------------------------------

void SimPlatform::Answer(double delay_s, std::function<void()> fn) {
  const auto due = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(std::max(delay_s, 0.0)));
  std::lock_guard l(answer_mu_);
  if (answer_stop_) return;
  answers_.emplace_back(due, std::move(fn));
  if (!answer_thread_.joinable()) {
    answer_thread_ = std::thread([this] {
      std::unique_lock l(answer_mu_);
      while (!answer_stop_) {
        if (answers_.empty()) {
          answer_cv_.wait(l);
          continue;
        }
        auto next = std::min_element(answers_.begin(), answers_.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
        if (next->first > std::chrono::steady_clock::now()) {
          // A copy: the vector may grow (and move its elements) while this thread waits.
          const auto due = next->first;
          answer_cv_.wait_until(l, due);
          continue;
        }
        std::function<void()> fn = std::move(next->second);
        answers_.erase(next);
        l.unlock();
        fn();
        l.lock();
      }
    });
  }
  answer_cv_.notify_all();
}

void SimPlatform::GetShareableContent(bool /*exclude_desktop_windows*/,
                                      bool /*on_screen_windows_only*/, ContentHandler done) {
  SimCapture script;
  ShareableContent content;
  {
    std::lock_guard lock(mu_);
    script = desktop_.capture;
    for (const SimDisplay& d : desktop_.displays) {
      if (std::find(script.unlisted.begin(), script.unlisted.end(), d.cg) == script.unlisted.end()) {
        content.displays.push_back(d.cg);
      }
    }
    for (const RunningApp& a : desktop_.apps) {
      content.applications.push_back(ShareableApp{a.pid, a.bundle_id.value_or("")});
    }
    JournalLocked("capture.list", "");
  }
  switch (script.list) {
    case SimAnswer::kNever:
      return;
    case SimAnswer::kOk:
      return Answer(script.delay_s, [done, content] { done(content, std::nullopt); });
    case SimAnswer::kError:
      return Answer(script.delay_s,
                    [done, e = script.list_error] { done(std::nullopt, e); });
    case SimAnswer::kNothing:
      return Answer(script.delay_s, [done] { done(std::nullopt, std::nullopt); });
  }
}

void SimPlatform::CaptureImage(const ScreenshotRequest& request, ImageHandler done) {
  SimCapture script;
  std::optional<PixelImage> img;
  {
    std::lock_guard lock(mu_);
    script = desktop_.capture;
    std::string excluded = "[";
    for (size_t i = 0; i < request.excluded_pids.size(); ++i) {
      excluded += (i ? "," : "") + std::to_string(request.excluded_pids[i]);
    }
    excluded += "]";
    JournalLocked("capture.shot",
                  ",\"display\":" + std::to_string(request.display) + ",\"x\":" +
                      Num(request.source_rect.x) + ",\"y\":" + Num(request.source_rect.y) +
                      ",\"w\":" + Num(request.source_rect.width) + ",\"h\":" +
                      Num(request.source_rect.height) + ",\"wpx\":" +
                      std::to_string(request.width) + ",\"hpx\":" +
                      std::to_string(request.height) + ",\"exclude\":" + excluded);
    const SimDisplay* d = FindLocked(request.display);
    if (d != nullptr && script.shot == SimAnswer::kOk && request.width > 0 && request.height > 0 &&
        request.width * request.height <= 67108864) {
      // The output is sampled at pixel centres of the source rectangle; on a display whose
      // scale matches the output this reads each device pixel exactly once.
      const double scale = d->mode && d->bounds.width > 0
                               ? static_cast<double>(d->mode->pixel_width) / d->bounds.width
                               : 1.0;
      img = PixelImage{request.width, request.height, {}};
      img->rgba.resize(static_cast<size_t>(request.width * request.height * 4));
      size_t o = 0;
      for (int64_t j = 0; j < request.height; ++j) {
        const double py = request.source_rect.y + (static_cast<double>(j) + 0.5) *
                                                       request.source_rect.height /
                                                       static_cast<double>(request.height);
        for (int64_t i = 0; i < request.width; ++i) {
          const double px = request.source_rect.x + (static_cast<double>(i) + 0.5) *
                                                         request.source_rect.width /
                                                         static_cast<double>(request.width);
          const uint32_t p = PixelAt(*d, static_cast<int64_t>(std::floor(px * scale)),
                                     static_cast<int64_t>(std::floor(py * scale)));
          img->rgba[o++] = static_cast<char>(p >> 24);
          img->rgba[o++] = static_cast<char>(p >> 16);
          img->rgba[o++] = static_cast<char>(p >> 8);
          img->rgba[o++] = static_cast<char>(p);
        }
      }
    }
  }
  switch (script.shot) {
    case SimAnswer::kNever:
      return;
    case SimAnswer::kOk:
      if (img) {
        return Answer(script.delay_s,
                      [done, img = std::make_shared<PixelImage>(std::move(*img))] {
                        done(std::move(*img), std::nullopt);
                      });
      }
      return Answer(script.delay_s, [done] { done(std::nullopt, std::nullopt); });
    case SimAnswer::kError:
      return Answer(script.delay_s, [done, e = script.shot_error] { done(std::nullopt, e); });
    case SimAnswer::kNothing:
      return Answer(script.delay_s, [done] { done(std::nullopt, std::nullopt); });
  }
}

bool SimPlatform::LookupDisplayCreateImageForRect() {
  std::lock_guard lock(mu_);
  JournalLocked("capture.lookup", "");
  return desktop_.capture.legacy_call;
}

std::optional<PixelImage> SimPlatform::DisplayCreateImageForRect(uint32_t display, Rect local) {
  std::lock_guard lock(mu_);
  JournalLocked("capture.legacy", ",\"display\":" + std::to_string(display));
  const SimDisplay* d = FindLocked(display);
  if (d == nullptr || !desktop_.capture.legacy_image || !desktop_.screen_recording) {
    return std::nullopt;
  }
  // The display's own resolution: the rectangle's device pixels, clipped to the display.
  const int64_t dw = d->mode ? static_cast<int64_t>(d->mode->pixel_width)
                             : static_cast<int64_t>(d->bounds.width);
  const int64_t dh = d->mode ? static_cast<int64_t>(d->mode->pixel_height)
                             : static_cast<int64_t>(d->bounds.height);
  const double scale = d->bounds.width > 0 ? static_cast<double>(dw) / d->bounds.width : 1.0;
  const int64_t x0 = std::max<int64_t>(static_cast<int64_t>(std::floor(local.x * scale)), 0);
  const int64_t y0 = std::max<int64_t>(static_cast<int64_t>(std::floor(local.y * scale)), 0);
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(std::ceil((local.x + local.width) * scale)), dw);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(std::ceil((local.y + local.height) * scale)), dh);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  PixelImage img{x1 - x0, y1 - y0, {}};
  img.rgba.resize(static_cast<size_t>(img.width * img.height * 4));
  size_t o = 0;
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = x0; x < x1; ++x) {
      const uint32_t p = PixelAt(*d, x, y);
      img.rgba[o++] = static_cast<char>(p >> 24);
      img.rgba[o++] = static_cast<char>(p >> 16);
      img.rgba[o++] = static_cast<char>(p >> 8);
      img.rgba[o++] = static_cast<char>(p);
    }
  }
  return img;
}

std::optional<bool> SimPlatform::CapsLock() {
  std::lock_guard lock(mu_);
  return desktop_.caps_lock;
}

bool SimPlatform::SetCapsLock(bool on) {
  std::lock_guard lock(mu_);
  desktop_.caps_lock = on;
  JournalLocked("capslock", on ? ",\"on\":true" : ",\"on\":false");
  return true;
}

std::optional<bool> SimPlatform::BoolValue(const std::string& key, const std::string& domain) {
  std::lock_guard lock(mu_);
  if (key == "com.apple.swipescrolldirection" && (domain.empty() || domain == "Apple Global Domain")) {
    return desktop_.natural_scrolling;
  }
  return std::nullopt;
}

double SimPlatform::DoubleClickInterval() {
  std::lock_guard lock(mu_);
  return desktop_.double_click_interval;
}

// ---- Timing ---------------------------------------------------------------------------------------

// The engine takes a posting session's origin from this clock as it reads it itself: both read it
// through the one shared function.
uint64_t SimPlatform::UptimeRawNs() { return common::UptimeRawNs(); }

uint64_t SimPlatform::AbsoluteTime() {
  const uint64_t ns = UptimeRawNs();
  const Timebase tb = TimebaseInfo();
  if (tb.numer == tb.denom) return ns;
  return ns / tb.numer * tb.denom + ns % tb.numer * tb.denom / tb.numer;
}

Timebase SimPlatform::TimebaseInfo() {
  std::lock_guard lock(mu_);
  return desktop_.timebase;
}

void SimPlatform::WaitUntil(uint64_t deadline) {
  const Timebase tb = TimebaseInfo();
  // Ticks back to nanoseconds, saturating: a deadline beyond the clock's range waits as long as
  // the clock can say.
  const unsigned __int128 ns128 =
      static_cast<unsigned __int128>(deadline) * tb.numer / (tb.denom == 0 ? 1 : tb.denom);
  const uint64_t ns = ns128 > static_cast<unsigned __int128>(INT64_MAX)
                          ? static_cast<uint64_t>(INT64_MAX)
                          : static_cast<uint64_t>(ns128);
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

bool SimPlatform::SetThreadTimeConstraint(const TimeConstraint& policy) {
  SimDesktop::RealTime mode;
  {
    std::lock_guard lock(mu_);
    mode = desktop_.realtime;
  }
  bool granted = false;
  if (mode == SimDesktop::RealTime::kGrant) {
    granted = true;
  } else if (mode == SimDesktop::RealTime::kFifo) {
    // The stand-in for the time-constraint policy on this system.
    sched_param param{};
    param.sched_priority = 1;
    granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }
  std::lock_guard lock(mu_);
  JournalLocked("realtime", ",\"period\":" + std::to_string(policy.period) +
                                ",\"granted\":" + (granted ? "true" : "false"));
  return granted;
}

double SimPlatform::SystemUptime() { return static_cast<double>(MonotonicNs()) / 1e9; }

Platform& Default() { return SimPlatform::Shared().AsPlatform(); }

}  // namespace tapmill::helper::platform
