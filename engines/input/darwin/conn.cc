#include "engines/input/darwin/conn.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"
#include "common/time.h"

namespace tapmill::darwin {

namespace json = common::json;

const common::Error ErrNotRunning = common::Error::New("darwin: input helper is not running");
const common::Error ErrNoAnswer = common::Error::New("input helper did not answer in time");
const common::Error LineReader::ErrEOF = common::Error::New("EOF");
const common::Error LineReader::ErrLineTooLong = common::Error::New("line too long");

common::Error MakeHelperError(std::string op, std::string msg) {
  std::string text = fmt::format("darwin: {}: {}", op, msg);
  return common::Error::New(std::move(text)).WithPayload(HelperError{std::move(op), std::move(msg)});
}

// ---- wire helpers -----------------------------------------------------------------------------

common::Error FromJSON(json::Value v, Base64Bytes& out, const json::Path& path) {
  if (!v.IsString()) return json::TypeError(v, path, "[]uint8");
  common::Result<std::string> b = common::Base64Decode(v.Str());
  if (!b.ok()) return b.error();
  out.bytes = std::move(*b);
  return {};
}

void ToJSON(json::Writer& w, const Base64Bytes& b) { w.String(common::Base64Encode(b.bytes)); }

void WriteHotkeys(json::Writer& w, const std::vector<input::Hotkey>& keys) {
  w.BeginArray();
  for (const input::Hotkey& h : keys) {
    w.BeginObject();
    w.Key("id");
    w.String(h.ID);
    w.Key("usage");
    w.Uint(h.Usage);
    w.Key("mods");
    w.Uint(h.Mods);
    w.EndObject();
  }
  w.EndArray();
}

void WriteWireEvent(json::Writer& w, const input::Event& e) {
  w.Key("ev");
  w.String(e.Kind);
  auto i = [&w](const char* k, int64_t v) {
    if (v != 0) {
      w.Key(k);
      w.Int(v);
    }
  };
  auto d = [&w](const char* k, double v) {
    if (v != 0) {
      w.Key(k);
      w.Double(v);
    }
  };
  auto b = [&w](const char* k, bool v) {
    if (v) {
      w.Key(k);
      w.Bool(true);
    }
  };
  auto s = [&w](const char* k, const std::string& v) {
    if (!v.empty()) {
      w.Key(k);
      w.String(v);
    }
  };
  i("x", e.X);
  i("y", e.Y);
  d("dx", e.DX);
  d("dy", e.DY);
  i("b", e.Button);
  b("d", e.Down);
  i("c", e.Clicks);
  i("u", e.Usage);
  i("n", e.Native);
  i("m", e.Mods);
  b("r", e.Repeat);
  s("t", e.Text);
  b("p", e.Pixel);
  i("ph", e.Phase);
  s("e", e.Edge);
}

std::string JsonText(std::string_view s) {
  std::string out;
  json::Writer w(out);
  w.String(s);
  return out;
}
std::string JsonText(int64_t v) { return std::to_string(v); }
std::string JsonText(bool v) { return v ? "true" : "false"; }

namespace {
template <class T>
std::string IntsText(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(v[i]);
  }
  out.push_back(']');
  return out;
}
}  // namespace

std::string JsonText(const std::vector<uint16_t>& v) { return IntsText(v); }
std::string JsonText(const std::vector<int64_t>& v) { return IntsText(v); }
std::string JsonText(const std::vector<input::Hotkey>& keys) {
  std::string out;
  json::Writer w(out);
  WriteHotkeys(w, keys);
  return out;
}

// ---- line reading -----------------------------------------------------------------------------

LineReader::LineReader(common::PipeReader& r, int64_t max_line) : r_(r), max_(max_line), buf_(kBuffer) {}

common::Error LineReader::Fill() {
  if (start_ > 0 && start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size() && start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  common::Result<size_t> n = r_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n.ok()) return n.error();
  if (*n == 0) return ErrEOF;
  end_ += *n;
  return {};
}

