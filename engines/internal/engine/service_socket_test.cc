// Service mode on a real Unix socket, driven by a client that is a separate process: the peer
// process id the server sees is the client's, never the test's, so the relayed-proof check and the
// connection limits meet what a real client meets.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/subprocess.h"
#include "common/time.h"
#include "engines/internal/engine/app_watch.h"
#include "engines/internal/engine/service_mode.h"
#include "engines/internal/rpc/auth.h"
#include "engines/internal/svc/app_watch.h"
#include "engines/internal/svc/service.h"
#include "engines/internal/svc/svc_test_util.h"

namespace tapmill::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using svc::testing::ProductSpec;
using svc::testing::TempRoot;

constexpr char kClientFlag[] = "--service-socket-client";
constexpr int kWaitMs = 30000;  // a safety net against a hung peer, never a timing assertion

// ---- The client process --------------------------------------------------------------------------
//
// The test program started again with kClientFlag and a socket path becomes a client that holds
// connections to the service and obeys one command per line on standard input, answering one line
// on standard output:
//   open                       connect a new socket; answers its number
//   send <n> <json>            send the line on connection n; answers "sent"
//   line <n>                   the next line the server sends on connection n
//   call <n> <json>            send, then the next line
//   sized <n> <id> <bytes>     call with a ping line of exactly <bytes> bytes
//   token <n> <file>           read the token file and authenticate with the token itself
//   proof <n> <file> <pid>     read the token file, ask for a challenge and authenticate with a
//                              proof made for <pid> (0: this process); answers "server-proof ok" or
//                              "server-proof bad", a space, and the reply to auth
//   close <n>
// A connection the server closed answers "EOF".
//
// The client runs from a static initializer, before every other file's statics may be made: it uses
// the C library, the standard strings and the proof functions (constant tables only), nothing else.
namespace client {

std::string Field(const std::string& json, const std::string& key) {
  size_t i = json.find("\"" + key + "\":\"");
  if (i == std::string::npos) return "";
  i += key.size() + 4;
  return json.substr(i, json.find('"', i) - i);
}

std::string ReadTokenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string_view t(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  return std::string(t);
}

class Connections {
 public:
  explicit Connections(std::string path) : path_(std::move(path)) {}

  std::string Open() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      std::string err = "connect: " + std::string(std::strerror(errno));
      ::close(fd);
      return err;
    }
    fds_.push_back(fd);
    return std::to_string(fds_.size() - 1);
  }

  // False when the server has closed the connection (or it never existed).
  bool Send(size_t n, std::string line) {
    if (n >= fds_.size() || fds_[n] < 0) return false;
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t w = ::send(fds_[n], rest.data(), rest.size(), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

  std::string Line(size_t n) {
    if (n >= fds_.size() || fds_[n] < 0) return "EOF";
    std::string got;
    for (;;) {
      struct pollfd p = {fds_[n], POLLIN, 0};
      int r = ::poll(&p, 1, kWaitMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return "TIMEOUT";
      char c;
      ssize_t k = ::read(fds_[n], &c, 1);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return "EOF";
      if (c == '\n') return got;
      got += c;
    }
  }

  std::string Call(size_t n, const std::string& line) {
    // A server that closed the connection may still have answered what came before.
    bool sent = Send(n, line);
    std::string reply = Line(n);
    return sent || reply != "TIMEOUT" ? reply : "EOF";
  }

  void Close(size_t n) {
    if (n < fds_.size() && fds_[n] >= 0) ::close(std::exchange(fds_[n], -1));
  }

 private:
  std::string path_;
  std::vector<int> fds_;
};

std::string Obey(Connections& conns, const std::string& cmd) {
  std::vector<std::string> w;
  size_t i = 0;
  // The verb and up to three words; a JSON line is the rest of the command.
  while (w.size() < 2 && i < cmd.size()) {
    size_t j = cmd.find(' ', i);
    if (j == std::string::npos) j = cmd.size();
    w.push_back(cmd.substr(i, j - i));
    i = j + 1;
  }
  const std::string rest = i < cmd.size() ? cmd.substr(i) : "";
  if (w.empty()) return "bad command";
  const std::string& verb = w[0];
  if (verb == "open") return conns.Open();
  if (w.size() < 2) return "bad command";
  const size_t n = std::stoul(w[1]);
  if (verb == "send") return conns.Send(n, rest) ? "sent" : "EOF";
  if (verb == "line") return conns.Line(n);
  if (verb == "call") return conns.Call(n, rest);
  if (verb == "close") {
    conns.Close(n);
    return "closed";
  }
  if (verb == "sized") {
    const std::string id = rest.substr(0, rest.find(' '));
    const size_t size = std::stoul(rest.substr(rest.find(' ') + 1));
    const std::string head = R"({"id":)" + id + R"(,"method":"ping","params":")";
    const std::string tail = R"("})";
    return conns.Call(n, head + std::string(size - head.size() - tail.size(), 'x') + tail);
  }
  if (verb == "token") {
    return conns.Call(n, R"({"id":"t","method":"auth","params":{"token":")" + ReadTokenFile(rest) + "\"}}");
  }
  if (verb == "proof") {
    const std::string file = rest.substr(0, rest.rfind(' '));
    int64_t pid = std::stoll(rest.substr(rest.rfind(' ') + 1));
    if (pid == 0) pid = ::getpid();
    const std::string token = ReadTokenFile(file);
    const std::string nonce_c = rpc::NewNonce();
    const std::string ch =
        conns.Call(n, R"({"id":"c","method":"auth.challenge","params":{"nonce":")" + nonce_c + "\"}}");
    const std::string nonce_s = Field(ch, "nonce");
    if (nonce_s.empty()) return ch;
    const bool server_ok = Field(ch, "proof") == rpc::ServerProof(token, nonce_c, nonce_s);
    const std::string proof = rpc::ClientProof(token, nonce_c, nonce_s, pid);
    return std::string(server_ok ? "server-proof ok " : "server-proof bad ") +
           conns.Call(n, R"({"id":"a","method":"auth","params":{"proof":")" + proof + R"(","pid":)" +
                             std::to_string(pid) + "}}");
  }
  return "bad command";
}

