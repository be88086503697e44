#include "engines/tapmill/core/store_lists.h"

#include <gtest/gtest.h>

namespace tapmill::core {
namespace {

macro::Macro M(std::string id, std::string name) {
  macro::Macro m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  return m;
}

std::string Names(const MacroList& l) {
  std::string s;
  for (const auto& m : l) s += m->ID + "=" + m->Name + " ";
  return s;
}

TEST(StoreLists, MacrosWithRepeatedIdentifiers) {
  MacroList l = ShareMacros({M("a", "first"), M("b", "b"), M("a", "second")});
  EXPECT_EQ(FindMacroIn(l, "a")->Name, "first");
  EXPECT_EQ(MacroMapOf(l).at("a").Name, "second");
  EXPECT_FALSE(FindMacroIn(l, "A")) << "identifiers compare exactly";
  PutMacro(l, M("a", "third"));
  EXPECT_EQ(Names(l), "a=first b=b a=third ");
  PutMacro(l, M("c", "new"));
  EXPECT_EQ(Names(l), "a=first b=b a=third c=new ");
  EXPECT_TRUE(RemoveMacros(l, "a"));
  EXPECT_EQ(Names(l), "b=b c=new ");
  EXPECT_FALSE(RemoveMacros(l, "a"));
}

TEST(StoreLists, SchedulesKeepTheirLastFire) {
  model::Schedule stored;
  stored.ID = "s";
  stored.LastFire = common::Time::FromUnixNano(5'000'000'000);
  std::vector<model::Schedule> l = {stored};

  model::Schedule in;
  in.ID = "s";
  in.Enabled = true;
  in.LastFire = common::Time::FromUnixNano(9'000'000'000);  // never taken from the app
  model::Schedule out = PutSchedule(l, in);
  EXPECT_TRUE(out.LastFire.Equal(stored.LastFire));
  EXPECT_TRUE(l[0].Enabled);
  EXPECT_TRUE(l[0].LastFire.Equal(stored.LastFire));

  in.ID = "new";
  out = PutSchedule(l, in);
  EXPECT_TRUE(out.LastFire.IsZero());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[1].LastFire.IsZero());

  EXPECT_TRUE(RemoveSchedules(l, "s"));
  EXPECT_FALSE(RemoveSchedules(l, "s"));
  EXPECT_EQ(l.size(), 1u);
}

}  // namespace
}  // namespace tapmill::core
