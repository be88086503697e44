// The engine's end of one running input helper process: a reader task that routes each line of
// the helper's output (replies to their waiting requests, the hello to whoever started the
// helper, everything else to the event callback), requests with ids and time-outs, messages
// without replies, and the orderly end of the helper.
//
// A Conn is shared (shared_ptr) by the backend and whoever holds a request on it. Call, Send,
// Forget and Err are safe for concurrent use from any thread; the event callback runs on the
// reader task only, so a slow handler delays the replies behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/subprocess.h"
#include "common/sync.h"
#include "engines/input/darwin/wire.h"

namespace tapmill::darwin {

// "darwin: input helper is not running": the helper has gone (or none is connected).
extern const common::Error ErrNotRunning;
// "input helper did not answer in time", returned wrapped as "darwin: <op>: ...".
extern const common::Error ErrNoAnswer;

// The helper's error reply to a request: "darwin: <op>: <message>".
struct HelperError {
  std::string Op;
  std::string Msg;
};
// The error value of a HelperError (it carries the record as its payload).
common::Error MakeHelperError(std::string op, std::string msg);

// A started helper process as the connection needs it.
class Proc {
 public:
  virtual ~Proc() = default;
  // Ends the process at once.
  virtual common::Error Kill() = 0;
  virtual int64_t PID() = 0;
  virtual common::PipeWriter& Stdin() = 0;
  virtual common::PipeReader& Stdout() = 0;
  // Waits for the end; every call gives the same result.
  virtual common::Error Wait() = 0;
  // Waits until the process has ended, without reaping it (Wait still gives the result), also
  // while a descendant holds its output open.
  virtual void AwaitExit() = 0;
};

// The fields of a request besides `id` and `op`: key and JSON text of the value.
using Params = std::vector<std::pair<std::string, std::string>>;

// Buffered line reading over a pipe, as the reader task uses it. A line that needs only one
// buffer fill is returned as a view into the buffer (valid until the next call).
class LineReader {
 public:
  static constexpr size_t kBuffer = 65536;
  LineReader(common::PipeReader& r, int64_t max_line);
  // One line without its trailing carriage returns and line feeds. At the end of input the
  // last bytes come with the end-of-input error (ErrEOF); a line longer than max comes back
  // empty with ErrLineTooLong, after the rest of it was read and discarded.
  std::pair<std::string_view, common::Error> ReadLine();
  // The room the reader holds in bytes. Between lines it is the buffer's size plus at most as
  // much again: a line gathered across fills (a screen grab's reply can be hundreds of
  // megabytes) is not kept once the next line is asked for.
  size_t Capacity() const { return buf_.capacity() + big_.capacity(); }

  static const common::Error ErrEOF;
  static const common::Error ErrLineTooLong;