int Run(const std::string& socket_path) {
  Connections conns(socket_path);
  std::string cmd;
  char c;
  for (;;) {
    ssize_t k = ::read(0, &c, 1);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return 0;
    if (c != '\n') {
      cmd += c;
      continue;
    }
    std::string out = Obey(conns, cmd) + "\n";
    cmd.clear();
    std::string_view rest = out;
    while (!rest.empty()) {
      ssize_t w = ::write(1, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return 1;
      rest.remove_prefix(static_cast<size_t>(w));
    }
  }
}

// Started as the client, this program never reaches the tests.
const bool kIsClient = [] {
  std::string cmdline;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::vector<std::string> args;
  for (size_t i = 0; i < cmdline.size();) {
    size_t j = cmdline.find('\0', i);
    if (j == std::string::npos) j = cmdline.size();
    args.push_back(cmdline.substr(i, j - i));
    i = j + 1;
  }
  if (args.size() == 3 && args[1] == kClientFlag) ::_exit(Run(args[2]));
  return false;
}();

}  // namespace client

// The parent's handle on a client process.
class ClientProcess {
 public:
  explicit ClientProcess(const std::string& socket_path) {
    std::error_code ec;
    common::Child::Options o;
    o.path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    o.args = {kClientFlag, socket_path};
    o.on_stderr = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      stderr_ += s;
    };
    auto c = common::Child::Start(o);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) child_ = std::move(*c);
  }
  ~ClientProcess() {
    if (!child_) return;
    child_->Stdin().Close();
    common::Error e = child_->Wait();
    std::lock_guard lock(mu_);
    EXPECT_FALSE(e) << e.Message() << "; the client said: " << stderr_;
  }

  int Pid() const { return child_ ? child_->Pid() : -1; }

  std::string Do(const std::string& cmd) {
    if (!child_) return "";
    if (common::Error e = child_->Stdin().Write(cmd + "\n")) return "client gone: " + e.Message();
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[4096];
      auto n = child_->Stdout().Read(tmp, sizeof tmp);
      if (!n.ok() || *n == 0) return "client gone";
      buf_.append(tmp, *n);
    }
  }

  int Open() {
    std::string n = Do("open");
    EXPECT_TRUE(!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit)) << n;
    return std::atoi(n.c_str());
  }
  std::string Call(int n, const std::string& line) { return Do("call " + std::to_string(n) + " " + line); }
  std::string Send(int n, const std::string& line) { return Do("send " + std::to_string(n) + " " + line); }
  std::string Line(int n) { return Do("line " + std::to_string(n)); }
  std::string Sized(int n, int id, size_t bytes) {
    return Do("sized " + std::to_string(n) + " " + std::to_string(id) + " " + std::to_string(bytes));
  }
  std::string Token(int n, const std::string& file) { return Do("token " + std::to_string(n) + " " + file); }
  std::string Proof(int n, const std::string& file, int64_t pid) {
    return Do("proof " + std::to_string(n) + " " + file + " " + std::to_string(pid));
  }
  void Close(int n) { EXPECT_EQ(Do("close " + std::to_string(n)), "closed"); }

 private:
  std::mutex mu_;
  std::string stderr_;  // guarded by mu_
  std::string buf_;
  std::unique_ptr<common::Child> child_;  // last: gone before what its stderr callback uses
};

