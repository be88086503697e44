#include <gtest/gtest.h>

#include "common/json.h"
#include "engines/tapmill/sched/remote.h"
#include "engines/tapmill/sched/stats.h"

namespace tapmill::sched {
namespace {

std::string Encode(const auto& v) {
  common::Result<std::string> r = common::json::EncodeText(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

TEST(ViewJson, EveryKeyAlwaysPresentInOrder) {
  EXPECT_EQ(Encode(View{}),
            R"({"actions":0,"clicks":0,"skipped":0,"cps":0,"avgCps":0,"meanLateUs":0,"p95LateUs":0,)"
            R"("maxLateUs":0,"elapsedMs":0})");
  View v;
  v.Actions = 3;
  v.CPS = 12.5;
  v.P95Us = 0.25;
  EXPECT_EQ(Encode(v),
            R"({"actions":3,"clicks":0,"skipped":0,"cps":12.5,"avgCps":0,"meanLateUs":0,"p95LateUs":0.25,)"
            R"("maxLateUs":0,"elapsedMs":0})");
}

TEST(RemoteStopOnJson, EmptyConditionsAreLeftOut) {
  EXPECT_EQ(Encode(RemoteStopOn{}), "{}");
  RemoteStopOn s;
  s.MovePx = 25;
  s.CornerPx = 2.5;
  s.Keys = {input::Hotkey{"stop", 19, 0x50}};
  EXPECT_EQ(Encode(s), R"({"move":25,"corner":2.5,"keys":[{"id":"stop","usage":19,"mods":80}]})");
}

}  // namespace
}  // namespace tapmill::sched
