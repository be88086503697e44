#include "helper/service/service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <thread>

#include "common/sync.h"
#include "helper/devices/clock.h"
#include "helper/devices/keys.h"
#include "helper/service/ev.h"
#include "helper/service/identity.h"

namespace tapmill::helper::service {
namespace {

constexpr const char* kReaderLabel = "qv-deskrelay-input.stdin";
constexpr const char* kSignalLabel = "qv-deskrelay-input.signals";

// The capabilities the helper can announce, in the protocol's order.
constexpr const char* kCapSched = "sched";
constexpr const char* kCapGrab = "grab";

// The termination signals the helper turns into an orderly shutdown, in order.
constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::string Unavailable(const std::string& op, const char* what) {
  return op + " is not available: this helper has no " + what;
}

// Standard base64 with padding: only the 64 letters of the alphabet and up to two trailing "=";
// the empty text gives no bytes.
std::optional<std::string> DecodeBase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    int v = value(s[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

double Uptime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void stderrLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

Service::Service(platform::Platform& platform, Output& output, devices::Layout& layout,
                 std::function<double()> uptime)
    : platform_(platform),
      output_(output),
      layout_(layout),
      uptime_(std::move(uptime)),
      displays_(
          platform, &main_, [this](std::string line) { output_.send(std::move(line)); },
          [this] { displaysChanged(); }),
      context_{platform_,
               layout_,
               main_,
               [this](std::optional<int64_t> id, const std::function<void(JObj&)>& fields) {
                 reply(id, fields);
               },
               [this](std::optional<int64_t> id, const std::string& err, const std::string& need) {
                 fail(id, err, need);
               },
               [this](const std::string& text) { logLimited(text); },
               [this](std::string line, bool droppable) {
                 return output_.send(std::move(line), droppable);
               },
               [this] { main_.async([this] { emitStatusIfChanged(); }); },
               [this] { return displays_.rects(); },
               uptime_,
               components_},
      last_input_(uptime_()) {
  context_.displayList = [this] { return displays_.list(); };
  context_.clipboardQueue = &clipboard_queue_;
}

Service& Service::shared() {
  static Service* s = new Service(platform::Default(), Output::shared(), devices::Layout::shared());
  return *s;
}

void Service::install(ComponentFactories factories) { factories_ = std::move(factories); }

void Service::buildComponents() {
  if (factories_.injector) components_.injector = factories_.injector(context_);
  if (factories_.scheduler) components_.scheduler = factories_.scheduler(context_);
  if (factories_.capture) components_.capture = factories_.capture(context_);
  if (factories_.grab) components_.grab = factories_.grab(context_);
  if (factories_.clipboard) components_.clipboard = factories_.clipboard(context_);
}

void BlockTerminationSignals() {
  // A signal the parent set to be ignored is made deliverable again: an ignored signal would be
  // discarded before anyone could wait for it.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminationSignals) {
    sigaddset(&set, sig);
    ::signal(sig, SIG_DFL);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- Start-up -------------------------------------------------------------------------------------

void Service::run() {
  // Termination signals are blocked before the first thread starts (the program entry already
  // did so before constructing anything), so every thread inherits the mask and none of them can
  // be killed by one; the signal thread takes them (handleSignals).
  BlockTerminationSignals();

  // 1. A write to a closed pipe fails instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  // 2. The event time base.
  devices::EventTime::Ticks(platform_);
  // 3. The output writer; from here on every line goes through it.
  output_.setFailureHandler([this] { main_.async([this] { writeFailureExit(); }); });
  output_.start();
  // 4. Signals.
  handleSignals();
  // 5. Keyboard layout.
  layout_.refresh();
  // 6. Displays.
  displays_.refresh();
  displays_.registerCallback();
  // 7. System state with permissions.
  sys_ = System::probe(platform_, true, SysState{false, false, false, false, false, 0, "", false,
                                                  false, false, ""});
  // 8. The components, in the order injector, scheduler, capture, grab, clipboard; the
  // injector's system values.
  buildComponents();
  if (components_.injector) components_.injector->refreshSystemValues();
  // 9. The status record.
  last_status_ = statusJSON();
  // 10. Hello.
  output_.send(helloLine());
  // 11. The front application.
  emitFrontIfChanged();
  // What went wrong while the platform was set up: the engine logs it where the person running
  // it looks, while this process's standard error is read by no one.
  for (const std::string& problem : platform_.system.SetupProblems()) log("warn", problem);
  // 12. The clipboard queue and its change poll.
  clipboard_queue_.startThread();
  if (components_.clipboard) {
    clipboard_queue_.async([this] { components_.clipboard->start(); });
  }
  // 13. System notifications.
  observeNotifications();
  // 14. Status tick and watchdog.
  startTimers();
  // 15. The request reader.
  std::thread([this] {
    common::SetThreadName(kReaderLabel);
    readLoop();
  }).detach();
  // 16. The main run loop.
  main_.runForever();
}

std::vector<std::string> HelperCaps(bool sched, bool grab) {
  std::vector<std::string> caps;
  if (sched) caps.emplace_back(kCapSched);
  if (grab) caps.emplace_back(kCapGrab);
  return caps;
}

std::string Service::helloLine() {
  const std::vector<std::string> caps =
      HelperCaps(components_.scheduler != nullptr, components_.grab != nullptr);
  const platform::OSVersion os = platform_.system.OperatingSystemVersion();
  JObj o;
  o.text = "{";
  o.str("ev", "hello")
      .str("v", kHelperVersion)
      .integer("proto", kProtocol)
      .str("name", Identity::executable())
      .strs("caps", caps)
      .integer("pid", static_cast<int64_t>(::getpid()))
      .str("arch", "x86_64")
      .str("os", std::to_string(os.major) + "." + std::to_string(os.minor) + "." +
                     std::to_string(os.patch))
      .str("keymap", devices::Keymap::Hash())
      .raw("status", last_status_)
      .raw("displays", displays_.json());
  o.text += '}';
  return o.text;
}

void Service::handleSignals() {
  std::thread([this] {
    common::SetThreadName(kSignalLabel);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kTerminationSignals) sigaddset(&set, sig);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      main_.async([this, sig] { shutdown("signal " + std::to_string(sig), true); });
    }
  }).detach();
}

// ---- Shutdown -------------------------------------------------------------------------------------

void Service::shutdown(const std::string& reason, bool flush) {
  if (exiting_) return;
  exiting_ = true;
  if (components_.scheduler) components_.scheduler->halt(0.2);
  if (components_.capture) components_.capture->release(std::nullopt, "", true);
  if (components_.injector) components_.injector->releaseAll({}, {});
  if (flush) {
    output_.send(Ev::log("info", "exiting: " + reason));
    const double until = Uptime() + 1.0;
    while (!output_.drained() && Uptime() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  exitNow();
}

void Service::writeFailureExit() {
  // The output no longer works, so nothing is logged and nothing waits for it.
  shutdown("output broken", false);
}

void Service::exitNow() { ::_exit(0); }

// ---- Request reader ---------------------------------------------------------------------------------

void Service::readLoop() {
  std::vector<char> buf(kReadBlock);
  std::string pending;
  bool dropping = false;
  for (;;) {
    const ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard l(input_lock_);
      last_input_ = uptime_();
    }
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) break;
      if (dropping) {
        dropping = false;  // the tail of the dropped line ends here
      } else {
        pending.append(p, nl);
        if (!pending.empty()) {
          {
            std::lock_guard l(input_lock_);
            last_input_ = uptime_();
          }
          handleLine(pending);
        }
        if (pending.capacity() > kKeptPending) {
          std::string().swap(pending);
        } else {
          pending.clear();
        }
      }
      p = nl + 1;
    }
    if (p < end && !dropping) {
      pending.append(p, end);
      if (pending.size() > kLineCap) {
        std::string().swap(pending);
        log("error", "dropped a request line longer than " + std::to_string(kLineCap) + " bytes");
        dropping = true;
      }
    }
  }
  main_.async([this] { shutdown("stdin closed", true); });
}

void Service::handleLine(std::string& line) {
  if (line.size() <= kInlineLineMax) {
    process(line, false);  // the caller keeps the line's storage for the next one
    return;
  }
  clipboard_queue_.async([this, l = std::move(line)] { process(l, true); });
}

void Service::onClipboardQueue(bool already_there, std::function<void()> task) {
  if (already_there) {
    task();
  } else {
    clipboard_queue_.async(std::move(task));
  }
}

void Service::process(std::string_view line, bool on_clipboard_queue) {
  std::optional<Req> parsed = Req::parse(line);
  if (!parsed) {
    logLimited("ignored a malformed request line");
    return;
  }
  const Req& req = *parsed;
  const std::optional<int64_t> id = req.integer("id");
  const std::string op = req.str("op").value_or("");

  if (op == "inject") {
    if (!components_.injector) return fail(id, Unavailable(op, "event injector"));
    std::string err = components_.injector->inject(req);
    if (!err.empty()) return fail(id, err);
    return reply(id);
  }
  if (op == "releaseAll") {
    if (!components_.injector) return fail(id, Unavailable(op, "event injector"));
    components_.injector->releaseAll(req.ints("keys"), req.ints("buttons"));
    return reply(id);
  }
  if (op == "clipRead") {
    onClipboardQueue(on_clipboard_queue, [this, req, id, op] {
      if (!components_.clipboard) return fail(id, Unavailable(op, "clipboard bridge"));
      std::string items = components_.clipboard->read(req.strs("formats"));
      reply(id, [&](JObj& o) { o.raw("items", items); });
    });
    return;
  }
  if (op == "clipWrite") return clipWrite(req, id, on_clipboard_queue);
  if (op == "sched" || op == "sched.begin" || op == "sched.end" || op == "sched.cancel" ||
      op == "sched.stopOn") {
    if (!components_.scheduler) return fail(id, Unavailable(op, "posting scheduler"));
    return components_.scheduler->handle(op, req, id);
  }
  if (op == "grab" || op == "pixel") {
    if (!components_.grab) return fail(id, Unavailable(op, "screen reading"));
    return components_.grab->handle(op, req, id);
  }
  if (op == "quit") {
    main_.async([this, id] {
      reply(id);
      shutdown("quit", true);
    });
    return;
  }
  main_.async([this, op, req, id] { handleMain(op, req, id); });
}

void Service::clipWrite(const Req& req, std::optional<int64_t> id, bool on_clipboard_queue) {
  std::vector<std::pair<std::string, std::string>> items;
  for (const Req& item : req.objs("items")) {
    std::optional<std::string> format = item.str("format");
    std::optional<std::string> data =
        item.empty() || !format ? std::nullopt : DecodeBase64(item.str("data").value_or(""));
    if (!data) return fail(id, "invalid clipboard item");
    items.emplace_back(std::move(*format), std::move(*data));
  }
  onClipboardQueue(on_clipboard_queue, [this, id, items = std::move(items)] {
    if (!components_.clipboard) return fail(id, Unavailable("clipWrite", "clipboard bridge"));
    std::string err = components_.clipboard->write(items);
    if (!err.empty()) return fail(id, err);
    reply(id);
  });
}

void Service::reply(std::optional<int64_t> id, const std::function<void(JObj&)>& fields) {
  if (!id) return;
  JObj o;
  o.text = "{\"id\":" + std::to_string(*id);
  o.first = false;
  if (fields) fields(o);
  o.text += '}';
  output_.send(std::move(o.text));
}

void Service::fail(std::optional<int64_t> id, const std::string& message, const std::string& need) {
  if (!id) {
    logLimited(message);
    return;
  }
  JObj o;
  o.text = "{\"id\":" + std::to_string(*id);
  o.first = false;
  o.str("err", message);
  if (!need.empty()) o.str("need", need);
  o.text += '}';
  output_.send(std::move(o.text));
}

void Service::logLimited(const std::string& text) {
  const double now = uptime_();
  bool emit = false;
  {
    std::lock_guard l(log_lock_);
    auto it = logged_.find(text);
    const double last = it == logged_.end() ? -1e9 : it->second;
    if (now - last >= kLogRepeatSeconds) {
      logged_[text] = now;
      emit = true;
    }
    if (logged_.size() > kLogTableMax) logged_.clear();
  }
  if (emit) log("warn", text);
}

void Service::log(std::string_view level, std::string_view message) {
  output_.send(Ev::log(level, message));
}

// ---- Main-thread requests -------------------------------------------------------------------------

void Service::handleMain(const std::string& op, const Req& req, std::optional<int64_t> id) {
  CaptureComponent* capture = components_.capture.get();
  if (op == "ping") return reply(id);
  if (op == "start") {
    if (!capture) return fail(id, Unavailable(op, "event capture"));
    capture->setStarted(true);
    const bool tap = capture->ensureTap();
    emitStatusIfChanged();
    return reply(id, [&](JObj& o) { o.boolean("tap", tap); });
  }
  if (op == "stop") {
    if (!capture) return fail(id, Unavailable(op, "event capture"));
    capture->release(std::nullopt, "", true);
    capture->setStarted(false);
    emitStatusIfChanged();
    return reply(id);
  }
  if (op == "capture") {
    if (!capture) return fail(id, Unavailable(op, "event capture"));
    std::optional<double> x = req.dbl("x");
    std::optional<double> y = req.dbl("y");
    std::optional<platform::Point> warp;
    if (x && y) warp = platform::Point{*x, *y};
    std::string err = capture->setCaptured(req.boolean("on"), warp);
    if (!err.empty()) {
      fail(id, err);
    } else {
      reply(id);
    }
    emitStatusIfChanged();
    return;
  }
  if (op == "warp") {
    std::optional<double> x = req.dbl("x");
    std::optional<double> y = req.dbl("y");
    if (!x || !y) return fail(id, "warp needs x and y");
    if (!capture) return fail(id, Unavailable(op, "event capture"));
    capture->warpCursor(platform::Point{*x, *y});
    return reply(id);
  }
  if (op == "cursor") {
    platform::Point p = platform_.cursor.LocationFromNewEvent().value_or(platform::Point{});
    const int64_t x = Req::saturate(std::floor(p.x));
    const int64_t y = Req::saturate(std::floor(p.y));
    return reply(id, [&](JObj& o) { o.integer("x", x).integer("y", y); });
  }
  if (op == "displays") {
    if (displays_.refresh()) displaysChanged();
    const std::string list = displays_.json();
    return reply(id, [&](JObj& o) { o.raw("displays", list); });
  }
  if (op == "hotkeys") {
    std::vector<HotkeyDef> keys;
    for (const Req& k : req.objs("keys")) {
      std::optional<std::string> kid = k.str("id");
      std::optional<int64_t> usage = k.integer("usage");
      if (!kid || kid->empty() || !usage || *usage < 1 || *usage > 65535) {
        return fail(id, "invalid hotkey");
      }
      uint8_t kinds = 0;
      if (std::optional<int64_t> mods = k.integer("mods")) {
        kinds = devices::Keymap::Kinds(static_cast<uint16_t>(*mods & 0xff));
      }
      keys.push_back(HotkeyDef{*kid, static_cast<uint16_t>(*usage), kinds});
    }
    if (!capture) return fail(id, Unavailable(op, "event capture"));
    capture->setHotkeys(std::move(keys));
    return reply(id);
  }
  if (op == "status") {
    sys_ = System::probe(platform_, true, sys_);
    const std::string status = statusJSON();
    return reply(id, [&](JObj& o) { o.raw("status", status); });
  }
  if (op == "options") {
    if (!capture) return fail(id, Unavailable(op, "event capture"));
    if (req.has("edges")) capture->setEdges(req.boolean("edges"));
    if (req.has("privateCursor")) capture->setPrivateCursor(req.boolean("privateCursor"));
    return reply(id);
  }
  if (op == "request") {
    const std::string perm = req.str("perm").value_or("");
    if (perm != "accessibility" && perm != "input-monitoring" && perm != "post" &&
        perm != "screen-recording") {
      return fail(id, "unknown permission " + perm);
    }
    const bool granted = System::request(platform_, perm);
    sys_ = System::probe(platform_, true, sys_);
    emitStatusIfChanged();
    return reply(id, [&](JObj& o) { o.boolean("granted", granted); });
  }
  if (op == "openSettings") {
    const std::string perm = req.str("perm").value_or("");
    if (!System::openSettings(platform_, perm)) {
      return fail(id, "cannot open System Settings for " + perm);
    }
    return reply(id);
  }
  if (op == "quit") {
    reply(id);
    shutdown("quit", true);
    return;
  }
  fail(id, "unknown op " + op);
}

// ---- Status, front and displays -------------------------------------------------------------------

std::string Service::statusJSON() {
  TapStatus tap;
  if (CaptureComponent* c = components_.capture.get()) {
    tap.started = c->started();
    tap.captured = c->captured();
    tap.disabledCount = c->disabledCount();
    tap.working = c->tapWorking();
  }
  const devices::Layout::Status ls = layout_.status();
  LayoutStatus layout{std::string(devices::KbKindName(layout_.injectKind())), ls.source,
                      ls.language, ls.name};
  return StatusJSON(sys_, tap, layout, Identity::product(), Identity::isTapmill());
}

void Service::emitStatusIfChanged() {
  std::string status = statusJSON();
  if (status == last_status_) return;
  last_status_ = status;
  JObj o;
  o.text = "{";
  o.str("ev", "status").raw("status", status);
  o.text += '}';
  output_.send(std::move(o.text));
}

void Service::emitFrontIfChanged() {
  std::string line = FrontLine(platform_);
  if (line == last_front_) return;
  last_front_ = line;
  output_.send(std::move(line));
}

void Service::displaysChanged() {
  JObj o;
  o.text = "{";
  o.str("ev", "displays").raw("displays", displays_.json());
  o.text += '}';
  output_.send(std::move(o.text));
}

// ---- Timers, watchdog and notifications ----------------------------------------------------------

void Service::startTimers() {
  main_.addTimer(1.0, 1.0, [this] { statusTick(); });
  watchdog_queue_.addTimer(0.5, 0.5, [this] { watchdogTick(); });
  watchdog_queue_.startThread();
}

void Service::leaveCaptured(const std::string& reason) {
  if (components_.capture) components_.capture->release(std::nullopt, reason, false);
}

void Service::endSession(const std::string& reason) {
  if (components_.scheduler) components_.scheduler->endRunning(reason);
}

void Service::statusTick() {
  ++tick_;
  const bool even = tick_ % 2 == 0;
  sys_ = System::probe(platform_, even, sys_);
  CaptureComponent* capture = components_.capture.get();
  if (sys_.sessionKnown && (sys_.locked || !sys_.console)) {
    const std::string reason = sys_.locked ? "locked" : "session";
    if (capture && capture->captured()) leaveCaptured(reason);
    endSession(reason);
  }
  if (even && !sys_.ax && capture && capture->captured()) leaveCaptured("permission");
  if (capture) {
    if (capture->started()) {
      if (sys_.ax) capture->ensureTap();
    } else if (components_.scheduler && components_.scheduler->stopConditionsArmed() && sys_.ax) {
      capture->ensureTap();
    }
    capture->checkTap();
  }
  if (even && components_.injector) components_.injector->refreshSystemValues();
  if (tick_ % 4 == 0) layout_.refresh();
  if (tick_ % 3 == 0 && displays_.refresh()) displaysChanged();
  emitFrontIfChanged();
  emitStatusIfChanged();
}

void Service::watchdogTick() {
  double silence = 0;
  {
    std::lock_guard l(input_lock_);
    silence = uptime_() - last_input_;
  }
  CaptureComponent* capture = components_.capture.get();
  if (silence > kWatchdogSilenceSeconds) {
    leaveCaptured("watchdog");
    if (components_.scheduler && components_.scheduler->endRunning("watchdog")) {
      log("warn", "the engine went silent: cancelled the running schedule");
    }
    if (InjectorComponent* inj = components_.injector.get()) {
      auto [keys, buttons] = inj->heldCounts();
      if (keys + buttons > 0) {
        inj->releaseAll({}, {});
        log("warn", "the engine went silent: released " + std::to_string(keys) +
                        " injected keys and " + std::to_string(buttons) + " buttons");
      }
    }
  }
  if (capture && capture->captured() && !capture->checkTap()) leaveCaptured("tap");
}

void Service::observeNotifications() {
  using platform::NotificationCenter;
  struct Entry {
    NotificationCenter center;
    const char* name;
  };
  static constexpr Entry kEntries[] = {
      {NotificationCenter::kWorkspace, "NSWorkspaceWillSleepNotification"},
      {NotificationCenter::kWorkspace, "NSWorkspaceSessionDidResignActiveNotification"},
      {NotificationCenter::kWorkspace, "NSWorkspaceSessionDidBecomeActiveNotification"},
      {NotificationCenter::kWorkspace, "NSWorkspaceDidWakeNotification"},
      {NotificationCenter::kWorkspace, "NSWorkspaceDidActivateApplicationNotification"},
      {NotificationCenter::kDistributed, "com.apple.screenIsLocked"},
      {NotificationCenter::kDistributed, "com.apple.screenIsUnlocked"},
      {NotificationCenter::kDistributed, "com.apple.screensaver.didstart"},
      {NotificationCenter::kDistributed, "com.apple.screensaver.didstop"},
      {NotificationCenter::kDistributed, "kTISNotifySelectedKeyboardInputSourceChanged"},
  };
  for (const Entry& e : kEntries) {
    std::string name = e.name;
    platform_.workspace.AddObserver(e.center, name, [this, name] {
      main_.async([this, name] { sessionNotification(name); });
    });
  }
}

void Service::sessionNotification(const std::string& name) {
  auto session = [this](const char* kind) {
    JObj o;
    o.text = "{";
    o.str("ev", "session").str("kind", kind);
    o.text += '}';
    output_.send(std::move(o.text));
  };
  auto reprobe = [this] {
    sys_ = System::probe(platform_, true, sys_);
    emitStatusIfChanged();
  };
  if (name == "NSWorkspaceWillSleepNotification") {
    leaveCaptured("sleep");
    endSession("sleep");
    session("sleep");
  } else if (name == "NSWorkspaceSessionDidResignActiveNotification") {
    leaveCaptured("session");
    endSession("session");
    session("user-switch");
    reprobe();
  } else if (name == "NSWorkspaceSessionDidBecomeActiveNotification") {
    reprobe();
  } else if (name == "NSWorkspaceDidWakeNotification") {
    session("wake");
    if (displays_.refresh()) displaysChanged();
    reprobe();
  } else if (name == "NSWorkspaceDidActivateApplicationNotification") {
    emitFrontIfChanged();
  } else if (name == "com.apple.screenIsLocked") {
    leaveCaptured("locked");
    endSession("locked");
    session("lock");
    reprobe();
  } else if (name == "com.apple.screenIsUnlocked") {
    session("unlock");
    reprobe();
  } else if (name == "com.apple.screensaver.didstart") {
    session("screensaver");
  } else if (name == "com.apple.screensaver.didstop") {
    session("screensaver-off");
  } else {
    layout_.refresh();
    emitStatusIfChanged();
  }
}

// ---- Program entry --------------------------------------------------------------------------------

int Main(int argc, const char* const* argv, ComponentFactories factories,
         const std::function<int(bool json)>& selftest) {
  SetProcessArguments(argc, argv);
  const std::vector<std::string>& args = Arguments();
  auto has = [&](std::string_view a) {
    for (const std::string& s : args) {
      if (s == a) return true;
    }
    return false;
  };
  if (has("--version")) {
    Output::writeAll(1, std::string(kHelperVersion) + "\n");
    return 0;
  }
  if (has("--help") || has("-h")) {
    const std::string& exe = Identity::executable();
    const std::string& product = Identity::product();
    std::string usage = exe + " " + std::string(kHelperVersion) +
                        ": keyboard, mouse, display, clipboard, schedule and screen helper for " +
                        product + ".\nStarted by the " + product +
                        " engine, which talks to it over stdin/stdout (JSON lines).\n"
                        "  --selftest [--json]   run the pure-logic self-test\n"
                        "  --version             print the version\n";
    Output::writeAll(1, usage);
    return 0;
  }
  if (has("--selftest")) {
    if (!selftest) {
      stderrLine(Identity::executable() + ": the self-test is not part of this build");
      return 1;
    }
    // Whoever reads the report may go away before it is written: the write then fails unseen and
    // the run still ends with its own status, not by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    return selftest(has("--json"));
  }
  if (args.empty()) {
    // Before anything is constructed: no thread of the serving helper may take a termination
    // signal with its default action.
    BlockTerminationSignals();
    Service& s = Service::shared();
    s.install(std::move(factories));
    s.run();
  }
  stderrLine(Identity::executable() + ": unknown argument " + args.front() + " (try --help)");
  return 2;
}

}  // namespace tapmill::helper::service