// Serve mode 1 of a test product below a temporary root, with a token file the test's own user
// may read, served on a thread from Start until Stop.
class Service {
 public:
  Service() {
    app_.Spec = ProductSpec();
    app_.Name = "QV Tapmill engine";
    paths_ = t_.paths();
    EXPECT_FALSE(svc::internal::MkdirAll(paths_.data_dir, 0755));
    EXPECT_FALSE(svc::internal::MkdirAll(std::filesystem::path(paths_.socket).parent_path(), 0755));
    NewToken();
  }
  ~Service() { Stop(); }

  // Serves until Stop; returns once the socket listens.
  void Start(std::function<void(rpc::Server&)> configure = nullptr, std::function<void()> release = nullptr) {
    thread_ = std::thread([this, configure = std::move(configure), release = std::move(release)] {
      status_ = ServeService(
          [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
            if (line.find(" listening on ") != std::string_view::npos) listening_.Raise();
          },
          ctx_, configure, app_, t_.host(), release);
      ended_.Raise();
    });
    ASSERT_EQ(common::WaitAny({&listening_, &ended_}), 0) << ::testing::PrintToString(Lines());
  }

  // Replaces the token as an install does.
  void NewToken() { EXPECT_FALSE(svc::internal::WriteTokenFile(paths_.token, ::getuid(), ::getgid())); }
  std::string Token() { return svc::ReadToken(t_.host(), ProductSpec()); }

  int Stop() {
    ctx_.Raise();
    if (thread_.joinable()) thread_.join();
    return status_;
  }
  bool Ended() const { return ended_.Raised(); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Logged(const std::string& line) {
    auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  TempRoot& root() { return t_; }
  const svc::Paths& paths() const { return paths_; }

 private:
  TempRoot t_;
  App app_;
  svc::Paths paths_;
  common::StopSignal ctx_, listening_, ended_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  int status_ = -1;
  std::thread thread_;
};

std::string InfoJson() {
  return R"({"arch":"amd64","mode":"service","name":"QV Tapmill engine","os":"darwin","pid":)" +
         std::to_string(::getpid()) + R"(,"privileged":)" + (::geteuid() == 0 ? "true" : "false") +
         R"(,"version":"1.0.0"})";
}

const char kMismatch[] =
    R"j("error":{"code":"AUTH","message":"not allowed: the service token does not match (reinstall the service from the app)"}})j";
const char kNotYet[] = R"("result":null,"error":{"code":"AUTH","message":"authenticate first"}})";

// A method that answers the peer process id the server recorded for the connection.
void RegisterPeer(rpc::Server& s) {
  s.Handle("peer", [](const common::StopSignal&, rpc::Conn& c, std::string_view) -> common::Result<rpc::Any> {
    auto pid = c.PeerPID();
    return rpc::Any::Json(pid ? std::to_string(*pid) : "null");
  });
}

TEST(ServiceSocket, TokenAuthenticationFromAClientProcess) {
  Service s;
  s.Start(RegisterPeer);
  ClientProcess c(s.paths().socket);
  const std::string token = s.Token();
  ASSERT_EQ(token.size(), 64u);

  const int a = c.Open();
  EXPECT_EQ(c.Call(a, R"({"id":1,"method":"peer"})"), std::string(R"({"id":1,)") + kNotYet);
  EXPECT_EQ(c.Call(a, R"({"id":2,"method":"hello"})"), R"({"id":2,"result":)" + InfoJson() + "}");
  // Near misses of the token, the empty one included, are all refused alike.
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& wrong : {std::string(), std::string("00"), upper, token + "0", token.substr(0, 63)}) {
    EXPECT_EQ(c.Call(a, R"({"id":3,"method":"auth","params":{"token":")" + wrong + "\"}}"),
              std::string(R"({"id":3,"result":null,)") + kMismatch)
        << wrong;
  }
  EXPECT_EQ(c.Call(a, R"({"id":4,"method":"peer"})"), std::string(R"({"id":4,)") + kNotYet);

