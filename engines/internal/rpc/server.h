// Line-delimited JSON RPC server: one JSON object per line in each direction, over a pair of file
// descriptors (standard input and output, a pipe pair, an accepted Unix socket).
//
// The app's own connection (standard input and output) is trusted: it starts authenticated and its
// end runs OnShutdown. Connections accepted by Serve start untrusted and may call only the
// built-ins (ping, hello, auth, auth.challenge, shutdown) until `auth` succeeds.
//
// Per connection there is a reader (the thread that serves it), a writer thread that owns the
// output descriptor and drains a queue of at most 512 encoded lines in batches, a pre-auth timer
// for an untrusted connection, and after authentication one task per request on a cached thread
// pool (handlers may block for a long time). Replies wait for room in the queue; events are
// dropped for a connection whose queue is full, so Broadcast never blocks. When the system refuses
// a thread (its limit on threads or processes), the request that needed it is answered INTERNAL
// and the connection goes on; a connection whose own threads cannot start is closed.
//
// Nothing a peer sends is logged verbatim: the server logs methods, never params, ids, tokens or
// lines.
//
// Lifetime: the Server owns its pool and every connection it made. Its destructor closes every
// connection (readers blocked on input wake at once), waits for every ServeConn call and for every
// request task to return. Serve must have returned before the Server is destroyed. An owner that
// must not wait for request tasks calls CloseConnections and keeps the Server alive while
// RequestsRunning.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "engines/internal/rpc/message.h"

namespace tapmill::rpc {

class Server;

// Line limits and queue sizes.
inline constexpr size_t kMaxPreAuthLine = 65536;             // bytes before the line feed
inline constexpr size_t kMaxLine = 32u * 1024 * 1024;        // after authentication
inline constexpr int kMaxPreAuthRequests = 16;               // the 17th closes the connection
inline constexpr size_t kOutQueue = 512;                     // encoded lines per connection
inline constexpr size_t kIOBuffer = 65536;                   // read and write buffer
inline constexpr int64_t kDefaultPreAuthTimeout = 10'000'000'000;  // ns
inline constexpr int kDefaultMaxPending = 16;
inline constexpr int kDefaultMaxConns = 128;
inline constexpr int kDefaultMaxInFlight = 64;

// One peer of the server. Handlers receive it; everything else about it is the server's.
// Safe for concurrent use.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Trusted() const { return trusted_; }
  bool Authed() const;
  // The peer's process id as the socket reports it; nullopt when unknown (pipes, ServeConn).
  std::optional<int> PeerPID() const;
  // Raised when the connection closes; handlers receive it as their context.
  const common::StopSignal& Context() const { return done_; }
  bool Closed() const { return done_.Raised(); }

  // Closes the connection once, from any thread: raises its context (running handlers see the
  // cancellation), ends the writer (queued lines are dropped), wakes the reader, removes the
  // connection from the server and runs its closer. Never call it holding the server's lock.
  void Close();

 private:
  friend class Server;
  Conn(Server* srv, int in_fd, int out_fd, std::function<void()> closer, bool trusted, std::optional<int> peer_pid);

  // Queues a reply, waiting for room; drops it when the connection is or becomes closed.
  void Reply(std::string line);
  // Queues a shared line when there is room; never waits.
  bool TrySend(const std::shared_ptr<const std::string>& line);
  void WriteLoop();
  bool WriteAll(std::string_view data);

  Server* const srv_;
  const int in_fd_;
  const int out_fd_;
  const bool trusted_;
  int wake_fd_ = -1;  // eventfd: readable once the connection is closed
  int out_kind_ = 0;  // socket, pipe or other: how the writer writes without blocking past a close
  common::BoundedQueue<std::shared_ptr<const std::string>> out_{kOutQueue};
  common::StopSignal done_;
  std::function<void()> closer_;
  std::once_flag once_;

  mutable std::mutex mu_;
  bool authed_ = false;          // guarded by mu_
  std::string nonce_c_;          // guarded by mu_: pending challenge, client side
  std::string nonce_s_;          // guarded by mu_: pending challenge, server side
  std::optional<int> peer_pid_;  // guarded by mu_
};

// A method body: the connection's context, the connection and the request's raw params (the exact
// JSON text of the member, "{}" when it was absent, "null" when it was null). Its value or error
// becomes the answer. An exception escaping it is answered with INTERNAL and logged with the
// method's name; the server keeps running.
using Handler = std::function<common::Result<Any>(const common::StopSignal& ctx, Conn& conn, std::string_view params)>;