namespace {
int64_t RoundToMs(int64_t ns) { return (ns + 500'000) / 1'000'000 * 1'000'000; }

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::pair<std::string_view, common::Error> LineReader::ReadLine() {
  // The last line has been used: room beyond the buffer's size goes back, or the largest line
  // would stay resident for the helper's whole life.
  if (big_.capacity() > kBuffer) {
    std::string().swap(big_);
  } else {
    big_.clear();
  }
  bool too_long = false;
  const uint64_t limit = static_cast<uint64_t>(max_) + 1;  // the line feed counts as one byte
  for (;;) {
    const char* b = buf_.data() + start_;
    const char* nl = static_cast<const char*>(std::memchr(b, '\n', end_ - start_));
    if (nl != nullptr) {
      const size_t len = static_cast<size_t>(nl - b) + 1;
      start_ += len;
      if (too_long) return {{}, ErrLineTooLong};
      if (big_.empty()) {
        if (len > limit) return {{}, ErrLineTooLong};
        return {TrimLineEnd(std::string_view(b, len)), {}};
      }
      if (big_.size() + len > limit) return {{}, ErrLineTooLong};
      big_.append(b, len);
      return {TrimLineEnd(big_), {}};
    }
    // No line feed in what is buffered: keep it (unless the line is already too long) and read.
    const size_t have = end_ - start_;
    if (!too_long) {
      if (big_.size() + have > limit) {
        too_long = true;
        big_.clear();
        big_.shrink_to_fit();
      } else if (have == buf_.size() || (!big_.empty() && have > 0)) {
        big_.append(b, have);
        start_ = end_ = 0;
      }
    }
    if (too_long) start_ = end_ = 0;
    if (common::Error err = Fill()) {
      if (too_long) return {{}, err};
      // The end of input: what was gathered is the last line.
      big_.append(buf_.data() + start_, end_ - start_);
      start_ = end_ = 0;
      return {TrimLineEnd(big_), err};
    }
  }
}

// ---- connection -------------------------------------------------------------------------------

Conn::Conn(std::unique_ptr<Proc> p, int64_t max_line, common::Logger log, int64_t drain_ns, int64_t hang_ns)
    : p_(std::move(p)),
      log_(std::move(log)),
      max_line_(max_line),
      drain_ns_(drain_ns),
      hang_ns_(hang_ns),
      last_pong_(common::MonoNowNs()) {
  (void)write_turn_.TryPush(true);
}

Conn::~Conn() {
  if (reader_.joinable() && reader_.get_id() == std::this_thread::get_id()) {
    // The reader held the last reference: it is returning and touches nothing after this.
    reader_.detach();
  }
  if (reader_.joinable()) {
    // The owner normally ends the helper first; a reader still running is cut off here.
    if (!done_.Raised()) {
      (void)p_->Kill();
      p_->Stdout().Close();
    }
    reader_.join();
  }
  if (exit_watch_.joinable()) {
    // The watch returns once the process has ended; a process still running is ended here, as
    // its owner would at this point anyway.
    (void)p_->Kill();
    exit_watch_.join();
  }
  std::thread q;
  {
    std::lock_guard<std::mutex> lock(quit_mu_);
    q = std::move(quitter_);
  }
  if (q.joinable()) {
    p_->Stdin().Close();
    q.join();
  }
}

void Conn::Start() {
  // The reader keeps its connection alive until it ends, so an event callback can never be
  // running inside a destroyed connection.
  reader_ = std::thread([self = shared_from_this()] {
    common::SetThreadName("qv-input.read");
    self->ReadLoop();
  });
  exit_watch_ = std::thread([this] {
    common::SetThreadName("qv-input.exit");
    WatchExit();
  });
}

void Conn::WatchExit() {
  p_->AwaitExit();
  // What the helper wrote before it ended is still read; only output that a descendant of the
  // helper keeps open is cut off.
  if (done_.WaitForNs(drain_ns_)) return;
  cut_.store(true);
  p_->Stdout().Close();
}

void Conn::ReadLoop() {
  LineReader lr(p_->Stdout(), max_line_);
  common::Error end;
  for (;;) {
    auto [line, err] = lr.ReadLine();
    if (err == LineReader::ErrLineTooLong) {
      log_.Errorf("input helper sent a line longer than {} bytes; skipped", max_line_);
      continue;
    }
    if (!line.empty()) Handle(line);
    if (err) {
      end = err;
      break;
    }
  }
  std::map<uint64_t, std::shared_ptr<Slot>> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dead_ = true;
    // A reader closed by the exit watch ended with the process, not with a fault of its own.
    if (end != LineReader::ErrEOF && !cut_.load()) read_err_ = end;
    pending.swap(pending_);
  }
  for (auto& [id, slot] : pending) slot->q.Close();
  done_.Raise();
}

void Conn::Handle(std::string_view line) {
  Inbound in;
  in.ReadAt = common::MonoNowNs();
  common::Error err;
  // The helper reports nearly every post of a fast run at once: its reports skip the document.
  if (!ReadPostedReport(line, in)) {
    common::Result<json::Document> doc = json::Document::ParseView(line);
    err = doc.ok() ? json::Decode(doc->Root(), in) : doc.error();
  }
  if (err) {
    // The line may hold typed text: only its size and where it broke are logged.
    if (const auto* se = common::As<json::SyntaxError>(err)) {
      log_.Warnf("input helper sent a malformed line ({} bytes): invalid JSON at byte {}", line.size(), se->offset);
    } else {
      log_.Warnf("input helper sent a malformed line ({} bytes): not a message of the helper protocol", line.size());
    }
    return;
  }
  if (in.ID != 0) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pending_.find(in.ID);
      if (it != pending_.end()) {
        slot = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (slot) (void)slot->q.TryPush(std::move(in));
    return;
  }
  if (in.Ev == "hello") {
    (void)hello_.TryPush(std::move(in));
    return;
  }
  if (on_event_) on_event_(in);
}

common::Error Conn::Call(std::string_view op, const Params& params, int64_t timeout_ns, Inbound* reply,
                         const common::StopSignal* stop, int64_t send_deadline) {
  return Exchange(
      op,
      [&](uint64_t id) {
        // Go encodes the request as a map: keys in byte order; id and op overrule params.
        std::map<std::string_view, std::string_view> fields;
        for (const auto& [k, v] : params) fields[k] = v;
        const std::string id_text = std::to_string(id);
        const std::string op_text = JsonText(op);
        fields["id"] = id_text;
        fields["op"] = op_text;
        std::string msg = "{";
        for (const auto& [k, v] : fields) {
          if (msg.size() > 1) msg.push_back(',');
          msg += JsonText(k);
          msg.push_back(':');
          msg += v;
        }
        msg.push_back('}');
        return msg;
      },
      timeout_ns, reply, stop, send_deadline);
}

common::Error Conn::CallWithMembers(std::string_view op, std::string_view members, int64_t timeout_ns,
                                    Inbound* reply, const common::StopSignal* stop) {
  return Exchange(
      op,
      [&](uint64_t id) {
        std::string msg = R"({"id":)" + std::to_string(id) + R"(,"op":)" + JsonText(op);
        if (!members.empty()) {
          msg.push_back(',');
          msg += members;
        }
        msg.push_back('}');
        return msg;
      },
      timeout_ns, reply, stop, common::kNoDeadline);
}

common::Error Conn::Exchange(std::string_view op, const std::function<std::string(uint64_t id)>& build,
                             int64_t timeout_ns, Inbound* reply, const common::StopSignal* stop,
                             int64_t send_deadline) {
  auto slot = std::make_shared<Slot>();
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return ErrNotRunning;
    id = ++next_id_;
    pending_[id] = slot;
  }
  const std::string msg = build(id);
  if (common::Error err = Send(msg, stop, send_deadline)) {
    Forget(id);
    return err;
  }
  const int64_t deadline = common::MonoNowNs() + timeout_ns;
  std::optional<Inbound> r = slot->q.PopUntil(deadline, stop);
  if (!r && stop && stop->Raised() && !slot->q.Closed()) {
    // A stopped caller gives a helper that is merely busy a moment to answer, but does not wait
    // out the whole time-out on one that has stopped reading.
    r = slot->q.PopUntil(std::min(deadline, common::MonoNowNs() + kStoppedAnswerWait));
  }
  if (r) {
    if (!r->Err.empty()) {
      common::Error e = MakeHelperError(std::string(op), r->Err);
      if (reply) *reply = std::move(*r);
      return e;
    }
    if (reply) *reply = std::move(*r);
    return {};
  }
  if (slot->q.Closed()) return ErrNotRunning;
  Forget(id);
  // The reply may have slipped in between the time-out and Forget.
  if (std::optional<Inbound> late = slot->q.TryPop()) {
    if (!late->Err.empty()) {
      common::Error e = MakeHelperError(std::string(op), late->Err);
      if (reply) *reply = std::move(*late);
      return e;
    }
    if (reply) *reply = std::move(*late);
    return {};
  }
  return common::Errorf("darwin: {}: {}", op, ErrNoAnswer);
}

int64_t Conn::WriteDeadline(int64_t now, int64_t deadline) const {
  return std::min(deadline, hang_ns_ >= common::kNoDeadline - now ? common::kNoDeadline : now + hang_ns_);
}

common::Error Conn::TakeTurn(int64_t deadline, const common::StopSignal* stop) {
  // A turn that is free is taken even after a stop: a stop only ends waiting.
  std::optional<bool> turn = write_turn_.TryPop();
  if (!turn) turn = write_turn_.PopUntil(deadline, stop);
  if (turn) return {};
  const common::Error& why = stop != nullptr && stop->Raised() ? common::ErrWriteStopped : common::ErrWriteTimeout;
  return common::Errorf("darwin: writing to input helper: {}", why);
}

common::Error Conn::WriteLine(std::string_view line, int64_t deadline, const common::StopSignal* stop) {
  return p_->Stdin().Write(line, deadline, stop, kStoppedWriteGrace);
}

common::Error Conn::WriteFailed(const common::Error& err, int64_t began) {
  if (!err) return {};
  if (common::Is(err, common::ErrWriteTimeout)) {
    // The helper has not taken the line in time and it may stand part written: ending the
    // helper keeps a cut line from ever being read.
    log_.Errorf("input helper has not taken input for {}; restarting it",
                common::FormatDuration(RoundToMs(common::MonoNowNs() - began)));
    (void)p_->Kill();
  }
  return common::Errorf("darwin: writing to input helper: {}", err);
}

common::Error Conn::Send(std::string_view message, const common::StopSignal* stop, int64_t send_deadline) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message).push_back('\n');
  const int64_t now = common::MonoNowNs();
  const int64_t deadline = WriteDeadline(now, send_deadline);
  if (common::Error err = TakeTurn(deadline, stop)) return err;
  common::Error err = WriteLine(line, deadline, stop);
  (void)write_turn_.TryPush(true);
  return WriteFailed(err, now);
}

