// What the recordings store decides without touching the engine: list entries, who plays a saved
// recording (and how a refusal words that), the names of imported and unnamed recordings, and
// where an export goes. Pure; safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "engines/tapmill/macro/macro.h"
#include "engines/tapmill/model/profile.h"
#include "engines/tapmill/model/recording.h"

namespace tapmill::core {

// Largest recording file an import reads (512 MiB).
inline constexpr size_t kMaxImportBytes = 536'870'912;
inline constexpr std::string_view kRecordingExt = ".tapreel";
// The identifier that names the working recording; no saved recording may take it.
inline constexpr std::string_view kCurrentRecordingID = "current";

// A profile or macro that plays a saved recording.
struct RecordingUser {
  std::string Kind;  // "profile" or "macro"
  std::string ID;
  std::string Name;
  bool operator==(const RecordingUser&) const = default;
};

template <class M>
void JsonFields(M& m, RecordingUser& u) {
  m("kind", u.Kind);
  m("id", u.ID);
  m("name", u.Name);
}

// One saved recording as the list shows it.
struct RecordingMeta {
  std::string ID;
  std::string Name;
  int64_t Events = 0;
  int64_t TotalMs = 0;
  common::Time CreatedAt;
  std::vector<RecordingUser> UsedBy;  // left out when empty
};

template <class M>
void JsonFields(M& m, RecordingMeta& r) {
  m("id", r.ID);
  m("name", r.Name);
  m("events", r.Events);
  m("totalMs", r.TotalMs);
  m("createdAt", r.CreatedAt);
  m("usedBy", r.UsedBy, common::json::kOmitEmpty);
}

// The entry of a recording (without users).
RecordingMeta MetaOf(const std::string& id, const model::Recording& r);

// Whether a step list plays recording `id`: a runRecording step naming it, at any depth of nested
// steps, then- and else-branches; disabled steps count.
bool StepsPlay(const std::vector<macro::Step>& steps, std::string_view id);

// The users of saved recording `id`: playback profiles that play it, in stored order, then macros
// whose steps play it, in stored order.
std::vector<RecordingUser> RecordingUsers(const std::vector<model::Profile>& profiles,
                                          const std::vector<macro::Macro>& macros, std::string_view id);
std::vector<RecordingUser> RecordingUsers(const std::vector<model::Profile>& profiles,
                                          const std::vector<std::shared_ptr<const macro::Macro>>& macros,
                                          std::string_view id);

// `the profile "A"`; two or more joined by ", " with " and " before the last.
std::string UsersText(const std::vector<RecordingUser>& users);

// The file name of `path` without its folders, less its extension (from the last "." after the
// last "/"; a name without a dot is taken whole).
std::string NameFromPath(std::string_view path);

// "Recording 2026-05-04 09:07" from a time, in the time's own zone.
std::string DefaultRecordingName(const common::Time& t);

// The path an export writes: `path`, with ".tapreel" appended unless it already ends so in any
// letter case.
std::string ExportPath(std::string_view path);

}  // namespace tapmill::core
