#include "engines/internal/rpc/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "engines/internal/rpc/auth.h"

namespace tapmill::rpc {

using common::json::Writer;

struct Server::Request {
  bool has_id = false;
  std::string id;      // the id as compact JSON, its escapes and number literals as written
  std::string method;
  std::string params;  // the member's exact text; empty when absent
};

namespace {

// Reads lines from a descriptor through a 64 KiB buffer. Waiting for input ends as soon as the
// wake descriptor is readable, so a reader blocked on a silent peer never holds up a close.
class LineReader {
 public:
  enum class Status { kLine, kLastLine, kEnd, kTooLong, kClosed };

  LineReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd), buf_(new char[kIOBuffer]) {}

  // The next line without its line feed, valid until the next call. kTooLong when the bytes of a
  // line, its line feed included, exceed `limit` + 1; kLastLine for a final line without a line
  // feed, which may therefore hold `limit` + 1 bytes.
  Status Next(size_t limit, std::string_view* line) {
    partial_.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.get() + pos_;
        size_t avail = len_ - pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
        if (nl != nullptr) {
          size_t n = static_cast<size_t>(nl - start);
          pos_ += n + 1;
          if (partial_.size() + n > limit) return Status::kTooLong;
          if (partial_.empty()) {
            *line = std::string_view(start, n);
          } else {
            partial_.append(start, n);
            *line = partial_;
          }
          return Status::kLine;
        }
        // limit + 1: a final line without a line feed may take the feed's byte.
        if (partial_.size() + avail > limit + 1) return Status::kTooLong;
        partial_.append(start, avail);
        pos_ = len_;
      }
      switch (Fill()) {
        case FillResult::kData:
          continue;
        case FillResult::kClosed:
          return Status::kClosed;
        case FillResult::kEnd:
          break;
      }
      if (partial_.empty()) return Status::kEnd;
      *line = partial_;
      return Status::kLastLine;
    }
  }

 private:
  enum class FillResult { kData, kEnd, kClosed };

  FillResult Fill() {
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return FillResult::kEnd;
      }
      if (p[1].revents != 0) return FillResult::kClosed;
      if (p[0].revents == 0) continue;
      ssize_t n = ::read(fd_, buf_.get(), kIOBuffer);
      if (n > 0) {
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        return FillResult::kData;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return FillResult::kEnd;  // end of input or a read error
    }
  }

  const int fd_;
  const int wake_fd_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string partial_;
};

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The answer to a request that no thread could be started for.
common::Result<Any> NoThread(std::string_view method) {
  return Errorf("INTERNAL", "internal error in {}: cannot start a thread for the request", method);
}

const Any& Pong() {
  static const Any kPong = Any::Json("\"pong\"");
  return kPong;
}

Error RecordOf(const common::Error& err) {
  if (const Error* rec = AsError(err)) return *rec;
  return Error{"", err.Message(), ""};
}

std::string EncodeResponse(const std::string& id, const common::Result<Any>& out) {
  std::string line;
  {
    Writer w(line);
    w.BeginObject();
    w.Key("id");
    w.RawText(id);
    w.Key("result");
    if (out.ok()) {
      out.value().Write(w);
    } else {
      w.Null();
      w.Key("error");
      RecordOf(out.error()).Write(w);
    }
    w.EndObject();
    if (!w.error()) {
      line.push_back('\n');
      return line;
    }
    Error internal{"INTERNAL", "could not encode the result: " + w.error().Message(), ""};
    line.clear();
    Writer again(line);
    again.BeginObject();
    again.Key("id");
    again.RawText(id);
    again.Key("result");
    again.Null();
    again.Key("error");
    internal.Write(again);
    again.EndObject();
  }
  line.push_back('\n');
  return line;
}

// auth's parameters. Decoding failures are ignored member by member: what decodes is used, the
// rest stays empty or 0.
struct AuthParams {
  std::string token;
  std::string proof;
  int64_t pid = 0;
  std::string nonce;
};

AuthParams DecodeAuthParams(std::string_view params) {
  AuthParams p;
  auto doc = common::json::Document::ParseView(params);
  if (!doc.ok()) return p;
  common::json::Value root = doc->Root();
  if (!root.IsObject()) return p;
  if (auto v = root.Find("token"); v.IsString()) p.token = v.Str();
  if (auto v = root.Find("proof"); v.IsString()) p.proof = v.Str();
  if (auto v = root.Find("nonce"); v.IsString()) p.nonce = v.Str();
  if (auto v = root.Find("pid"); v.IsNumber()) {
    if (auto n = v.Int64()) p.pid = *n;
  }
  return p;
}

}  // namespace

Server::Server() = default;

