#include "engines/input/darwin/conn.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "engines/input/darwin/fake_helper.h"

namespace tapmill::darwin {
namespace {

constexpr int64_t kSec = 1'000'000'000;

struct LogLines {
  std::mutex mu;
  std::vector<std::pair<common::Level, std::string>> lines;
  common::Logger Logger() {
    return common::Logger([this](common::Level l, std::string_view s) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(l, std::string(s));
    });
  }
  std::vector<std::pair<common::Level, std::string>> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

// A connection over one in-process fake helper that says no hello unless told to.
struct ConnRig {
  FakeHelper fake;
  LogLines log;
  std::shared_ptr<FakeProc> proc;
  std::shared_ptr<Conn> conn;
  std::mutex mu;
  std::vector<Inbound> events;
  common::BoundedQueue<bool> got_event{1024};

  explicit ConnRig(int64_t max_line = 64, FakeHelper::Script s = NoHello()) {
    fake.SetScript(std::move(s));
    common::Result<std::unique_ptr<Proc>> p = fake.MakeLauncher()();
    proc = fake.Latest();
    conn = std::make_shared<Conn>(std::move(*p), max_line, log.Logger());
    conn->SetOnEvent([this](Inbound& in) {
      {
        std::lock_guard<std::mutex> lock(mu);
        events.push_back(in);
      }
      (void)got_event.TryPush(true);
    });
    conn->Start();
  }
  ~ConnRig() {
    proc->Kill();
    conn->Done().Wait();
  }
  static FakeHelper::Script NoHello() {
    FakeHelper::Script s;
    s.hello = false;
    return s;
  }
  // Waits until `n` events arrived.
  std::vector<Inbound> Events(size_t n) {
    const int64_t deadline = common::MonoNowNs() + 10 * kSec;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (events.size() >= n || common::MonoNowNs() > deadline) return events;
      }
      (void)got_event.PopUntil(common::MonoNowNs() + kSec / 10);
    }
  }
};

TEST(LineReading, LengthLimitsAndLineEnds) {
  ConnRig r(20);
  const std::string over = R"({"ev":"a","t":"1234"})";  // 21 bytes
  const std::string fits = R"({"ev":"a","t":"123"})";   // 20 bytes: exactly the cap
  ASSERT_EQ(fits.size(), 20u);
  r.proc->Write(over);
  r.proc->Write(fits);
  r.proc->Write(R"({"ev":"c"})" "\r");  // CR LF: both go
  r.proc->Write("\r");                  // nothing but a line end: ignored silently
  r.proc->Write(R"({"ev":"b"})");
  std::vector<Inbound> ev = r.Events(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].T, "123");
  EXPECT_EQ(ev[1].Ev, "c");
  EXPECT_EQ(ev[2].Ev, "b");
  auto lines = r.log.Get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, common::Level::kError);
  EXPECT_EQ(lines[0].second, "input helper sent a line longer than 20 bytes; skipped");
}

TEST(LineReading, LastLineWithoutLineFeedIsHandledAtTheEnd) {
  ConnRig r;
  r.proc->Write(R"({"ev":"y"})");
  r.proc->WriteRaw(R"({"ev":"z"})");
  r.proc->Exit(0);
  r.conn->Done().Wait();
  std::vector<Inbound> ev = r.Events(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Ev, "z");
  EXPECT_TRUE(r.conn->Err().ok());  // a plain end of output is no error
}

TEST(LineReading, ALineLongerThanTheBufferIsGatheredAcrossFills) {
  ConnRig r(1 << 20);
  const std::string text(200'000, 'q');
  r.proc->Write(R"({"ev":"log","msg":")" + text + "\"}");
  std::vector<Inbound> ev = r.Events(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Msg, text);
}