  // The client reads the token file itself, as the app does.
  EXPECT_EQ(c.Token(a, s.paths().token), R"({"id":"t","result":)" + InfoJson() + "}");
  EXPECT_EQ(c.Call(a, R"({"id":5,"method":"peer"})"), R"({"id":5,"result":)" + std::to_string(c.Pid()) + "}");
  // A socket client may not shut the service down; the service goes on serving.
  EXPECT_EQ(c.Call(a, R"({"id":6,"method":"shutdown"})"),
            R"({"id":6,"result":null,"error":{"code":"FORBIDDEN","message":"shutdown is only allowed for the app's own engine"}})");
  EXPECT_EQ(c.Call(a, R"({"id":7,"method":"ping"})"), R"({"id":7,"result":"pong"})");
  EXPECT_FALSE(s.Ended());

  // Without a token file the service has no token: nothing authenticates, an empty token neither.
  ASSERT_EQ(::unlink(s.paths().token.c_str()), 0);
  const int b = c.Open();
  EXPECT_EQ(c.Token(b, s.paths().token), std::string(R"({"id":"t","result":null,)") + kMismatch);
  EXPECT_EQ(c.Proof(b, s.paths().token, 0),
            R"j({"id":"c","result":null,"error":{"code":"AUTH","message":"not allowed: the service has no token (reinstall the service from the app)"}})j");
  // A new install's token counts at once, on a connection that was already open; the
  // authenticated connection stays authenticated.
  s.NewToken();
  ASSERT_NE(s.Token(), token);
  EXPECT_EQ(c.Token(b, s.paths().token), R"({"id":"t","result":)" + InfoJson() + "}");
  EXPECT_EQ(c.Call(a, R"({"id":8,"method":"peer"})"), R"({"id":8,"result":)" + std::to_string(c.Pid()) + "}");
  const int d = c.Open();
  EXPECT_EQ(c.Call(d, R"({"id":9,"method":"auth","params":{"token":")" + token + "\"}}"),
            std::string(R"({"id":9,"result":null,)") + kMismatch);

  EXPECT_EQ(s.Stop(), 0);
  // The bearer secret never reaches the log.
  for (const std::string& line : s.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(token)));
    EXPECT_THAT(line, Not(HasSubstr(s.Token())));
  }
}

TEST(ServiceSocket, ProofFromAClientProcessAndThePeerCheck) {
  Service s;
  s.Start(RegisterPeer);
  ClientProcess c(s.paths().socket);
  const std::string decoy = s.root().root() + "/decoy-token";
  svc::testing::WriteText(decoy, std::string(64, '7') + "\n");
  const std::string relayed = "rpc: auth from pid " + std::to_string(c.Pid()) + " claimed pid " +
                              std::to_string(::getpid()) + " (a relayed proof?); refused";
  const std::string ok = R"(server-proof ok {"id":"a","result":)" + InfoJson() + "}";
  struct Case {
    const char* name;
    std::string token_file;
    int64_t pid;  // 0: the client's own
    std::string reply;
    bool authed;
  };
  const Case cases[] = {
      {"own pid", s.paths().token, 0, ok, true},
      // The client holds the token, but the proof was made for this test process: a proof relayed
      // from another process is refused even though it is right for its pid.
      {"relayed", s.paths().token, ::getpid(),
       R"(server-proof ok {"id":"a","result":null,"error":{"code":"AUTH","message":"not allowed: the proof was made for another process"}})",
       false},
      // A client with the wrong token learns from the server's proof that they disagree.
      {"wrong token", decoy, 0, std::string(R"(server-proof bad {"id":"a","result":null,)") + kMismatch, false},
  };
  for (const Case& k : cases) {
    const int n = c.Open();
    EXPECT_EQ(c.Proof(n, k.token_file, k.pid), k.reply) << k.name;
    EXPECT_EQ(c.Call(n, R"({"id":1,"method":"peer"})"),
              k.authed ? R"({"id":1,"result":)" + std::to_string(c.Pid()) + "}" : std::string(R"({"id":1,)") + kNotYet)
        << k.name;
    // A refused connection is left as it was: a right proof on it still succeeds.
    if (!k.authed) {
      EXPECT_EQ(c.Proof(n, s.paths().token, 0), ok) << k.name;
    }
  }
  EXPECT_TRUE(s.Logged(relayed)) << ::testing::PrintToString(s.Lines());
  EXPECT_EQ(s.Stop(), 0);
}

