#include "engines/internal/rpc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/refuse_threads_test.h"
#include "common/time.h"
#include "engines/internal/ipc/listen.h"
#include "engines/internal/rpc/auth.h"

namespace tapmill::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Writes to a peer that went away must fail, not end the test program.
const bool kIgnorePipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr int kWaitMs = 30000;  // a safety net against a hung test, never a timing assertion

// The client's end of a connection: raw writes, line reads.
class Peer {
 public:
  Peer(int rfd, int wfd) : rfd_(rfd), wfd_(wfd) {}

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(wfd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool SendLine(std::string_view line) { return Send(std::string(line) + "\n"); }

  // The next line without its line feed; nullopt at end of input.
  std::optional<std::string> Line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      struct pollfd p = {rfd_, POLLIN, 0};
      int r = ::poll(&p, 1, kWaitMs);
      if (r == 0) {
        ADD_FAILURE() << "no line from the server";
        return std::nullopt;
      }
      char chunk[65536];
      ssize_t n = ::read(rfd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string Call(std::string_view line) {
    SendLine(line);
    return Line().value_or("<end of input>");
  }

 private:
  int rfd_;
  int wfd_;
  std::string buf_;
};

// A connection served by ServeConn over two pipes, on a thread of its own.
class PipeConn {
 public:
  PipeConn(Server& srv, bool trusted) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    thread_ = std::thread([&srv, this, trusted] {
      srv.ServeConn(in_[0], out_[1], nullptr, trusted);
      ended_.Raise();
      ::close(in_[0]);   // a client still writing gets EPIPE instead of blocking
      ::close(out_[1]);  // the client reads end of input
    });
    peer_.emplace(out_[0], in_[1]);
  }
  ~PipeConn() {
    CloseInput();
    thread_.join();
    ::close(out_[0]);
  }
  Peer& peer() { return *peer_; }
  int client_read_fd() const { return out_[0]; }
  void CloseInput() {
    if (in_[1] >= 0) ::close(std::exchange(in_[1], -1));
  }
  // True once ServeConn has returned.
  bool WaitEnded() { return ended_.WaitForNs(int64_t{kWaitMs} * 1'000'000); }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread thread_;
  std::optional<Peer> peer_;
  common::StopSignal ended_;
};

// The server's accept loop on a Unix socket in a fresh folder.
class SocketServer {
 public:
  explicit SocketServer(Server& srv) {
    char tmpl[] = "/tmp/rpc-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/s.sock";
    auto l = ipc::Listen(path_);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(l.value());
    thread_ = std::thread([&srv, this] { result_ = srv.Serve(listener_.fd()); });
  }
  ~SocketServer() {
    listener_.Close();
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // A connected client socket, closed with the SocketServer.
  Peer Connect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    fds_.push_back(fd);
    return Peer(fd, fd);
  }

 private:
  std::string dir_;
  std::string path_;
  ipc::Listener listener_;
  std::thread thread_;
  common::Error result_;
  std::vector<int> fds_;
};

class LogSink {
 public:
  LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      all_ += std::string(line) + "\n";
      lines_.emplace_back(line);
    };
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    return all_;
  }
  // Each message as the server passed it.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::string all_;
  std::vector<std::string> lines_;
};

constexpr char kToken[] = "3f1e0c9a4b5d6e7f8091a2b3c4d5e6f70123456789abcdef0123456789abcdef";

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    srv_.Log = log_.Func();
    srv_.OnShutdown = [this] { shutdowns_.fetch_add(1); shutdown_.Raise(); };
    srv_.Handle("record", [this](const common::StopSignal&, Conn&, std::string_view params) -> common::Result<Any> {
      {
        std::lock_guard<std::mutex> lock(mu_);
        params_.emplace_back(params);
      }
      recorded_.Raise();
      return Any::Json("true");
    });
    srv_.Handle("fail", [](const common::StopSignal&, Conn&, std::string_view) -> common::Result<Any> {
      return common::Error::New("plain failure");
    });
    srv_.Handle("coded", [](const common::StopSignal&, Conn&, std::string_view) -> common::Result<Any> {
      common::Error rec = Error{"BUSY", "a run is already in progress", "wait"}.ToError();
      return common::Errorf("start: {}", rec);
    });
    srv_.Handle("crash", [](const common::StopSignal&, Conn&, std::string_view) -> common::Result<Any> {
      throw std::runtime_error("boom");
    });
    srv_.Handle("nan", [](const common::StopSignal&, Conn&, std::string_view) -> common::Result<Any> {
      return Any::Custom([](common::json::Writer& w) { w.Double(std::nan("")); });
    });
    srv_.Handle("slow", [this](const common::StopSignal& ctx, Conn&, std::string_view) -> common::Result<Any> {
      slow_started_.Raise();
      common::WaitAny({&release_, &ctx});
      return Any::Json("\"slow\"");
    });
  }

  std::vector<std::string> Params() {
    std::lock_guard<std::mutex> lock(mu_);
    return params_;
  }

  LogSink log_;
  std::atomic<int> shutdowns_{0};
  common::StopSignal shutdown_;
  common::StopSignal recorded_;
  common::StopSignal slow_started_;
  common::StopSignal release_;
  std::mutex mu_;
  std::vector<std::string> params_;
  Server srv_;  // last: destroyed first, while everything its handlers use is alive
};