TEST(LineReading, TheRoomOfALongLineIsGivenBackOnceItWasUsed) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  common::PipeReader in(fds[0], "|0");
  common::PipeWriter out(fds[1], "|1");
  LineReader lr(in, 64 << 20);
  const size_t idle = lr.Capacity();
  EXPECT_LE(idle, 2 * LineReader::kBuffer);
  const std::string big(8 << 20, 'g');
  // Long lines (gathered across fills), then short ones; a long line at the end of input.
  std::thread writer([&] {
    for (const std::string& l : {big + "\n", std::string("short\n"), big + "\n", big + "\n",
                                 std::string("s2\n"), big}) {
      ASSERT_TRUE(out.Write(l).ok());
    }
    out.Close();
  });
  struct Step {
    size_t len;
    bool eof;
  } steps[] = {{big.size(), false}, {5, false}, {big.size(), false}, {big.size(), false}, {2, false},
               {big.size(), true}};
  for (const Step& s : steps) {
    auto [line, err] = lr.ReadLine();
    EXPECT_EQ(line.size(), s.len);
    EXPECT_EQ(err == LineReader::ErrEOF, s.eof) << err.Message();
    if (s.len == big.size()) {
      EXPECT_GE(lr.Capacity(), big.size());  // the line itself is still there to be used
    } else {
      EXPECT_LE(lr.Capacity(), 2 * LineReader::kBuffer) << "the room of the last long line is kept";
    }
  }
  writer.join();
}

TEST(Conn, RoutesRepliesHelloAndEvents) {
  ConnRig r;
  // An event with id 0 is an event; a hello with an id is a reply.
  r.proc->Write(R"({"id":0,"ev":"key","u":4})");
  r.proc->Write(R"({"ev":"hello","v":"1.2.0","proto":1})");
  r.proc->Write(R"({"ev":"hello","v":"second"})");  // the hand-over is full: dropped
  r.proc->Write(R"({"ev":"marker"})");
  std::vector<Inbound> ev = r.Events(2);  // both hellos have been handled by now
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Ev, "key");
  EXPECT_EQ(ev[0].U, 4);
  std::optional<Inbound> h = r.conn->Hello().PopUntil(common::MonoNowNs() + 10 * kSec);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Version, "1.2.0");
  EXPECT_FALSE(r.conn->Hello().TryPop());
}

TEST(Conn, CallsCarryFreshIdsAndCannotBeRedirectedByParams) {
  FakeHelper::Script s = ConnRig::NoHello();
  s.on_request = [](FakeProc& p, const FakeHelper::Request& req, const common::json::Value&) {
    if (req.op == "hello") {
      p.Reply(*req.id, R"("ev":"hello","v":"as reply")");
      return true;
    }
    if (req.op == "fail") {
      p.Reply(*req.id, R"("err":"no permission","need":"screen-recording")");
      return true;
    }
    return false;
  };
  ConnRig r(1 << 20, s);
  EXPECT_TRUE(r.conn->Call("ping", {{"id", "99"}, {"op", "\"quit\""}, {"x", "1"}}, 10 * kSec).ok());
  Inbound reply;
  EXPECT_TRUE(r.conn->Call("hello", {}, 10 * kSec, &reply).ok());
  EXPECT_EQ(reply.Version, "as reply");
  common::Error err = r.conn->Call("fail", {}, 10 * kSec, &reply);
  EXPECT_EQ(err.Message(), "darwin: fail: no permission");
  ASSERT_NE(common::As<HelperError>(err), nullptr);
  EXPECT_EQ(reply.Need, "screen-recording");
  std::vector<FakeHelper::Request> reqs = r.fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].line, R"({"id":1,"op":"ping","x":1})");
  EXPECT_EQ(reqs[1].id, 2u);
  EXPECT_EQ(reqs[2].id, 3u);
}

TEST(Conn, ATimedOutCallDropsItsLateReplySilently) {
  FakeHelper::Script s = ConnRig::NoHello();
  std::shared_ptr<std::vector<uint64_t>> ids = std::make_shared<std::vector<uint64_t>>();
  s.on_request = [ids](FakeProc&, const FakeHelper::Request& req, const common::json::Value&) {
    ids->push_back(*req.id);
    return true;  // no answer now
  };
  ConnRig r(1 << 20, s);
  common::Error err = r.conn->Call("cursor", {}, kSec / 20);
  EXPECT_EQ(err.Message(), "darwin: cursor: input helper did not answer in time");
  EXPECT_TRUE(common::Is(err, ErrNoAnswer));
  r.proc->Reply(1, R"("x":5)");  // too late
  r.proc->Write(R"({"ev":"marker"})");
  ASSERT_EQ(r.Events(1).size(), 1u);
  for (const auto& l : r.log.Get()) ADD_FAILURE() << "unexpected log line: " << l.second;
}

