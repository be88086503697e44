// Service: the helper program's frame. It starts every component in a fixed order, says hello,
// reads and dispatches the engine's requests, keeps the status and the watchdog running, reacts
// to system notifications, and ends the process in one orderly way whatever the cause.
//
// There is one Service per process (Service::shared()), never destroyed: the process ends
// through shutdown(), which exits with _exit once the output has drained, so no static destructor
// runs while helper threads still work.
//
// Threads: the main thread runs run() and then the main queue, where every main-thread request,
// the status tick, the notifications and shutdown() run, so `sys_`, `last_status_`,
// `last_front_`, `tick_` and `exiting_` need no lock. The request reader thread, the watchdog
// queue, the clipboard queue and the output writer thread touch only what their comments allow.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/devices/layouts.h"
#include "helper/platform/platform.h"
#include "helper/service/components.h"
#include "helper/service/displays.h"
#include "helper/service/json_text.h"
#include "helper/service/output.h"
#include "helper/service/request.h"
#include "helper/service/system_state.h"
#include "helper/service/task_queue.h"

namespace tapmill::helper::service {

inline constexpr std::string_view kHelperVersion = "1.2.0";
inline constexpr int kProtocol = 1;

// Request reader limits.
inline constexpr size_t kReadBlock = 65536;
inline constexpr size_t kInlineLineMax = 262144;
inline constexpr size_t kLineCap = 536870912;
inline constexpr size_t kKeptPending = 1048576;
inline constexpr double kLogRepeatSeconds = 5.0;
inline constexpr size_t kLogTableMax = 256;
inline constexpr double kWatchdogSilenceSeconds = 3.0;

// Seconds of system uptime (CLOCK_MONOTONIC: does not count suspended time).
double Uptime();

class Service {
 public:
  // `uptime` is the clock of the watchdog and the log rate limit (seconds; Uptime by default).
  Service(platform::Platform& platform, Output& output, devices::Layout& layout,
          std::function<double()> uptime = Uptime);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The process's service over the default platform and standard output.
  static Service& shared();

  // Hands the service the factories of the components this build carries; before run(). Start-up
  // builds them (buildComponents) once the termination signals are blocked.
  void install(ComponentFactories factories);
  // Builds the installed components in the order injector, scheduler, capture, grab, clipboard,
  // each over this service's context. Start-up calls it; test rigs may call it themselves.
  void buildComponents();
  ComponentContext& context() { return context_; }
  Components& components() { return components_; }

  // Start-up, then the main run loop for ever.
  [[noreturn]] void run();

  // Main queue: ends the process once. With `flush`, logs "exiting: <reason>" and waits up to 1 s
  // for the output to drain. Returns at once when a shutdown has already begun.
  void shutdown(const std::string& reason, bool flush);

  // ---- Dispatch (any thread unless noted) ----
  // Reader thread. A short line is processed at once and left to the caller; a long one is
  // moved out of `line` into a task on the clipboard queue.
  void handleLine(std::string& line);
  void process(std::string_view line, bool on_clipboard_queue);
  void reply(std::optional<int64_t> id, const std::function<void(JObj&)>& fields = {});
  void fail(std::optional<int64_t> id, const std::string& message, const std::string& need = "");
  void logLimited(const std::string& text);
  void log(std::string_view level, std::string_view message);

  // ---- Main thread ----
  void handleMain(const std::string& op, const Req& req, std::optional<int64_t> id);
  std::string statusJSON();
  void emitStatusIfChanged();
  void emitFrontIfChanged();
  void displaysChanged();
  void statusTick();

  // ---- Watchdog queue ----
  void watchdogTick();

  // The hello line as start-up sends it.
  std::string helloLine();

  Displays& displays() { return displays_; }
  TaskQueue& mainQueue() { return main_; }

 private:
  void readLoop();
  void handleSignals();
  void observeNotifications();
  void startTimers();
  void clipWrite(const Req& req, std::optional<int64_t> id, bool on_clipboard_queue);
  void onClipboardQueue(bool already_there, std::function<void()> task);
  void leaveCaptured(const std::string& reason);
  void endSession(const std::string& reason);
  void sessionNotification(const std::string& name);
  void writeFailureExit();
  [[noreturn]] void exitNow();

  platform::Platform& platform_;
  Output& output_;
  devices::Layout& layout_;
  ComponentFactories factories_;
  Components components_;
  const std::function<double()> uptime_;

  TaskQueue main_{"main"};
  TaskQueue watchdog_queue_{"qv-deskrelay-input.watchdog"};
  TaskQueue clipboard_queue_{"qv-deskrelay-input.clipboard"};
  Displays displays_;
  ComponentContext context_;

  std::mutex input_lock_;
  double last_input_;  // guarded by input_lock_

  std::mutex log_lock_;
  std::map<std::string, double> logged_;  // guarded by log_lock_

  // Main thread only.
  SysState sys_;
  std::string last_status_;
  std::string last_front_;
  int64_t tick_ = 0;
  bool exiting_ = false;
};

// The program entry: chooses the mode from the arguments and returns the exit status (serving
// never returns). `selftest` runs the self-test with the JSON report when its argument is true;
// an empty function means this build carries no self-test.
int Main(int argc, const char* const* argv, ComponentFactories factories,
         const std::function<int(bool json)>& selftest);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (so in every thread it starts later)
// and makes them deliverable again when the parent had them ignored. The serving helper calls it
// before it constructs anything; the signal thread then takes them with sigwait.
void BlockTerminationSignals();

// Writes the text and a line feed to standard error, retrying EINTR, silently giving up on any
// other failure.
void stderrLine(std::string_view text);

}  // namespace tapmill::helper::service