// ---- Framing, ids, params, answers ------------------------------------------------------------

TEST_F(ServerTest, BuiltinsOnTheTrustedConnection) {
  PipeConn c(srv_, true);
  EXPECT_EQ(c.peer().Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  EXPECT_EQ(c.peer().Call(R"({"id":2,"method":"hello"})"), R"({"id":2,"result":{}})");
  // auth always succeeds on the trusted connection, even without a token, and answers hello's record.
  EXPECT_EQ(c.peer().Call(R"({"id":3,"method":"auth","params":{"token":"x"}})"), R"({"id":3,"result":{}})");
  EXPECT_EQ(c.peer().Call(R"({"id":4,"method":"auth.challenge","params":{"nonce":"00000000000000000000000000000000"}})"),
            R"j({"id":4,"result":null,"error":{"code":"AUTH","message":"not allowed: the service has no token (reinstall the service from the app)"}})j");
  EXPECT_EQ(c.peer().Call(R"({"id":5,"method":"nope"})"),
            R"({"id":5,"result":null,"error":{"code":"UNKNOWN_METHOD","message":"unknown method nope"}})");
  EXPECT_EQ(srv_.Clients(), 1);
}

TEST_F(ServerTest, InfoHookAnswersHello) {
  srv_.Info = [] { return Any::Json(R"({"mode":"child","pid":7})"); };
  PipeConn c(srv_, true);
  EXPECT_EQ(c.peer().Call(R"({"id":1,"method":"hello"})"), R"({"id":1,"result":{"mode":"child","pid":7}})");
}

TEST_F(ServerTest, IdsAreEchoedAsTheyArrived) {
  PipeConn c(srv_, true);
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"id":2.50,"method":"ping"})", R"({"id":2.50,"result":"pong"})"},
      {R"({"id":1e3,"method":"ping"})", R"({"id":1e3,"result":"pong"})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"result":"pong"})"},
      {R"({"id":"a<b&c","method":"ping"})", R"({"id":"a\u003cb\u0026c","result":"pong"})"},
      {R"({"id": {"B" : [1, 2], "a":true},"method":"ping"})", R"({"id":{"B":[1,2],"a":true},"result":"pong"})"},
      {R"({"ID":7,"METHOD":"ping"})", R"({"id":7,"result":"pong"})"},
      {R"({"id":1,"id":9,"method":"ping","extra":[1]})", R"({"id":9,"result":"pong"})"},
      // Escapes and member names stay as the peer wrote them.
      {R"({"id":"\u0041\/\u00e9é","method":"ping"})", R"({"id":"\u0041\/\u00e9é","result":"pong"})"},
      {R"({"id":{"\u0062":-0.0E+1},"method":"ping"})", R"({"id":{"\u0062":-0.0E+1},"result":"pong"})"},
  };
  for (const Case& k : cases) EXPECT_EQ(c.peer().Call(k.request), k.reply) << k.request;
}

TEST_F(ServerTest, ParamsReachTheHandlerVerbatim) {
  PipeConn c(srv_, true);
  // Absent params are handed over as {}, null as null, anything else exactly as written.
  EXPECT_EQ(c.peer().Call(R"({"id":1,"method":"record"})"), R"({"id":1,"result":true})");
  EXPECT_EQ(c.peer().Call(R"({"id":2,"method":"record","params":null})"), R"({"id":2,"result":true})");
  EXPECT_EQ(c.peer().Call(R"({"id":3,"method":"record","params":{"x": 1.50, "y":"<"}})"), R"({"id":3,"result":true})");
  EXPECT_EQ(c.peer().Call(R"({"id":4,"method":"record","Params":[1]})"), R"({"id":4,"result":true})");
  EXPECT_EQ(Params(), (std::vector<std::string>{"{}", "null", R"({"x": 1.50, "y":"<"})", "[1]"}));
}

TEST_F(ServerTest, RequestWithoutIdRunsButIsNeverAnswered) {
  PipeConn c(srv_, true);
  c.peer().SendLine(R"({"method":"record","params":{"n":1}})");
  c.peer().SendLine(R"({"method":"fail"})");
  c.peer().SendLine(R"({"method":"nope"})");
  ASSERT_TRUE(recorded_.WaitForNs(int64_t{kWaitMs} * 1'000'000));
  EXPECT_EQ(c.peer().Call(R"({"id":"last","method":"ping"})"), R"({"id":"last","result":"pong"})");
  EXPECT_EQ(Params(), std::vector<std::string>{R"({"n":1})"});
}