TEST(Conn, CallsFailAtOnceWhenTheHelperIsGone) {
  FakeHelper::Script s = ConnRig::NoHello();
  s.on_request = [](FakeProc& p, const FakeHelper::Request& req, const common::json::Value&) {
    if (req.op == "die") p.Exit(3);
    return true;
  };
  ConnRig r(1 << 20, s);
  // A waiting call learns of the end at once, not at its time-out.
  const int64_t t0 = common::MonoNowNs();
  common::Error err = r.conn->Call("die", {}, 60 * kSec);
  EXPECT_EQ(err, ErrNotRunning);
  EXPECT_LT(common::MonoNowNs() - t0, 30 * kSec);
  r.conn->Done().Wait();
  const int64_t before = r.proc->Requests();
  EXPECT_EQ(r.conn->Call("ping", {}, 10 * kSec), ErrNotRunning);
  EXPECT_EQ(r.proc->Requests(), before);
  EXPECT_EQ(r.proc->Wait().Message(), "exit status 3");
}

// SendBuilt builds its messages only while it holds the turn to write, and writes them all
// before it gives the turn back: a writer that cannot have the turn never builds.
TEST(Conn, SendBuiltBuildsAndWritesWithinOneTurn) {
  ConnRig r(1 << 20);
  common::StopSignal building, go;
  std::thread first([&] {
    size_t sent = 0;
    common::Error err = r.conn->SendBuilt(
        [&] {
          building.Raise();
          (void)go.WaitForNs(60 * kSec);
          return std::vector<std::string>{R"({"op":"a"})", R"({"op":"b"})"};
        },
        nullptr, common::kNoDeadline, &sent);
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(sent, 2u);
  });
  struct Join {
    common::StopSignal& go;
    std::thread& t;
    ~Join() {
      go.Raise();
      t.join();
    }
  } join{go, first};
  ASSERT_TRUE(building.WaitForNs(60 * kSec));
  common::StopSignal stopped;
  stopped.Raise();
  bool built = false;
  size_t sent = 7;
  common::Error err = r.conn->SendBuilt(
      [&] {
        built = true;
        return std::vector<std::string>{R"({"op":"x"})"};
      },
      &stopped, common::kNoDeadline, &sent);
  EXPECT_TRUE(common::Is(err, common::ErrWriteStopped)) << err.Message();
  EXPECT_FALSE(built);
  EXPECT_EQ(sent, 0u);
  go.Raise();
  // A request: its answer says the helper has read everything written before it.
  EXPECT_TRUE(r.conn->Call("c", {}, 10 * kSec).ok());
  std::vector<std::string> ops;
  for (const FakeHelper::Request& q : r.fake.Requests()) ops.push_back(q.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Conn, MalformedLinesAreLoggedBySizeOnlyNeverTheirContent) {
  ConnRig r(1 << 20);
  r.proc->Write(R"({"ev":"key","t":"secret password)");  // cut short
  r.proc->Write(R"({"ev":"key","t":["hunter2"]})");      // wrong type
  r.proc->Write(R"({"ev":"marker"})");
  ASSERT_EQ(r.Events(1).size(), 1u);
  auto lines = r.log.Get();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& [level, text] : lines) {
    EXPECT_EQ(level, common::Level::kWarn);
    EXPECT_EQ(text.rfind("input helper sent a malformed line (", 0), 0u) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
  EXPECT_EQ(lines[0].second, "input helper sent a malformed line (32 bytes): invalid JSON at byte 32");
}

TEST(Conn, ShutdownKillsAHelperThatIgnoresQuit) {
  FakeHelper::Script s = ConnRig::NoHello();
  s.obey_quit = false;
  ConnRig r(1 << 20, s);
  const int64_t t0 = common::MonoNowNs();
  r.conn->Shutdown(kSec / 10);
  EXPECT_TRUE(r.conn->Done().Raised());
  EXPECT_EQ(r.proc->Wait().Message(), "signal: killed");
  EXPECT_GE(common::MonoNowNs() - t0, kSec / 10);
  EXPECT_GE(r.fake.WaitFor("quit"), 0);
}

}  // namespace
}  // namespace tapmill::darwin