Server::~Server() {
  CloseConnections();
  pool_.Shutdown();
}

void Server::CloseConnections() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::unique_lock lock(mu_);
    ending_ = true;
    all.assign(conns_.begin(), conns_.end());
  }
  for (const auto& c : all) c->Close();
  serving_.WaitUntil();
}

void Server::LogLine(std::string_view line) const {
  if (Log) Log(line);
}

void Server::Handle(std::string name, Handler handler) {
  std::unique_lock lock(mu_);
  methods_[std::move(name)] = std::move(handler);
}

std::shared_ptr<Conn> Server::NewConn(int in_fd, int out_fd, std::function<void()> closer, bool trusted,
                                      std::optional<int> peer_pid) {
  std::shared_ptr<Conn> c(new Conn(this, in_fd, out_fd, std::move(closer), trusted, peer_pid));
  bool ending;
  {
    std::unique_lock lock(mu_);
    ending = ending_;
    conns_.insert(c);
    if (!trusted) pending_.push_back(c);
  }
  if (ending) c->Close();
  return c;
}

void Server::Remove(const std::shared_ptr<Conn>& c) {
  std::unique_lock lock(mu_);
  conns_.erase(c);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (*it == c) {
      pending_.erase(it);
      break;
    }
  }
}

void Server::ServeConn(int in_fd, int out_fd, std::function<void()> closer, bool trusted) {
  serving_.Add();
  struct Done {
    common::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{serving_};
  ServeConnection(NewConn(in_fd, out_fd, std::move(closer), trusted, std::nullopt));
}

void Server::ServeStdio() { ServeConn(STDIN_FILENO, STDOUT_FILENO, nullptr, true); }

std::optional<Server::Request> Server::DecodeRequest(std::string_view line) {
  auto doc = common::json::Document::ParseView(line);
  if (!doc.ok()) return std::nullopt;
  common::json::Value root = doc->Root();
  Request r;
  if (root.IsNull()) return r;  // a null line decodes into an empty request, as a record would
  if (!root.IsObject()) return std::nullopt;
  if (common::json::Value id = root.Find("id"); !id.IsMissing()) {
    // Echoed as it arrived: white space dropped and HTML characters escaped, but escapes,
    // member names and number literals kept exactly as the peer wrote them.
    r.has_id = true;
    Writer w(r.id);
    w.RawText(id.Raw());
  }
  if (common::json::Value m = root.Find("method"); !m.IsNull()) {
    if (!m.IsString()) return std::nullopt;
    r.method = std::string(m.Str());
  }
  if (common::json::Value p = root.Find("params"); !p.IsMissing()) r.params = std::string(p.Raw());
  return r;
}

void Server::ServeConnection(const std::shared_ptr<Conn>& c) {
  std::jthread writer;
  std::jthread timer;
  std::shared_ptr<common::BoundedQueue<char>> slots;  // in-flight requests of an untrusted peer
  try {
    writer = std::jthread([c] { c->WriteLoop(); });
    if (!c->trusted_) {
      const int64_t timeout = PreAuthTimeout > 0 ? PreAuthTimeout : kDefaultPreAuthTimeout;
      timer = std::jthread([this, c, timeout] {
        common::SetThreadName("rpc.preauth");
        if (c->done_.WaitForNs(timeout) || c->Authed()) return;
        LogLine(fmt::format("rpc: closing a connection that did not authenticate in {}",
                            common::FormatDuration(timeout)));
        c->Close();
      });
    }
  } catch (const std::system_error& e) {
    // Without its threads the connection cannot be served: it ends as if its input had ended,
    // and the server goes on.
    LogLine(fmt::format("rpc: closing a connection: cannot start its threads: {}", e.code().message()));
    c->Close();
    if (c->trusted_ && OnShutdown) OnShutdown();
    return;
  }
  if (!c->trusted_) {
    slots = std::make_shared<common::BoundedQueue<char>>(
        static_cast<size_t>(MaxInFlight > 0 ? MaxInFlight : kDefaultMaxInFlight));
  }

  LineReader reader(c->in_fd_, c->wake_fd_);
  int unauthenticated = 0;
  while (!c->Closed()) {
    // Before authentication requests are answered right here, so the flag read now holds for
    // the whole line: a successful auth makes the next line subject to the authenticated rules.
    const bool authed = c->Authed();
    const size_t limit = authed ? kMaxLine : kMaxPreAuthLine;
    std::string_view raw;
    const LineReader::Status st = reader.Next(limit, &raw);
    if (st == LineReader::Status::kTooLong) {
      LogLine(authed ? fmt::format("rpc: closing a connection that sent a line over {} bytes", limit)
                     : fmt::format("rpc: closing an unauthenticated connection that sent a line over {} bytes", limit));
      break;
    }
    if (st == LineReader::Status::kEnd || st == LineReader::Status::kClosed) break;

    std::string_view line = TrimLineEnd(raw);
    std::optional<Request> req;
    if (!line.empty()) req = DecodeRequest(line);
    if (req && authed) {
      if (slots && !slots->Push(0, &c->done_)) break;  // closed while waiting for a slot
      const bool has_id = req->has_id;
      std::string id = req->id;
      std::string method = req->method;
      auto task = [this, c, slots, r = std::move(*req)] {
        Dispatch(c, r);
        if (slots) slots->TryPop();
        requests_.fetch_sub(1);
      };
      requests_.fetch_add(1);
      if (!pool_.Submit(std::move(task))) {
        // No thread for it (the system's limit): this request alone is refused; the connection
        // and the server go on.
        requests_.fetch_sub(1);
        if (slots) slots->TryPop();
        LogLine(fmt::format("rpc: cannot start a thread for a request to {}", method));
        if (has_id) c->Reply(EncodeResponse(id, NoThread(method)));
      }
    } else if (req) {
      if (++unauthenticated > kMaxPreAuthRequests) {
        LogLine(fmt::format("rpc: closing a connection that sent {} requests without authenticating",
                            kMaxPreAuthRequests));
        break;
      }
      Dispatch(c, *req);
    }
    if (st == LineReader::Status::kLastLine) break;
  }
  c->Close();
  if (c->trusted_ && OnShutdown) OnShutdown();
  // The writer and the timer see the close and end; their destructors join them here.
}

void Server::Dispatch(const std::shared_ptr<Conn>& c, const Request& req) {
  common::Result<Any> out{Any()};
  std::string crash;
  bool crashed = false;
  try {
    out = Call(c, req.method, req.params.empty() ? std::string_view("{}") : std::string_view(req.params));
  } catch (const std::exception& e) {
    crashed = true;
    crash = e.what();
  } catch (...) {
    crashed = true;
    crash = "unknown exception";
  }
  if (crashed) {
    // The report names the method; params may carry secrets and are never logged. It carries no
    // stack: by the time the exception is caught here the handler's frames are unwound, and a
    // trace of the server's own frames would point at the wrong place.
    LogLine(fmt::format("panic in {}: {}", req.method, crash));
    out = Errorf("INTERNAL", "internal error in {}: {}", req.method, crash);
  }
  if (!req.has_id) return;
  c->Reply(EncodeResponse(req.id, out));
}

Any Server::InfoRecord() const {
  if (Info) return Info();
  return Any::Json("{}");
}

common::Result<Any> Server::Call(const std::shared_ptr<Conn>& c, const std::string& method,
                                 std::string_view params) {
  if (method == "ping") return Pong();
  if (method == "hello") return InfoRecord();
  if (method == "auth") {
    common::Result<Any> r = Auth(*c, params);
    if (!r.ok()) return r;
    return InfoRecord();
  }
  if (method == "auth.challenge") return AuthChallenge(*c, params);
  if (method == "shutdown") {
    if (!c->trusted_) return Errorf("FORBIDDEN", "shutdown is only allowed for the app's own engine");
    if (OnShutdown && !pool_.Submit(OnShutdown)) return NoThread(method);
    return Any::Json("true");
  }
  if (!c->Authed()) return Errorf("AUTH", "authenticate first");
  Handler h;
  {
    std::shared_lock lock(mu_);
    auto it = methods_.find(method);
    if (it == methods_.end()) return Errorf("UNKNOWN_METHOD", "unknown method {}", method);
    h = it->second;
  }
  return h(c->done_, *c, params);
}

common::Result<Any> Server::Auth(Conn& c, std::string_view params) {
  static const auto kMismatch = [] {
    return Errorf("AUTH", "not allowed: the service token does not match (reinstall the service from the app)");
  };
  bool ok = c.trusted_;
  if (!ok) {
    const AuthParams p = DecodeAuthParams(params);
    const std::string token = Token ? Token() : std::string();
    if (token.empty()) return kMismatch();
    if (!p.proof.empty()) {
      std::string nonce_c, nonce_s;
      std::optional<int> peer;
      {
        std::lock_guard<std::mutex> lock(c.mu_);
        nonce_c = std::move(c.nonce_c_);
        nonce_s = std::move(c.nonce_s_);
        c.nonce_c_.clear();
        c.nonce_s_.clear();
        peer = c.peer_pid_;
      }
      if (nonce_s.empty()) return Errorf("AUTH", "not allowed: call auth.challenge first");
      // Without the socket's word on who is calling, a proof relayed from another process would
      // pass: proof mode needs a known peer.
      if (!peer) {
        LogLine(fmt::format("rpc: auth from an unknown peer process claimed pid {}; refused", p.pid));
        return Errorf("AUTH", "not allowed: the peer process cannot be identified");
      }
      if (static_cast<int64_t>(*peer) != p.pid) {
        LogLine(fmt::format("rpc: auth from pid {} claimed pid {} (a relayed proof?); refused", *peer, p.pid));
        return Errorf("AUTH", "not allowed: the proof was made for another process");
      }
      ok = ConstantTimeEqual(p.proof, ClientProof(token, nonce_c, nonce_s, p.pid));
    } else {
      ok = ConstantTimeEqual(p.token, token);
    }
  }
  if (!ok) return kMismatch();
  {
    std::lock_guard<std::mutex> lock(c.mu_);
    c.authed_ = true;
  }
  {
    std::unique_lock lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->get() == &c) {
        pending_.erase(it);
        break;
      }
    }
  }
  return Any();
}