TEST_F(ServerTest, FramingTrimsLineEndsAndSkipsWhatIsNotARequest) {
  PipeConn c(srv_, true);
  c.peer().Send(
      "\n"
      "\r\n"
      "not json\n"
      "[1,2]\n"
      "42\n"
      "{\"id\":1,\"method\":5}\n"
      "{\"id\":2,\"method\":\"ping\"} x\n"
      "{\"id\":3,\"method\":\"ping\"}\r\r\n");
  EXPECT_EQ(c.peer().Line(), R"({"id":3,"result":"pong"})");
  EXPECT_EQ(c.peer().Call("{\"id\":4,\"method\":\"ping\"}\r"), R"({"id":4,"result":"pong"})");
  // A last line without a line feed is still handled when the input ends.
  c.peer().Send(R"({"method":"record","params":{"last":true}})");
  c.CloseInput();
  ASSERT_TRUE(recorded_.WaitForNs(int64_t{kWaitMs} * 1'000'000));
  EXPECT_EQ(Params(), std::vector<std::string>{R"({"last":true})"});
}

TEST_F(ServerTest, HandlerErrorsBecomeErrorRecords) {
  PipeConn c(srv_, true);
  EXPECT_EQ(c.peer().Call(R"({"id":1,"method":"fail"})"),
            R"({"id":1,"result":null,"error":{"message":"plain failure"}})");
  // A wrapped record is answered as the record itself.
  EXPECT_EQ(c.peer().Call(R"({"id":2,"method":"coded"})"),
            R"({"id":2,"result":null,"error":{"code":"BUSY","message":"a run is already in progress","hint":"wait"}})");
  EXPECT_EQ(c.peer().Call(R"({"id":3,"method":"nan"})"),
            R"({"id":3,"result":null,"error":{"code":"INTERNAL","message":"could not encode the result: json: unsupported value: NaN"}})");
}

