// Profiles: named, saved runs of one kind (clicker, keys or playback) with their own settings and
// an optional hotkey. Plain values; safe for concurrent use on distinct records.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "engines/tapmill/model/keys.h"
#include "engines/tapmill/model/settings.h"

namespace tapmill::model {

inline constexpr std::string_view kKindClicker = "clicker";
inline constexpr std::string_view kKindKeys = "keys";
inline constexpr std::string_view kKindPlayback = "playback";

// Longest profile name in bytes; longer names are cut back to a whole UTF-8 character.
inline constexpr size_t kMaxProfileNameBytes = 200;

struct Profile {
  std::string ID;
  std::string Name;
  std::string Kind;  // "clicker", "keys" or "playback"
  std::optional<ClickSettings> Clicker;
  std::optional<KeySettings> Keys;
  std::optional<RecorderSettings> Recorder;
  std::string Recording;      // saved recording a playback profile plays
  bool OwnRecording = false;  // kept only on playback profiles
  std::optional<Combo> Hotkey;
  common::Time UpdatedAt;  // stamped by the store

  // Repairs the profile in place (name, kind, missing settings, hotkey) or refuses it:
  // "profile %q: a playback profile needs a recording", "profile %q: unknown kind %q".
  common::Error Normalize();
  // Why Normalize refuses the profile, without the name: "a playback profile needs a recording",
  // "unknown kind %q"; empty when it can run.
  std::string Refusal() const;
};

// A profile's interval is one setting, and so is its time limit: when the text of its clicker or
// key settings gives any part of one (hours, minutes, seconds, milliseconds), the parts it leaves
// out are 0 rather than their defaults, so "intervalSecs": 1 alone means one second, not 1.1 s.
// A text that gives no part keeps the interval the settings had (the default for new settings).
// A part given as null counts as left out. Called by the JSON binding once a profile decoded.
void JsonDecoded(Profile& p, common::json::Value object);

// The settings, the recording name, ownRecording and the hotkey are left out when unset.
template <class M>
void JsonFields(M& m, Profile& p) {
  m("id", p.ID);
  m("name", p.Name);
  m("kind", p.Kind);
  m("clicker", p.Clicker, common::json::kOmitEmpty);
  m("keys", p.Keys, common::json::kOmitEmpty);
  m("recorder", p.Recorder, common::json::kOmitEmpty);
  m("recording", p.Recording, common::json::kOmitEmpty);
  m("ownRecording", p.OwnRecording, common::json::kOmitEmpty);
  m("hotkey", p.Hotkey, common::json::kOmitEmpty);
  m("updatedAt", p.UpdatedAt);
}

}  // namespace tapmill::model
