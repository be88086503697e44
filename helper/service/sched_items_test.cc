#include "helper/service/sched_items.h"

#include <gtest/gtest.h>

namespace tapmill::helper::service {
namespace {

Req R(const std::string& json) {
  std::optional<Req> r = Req::parse(json);
  EXPECT_TRUE(r) << json;
  return *r;
}

TEST(SchedItem, ParseTable) {
  struct Case {
    const char* item;
    const char* err;  // empty: accepted
  } cases[] = {
      {R"({"ev":"gesture","seq":1,"at":1})", "a schedule cannot post gesture events"},
      {R"({"seq":1,"at":1})", "sched item without ev"},
      {R"({"ev":5,"seq":1,"at":1})", "sched item without ev"},
      {R"({"ev":"","seq":1,"at":1})", "sched item without ev"},
      {R"({"ev":"move","at":1})", "sched item without seq or at"},
      {R"({"ev":"move","seq":1,"at":"1"})", "sched item without seq or at"},
      {R"({"ev":"move","seq":-1,"at":1})", "sched item seq or at out of range"},
      {R"({"ev":"move","seq":1,"at":-1})", "sched item seq or at out of range"},
      {R"({"ev":"move","seq":1,"at":4611686018427387904})", "sched item seq or at out of range"},
      {R"({"ev":"button","seq":1,"at":1,"b":33})", "sched item: button number out of range"},
      {R"({"ev":"button","seq":1,"at":1})", "sched item: button number out of range"},
      {R"({"ev":"move","seq":0,"at":0})", ""},
      {R"({"ev":"key","seq":true,"at":1.9})", ""},
      {R"({"ev":"button","seq":1,"at":1,"b":32})", ""},
  };
  for (const Case& c : cases) {
    std::string err;
    std::optional<SchedItem> item = SchedItem::parse(R(c.item), err);
    EXPECT_EQ(err, c.err) << c.item;
    EXPECT_EQ(item.has_value(), std::string(c.err).empty()) << c.item;
  }
  std::string err;
  std::optional<SchedItem> item = SchedItem::parse(R(R"({"ev":"key","seq":true,"at":1.9})"), err);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->seq, 1u);
  EXPECT_EQ(item->at, 1u);
}

SchedItem Item(uint64_t at, uint64_t seq) {
  return SchedItem{seq, at, R("{}")};
}

TEST(SchedQueue, InsertsInDueOrderAndCompacts) {
  SchedQueue q;
  EXPECT_TRUE(q.insert(Item(30, 1)));
  EXPECT_TRUE(q.insert(Item(10, 2)));
  EXPECT_FALSE(q.insert(Item(20, 3)));
  EXPECT_FALSE(q.insert(Item(10, 4)));
  std::vector<std::pair<uint64_t, uint64_t>> order;
  while (auto it = q.popFirst()) order.emplace_back(it->at, it->seq);
  EXPECT_EQ(order, (std::vector<std::pair<uint64_t, uint64_t>>{{10, 2}, {10, 4}, {20, 3}, {30, 1}}));
  EXPECT_FALSE(q.popFirst());
  // Equal (at, seq) items keep their insertion order.
  SchedItem a = Item(5, 5);
  SchedItem b{5, 5, R(R"({"tag":"b"})")};
  q.insert(a);
  q.insert(Item(9, 9));
  q.insert(b);
  q.popFirst();
  EXPECT_EQ(q.popFirst()->req.str("tag"), "b");
  q.clear();

  for (uint64_t i = 0; i < 8192; ++i) q.insert(Item(i, i));
  for (int i = 0; i < 4095; ++i) q.popFirst();
  EXPECT_EQ(q.head(), 4095u);
  q.popFirst();
  EXPECT_EQ(q.head(), 0u);
  EXPECT_EQ(q.stored(), 4096u);
  q.clear();
  for (uint64_t i = 0; i < 10000; ++i) q.insert(Item(i, i));
  for (int i = 0; i < 4999; ++i) q.popFirst();
  EXPECT_EQ(q.head(), 4999u);
  q.popFirst();
  EXPECT_EQ(q.head(), 0u);
  EXPECT_EQ(q.stored(), 5000u);
  EXPECT_EQ(q.first()->at, 5000u);
}

TEST(StopOn, ParseAndCorners) {
  std::string err;
  std::optional<StopOn> s = StopOn::parse(R("{}"), err);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, StopOn{});
  EXPECT_TRUE(StopOn::parse(R(R"({"move":100000})"), err));
  struct Case {
    const char* json;
    const char* err;
  } bad[] = {
      {R"({"move":100000.5})", "stopOn move or corner out of range"},
      {R"({"corner":-0.5})", "stopOn move or corner out of range"},
      {R"({"corner":10001})", "stopOn move or corner out of range"},
      {R"({"keys":[{"usage":0}]})", "stopOn key without a valid usage"},
      {R"({"keys":[{"usage":65536}]})", "stopOn key without a valid usage"},
      {R"({"keys":[{}]})", "stopOn key without a valid usage"},
  };
  for (const Case& c : bad) {
    err.clear();
    EXPECT_FALSE(StopOn::parse(R(c.json), err)) << c.json;
    EXPECT_EQ(err, c.err) << c.json;
  }
  s = StopOn::parse(R(R"({"move":"x","keys":[5,{"usage":41,"mods":321}]})"), err);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->keys.size(), 1u);
  EXPECT_EQ(s->keys[0], (HotkeyDef{"", 41, 9}));

  const std::vector<platform::Rect> one{{0, 0, 1440, 900}};
  EXPECT_TRUE(StopOn::inCorner({0, 0}, one, 2));
  EXPECT_TRUE(StopOn::inCorner({1439, 899}, one, 2));
  EXPECT_TRUE(StopOn::inCorner({1438, 898}, one, 2));
  EXPECT_FALSE(StopOn::inCorner({2, 0}, one, 2));
  EXPECT_FALSE(StopOn::inCorner({1440, 0}, one, 2));
  EXPECT_FALSE(StopOn::inCorner({0, 0}, one, 0));
  EXPECT_FALSE(StopOn::inCorner({0, 0}, {}, 2));
}

}  // namespace
}  // namespace tapmill::helper::service