TEST_F(ServerTest, CrashingHandlerIsAnsweredWithInternalAndLoggedWithoutParams) {
  PipeConn c(srv_, true);
  EXPECT_EQ(c.peer().Call(R"({"id":1,"method":"crash","params":{"token":"secret-value"}})"),
            R"({"id":1,"result":null,"error":{"code":"INTERNAL","message":"internal error in crash: boom"}})");
  EXPECT_EQ(c.peer().Call(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":"pong"})");
  // One line naming the method and the crash; no stack of the server's own frames, which would
  // point away from where the handler failed.
  EXPECT_THAT(log_.Lines(), ::testing::Contains("panic in crash: boom")) << log_.All();
  EXPECT_THAT(log_.All(), Not(HasSubstr("secret-value")));
}

TEST_F(ServerTest, AnswersLeaveInTheOrderTheyAreReady) {
  PipeConn c(srv_, true);
  c.peer().SendLine(R"({"id":1,"method":"slow"})");
  ASSERT_TRUE(slow_started_.WaitForNs(int64_t{kWaitMs} * 1'000'000));
  EXPECT_EQ(c.peer().Call(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":"pong"})");
  release_.Raise();
  EXPECT_EQ(c.peer().Line(), R"({"id":1,"result":"slow"})");
}

TEST_F(ServerTest, ShutdownBuiltin) {
  PipeConn trusted(srv_, true);
  EXPECT_EQ(trusted.peer().Call(R"({"id":1,"method":"shutdown"})"), R"({"id":1,"result":true})");
  EXPECT_TRUE(shutdown_.WaitForNs(int64_t{kWaitMs} * 1'000'000));

  srv_.Token = [] { return std::string(kToken); };
  PipeConn other(srv_, false);
  other.peer().Call(std::string(R"({"id":0,"method":"auth","params":{"token":")") + kToken + "\"}}");
  EXPECT_EQ(other.peer().Call(R"({"id":2,"method":"shutdown"})"),
            R"({"id":2,"result":null,"error":{"code":"FORBIDDEN","message":"shutdown is only allowed for the app's own engine"}})");
}

TEST_F(ServerTest, EndOfTrustedInputRunsOnShutdown) {
  PipeConn c(srv_, true);
  EXPECT_EQ(c.peer().Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  c.CloseInput();
  EXPECT_TRUE(c.WaitEnded());
  EXPECT_EQ(shutdowns_.load(), 1);
  EXPECT_EQ(c.peer().Line(), std::nullopt);
  EXPECT_EQ(srv_.Clients(), 0);
}

TEST_F(ServerTest, EndOfUntrustedInputDoesNotShutDown) {
  PipeConn c(srv_, false);
  c.CloseInput();
  EXPECT_TRUE(c.WaitEnded());
  EXPECT_EQ(shutdowns_.load(), 0);
}

// ---- A limit on threads ------------------------------------------------------------------------

// The child's part: 0 when every check holds, else the number of the failed check.
[[maybe_unused]] int ServeWithoutNewThreads() {
  Server srv;
  common::StopSignal started, release;
  srv.Handle("slow", [&](const common::StopSignal& ctx, Conn&, std::string_view) -> common::Result<Any> {
    started.Raise();
    common::WaitAny({&release, &ctx});
    return Any::Json("\"slow\"");
  });
  PipeConn c(srv, true);
  // The first request starts the pool's only thread and keeps it busy.
  c.peer().SendLine(R"({"id":2,"method":"slow"})");
  if (!started.WaitForNs(int64_t{kWaitMs} * 1'000'000)) return 2;
  if (!common::testing::RefuseNewThreads()) return 3;

  // A request that needs a new thread is refused on its own.
  const std::string refused = c.peer().Call(R"({"id":3,"method":"ping"})");
  if (refused != R"({"id":3,"result":null,"error":{"code":"INTERNAL","message":"internal error in ping: cannot start a thread for the request"}})") {
    std::fprintf(stderr, "answer: %s\n", refused.c_str());
    return 4;
  }
  // The connection goes on: the slow request ends, and its thread takes later requests (once it
  // is back in the pool; until then a request may still find no thread).
  release.Raise();
  if (c.peer().Line() != R"({"id":2,"result":"slow"})") return 5;
  for (int i = 0; i < kWaitMs; ++i) {
    const std::string answer = c.peer().Call(R"({"id":4,"method":"ping"})");
    if (answer == R"({"id":4,"result":"pong"})") return 0;
    if (answer.find("INTERNAL") == std::string::npos) return 6;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 7;
}

TEST(ServerThreadLimitTest, ARequestWithoutAThreadIsAnsweredAndServingGoesOn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run a process that may not start threads";
#else
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(ServeWithoutNewThreads());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the serving process was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
#endif
}

TEST(ServerLifetimeTest, DestroyingTheServerDoesNotWaitForABlockedRead) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  common::StopSignal serving_ended;
  std::thread t;
  {
    Server srv;
    t = std::thread([&] {
      srv.ServeConn(in[0], out[1], nullptr, true);
      serving_ended.Raise();
    });
    Peer peer(out[0], in[1]);
    EXPECT_EQ(peer.Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
    // The peer keeps its end open and silent: the reader is blocked waiting for input. Were the
    // destructor to wait for that read, it would never return.
  }
  // ServeConn has let go of the server once the destructor returns; the thread may still be on
  // its way out.
  EXPECT_TRUE(serving_ended.WaitForNs(int64_t{kWaitMs} * 1'000'000));
  t.join();
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

// An owner that must not wait for a long request closes the connections and goes on; the task
// sees its context raised, runs to its end on the live server, and only then is it not running.
TEST(ServerLifetimeTest, ClosingTheConnectionsDoesNotWaitForRequestTasks) {
  Server srv;
  common::StopSignal started, release, saw_close;
  srv.Handle("long", [&](const common::StopSignal& ctx, Conn&, std::string_view) -> common::Result<Any> {
    started.Raise();
    if (ctx.WaitForNs(int64_t{kWaitMs} * 1'000'000)) saw_close.Raise();
    release.WaitForNs(int64_t{kWaitMs} * 1'000'000);
    return Any::Json("true");
  });
  PipeConn conn(srv, true);
  ASSERT_TRUE(conn.peer().SendLine(R"({"id":1,"method":"long"})"));
  ASSERT_TRUE(started.WaitForNs(int64_t{kWaitMs} * 1'000'000));
  EXPECT_TRUE(srv.RequestsRunning());
  srv.CloseConnections();  // returns while the handler still runs
  EXPECT_TRUE(conn.WaitEnded());
  EXPECT_TRUE(saw_close.WaitForNs(int64_t{kWaitMs} * 1'000'000));
  EXPECT_TRUE(srv.RequestsRunning());
  release.Raise();
  for (int i = 0; i < kWaitMs && srv.RequestsRunning(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(srv.RequestsRunning());
}

// ---- Line limits -----------------------------------------------------------------------------

// A ping whose line is exactly `size` bytes long (line feed not counted).
std::string PingOfSize(size_t size, int id = 1) {
  std::string head = R"({"id":)" + std::to_string(id) + R"(,"method":"ping","params":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ServerTest, PreAuthLineLimit) {
  srv_.Token = [] { return std::string(kToken); };
  {
    PipeConn c(srv_, false);
    EXPECT_EQ(c.peer().Call(PingOfSize(kMaxPreAuthLine)), R"({"id":1,"result":"pong"})");
    c.peer().SendLine(PingOfSize(kMaxPreAuthLine + 1, 2));
    EXPECT_EQ(c.peer().Line(), std::nullopt);
  }
  EXPECT_THAT(log_.All(), HasSubstr("rpc: closing an unauthenticated connection that sent a line over 65536 bytes\n"));
  {
    // CR characters count toward the limit: they are cut only after the line was read.
    PipeConn c(srv_, false);
    c.peer().Send(PingOfSize(kMaxPreAuthLine - 1) + "\r\n");
    EXPECT_EQ(c.peer().Line(), R"({"id":1,"result":"pong"})");
    c.peer().Send(PingOfSize(kMaxPreAuthLine - 1, 2) + "\r\r\n");
    EXPECT_EQ(c.peer().Line(), std::nullopt);
  }
  {
    // A final line without a line feed may take the feed's byte: 65,537 bytes are still read.
    const std::string before = log_.All();
    PipeConn c(srv_, false);
    c.peer().Send(PingOfSize(kMaxPreAuthLine + 1, 3));
    c.CloseInput();
    EXPECT_TRUE(c.WaitEnded());
    EXPECT_EQ(log_.All(), before);
  }
  {
    // After authentication the same connection takes long lines.
    PipeConn c(srv_, false);
    c.peer().Call(std::string(R"({"id":0,"method":"auth","params":{"token":")") + kToken + "\"}}");
    EXPECT_EQ(c.peer().Call(PingOfSize(200000, 3)), R"({"id":3,"result":"pong"})");
  }
  EXPECT_EQ(shutdowns_.load(), 0);
}

TEST_F(ServerTest, TrustedLineLimitClosesAndShutsDown) {
  PipeConn c(srv_, true);
  std::thread first([&] { c.peer().SendLine(PingOfSize(kMaxLine, 1)); });
  EXPECT_EQ(c.peer().Line(), R"({"id":1,"result":"pong"})");
  first.join();
  std::thread second([&] { c.peer().SendLine(PingOfSize(kMaxLine + 1, 2)); });
  EXPECT_EQ(c.peer().Line(), std::nullopt);
  second.join();
  EXPECT_TRUE(c.WaitEnded());
  EXPECT_EQ(shutdowns_.load(), 1);
  EXPECT_THAT(log_.All(), HasSubstr("rpc: closing a connection that sent a line over 33554432 bytes\n"));
}

// ---- Before authentication -------------------------------------------------------------------

TEST_F(ServerTest, SeventeenthUnauthenticatedRequestCloses) {
  PipeConn c(srv_, false);
  // ping and hello need no authentication but still count.
  std::string burst;
  for (int i = 1; i <= 16; ++i) burst += R"({"id":)" + std::to_string(i) + (i % 2 ? R"(,"method":"ping"})" : R"(,"method":"hello"})") + "\n";
  c.peer().Send(burst);
  for (int i = 1; i <= 16; ++i) {
    std::optional<std::string> line = c.peer().Line();
    ASSERT_TRUE(line.has_value()) << i;
    EXPECT_THAT(*line, HasSubstr(R"({"id":)" + std::to_string(i) + ","));
  }
  c.peer().SendLine(R"({"id":17,"method":"ping"})");
  EXPECT_EQ(c.peer().Line(), std::nullopt);
  EXPECT_THAT(log_.All(), HasSubstr("rpc: closing a connection that sent 16 requests without authenticating\n"));
}

TEST_F(ServerTest, UndecodableLinesDoNotCountTowardTheSixteen) {
  PipeConn c(srv_, false);
  std::string burst;
  for (int i = 0; i < 40; ++i) burst += "garbage\n\n";
  for (int i = 1; i <= 16; ++i) burst += R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})" + "\n";
  c.peer().Send(burst);
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(c.peer().Line(), R"({"id":)" + std::to_string(i) + R"(,"result":"pong"})");
}

TEST_F(ServerTest, TokenMode) {
  srv_.Token = [] { return std::string(kToken); };
  PipeConn c(srv_, false);
  const std::string mismatch =
      R"j("error":{"code":"AUTH","message":"not allowed: the service token does not match (reinstall the service from the app)"}})j";
  EXPECT_EQ(c.peer().Call(R"({"id":1,"method":"record"})"),
            R"({"id":1,"result":null,"error":{"code":"AUTH","message":"authenticate first"}})");
  std::string upper = kToken;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(c.peer().Call(R"({"id":2,"method":"auth","params":{"token":")" + upper + "\"}}"),
            R"({"id":2,"result":null,)" + mismatch);
  EXPECT_EQ(c.peer().Call(R"({"id":3,"method":"auth","params":{"token":")" + std::string(kToken) + "x\"}}"),
            R"({"id":3,"result":null,)" + mismatch);
  EXPECT_EQ(c.peer().Call(R"({"id":4,"method":"auth","params":"not an object"})"), R"({"id":4,"result":null,)" + mismatch);
  EXPECT_EQ(srv_.Clients(), 0);
  EXPECT_EQ(c.peer().Call(R"({"id":5,"method":"auth","params":{"TOKEN":")" + std::string(kToken) + "\"}}"),
            R"({"id":5,"result":{}})");
  EXPECT_EQ(srv_.Clients(), 1);
  EXPECT_EQ(c.peer().Call(R"({"id":6,"method":"record"})"), R"({"id":6,"result":true})");
  // A failed auth later changes nothing.
  EXPECT_EQ(c.peer().Call(R"({"id":7,"method":"auth","params":{"token":"wrong"}})"), R"({"id":7,"result":null,)" + mismatch);
  EXPECT_EQ(c.peer().Call(R"({"id":8,"method":"record"})"), R"({"id":8,"result":true})");
  // The token is never logged.
  EXPECT_THAT(log_.All(), Not(HasSubstr(kToken)));
  EXPECT_THAT(log_.All(), Not(HasSubstr(upper)));
}

TEST_F(ServerTest, ServerWithoutTokenRefusesUntrustedPeers) {
  PipeConn c(srv_, false);
  EXPECT_EQ(c.peer().Call(R"({"id":1,"method":"auth","params":{"token":""}})"),
            R"j({"id":1,"result":null,"error":{"code":"AUTH","message":"not allowed: the service token does not match (reinstall the service from the app)"}})j");
  EXPECT_EQ(c.peer().Call(R"({"id":2,"method":"auth.challenge","params":{"nonce":"00000000000000000000000000000000"}})"),
            R"j({"id":2,"result":null,"error":{"code":"AUTH","message":"not allowed: the service has no token (reinstall the service from the app)"}})j");
  srv_.Token = [] { return std::string(); };  // an empty answer is no token either
  EXPECT_EQ(c.peer().Call(R"({"id":3,"method":"auth","params":{"token":""}})"),
            R"j({"id":3,"result":null,"error":{"code":"AUTH","message":"not allowed: the service token does not match (reinstall the service from the app)"}})j");
}

TEST_F(ServerTest, PreAuthTimeoutCloses) {
  srv_.PreAuthTimeout = 50'000'000;
  PipeConn c(srv_, false);
  EXPECT_EQ(c.peer().Line(), std::nullopt);
  EXPECT_THAT(log_.All(), HasSubstr("rpc: closing a connection that did not authenticate in 50ms\n"));
}

TEST_F(ServerTest, PreAuthTimeoutSparesAnAuthenticatedConnection) {
  constexpr int64_t kTimeout = 100'000'000;
  srv_.PreAuthTimeout = kTimeout;
  srv_.Token = [] { return std::string(kToken); };
  PipeConn c(srv_, false);
  const int64_t start = common::MonoNowNs();
  std::string first = c.peer().Call(R"({"id":0,"method":"auth","params":{"token":")" + std::string(kToken) + "\"}}");
  if (first != R"({"id":0,"result":{}})") GTEST_SKIP() << "the machine was slower than the time-out";
  // Keep talking until well past the time-out: the timer must find the connection authenticated.
  for (int i = 1; common::MonoNowNs() - start < 3 * kTimeout; ++i) {
    ASSERT_EQ(c.peer().Call(R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})"),
              R"({"id":)" + std::to_string(i) + R"(,"result":"pong"})");
  }
  EXPECT_THAT(log_.All(), Not(HasSubstr("did not authenticate")));
}

TEST_F(ServerTest, InFlightLimitOfAnUntrustedConnection) {
  srv_.Token = [] { return std::string(kToken); };
  srv_.MaxInFlight = 1;
  PipeConn c(srv_, false);
  c.peer().Call(R"({"id":0,"method":"auth","params":{"token":")" + std::string(kToken) + "\"}}");
  c.peer().SendLine(R"({"id":1,"method":"slow"})");
  c.peer().SendLine(R"({"id":2,"method":"ping"})");
  ASSERT_TRUE(slow_started_.WaitForNs(int64_t{kWaitMs} * 1'000'000));
  release_.Raise();
  // With one slot the ping waits for the slow request, so it cannot overtake it.
  EXPECT_EQ(c.peer().Line(), R"({"id":1,"result":"slow"})");
  EXPECT_EQ(c.peer().Line(), R"({"id":2,"result":"pong"})");
}

