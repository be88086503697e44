#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/input/darwin/wire.h"

namespace tapmill::darwin {
namespace {

namespace json = common::json;

// The general decoder's reading of a line; false when it refuses it.
bool Decoded(const std::string& line, Inbound& in) {
  common::Result<json::Document> doc = json::Document::ParseView(line);
  return doc.ok() && !json::Decode(doc->Root(), in);
}

// Lines as the helper writes them are read without a document, to what the general decoder reads;
// any other spelling is left to the general decoder (which may read it, or refuse it).
TEST(PostedReport, TheHelpersSpellingIsReadAsTheGeneralDecoderReadsIt) {
  struct Case {
    std::string line;
    bool fast;
  };
  const std::vector<Case> cases = {
      {R"({"ev":"sched.posted","sid":1,"done":[1,1000]})", true},
      {R"({"ev":"sched.posted","sid":7,"done":[4,12,5,-3,6,0],"resync":[5,149000000]})", true},
      {R"({"ev":"sched.posted","sid":18446744073709551615,"done":[9223372036854775807,-9223372036854775808]})", true},
      {R"({"ev":"sched.posted","sid":2,"done":[]})", true},
      // Left to the general decoder.
      {R"({"ev":"sched.posted","sid":2,"done":[1, 2]})", false},
      {R"({"ev":"sched.posted","sid":2,"done":[1,2.0]})", false},
      {R"({"ev":"sched.posted","sid":2,"done":[1,2e3]})", false},
      {R"({"ev":"sched.posted","sid":2,"done":[1,-0]})", false},
      {R"({"ev":"sched.posted","sid":2,"done":[01,2]})", false},
      {R"({"ev":"sched.posted","sid":-1,"done":[1,2]})", false},
      {R"({"ev":"sched.posted","sid":18446744073709551616,"done":[1,2]})", false},
      {R"({"ev":"sched.posted","sid":2,"done":[1,9223372036854775808]})", false},
      {R"({"ev":"sched.posted","sid":2,"done":[1,2],"x":1})", false},
      {R"({"ev":"sched.posted","sid":2,"done":[1,2]} )", false},
      {R"({"ev":"sched.posted","sid":2,"done":[1,2])", false},
      {R"({"ev":"sched.posted","sid":2,"done":[1,2,]})", false},
      {R"({"ev":"sched.posted","done":[1,2],"sid":2})", false},
      {R"({"ev":"sched.end","sid":2,"why":"end"})", false},
      {R"({"EV":"sched.posted","sid":2,"done":[1,2]})", false},
      // A report of items that posted nothing is rare: the general decoder reads it.
      {R"({"ev":"sched.posted","sid":2,"done":[1,2,3,4],"unposted":[3],"err":"media key not posted"})", false},
      {R"({"ev":"sched.posted","sid":2,"done":[1,2],"resync":[1,5],"unposted":[1],"err":"x"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Inbound fast;
    fast.ReadAt = 42;
    ASSERT_EQ(ReadPostedReport(c.line, fast), c.fast);
    if (!c.fast) {
      EXPECT_TRUE(fast.Ev.empty() && fast.Done.empty());  // untouched
      continue;
    }
    Inbound general;
    ASSERT_TRUE(Decoded(c.line, general));
    EXPECT_EQ(fast.Ev, general.Ev);
    EXPECT_EQ(fast.SID, general.SID);
    EXPECT_EQ(fast.Done, general.Done);
    EXPECT_EQ(fast.Resync, general.Resync);
    EXPECT_EQ(fast.ReadAt, 42);
  }
}

TEST(PostedReport, TheItemsThatPostedNothingAreReadWithTheReason) {
  Inbound in;
  ASSERT_TRUE(Decoded(R"({"ev":"sched.posted","sid":2,"done":[1,2,3,4],"unposted":[3],"err":"media key not posted"})",
                      in));
  EXPECT_EQ(in.Done, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(in.Unposted, (std::vector<int64_t>{3}));
  EXPECT_EQ(in.Err, "media key not posted");
}

}  // namespace
}  // namespace tapmill::darwin
