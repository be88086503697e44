#include "engines/tapmill/core/corvel_import.h"

#include <gtest/gtest.h>

namespace tapmill::core {
namespace {

TEST(CorvelImport, OnlyWhatWasImportedChanges) {
  model::EngineSettings base = model::DefaultEngineSettings("darwin");
  base.Normalize("darwin");
  (*base.Hotkeys)["record"] = model::Combo{0x15, 0x40};
  base.Safety.CountdownSec = 7;

  // Only a start hotkey: start changes; stop, record, clicker and recorder stay.
  importer::CorvelPrefs only_start;
  only_start.Hotkeys["start"] = model::Combo{0x04, 0x01};
  model::EngineSettings a = ApplyCorvelPrefs(base, only_start);
  EXPECT_TRUE(a.Imported);
  EXPECT_EQ(a.Hotkeys->at("start"), (model::Combo{0x04, 0x01}));
  EXPECT_EQ(a.Hotkeys->at("stop"), base.Hotkeys->at("stop"));
  EXPECT_EQ(a.Hotkeys->at("record"), base.Hotkeys->at("record"));
  EXPECT_EQ(a.Clicker.IntervalMillis, base.Clicker.IntervalMillis);
  EXPECT_EQ(a.Recorder, base.Recorder);
  EXPECT_EQ(a.Safety.CountdownSec, 7);

  // Nothing known: only `imported`.
  model::EngineSettings b = ApplyCorvelPrefs(base, {});
  model::EngineSettings want = base;
  want.Imported = true;
  EXPECT_EQ(*common::json::EncodeText(b), *common::json::EncodeText(want));

  // Clicker and recorder settings replace the old ones whole.
  importer::CorvelPrefs all;
  all.Clicker = model::DefaultClickSettings();
  all.Clicker->IntervalMillis = 345;
  all.Recorder = model::DefaultRecorderSettings();
  all.Recorder->PlaybackSpeed = 3;
  model::EngineSettings c = ApplyCorvelPrefs(base, all);
  EXPECT_EQ(*common::json::EncodeText(c.Clicker), *common::json::EncodeText(*all.Clicker));
  EXPECT_EQ(c.Recorder, *all.Recorder);
}

}  // namespace
}  // namespace tapmill::core