// ---- Events ----------------------------------------------------------------------------------

TEST_F(ServerTest, BroadcastReachesOnlyAuthenticatedConnections) {
  srv_.Token = [] { return std::string(kToken); };
  PipeConn trusted(srv_, true);
  PipeConn other(srv_, false);
  // Answered, so both connections are known to the server.
  EXPECT_EQ(trusted.peer().Call(R"({"id":0,"method":"ping"})"), R"({"id":0,"result":"pong"})");
  EXPECT_EQ(other.peer().Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  srv_.Broadcast("early", Any::Json("1"));
  other.peer().Call(R"({"id":2,"method":"auth","params":{"token":")" + std::string(kToken) + "\"}}");
  srv_.Broadcast("late", Any::Custom([](common::json::Writer& w) {
    w.BeginObject();
    w.Key("x");
    w.String("<&>");
    w.EndObject();
  }));
  EXPECT_EQ(other.peer().Line(), R"({"event":"late","data":{"x":"\u003c\u0026\u003e"}})");
  EXPECT_EQ(trusted.peer().Line(), R"({"event":"early","data":1})");
  EXPECT_EQ(trusted.peer().Line(), R"({"event":"late","data":{"x":"\u003c\u0026\u003e"}})");
  EXPECT_EQ(srv_.Clients(), 2);
}