 private:
  common::Error Fill();
  common::PipeReader& r_;
  const int64_t max_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  std::string big_;
};

// How long a caller whose stop was raised still waits for a reply.
constexpr int64_t kStoppedAnswerWait = 200'000'000;
// How long a message already begun may still wait for room once its writer's stop was raised;
// a helper that takes no more of it by then counts as hung and is killed (the cut line must never
// be read), so a stopped writer is never held for the whole hang limit.
constexpr int64_t kStoppedWriteGrace = 500'000'000;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // `drain_ns`: once the process has ended, how long its output may take to reach its end
  // before the reader is closed (a descendant of the helper may hold the output open).
  // `hang_ns`: the longest a message may wait for the helper to take it (the helper's hang
  // limit); a helper that leaves a message part written for that long is killed, so no message
  // is ever cut short on the stream.
  Conn(std::unique_ptr<Proc> p, int64_t max_line, common::Logger log, int64_t drain_ns = 2'000'000'000,
       int64_t hang_ns = common::kNoDeadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Set before Start: receives every line that is neither a reply nor the hello.
  void SetOnEvent(std::function<void(Inbound&)> fn) { on_event_ = std::move(fn); }
  // Starts the reader task, which holds a reference to the connection until it ends, and the
  // exit watch, which closes the reader when the process has ended and its output has not
  // reached its end within the drain time: so the reader's end (Done) always follows the
  // process's end, as supervision and every waiting call rely on. The connection must be owned
  // by a shared_ptr.
  void Start();

  // One request and its reply. `params` keys named id or op are overruled. On an error reply
  // the reply is stored in `reply` too (its `need` may say why). `stop` bounds the sending as
  // in Send, and the wait for the reply: once it is raised, the reply is waited for at most
  // kStoppedAnswerWait more (the helper still carries out a request that went out).
  // `send_deadline` bounds the sending as in Send.
  common::Error Call(std::string_view op, const Params& params, int64_t timeout_ns, Inbound* reply = nullptr,
                     const common::StopSignal* stop = nullptr, int64_t send_deadline = common::kNoDeadline);
  // As Call, for a request whose fields are written already: `members` is the JSON member text
  // that follows id and op ("ev":"key","d":true,...), in the order it has.
  common::Error CallWithMembers(std::string_view op, std::string_view members, int64_t timeout_ns,
                                Inbound* reply = nullptr, const common::StopSignal* stop = nullptr);
  // Writes one message that expects no reply (one whole line; JSON object text without the
  // line feed). The write waits at most the hang limit, and at most until `deadline`, for the
  // helper to take it ("darwin: writing to input helper: write |1: i/o timeout"); a helper that
  // did not take it by then is killed, so no cut line is ever read. A raised `stop` abandons a
  // message that would have to wait and of which nothing went out yet (the error then matches
  // common::ErrWriteStopped); a message once begun is finished, or, when the helper takes no more
  // of it within kStoppedWriteGrace of the stop, ends with the helper.
  common::Error Send(std::string_view message, const common::StopSignal* stop = nullptr,
                     int64_t deadline = common::kNoDeadline);
  // Writes the messages that `build` returns within one turn to write: `build` runs once the turn
  // is held (and never when it cannot be had), so what it decides under the caller's own lock
  // reaches the helper before anything another writer sends after that decision. The wait for
  // the turn and each message are bounded as Send bounds its message (the hang limit counted
  // afresh for each message after the first); writing ends at the first message that fails.
  // `sent` (may be null) receives how many messages were written whole. `build` must not write
  // to this connection.
  common::Error SendBuilt(const std::function<std::vector<std::string>()>& build,
                          const common::StopSignal* stop = nullptr, int64_t deadline = common::kNoDeadline,
                          size_t* sent = nullptr);
  void Forget(uint64_t id);
  // What ended the reader: none while it runs or after a clean end of output.
  common::Error Err();
  // Quits the helper: "quit" and the end of its input, `wait` for the reader to end, a kill and
  // another `wait`, then the process's end.
  void Shutdown(int64_t wait_ns);

  Proc& P() { return *p_; }
  common::BoundedQueue<Inbound>& Hello() { return hello_; }
  const common::StopSignal& Done() const { return done_; }
  // Monotonic ns of the last answered ping; set to the creation time.
  std::atomic<int64_t>& LastPong() { return last_pong_; }

 private:
  struct Slot {
    explicit Slot() : q(1) {}
    common::BoundedQueue<Inbound> q;
  };

  // Sends the request `build` writes for the id given and waits for its reply, as Call.
  common::Error Exchange(std::string_view op, const std::function<std::string(uint64_t id)>& build,
                         int64_t timeout_ns, Inbound* reply, const common::StopSignal* stop, int64_t send_deadline);
  void ReadLoop();
  void WatchExit();
  void Handle(std::string_view line);
  // The deadline of a write that begins at `now`: `deadline`, or the hang limit if sooner.
  int64_t WriteDeadline(int64_t now, int64_t deadline) const;
  // Waits for the turn to write; the error of Send when it is not had.
  common::Error TakeTurn(int64_t deadline, const common::StopSignal* stop);
  // Writes one line (a message and its line feed); the caller holds the turn. Answers the pipe's
  // error.
  common::Error WriteLine(std::string_view line, int64_t deadline, const common::StopSignal* stop);
  // The error of Send for a write begun at `began` that failed with `err` (none for none); a
  // helper that did not take the line in time is killed. Called once the turn is given back.
  common::Error WriteFailed(const common::Error& err, int64_t began);

  std::unique_ptr<Proc> p_;
  common::Logger log_;
  std::function<void(Inbound&)> on_event_;
  const int64_t max_line_;
  const int64_t drain_ns_;
  const int64_t hang_ns_;
  std::atomic<bool> cut_{false};  // the exit watch closed the reader
  // The one turn to write: a token rather than a mutex, so that a writer waiting behind a
  // blocked one can give up at its stop or deadline.
  common::BoundedQueue<bool> write_turn_{1};
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Slot>> pending_;  // guarded by mu_
  uint64_t next_id_ = 0;                               // guarded by mu_
  bool dead_ = false;                                  // guarded by mu_
  common::Error read_err_;                             // guarded by mu_
  common::BoundedQueue<Inbound> hello_{1};
  common::StopSignal done_;
  std::atomic<int64_t> last_pong_;
  std::thread reader_;
  std::thread exit_watch_;  // joined by the destructor; holds no reference
  std::mutex quit_mu_;
  std::thread quitter_;  // guarded by quit_mu_
};

// A JSON text for a Params value.
std::string JsonText(std::string_view s);
std::string JsonText(int64_t v);
std::string JsonText(bool v);
std::string JsonText(const std::vector<uint16_t>& v);
std::string JsonText(const std::vector<int64_t>& v);
std::string JsonText(const std::vector<input::Hotkey>& keys);

}  // namespace tapmill::darwin
