// Process-level tests of timed posting and injection: the real helper over pipes, with the
// simulated desktop's journal showing what reached the window server and when.
#include <algorithm>
#include <map>

#include "helper/service/helper_process.h"

namespace {

using tapmill::helper::service::testing::Helper;
using tapmill::helper::service::testing::TempFile;
namespace json = tapmill::common::json;

std::string JournalEnv(const TempFile& f) { return "TAPMILL_SIM_JOURNAL=" + f.path; }

// The journal's posted events, each as its parsed line.
struct Posted {
  int64_t ns;
  std::string type;
  double x, y;
  std::map<std::string, int64_t> fields;
};
std::vector<Posted> PostedEvents(const std::string& journal) {
  std::vector<Posted> out;
  size_t start = 0;
  while (start < journal.size()) {
    size_t nl = journal.find('\n', start);
    if (nl == std::string::npos) nl = journal.size();
    std::string line = journal.substr(start, nl - start);
    start = nl + 1;
    if (line.find(R"("fx":"post")") == std::string::npos) continue;
    auto doc = json::Document::Parse(line);
    EXPECT_TRUE(doc.ok()) << line;
    if (!doc.ok()) continue;
    json::Value r = doc->Root();
    Posted p{r.Find("ns").Int64().value_or(0), std::string(r.Find("type").Str()),
             r.Find("x").Double().value_or(0), r.Find("y").Double().value_or(0), {}};
    json::Value f = r.Find("fields");
    for (size_t i = 0; i < f.Size(); ++i) {
      p.fields[std::string(f.MemberAt(i).name)] = f.MemberAt(i).value.Int64().value_or(0);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// The next line, passing over the event tap's own reports: the first session's begin installs
// the tap (a one-time note), and the status tick then reports the working tap.
std::optional<std::string> NextLine(Helper& h) {
  for (;;) {
    std::optional<std::string> l = h.Line();
    if (l && (*l == R"({"ev":"log","l":"info","msg":"event tap installed"})" ||
              l->rfind(R"({"ev":"status",)", 0) == 0)) {
      continue;
    }
    return l;
  }
}

json::Document Doc(const std::string& line) {
  auto doc = json::Document::Parse(line);
  EXPECT_TRUE(doc.ok()) << line;
  return std::move(*doc);
}

TEST(PostingProcess, HelloListsSchedAndInjectionReachesTheDesktop) {
  TempFile journal;
  Helper h({}, {JournalEnv(journal)});
  std::string hello = h.Hello();
  EXPECT_NE(hello.find(R"("caps":["sched","grab"])"), std::string::npos) << hello;
  h.Send(R"({"id":1,"op":"inject","ev":"move","x":100,"y":200})");
  EXPECT_EQ(NextLine(h), R"({"id":1})");
  h.Send(R"({"id":2,"op":"inject","ev":"key","u":4,"d":true})");
  EXPECT_EQ(NextLine(h), R"({"id":2})");
  h.Send(R"({"id":3,"op":"inject","ev":"button","b":40})");
  EXPECT_EQ(NextLine(h), R"({"id":3,"err":"button number out of range"})");
  h.Send(R"({"op":"inject","ev":"gesture"})");
  EXPECT_EQ(NextLine(h),
            R"({"ev":"log","l":"warn","msg":"gestures cannot be injected with public macOS API"})");
  h.Send(R"({"id":4,"op":"cursor"})");
  EXPECT_EQ(NextLine(h), R"({"id":4,"x":100,"y":200})");  // the simulated cursor followed the move
  // Held input is released at quit, after the reply.
  h.Send(R"({"id":5,"op":"inject","ev":"button","b":1,"d":true})");
  EXPECT_EQ(NextLine(h), R"({"id":5})");
  h.Send(R"({"id":6,"op":"quit"})");
  EXPECT_EQ(NextLine(h), R"({"id":6})");
  EXPECT_EQ(NextLine(h), R"({"ev":"log","l":"info","msg":"exiting: quit"})");
  EXPECT_EQ(h.Wait(), 0);
  std::vector<Posted> ev = PostedEvents(journal.Read());
  std::vector<std::string> types;
  for (const Posted& p : ev) types.push_back(p.type);
  EXPECT_EQ(types, (std::vector<std::string>{"mouseMoved", "keyDown", "leftMouseDown", "keyUp",
                                             "leftMouseUp"}));
  for (const Posted& p : ev) EXPECT_NE(p.fields.at("42"), 0) << "own-event marker missing";
}

TEST(PostingProcess, RequestTextsAndRefusals) {
  Helper h;
  h.Hello();
  h.Send(R"({"id":1,"op":"sched.begin","period":-5,"stopOn":"text"})");
  std::string begun = *NextLine(h);
  EXPECT_EQ(tapmill::helper::service::testing::Keys(begun),
            (std::vector<std::string>{"id", "sid", "t0", "now", "rt", "spin", "tap"}));
  json::Document b = Doc(begun);
  EXPECT_EQ(b.Root().Find("sid").Int64(), 1);
  EXPECT_EQ(b.Root().Find("rt").Bool(), false);
  EXPECT_EQ(b.Root().Find("spin").Int64(), 5000000);
  EXPECT_EQ(b.Root().Find("tap").Bool(), true);  // the begin installed the event tap
  EXPECT_GE(*b.Root().Find("now").Int64(), *b.Root().Find("t0").Int64());

  struct Step {
    const char* send;
    const char* want;  // the next line
  } steps[] = {
      {R"({"id":2,"op":"sched","sid":1,"items":[{"ev":"move","seq":1,"at":900000000000}]})",
       R"({"id":2,"queued":1})"},
      {R"({"id":3,"op":"sched","sid":1,"items":[]})", R"({"id":3,"queued":1})"},
      {R"({"id":4,"op":"sched","items":[]})", R"({"id":4,"err":"schedule 0 is not running"})"},
      {R"({"op":"sched","sid":1,"items":[{"ev":"move","seq":2,"at":1},{"ev":"gesture","seq":3,"at":1}]})",
       R"({"ev":"log","l":"warn","msg":"a schedule cannot post gesture events"})"},
      {R"({"id":5,"op":"sched.begin","stopOn":{"move":-1}})",
       R"({"id":5,"err":"stopOn move or corner out of range"})"},
      // The refused begin left session 1 running: its item (and nothing of the bad batch) waits.
      {R"({"id":6,"op":"sched","sid":1,"items":[]})", R"({"id":6,"queued":1})"},
      {R"({"id":7,"op":"sched.stopOn","sid":1,"move":25})", R"({"id":7,"tap":true})"},
      {R"({"id":8,"op":"sched.stopOn","sid":9})", R"({"id":8,"err":"schedule 9 is not running"})"},
      {R"({"id":9,"op":"sched.end","sid":1})", R"({"id":9})"},
      {R"({"id":10,"op":"sched.end","sid":1})", R"({"id":10})"},
      {R"({"id":11,"op":"sched.cancel","sid":7})", R"({"id":11,"ended":false})"},
  };
  for (const Step& s : steps) {
    h.Send(s.send);
    EXPECT_EQ(NextLine(h), s.want) << s.send;
  }
  // The cancel's reply and the session's end line (written by the finish queue) in either order.
  h.Send(R"({"id":12,"op":"sched.cancel"})");
  std::vector<std::string> two{NextLine(h).value_or(""), NextLine(h).value_or("")};
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two, (std::vector<std::string>{
                     R"({"ev":"sched.end","sid":1,"why":"cancel","posted":0,"dropped":1})",
                     R"({"id":12,"ended":true})"}));
  // A repeated bad batch within 5 s logs nothing more; a batch for an ended session without an
  // id writes nothing at all.
  h.Send(R"({"op":"sched","sid":1,"items":[{"ev":"move","seq":2,"at":1},{"ev":"gesture","seq":3,"at":1}]})");
  h.Send(R"({"op":"sched","sid":1,"items":[{"ev":"move","seq":2,"at":1}]})");
  h.Send(R"({"id":13,"op":"sched","sid":1,"items":[]})");
  EXPECT_EQ(NextLine(h), R"({"id":13,"err":"schedule 1 is not running"})");
  h.Send(R"({"id":14,"op":"sched.cancel"})");
  EXPECT_EQ(NextLine(h), R"({"id":14,"ended":false})");
}

TEST(PostingProcess, ItemsArePostedOnTimeAndReported) {
  TempFile journal;
  Helper h({}, {JournalEnv(journal)});
  h.Hello();
  h.Send(R"({"id":1,"op":"sched.begin","period":2000000})");
  json::Document b = Doc(*NextLine(h));
  const int64_t t0 = *b.Root().Find("t0").Int64();
  std::string items;
  const int kItems = 30;
  for (int i = 0; i < kItems; ++i) {
    if (i > 0) items += ",";
    items += R"({"ev":"move","x":)" + std::to_string(10 + i) + R"(,"y":10,"seq":)" +
             std::to_string(i) + R"(,"at":)" + std::to_string(20000000 + i * 2000000) + "}";
  }
  h.Send(R"({"op":"sched","sid":1,"items":[)" + items + "]}");
  h.Send(R"({"op":"sched.end","sid":1})");
  std::vector<std::string> lines = h.LinesUntil(R"("ev":"sched.end")");
  EXPECT_EQ(lines.back(), R"({"ev":"sched.end","sid":1,"why":"end","posted":30,"dropped":0})");
  std::vector<int64_t> seqs;
  for (const std::string& l : lines) {
    if (l.rfind(R"({"ev":"sched.posted","sid":1,"done":[)", 0) != 0) continue;
    json::Document d = Doc(l);
    json::Value done = d.Root().Find("done");
    for (size_t i = 0; i + 1 < done.Size(); i += 2) {
      seqs.push_back(*done.At(i).Int64());
      EXPECT_GE(*done.At(i + 1).Int64(), 0);
    }
  }
  std::vector<int64_t> want(kItems);
  for (int i = 0; i < kItems; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(seqs, want);
  h.Send(R"({"id":2,"op":"quit"})");
  h.Rest();
  EXPECT_EQ(h.Wait(), 0);
  // Every move reached the desktop, none before its due time (the journal clock is the posting
  // clock).
  std::vector<Posted> ev = PostedEvents(journal.Read());
  ASSERT_EQ(ev.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(ev[static_cast<size_t>(i)].x, 10 + i);
    EXPECT_GE(ev[static_cast<size_t>(i)].ns, t0 + 20000000 + i * 2000000) << "early post " << i;
  }
}

TEST(PostingProcess, ReplacementDrainAndQueueLimit) {
  // 100 batches of 1000 items in due order, as the engine sends them. They are made before the
  // helper starts, so that the test's own work never leaves the helper without input for the 3 s
  // after which it ends the session as abandoned.
  std::vector<std::string> batches;
  for (int k = 0; k < 100; ++k) {
    std::string batch = R"({"op":"sched","sid":1,"items":[)";
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) batch += ",";
      batch += R"({"ev":"key","u":4,"d":true,"seq":)" + std::to_string(k * 1000 + i) +
               R"(,"at":)" + std::to_string(900000000000 + k * 1000 + i) + "}";
    }
    batches.push_back(batch + "]}");
  }
  Helper h;
  h.Hello();
  h.Send(R"({"id":1,"op":"sched.begin"})");
  NextLine(h);
  for (const std::string& batch : batches) h.Send(batch);
  h.Send(R"({"id":2,"op":"sched","sid":1,"items":[{"ev":"move","seq":1,"at":1}]})");
  EXPECT_EQ(NextLine(h), R"x({"id":2,"err":"the schedule queue is full (100000 items)"})x");
  // A new begin replaces the session: its end comes before the answer.
  h.Send(R"({"id":3,"op":"sched.begin"})");
  EXPECT_EQ(NextLine(h), R"({"ev":"sched.end","sid":1,"why":"replaced","posted":0,"dropped":100000})");
  json::Document b = Doc(*NextLine(h));
  EXPECT_EQ(b.Root().Find("id").Int64(), 3);
  EXPECT_EQ(b.Root().Find("sid").Int64(), 2);
  // A failing item counts as posted and failed; the first message travels in the end line.
  h.Send(R"({"op":"sched","sid":2,"items":[{"ev":"button","b":1,"seq":1,"at":0},)"
         R"({"ev":"key","u":65534,"d":true,"seq":2,"at":0},{"ev":"key","u":65533,"d":true,"seq":3,"at":0}]})");
  h.Send(R"({"op":"sched.end","sid":2})");
  std::vector<std::string> lines = h.LinesUntil(R"("ev":"sched.end")");
  EXPECT_EQ(lines.back(),
            R"({"ev":"sched.end","sid":2,"why":"end","posted":3,"dropped":0,"failed":2,)"
            R"("err":"no macOS key for HID usage 0xFFFE"})");
}

TEST(PostingProcess, SilentEngineEndsTheSessionAndReleases) {
  TempFile journal;
  Helper h({}, {JournalEnv(journal)});
  h.Hello();
  h.Send(R"({"id":1,"op":"sched.begin"})");
  NextLine(h);
  h.Send(R"({"op":"sched","sid":1,"items":[{"ev":"key","u":225,"d":true,"seq":1,"at":0},)"
         R"({"ev":"move","seq":2,"at":900000000000}]})");
  // Then silence: after 3 s the watchdog ends the session and warns; the key is released (by the
  // session's end or by the watchdog itself, whichever comes first).
  std::vector<std::string> lines;
  bool ended = false, warned = false;
  while (!(ended && warned)) {
    std::optional<std::string> l = NextLine(h);
    if (!l) break;
    lines.push_back(*l);
    ended = ended || *l == R"({"ev":"sched.end","sid":1,"why":"watchdog","posted":1,"dropped":1})";
    warned = warned ||
             *l == R"({"ev":"log","l":"warn","msg":"the engine went silent: cancelled the running schedule"})";
  }
  EXPECT_TRUE(ended && warned) << ::testing::PrintToString(lines);
  // One more second of silence sends nothing but, at most, the release warning.
  while (std::optional<std::string> l = h.Line(std::chrono::milliseconds(1200))) {
    EXPECT_EQ(*l, R"({"ev":"log","l":"warn","msg":"the engine went silent: released 1 injected keys and 0 buttons"})");
  }
  std::vector<Posted> ev = PostedEvents(journal.Read());
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, "keyDown");
  EXPECT_EQ(ev.back().type, "keyUp");
  EXPECT_EQ(ev.back().fields.at("9"), 56);
}

TEST(PostingProcess, TerminationSignalWhilePostingReleasesAndEndsInOrder) {
  // The posting thread and the finish queue run when SIGTERM arrives: no thread may take it with
  // the default action; the session ends with "quit" before the exiting line and the held key is
  // released.
  TempFile journal;
  Helper h({}, {JournalEnv(journal)});
  h.Hello();
  h.Send(R"({"id":1,"op":"sched.begin"})");
  NextLine(h);
  h.Send(R"({"op":"sched","sid":1,"items":[{"ev":"key","u":4,"d":true,"seq":1,"at":0},)"
         R"({"ev":"move","seq":2,"at":900000000000}]})");
  std::optional<std::string> posted = NextLine(h);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->rfind(R"({"ev":"sched.posted","sid":1,"done":[1,)", 0), 0u) << *posted;
  kill(h.pid(), SIGTERM);
  EXPECT_EQ(NextLine(h), R"({"ev":"sched.end","sid":1,"why":"quit","posted":1,"dropped":1})");
  EXPECT_EQ(NextLine(h), R"({"ev":"log","l":"info","msg":"exiting: signal 15"})");
  EXPECT_EQ(NextLine(h), std::nullopt);
  EXPECT_EQ(h.Wait(), 0);
  std::vector<Posted> ev = PostedEvents(journal.Read());
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front().type, "keyDown");
  EXPECT_EQ(ev.back().type, "keyUp");
  EXPECT_EQ(ev.back().fields.at("9"), 0);
}

}  // namespace