TEST_F(ServerTest, BroadcastOfAnUnencodableEventIsLoggedAndDropped) {
  PipeConn c(srv_, true);
  EXPECT_EQ(c.peer().Call(R"({"id":0,"method":"ping"})"), R"({"id":0,"result":"pong"})");
  srv_.Broadcast("bad", Any::Custom([](common::json::Writer& w) { w.Double(INFINITY); }));
  EXPECT_EQ(c.peer().Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  EXPECT_THAT(log_.All(), HasSubstr("event bad: json: unsupported value: +Inf\n"));
}

TEST_F(ServerTest, FullQueueDropsEventsButRepliesWait) {
  PipeConn c(srv_, true);
  EXPECT_EQ(c.peer().Call(R"({"id":0,"method":"ping"})"), R"({"id":0,"result":"pong"})");
  ::fcntl(c.client_read_fd(), F_SETPIPE_SZ, 4096);  // a small pipe fills sooner
  // Nobody reads: the pipe fills, then the writer's batch, then the 512-line queue.
  constexpr int kEvents = 5000;
  for (int i = 0; i < kEvents; ++i) srv_.Broadcast("e", Any::Json(std::to_string(i)));
  c.peer().SendLine(R"({"id":"r","method":"ping"})");
  int events = 0;
  int last = -1;
  for (;;) {
    std::optional<std::string> line = c.peer().Line();
    ASSERT_TRUE(line.has_value());
    if (*line == R"({"id":"r","result":"pong"})") break;
    auto doc = common::json::Document::Parse(*line);
    ASSERT_TRUE(doc.ok()) << *line;
    int n = static_cast<int>(doc->Root().Find("data").Int64().value_or(-1));
    EXPECT_GT(n, last) << "events keep their order";
    last = n;
    ++events;
  }
  EXPECT_GT(events, 0);
  EXPECT_LT(events, kEvents);
}

// ---- Accepted sockets: admission and proofs --------------------------------------------------

TEST_F(ServerTest, SeventeenthPendingConnectionEvictsTheOldest) {
  SocketServer ss(srv_);
  std::vector<Peer> peers;
  for (int i = 0; i < 16; ++i) {
    peers.push_back(ss.Connect());
    // Answered, so the server has admitted it before the next one arrives.
    EXPECT_EQ(peers.back().Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  }
  Peer newest = ss.Connect();
  EXPECT_EQ(peers[0].Line(), std::nullopt);
  EXPECT_EQ(newest.Call(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":"pong"})");
  EXPECT_EQ(peers[1].Call(R"({"id":3,"method":"ping"})"), R"({"id":3,"result":"pong"})");
}

TEST_F(ServerTest, ConnectionOverTheLimitIsRefused) {
  srv_.Token = [] { return std::string(kToken); };
  SocketServer ss(srv_);
  const std::string auth = R"({"id":0,"method":"auth","params":{"token":")" + std::string(kToken) + "\"}}";
  std::vector<Peer> peers;
  for (int i = 0; i < kDefaultMaxConns; ++i) {
    peers.push_back(ss.Connect());
    ASSERT_EQ(peers.back().Call(auth), R"({"id":0,"result":{}})") << i;
  }
  EXPECT_EQ(srv_.Clients(), 128);
  Peer extra = ss.Connect();
  EXPECT_EQ(extra.Line(), std::nullopt);
  EXPECT_THAT(log_.All(), HasSubstr("rpc: refusing a connection: 128 clients are connected already\n"));
  EXPECT_EQ(peers.back().Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
}

class ProofTest : public ServerTest {
 protected:
  ProofTest() {
    srv_.Token = [] { return std::string(kToken); };
    srv_.PeerPID = [this](int) -> std::optional<int> {
      int p = peer_pid_.load();
      if (p < 0) return std::nullopt;
      return p;
    };
  }

  struct Challenge {
    std::string nonce_c;
    std::string nonce_s;
    std::string proof_s;
  };
  Challenge Ask(Peer& p, std::string nonce_c = std::string(32, 'a')) {
    std::string reply = p.Call(R"({"id":"c","method":"auth.challenge","params":{"nonce":")" + nonce_c + "\"}}");
    auto doc = common::json::Document::Parse(reply);
    EXPECT_TRUE(doc.ok()) << reply;
    if (!doc.ok()) return {};
    common::json::Value result = doc->Root().Find("result");
    return {nonce_c, std::string(result.Find("nonce").Str()), std::string(result.Find("proof").Str())};
  }
  static std::string AuthLine(const std::string& proof, int64_t pid) {
    return R"({"id":"a","method":"auth","params":{"proof":")" + proof + R"(","pid":)" + std::to_string(pid) + "}}";
  }

  std::atomic<int> peer_pid_{-1};
};

const char kMismatchReply[] =
    R"j({"id":"a","result":null,"error":{"code":"AUTH","message":"not allowed: the service token does not match (reinstall the service from the app)"}})j";
const char kNoChallengeReply[] =
    R"({"id":"a","result":null,"error":{"code":"AUTH","message":"not allowed: call auth.challenge first"}})";

TEST_F(ProofTest, ChallengeAndProofSucceed) {
  peer_pid_ = 4242;
  SocketServer ss(srv_);
  Peer p = ss.Connect();
  Challenge ch = Ask(p, std::string(64, 'B'));
  ASSERT_EQ(ch.nonce_s.size(), 64u);
  EXPECT_EQ(ch.proof_s, Mac(kToken, std::string("tm-rpc/1 server\n") + ch.nonce_c + "\n" + ch.nonce_s));
  // The client's proof, computed from the protocol's definition.
  std::string proof = Mac(kToken, std::string("tm-rpc/1 client\n") + ch.nonce_c + "\n" + ch.nonce_s + "\n4242");
  EXPECT_EQ(p.Call(AuthLine(proof, 4242)), R"({"id":"a","result":{}})");
  EXPECT_EQ(p.Call(R"({"id":1,"method":"record"})"), R"({"id":1,"result":true})");
  EXPECT_THAT(log_.All(), Not(HasSubstr(proof)));
}

TEST_F(ProofTest, EveryAttemptUsesUpTheChallenge) {
  peer_pid_ = 4242;
  SocketServer ss(srv_);
  Peer p = ss.Connect();
  EXPECT_EQ(p.Call(AuthLine(std::string(64, '0'), 4242)), kNoChallengeReply);
  Challenge ch = Ask(p);
  EXPECT_EQ(p.Call(AuthLine(std::string(64, '0'), 4242)), kMismatchReply);
  // The right proof for the used-up nonces is refused: a new challenge is needed.
  EXPECT_EQ(p.Call(AuthLine(ClientProof(kToken, ch.nonce_c, ch.nonce_s, 4242), 4242)), kNoChallengeReply);
  // A later challenge replaces an earlier one.
  Challenge first = Ask(p);
  Challenge second = Ask(p, std::string(32, 'c'));
  EXPECT_EQ(p.Call(AuthLine(ClientProof(kToken, first.nonce_c, first.nonce_s, 4242), 4242)), kMismatchReply);
  second = Ask(p, std::string(32, 'c'));
  EXPECT_EQ(p.Call(AuthLine(ClientProof(kToken, second.nonce_c, second.nonce_s, 4242), 4242)), R"({"id":"a","result":{}})");
}

TEST_F(ProofTest, ProofForAnotherProcessIsRefused) {
  peer_pid_ = 200;
  SocketServer ss(srv_);
  Peer p = ss.Connect();
  Challenge ch = Ask(p);
  EXPECT_EQ(p.Call(AuthLine(ClientProof(kToken, ch.nonce_c, ch.nonce_s, 100), 100)),
            R"({"id":"a","result":null,"error":{"code":"AUTH","message":"not allowed: the proof was made for another process"}})");
  EXPECT_THAT(log_.All(), HasSubstr("rpc: auth from pid 200 claimed pid 100 (a relayed proof?); refused\n"));
  EXPECT_EQ(p.Call(R"({"id":1,"method":"record"})"),
            R"({"id":1,"result":null,"error":{"code":"AUTH","message":"authenticate first"}})");
}

TEST_F(ProofTest, ProofFromAnUnknownPeerIsRefused) {
  peer_pid_ = -1;  // the socket cannot say who is calling
  SocketServer ss(srv_);
  Peer p = ss.Connect();
  Challenge ch = Ask(p);
  const int64_t pid = ::getpid();
  EXPECT_EQ(p.Call(AuthLine(ClientProof(kToken, ch.nonce_c, ch.nonce_s, pid), pid)),
            R"({"id":"a","result":null,"error":{"code":"AUTH","message":"not allowed: the peer process cannot be identified"}})");
  // Token mode still works for such a peer.
  EXPECT_EQ(p.Call(R"({"id":"t","method":"auth","params":{"token":")" + std::string(kToken) + "\"}}"), R"({"id":"t","result":{}})");
}

TEST_F(ProofTest, RealPeerProcessIdThroughTheSocket) {
  srv_.PeerPID = ipc::PeerPID;
  SocketServer ss(srv_);
  Peer p = ss.Connect();
  Challenge ch = Ask(p);
  const int64_t pid = ::getpid();
  EXPECT_EQ(p.Call(AuthLine(ClientProof(kToken, ch.nonce_c, ch.nonce_s, pid), pid)), R"({"id":"a","result":{}})");
}

TEST_F(ProofTest, ClientNonceMustBeHex) {
  SocketServer ss(srv_);
  Peer p = ss.Connect();
  const std::string bad =
      R"(,"result":null,"error":{"code":"BAD_PARAMS","message":"auth.challenge needs a nonce of 32 to 128 hex digits"}})";
  struct Case {
    std::string nonce;
    bool ok;
  };
  const Case cases[] = {
      {std::string(31, 'a'), false}, {std::string(129, 'a'), false},       {std::string(33, 'a'), false},
      {std::string(31, 'a') + "z", false}, {std::string(32, 'a'), true}, {std::string(128, 'F'), true},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    std::string reply = p.Call(R"({"id":)" + std::to_string(id) + R"(,"method":"auth.challenge","params":{"nonce":")" +
                               c.nonce + "\"}}");
    if (c.ok) {
      EXPECT_THAT(reply, HasSubstr(R"("result":{"nonce":")")) << c.nonce;
    } else {
      EXPECT_EQ(reply, R"({"id":)" + std::to_string(id) + bad) << c.nonce;
    }
  }
}

}  // namespace
}  // namespace tapmill::rpc