TEST(ServiceSocket, ClientCountLimits) {
  Service s;
  s.Start();
  ClientProcess c(s.paths().socket);
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string pong = R"({"id":1,"result":"pong"})";

  // Sixteen unauthenticated connections are kept; the seventeenth evicts the oldest.
  std::vector<int> conns;
  for (int i = 0; i < 16; ++i) {
    conns.push_back(c.Open());
    ASSERT_EQ(c.Call(conns.back(), ping), pong) << i;  // admitted before the next one comes
  }
  conns.push_back(c.Open());
  EXPECT_EQ(c.Line(conns[0]), "EOF");
  EXPECT_EQ(c.Call(conns[16], ping), pong);
  EXPECT_EQ(c.Call(conns[1], ping), pong);

  // At most 128 open connections, whoever holds them: the 129th is closed at once.
  conns.erase(conns.begin());
  for (int n : conns) ASSERT_THAT(c.Token(n, s.paths().token), HasSubstr(R"("result":{)"));
  while (conns.size() < 128) {
    conns.push_back(c.Open());
    ASSERT_THAT(c.Token(conns.back(), s.paths().token), HasSubstr(R"("result":{)")) << conns.size();
  }
  const int extra = c.Open();
  EXPECT_EQ(c.Line(extra), "EOF");
  EXPECT_TRUE(s.Logged("rpc: refusing a connection: 128 clients are connected already"));
  EXPECT_EQ(c.Call(conns.back(), ping), pong);

  // The limit counts open connections: once one goes, a new one is admitted. The server notices
  // the close on its own reader, so a few connections may still be refused meanwhile.
  c.Close(conns.front());
  std::string answer;
  for (int i = 0; i < 3000 && answer != pong; ++i) {
    const int n = c.Open();
    answer = c.Call(n, ping);
    if (answer != pong) {
      c.Close(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(answer, pong);
  EXPECT_EQ(s.Stop(), 0);
}

TEST(ServiceSocket, PerConnectionLimitsBeforeAndAfterAuthentication) {
  std::mutex mu;
  int inside = 0, most = 0;
  common::StopSignal full, release;
  Service s;
  s.Start([&](rpc::Server& srv) {
    srv.Handle("hold", [&](const common::StopSignal& ctx, rpc::Conn&, std::string_view) -> common::Result<rpc::Any> {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++inside);
        if (inside == rpc::kDefaultMaxInFlight) full.Raise();
      }
      common::WaitAny({&release, &ctx});
      std::lock_guard lock(mu);
      --inside;
      return rpc::Any::Of(true);
    });
  });
  ClientProcess c(s.paths().socket);
  // Says nothing at all: the pre-authentication time-out closes it while the rest goes on.
  const int idle = c.Open();

  // Sixteen requests without authenticating are answered; the seventeenth closes the connection.
  const int chatty = c.Open();
  for (int i = 1; i <= 16; ++i) {
    ASSERT_EQ(c.Call(chatty, R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})"),
              R"({"id":)" + std::to_string(i) + R"(,"result":"pong"})");
  }
  EXPECT_EQ(c.Call(chatty, R"({"id":17,"method":"ping"})"), "EOF");
  EXPECT_TRUE(s.Logged("rpc: closing a connection that sent 16 requests without authenticating"));

  // Lines of up to 65,536 bytes before authentication, 32 MiB after.
  const int small = c.Open();
  EXPECT_EQ(c.Sized(small, 1, 65536), R"({"id":1,"result":"pong"})");
  EXPECT_EQ(c.Sized(small, 2, 65537), "EOF");
  EXPECT_TRUE(s.Logged("rpc: closing an unauthenticated connection that sent a line over 65536 bytes"));
  const int big = c.Open();
  ASSERT_THAT(c.Token(big, s.paths().token), HasSubstr(R"("result":{)"));
  EXPECT_EQ(c.Sized(big, 3, 200000), R"({"id":3,"result":"pong"})");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(c.Call(big, R"({"id":4,"method":"ping"})"), R"({"id":4,"result":"pong"})");
  EXPECT_EQ(c.Sized(big, 5, (32u << 20) + 1), "EOF");
  EXPECT_TRUE(s.Logged("rpc: closing a connection that sent a line over 33554432 bytes"));

  // At most 64 requests of one authenticated connection run at once; the rest wait their turn.
  const int busy = c.Open();
  ASSERT_THAT(c.Token(busy, s.paths().token), HasSubstr(R"("result":{)"));
  const int requests = rpc::kDefaultMaxInFlight + 1;
  for (int i = 1; i <= requests; ++i) {
    ASSERT_EQ(c.Send(busy, R"({"id":)" + std::to_string(i) + R"(,"method":"hold"})"), "sent");
  }
  ASSERT_TRUE(full.WaitForNs(int64_t{kWaitMs} * 1'000'000));
  release.Raise();
  for (int i = 1; i <= requests; ++i) EXPECT_THAT(c.Line(busy), HasSubstr(R"("result":true})"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most, rpc::kDefaultMaxInFlight);
  }

  EXPECT_EQ(c.Line(idle), "EOF");
  EXPECT_TRUE(s.Logged("rpc: closing a connection that did not authenticate in 10s"));
  EXPECT_EQ(s.Stop(), 0);
}