common::Error Conn::SendBuilt(const std::function<std::vector<std::string>()>& build, const common::StopSignal* stop,
                              int64_t send_deadline, size_t* sent) {
  if (sent != nullptr) *sent = 0;
  int64_t began = common::MonoNowNs();
  int64_t deadline = WriteDeadline(began, send_deadline);
  if (common::Error err = TakeTurn(deadline, stop)) return err;
  struct GiveBack {  // also should `build` throw: the turn is never lost
    common::BoundedQueue<bool>& turn;
    ~GiveBack() { (void)turn.TryPush(true); }
  };
  common::Error err;
  {
    GiveBack give_back{write_turn_};
    std::vector<std::string> messages = build();
    for (size_t i = 0; i < messages.size(); ++i) {
      if (i > 0) {
        began = common::MonoNowNs();
        deadline = WriteDeadline(began, send_deadline);
      }
      messages[i].push_back('\n');
      err = WriteLine(messages[i], deadline, stop);
      if (err) break;
      if (sent != nullptr) ++*sent;
    }
  }
  return WriteFailed(err, began);
}

void Conn::Forget(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.erase(id);
}

common::Error Conn::Err() {
  std::lock_guard<std::mutex> lock(mu_);
  return read_err_;
}

void Conn::Shutdown(int64_t wait_ns) {
  {
    std::lock_guard<std::mutex> lock(quit_mu_);
    if (!quitter_.joinable()) {
      quitter_ = std::thread([this] {
        (void)Send(R"({"op":"quit"})");
        p_->Stdin().Close();
      });
    }
  }
  if (!done_.WaitForNs(wait_ns)) {
    (void)p_->Kill();
    (void)done_.WaitForNs(wait_ns);
  }
  (void)p_->Wait();
}

}  // namespace tapmill::darwin
