// Conversion of the legacy app's preferences (a property list holding four JSON documents) into
// the engine's click settings, recorder settings and start/stop hotkeys.
//
// One bad entry never fails the import: it is left out and described by one warning. Only a file
// that cannot be read, is no property list, or whose top level is no dictionary fails. All
// functions are pure apart from ReadCorvelPrefs (reads a file) and CorvelPrefsPath (reads HOME),
// and are safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "engines/tapmill/model/keys.h"
#include "engines/tapmill/model/settings.h"

namespace tapmill::importer {

// The imported preferences.
struct CorvelPrefs {
  std::optional<model::ClickSettings> Clicker;  // absent when missing or not convertible
  std::optional<model::RecorderSettings> Recorder;
  model::HotkeyMap Hotkeys;           // "start" and "stop", those that converted
  std::vector<std::string> Warnings;  // one per entry that failed, in conversion order

  bool operator==(const CorvelPrefs&) const = default;
};

template <class M>
void JsonFields(M& m, CorvelPrefs& p) {
  using common::json::kOmitEmpty;
  m("clicker", p.Clicker, kOmitEmpty);
  m("recorder", p.Recorder, kOmitEmpty);
  m("hotkeys", p.Hotkeys, kOmitEmpty);
  m("warnings", p.Warnings, kOmitEmpty);
}

// Largest preferences file read, in bytes (the property-list reader's limit).
inline constexpr size_t kMaxPrefsBytes = 16 * 1024 * 1024;

// $HOME/Library/Preferences/com.local.tapmill.plist, or "" when HOME is unset or empty.
std::string CorvelPrefsPath();

// Reads the file (at most kMaxPrefsBytes + 1 bytes, so a larger one is refused by the reader as
// "plist: file too large") and converts it. A read error, such as a missing file, is returned
// unchanged so callers can test it with common::IsNotExist.
common::Result<CorvelPrefs> ReadCorvelPrefs(const std::string& path);

// Converts the bytes of a preferences file: the property-list reader's error unchanged, or
// "preferences: the top level is not a dictionary"; otherwise a result with warnings.
common::Result<CorvelPrefs> ParseCorvelPrefs(std::string_view data);

// Converters of one entry each, from its JSON text. Errors: "ClickSettings: %w",
// "RecorderSettings: %w", "hotkey: %w" around the JSON reader's complaint, and
// "hotkey: macOS key code %d has no HID usage".
common::Result<model::ClickSettings> ConvertClickSettings(std::string_view json);
common::Result<model::RecorderSettings> ConvertRecorderSettings(std::string_view json);
common::Result<model::Combo> ConvertHotKey(std::string_view json);

// A coordinate as an integer: 0 for NaN and infinities, otherwise clamped to +-1,000,000,000
// and rounded half away from zero.
int64_t RoundInt(double v);

}  // namespace tapmill::importer