common::Result<Any> Server::AuthChallenge(Conn& c, std::string_view params) {
  const AuthParams p = DecodeAuthParams(params);
  const std::string token = Token ? Token() : std::string();
  if (token.empty()) {
    return Errorf("AUTH", "not allowed: the service has no token (reinstall the service from the app)");
  }
  if (!ValidNonce(p.nonce)) return Errorf("BAD_PARAMS", "auth.challenge needs a nonce of 32 to 128 hex digits");
  std::string nonce_s = NewNonce();
  {
    std::lock_guard<std::mutex> lock(c.mu_);
    c.nonce_c_ = p.nonce;
    c.nonce_s_ = nonce_s;
  }
  std::string proof = ServerProof(token, p.nonce, nonce_s);
  return Any::Custom([nonce_s = std::move(nonce_s), proof = std::move(proof)](Writer& w) {
    w.BeginObject();
    w.Key("nonce");
    w.String(nonce_s);
    w.Key("proof");
    w.String(proof);
    w.EndObject();
  });
}

void Server::Broadcast(std::string_view event, const Any& data) {
  std::string line;
  {
    Writer w(line);
    w.BeginObject();
    w.Key("event");
    w.String(event);
    w.Key("data");
    data.Write(w);
    w.EndObject();
    if (w.error()) {
      LogLine(fmt::format("event {}: {}", event, w.error().Message()));
      return;
    }
  }
  line.push_back('\n');
  auto shared = std::make_shared<const std::string>(std::move(line));
  std::vector<std::shared_ptr<Conn>> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot.assign(conns_.begin(), conns_.end());
  }
  for (const auto& c : snapshot) {
    if (!c->Authed() || c->Closed()) continue;
    c->TrySend(shared);  // a full queue loses this event for this peer only
  }
}