// A line printer (no level): receives the server's own messages, one per call, no line feed.
using LogFunc = std::function<void(std::string_view)>;

// The hooks and limits are public fields: set them before the server serves anything and leave
// them alone afterwards. Handle, ServeConn, ServeStdio, Serve, Broadcast and Clients are safe for
// concurrent use.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The service token; empty (or no hook) means the server has no token. May be called
  // concurrently for different connections.
  std::function<std::string()> Token;
  // The record answered to `hello` and to a successful `auth`; an empty object without it.
  std::function<Any()> Info;
  // Run when the trusted connection ends (on its reader) and by the `shutdown` built-in (on a
  // task of its own). It may run more than once: make it idempotent.
  std::function<void()> OnShutdown;
  // The server's own messages; they begin "rpc: " except "event %s: %v" and "panic in %s: %v"
  // (method and crash, without a stack).
  // Called from any of the server's threads, possibly at the same time, and never under a lock.
  LogFunc Log;
  // Fills an accepted socket's peer process id (nullopt: unknown).
  std::function<std::optional<int>(int fd)> PeerPID;
  int64_t PreAuthTimeout = 0;  // ns; 0 or less means 10 s
  int MaxPending = 0;          // unauthenticated accepted connections kept; < 1 means 16
  int MaxConns = 0;            // open connections; < 1 means 128
  int MaxInFlight = 0;         // concurrent requests of an authenticated untrusted connection; < 1 means 64

  // Registers `handler` under `name`, replacing an earlier one. A built-in's name is never reached.
  void Handle(std::string name, Handler handler);

  // Serves one connection reading `in_fd` and writing `out_fd` until it ends; returns only then.
  // The descriptors stay open (the caller owns them); `closer`, when set, runs once when the
  // connection closes, from whichever thread closes it. The peer's process id is unknown.
  void ServeConn(int in_fd, int out_fd, std::function<void()> closer, bool trusted);
  // ServeConn on standard input and output, trusted, without a closer.
  void ServeStdio();
  // Accepts on a listening socket (owned by the caller) until accepting fails, and returns that
  // error. Shut the socket down (ipc::Listener::Close) to end the loop. Each accepted socket
  // becomes an untrusted connection served on a task of its own and closed by the server.
  common::Error Serve(int listen_fd);

  // Closes every connection (readers blocked on input wake at once; running handlers see their
  // context raised) and waits for every ServeConn call, but not for request tasks. Later
  // connections are closed as soon as they are made. Idempotent.
  void CloseConnections();
  // Whether a request task of an authenticated connection is still running.
  bool RequestsRunning() const { return requests_.load() > 0; }

  // Sends an event to every authenticated connection without ever waiting: the line is encoded
  // once and dropped for a connection whose queue is full.
  void Broadcast(std::string_view event, const Any& data);
  // The number of authenticated connections (trusted ones count).
  int Clients() const;

 private:
  friend class Conn;
  struct Request;
  // A line that is not a request record (not JSON, a member of the wrong type) gives nullopt.
  static std::optional<Request> DecodeRequest(std::string_view line);

  std::shared_ptr<Conn> NewConn(int in_fd, int out_fd, std::function<void()> closer, bool trusted,
                                std::optional<int> peer_pid);
  void ServeConnection(const std::shared_ptr<Conn>& c);
  void Dispatch(const std::shared_ptr<Conn>& c, const Request& req);
  common::Result<Any> Call(const std::shared_ptr<Conn>& c, const std::string& method, std::string_view params);
  common::Result<Any> Auth(Conn& c, std::string_view params);
  common::Result<Any> AuthChallenge(Conn& c, std::string_view params);
  Any InfoRecord() const;
  void Remove(const std::shared_ptr<Conn>& c);
  void LogLine(std::string_view line) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> methods_;   // guarded by mu_
  std::unordered_set<std::shared_ptr<Conn>> conns_;       // guarded by mu_
  std::vector<std::shared_ptr<Conn>> pending_;            // guarded by mu_, oldest first
  bool ending_ = false;                                   // guarded by mu_

  common::WaitGroup serving_;       // ServeConn calls in progress
  std::atomic<int> requests_{0};    // request tasks submitted and not yet returned
  common::CachedThreadPool pool_{"rpc"};
};

}  // namespace tapmill::rpc