TEST(ServiceSocket, AnAuthenticatedClientProcessKeepsTheAppPresent) {
  Service s;
  TempRoot& t = s.root();
  const svc::Paths& p = s.paths();
  // The app's user is an administrator and the app is gone from a mounted volume: absent, and
  // missing for longer than the grace.
  t.set_id_output("uid=0(root) gid=0(wheel) groups=0(wheel),80(admin)");
  std::filesystem::create_directories(t.root() + "/Apps");
  ASSERT_TRUE(svc::RecordApp(t.host(), t.root() + "/Apps/QV Tapmill.app", ProductSpec()).ok());
  auto rec = svc::internal::ReadAppRecordAt(p.app_record);
  ASSERT_TRUE(rec.has_value());
  const auto now_ms = [] {
    common::Time n = common::NowUTC();
    return n.unix_sec * 1000 + n.nsec / 1'000'000;
  };
  rec->missingSince = now_ms() - svc::kAppGraceMs - 1000;
  ASSERT_FALSE(svc::internal::WriteAppRecordAt(p.app_record, *rec));

  AppReports reports(t.host(), ProductSpec(), [&](std::string_view line) { ADD_FAILURE() << line; });
  s.Start([&](rpc::Server& srv) { reports.Configure(srv); }, [&] { reports.Release(); });
  struct StopFirst {  // the service ends before the reports it uses, whatever way the test leaves
    Service& s;
    ~StopFirst() { s.Stop(); }
  } stop_first{s};
  const auto check = [&] { return svc::CheckApp(t.host(), now_ms(), reports.Connected(), ProductSpec()); };
  ClientProcess c(p.socket);
  const int n = c.Open();
  EXPECT_EQ(c.Call(n, R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  EXPECT_FALSE(reports.Connected());  // connected but not authenticated
  EXPECT_TRUE(check().retire);

  ASSERT_THAT(c.Token(n, p.token), HasSubstr(R"("result":{)"));
  EXPECT_TRUE(reports.Connected());
  svc::CheckResult r = check();
  EXPECT_FALSE(r.retire);
  EXPECT_EQ(r.record.missingSince, 0);

  // Once the client has gone, the file system decides again: a new absence starts.
  c.Close(n);
  for (int i = 0; i < 3000 && reports.Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(reports.Connected());
  r = check();
  EXPECT_FALSE(r.retire);
  EXPECT_GT(r.record.missingSince, 0);

  // The app reports from a new place over the socket: the absence ends and the place is learnt.
  const std::string moved = t.root() + "/Moved/QV Tapmill.app";
  std::filesystem::create_directories(moved);
  const int m = c.Open();
  ASSERT_THAT(c.Proof(m, p.token, 0), HasSubstr(R"(server-proof ok {"id":"a","result":{)"));
  EXPECT_EQ(c.Call(m, R"({"id":2,"method":"service.app","params":{"path":")" + moved + R"(","proxyState":"/st"}})"),
            R"({"id":2,"result":true})");
  rec = svc::internal::ReadAppRecordAt(p.app_record);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->missingSince, 0);
  ASSERT_EQ(rec->seen.size(), 1u);
  EXPECT_EQ(rec->seen[0].path, moved);
  EXPECT_EQ(rec->proxyState, "/st");
  EXPECT_EQ(s.Stop(), 0);
}

}  // namespace
}  // namespace tapmill::engine