int Server::Clients() const {
  std::shared_lock lock(mu_);
  int n = 0;
  for (const auto& c : conns_) {
    if (c->Authed()) ++n;
  }
  return n;
}

common::Error Server::Serve(int listen_fd) {
  const size_t max_pending = static_cast<size_t>(MaxPending > 0 ? MaxPending : kDefaultMaxPending);
  const int max_conns = MaxConns > 0 ? MaxConns : kDefaultMaxConns;
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return common::Errorf("accept: {}", common::Error::FromErrno(errno));
    }
    std::shared_ptr<Conn> evicted;
    size_t open;
    {
      std::unique_lock lock(mu_);
      if (pending_.size() >= max_pending) {
        evicted = pending_.front();
        pending_.erase(pending_.begin());
      }
      open = conns_.size();
    }
    if (evicted) {
      evicted->Close();
      std::shared_lock lock(mu_);
      open = conns_.size();
    }
    if (open >= static_cast<size_t>(max_conns)) {
      LogLine(fmt::format("rpc: refusing a connection: {} clients are connected already", max_conns));
      ::close(fd);
      continue;
    }
    std::optional<int> peer = PeerPID ? PeerPID(fd) : std::nullopt;
    std::shared_ptr<Conn> c;
    try {
      c = NewConn(fd, fd, [fd] { ::shutdown(fd, SHUT_RDWR); }, false, peer);
    } catch (const std::exception&) {
      ::close(fd);  // out of descriptors: the peer sees the socket close
      continue;
    }
    bool started = pool_.Submit([this, c, fd] {
      ServeConnection(c);
      ::close(fd);
    });
    if (!started) {
      LogLine("rpc: refusing a connection: cannot start a thread for it");
      c->Close();
      ::close(fd);
    }
  }
}

}  // namespace tapmill::rpc
