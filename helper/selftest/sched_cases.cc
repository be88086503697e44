// The posting queue, the clock, posting items and stop conditions, without a posting session.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/devices/clock.h"
#include "helper/platform/platform.h"
#include "helper/selftest/sched_support.h"
#include "helper/selftest/selftest.h"
#include "helper/service/sched_items.h"
#include "helper/service/scheduler.h"

namespace tapmill::helper::selftest::SelfTest {
namespace {

using service::Req;
using service::SchedItem;
using service::SchedQueue;
using service::StopOn;
using service::StopWatch;

std::optional<SchedItem> ParseItem(std::string_view text) {
  std::optional<Req> req = Req::parse(text);
  if (!req) return std::nullopt;
  std::string err;
  return SchedItem::parse(*req, err);
}

std::optional<StopOn> ParseStop(std::string_view text) {
  std::optional<Req> req = Req::parse(text);
  if (!req) return std::nullopt;
  std::string err;
  return StopOn::parse(*req, err);
}

StopOn Conditions() {
  return ParseStop("{\"move\":25,\"corner\":4,\"keys\":[{\"usage\":22,\"mods\":80}]}").value_or(StopOn{});
}

const std::vector<platform::Rect> kScreens{{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};

std::string Outcome(const std::optional<std::string>& why) {
  return why ? "Optional(\"" + *why + "\")" : "nil";
}

}  // namespace

void schedQueue() {
  SchedQueue q;
  std::vector<bool> heads;
  for (auto [s, a] : {std::pair<uint64_t, uint64_t>{1, 100}, {2, 300}, {3, 200}, {4, 50}, {6, 200},
                      {5, 200}}) {
    heads.push_back(q.insert(Item(s, a, "move")));
  }
  check("sched.queue-head", heads == std::vector<bool>{true, false, false, true, false, false},
        listOf(heads));

  std::vector<uint64_t> order;
  while (std::optional<SchedItem> it = q.popFirst()) order.push_back(it->seq);
  check("sched.queue-order", order == std::vector<uint64_t>{4, 1, 3, 5, 6, 2}, listOf(order));

  for (uint64_t i = 0; i < 10000; ++i) q.insert(Item(i, 10 * i, "move"));
  bool in_place = true;
  for (uint64_t i = 0; i < 6000; ++i) {
    std::optional<SchedItem> it = q.popFirst();
    in_place = in_place && it && it->seq == i;
  }
  q.insert(Item(99999, 0, "move"));
  check("sched.queue-compact",
        in_place && q.first() != nullptr && q.first()->seq == 99999 && q.waiting() == 4001);

  const size_t noted = q.waiting();
  q = SchedQueue{};
  check("sched.queue-clear", noted == 4001 && !q.popFirst());
}

void clock() {
  const platform::Timebase tb = platform::Default().timing.TimebaseInfo();
  const uint64_t back = devices::Clock::TicksToNs(devices::Clock::NsToTicks(1'000'000'000, tb), tb);
  check("clock.timebase", back >= 999'999'901 && back <= 1'000'000'000);

  using service::Scheduler;
  check("clock.period-clamp", Scheduler::periodFor(0) == 10'000'000 &&
                                  Scheduler::periodFor(1) == 1'000'000 &&
                                  Scheduler::periodFor(999'999) == 1'000'000 &&
                                  Scheduler::periodFor(2'500'000) == 2'500'000 &&
                                  Scheduler::periodFor(100'000'001) == 100'000'000 &&
                                  Scheduler::periodFor(UINT64_MAX) == 100'000'000);
}

void schedItems() {
  std::optional<SchedItem> it =
      ParseItem("{\"seq\":7,\"at\":1500000,\"ev\":\"button\",\"b\":1,\"d\":true,\"c\":2}");
  check("sched.item", it && it->seq == 7 && it->at == 1500000 &&
                          it->req.integer("c") == std::optional<int64_t>(2) && it->req.boolean("d"));

  bool kinds = true;
  for (const char* kind : {"move", "rel", "wheel", "key", "media"}) {
    kinds = kinds && ParseItem(std::string("{\"seq\":1,\"at\":0,\"ev\":\"") + kind + "\",\"u\":4}");
    if (!kinds) break;
  }
  check("sched.item-kinds", kinds);

  bool refused = true;
  for (const char* text :
       {"{\"seq\":1,\"at\":0,\"ev\":\"gesture\"}", "{\"seq\":1,\"ev\":\"move\"}",
        "{\"seq\":-1,\"at\":0,\"ev\":\"move\"}", "{\"seq\":1,\"at\":-5,\"ev\":\"move\"}",
        "{\"seq\":1,\"at\":0,\"ev\":\"button\",\"b\":40}", "{\"seq\":1,\"at\":0}",
        "{\"seq\":1,\"at\":4611686018427387904,\"ev\":\"move\"}"}) {
    refused = refused && !ParseItem(text);
  }
  check("sched.item-invalid", refused);
}

void stopOn() {
  const std::optional<StopOn> parsed =
      ParseStop("{\"move\":25,\"corner\":4,\"keys\":[{\"usage\":22,\"mods\":80}]}");
  check("stop.parse", parsed && parsed->move == 25 && parsed->corner == 4 && parsed->keys.size() == 1 &&
                          parsed->keys[0].usage == 22);
  check("stop.parse-invalid",
        !ParseStop("{\"move\":-1}") && !ParseStop("{\"keys\":[{\"usage\":0}]}"));

  const StopOn p = Conditions();
  const platform::Point mid{700, 400};
  StopWatch w{p};
  const std::vector<std::optional<std::string>> seen = {
      w.motion(10, 0, mid, kScreens), w.motion(10, 0, mid, kScreens), w.motion(3, 14, mid, kScreens)};
  std::vector<std::string> texts;
  for (const auto& s : seen) texts.push_back(Outcome(s));
  check("stop.move", !seen[0] && !seen[1] && seen[2] == std::optional<std::string>("move"),
        listText(texts));

  StopWatch back{p};
  back.motion(20, 0, mid, kScreens);
  check("stop.move-is-displacement", !back.motion(-20, 0, mid, kScreens));

  StopWatch corner{p};
  check("stop.corner", corner.motion(0, 0, {1, 2}, kScreens) == std::optional<std::string>("corner") &&
                           StopOn::inCorner({3359, 1079}, kScreens, 4) &&
                           !StopOn::inCorner({700, 0}, kScreens, 4));

  StopWatch off{StopOn{}};
  bool quiet = true;
  for (platform::Point at : {platform::Point{0, 0}, {3359, 1079}, {700, 400}}) {
    quiet = quiet && !off.motion(5000, -5000, at, kScreens);
  }
  quiet = quiet && !off.key(1, 0x16, 0x50, 0x180000);
  check("stop.off", quiet);

  // Escape with Control, Option and Command, with or without stop keys, and whatever else is held.
  constexpr uint64_t kCtlOptCmd = 0x40000 | 0x80000 | 0x100000;
  check("stop.failsafe", StopWatch{p}.key(53, 0x29, 0, kCtlOptCmd) == std::optional<std::string>("failsafe") &&
                             StopWatch{}.key(53, 0x29, 0, kCtlOptCmd | 0x20000) ==
                                 std::optional<std::string>("failsafe") &&
                             !StopWatch{p}.key(53, 0x29, 0, 0x40000 | 0x100000));

  bool keys = false;
  for (const auto& k : p.keys) keys = keys || (k.usage == 22 && k.kinds == 12);
  for (const auto& k : p.keys) keys = keys && !(k.usage == 22 && k.kinds == 8);
  keys = keys && StopWatch{p}.key(1, 22, 0x50, 0x180000) == std::optional<std::string>("key") &&
         !StopWatch{p}.key(1, 22, 0x40, 0x100000);
  check("stop.keys", keys);
}

}  // namespace tapmill::helper::selftest::SelfTest
