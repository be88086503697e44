// The app record of an installed service (app.json in the service's folder) and the checks that
// tell whether the app it belongs to still exists, so that the service can remove itself once the
// app has been provably gone for 72 hours.
//
// Every read-modify-write of a record runs under one lock of the package, so "service.app"
// reports and the watch may use them at the same time. Times are Unix milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "engines/internal/svc/host.h"
#include "engines/internal/svc/svc.h"

namespace tapmill::svc {

inline constexpr int64_t kAppGraceMs = 72LL * 3600 * 1000;
inline constexpr int64_t kRetryAheadMs = 3600LL * 1000;
inline constexpr size_t kMaxSeenPlaces = 4;
inline constexpr size_t kMaxAppPath = 4096;

struct AppPlace {
  std::string path;
  std::string mount;  // mount point of the volume holding the app's folder
  bool operator==(const AppPlace&) const = default;
};

template <class M>
void JsonFields(M& m, AppPlace& p) {
  m("path", p.path);
  m("mount", p.mount, common::json::kOmitEmpty);
}

struct AppRecord {
  std::string path;
  std::string mount;
  std::vector<AppPlace> seen;  // oldest first, at most 4
  std::string proxyState;
  int64_t missingSince = 0;
  int64_t retryAt = 0;
  bool operator==(const AppRecord&) const = default;
};

template <class M>
void JsonFields(M& m, AppRecord& r) {
  m("path", r.path);
  m("mount", r.mount, common::json::kOmitEmpty);
  m("seen", r.seen, common::json::kOmitEmpty);
  m("proxyState", r.proxyState, common::json::kOmitEmpty);
  m("missingSince", r.missingSince, common::json::kOmitEmpty);
  m("retryAt", r.retryAt, common::json::kOmitEmpty);
}

enum class Presence { kPresent, kAbsent, kUndetermined };

// The user who owns the token file, as `id` describes it.
struct AppUser {
  uint32_t UID = 0;
  std::vector<uint32_t> GIDs;  // first appearance order, no repeats
  bool Admin = false;
};

// Administrator group names by operating system.
const std::vector<std::string>& AdminGroupNames(std::string_view os);

// 1 to 4096 bytes, absolute, already clean, not "/", and not under App Translocation, a
// ".mount_" or a "qv-elevate-" folder.
bool UsableAppPath(std::string_view path);
bool UsableStatePath(std::string_view path);
// The app around an engine program path ("/X.app" of "/X.app/Contents/...", or what precedes the
// last "/resources/bin/"); empty when none or not usable.
std::string AppFromEngine(std::string_view engine_path);

// The record after one check: present clears the absence, undetermined changes nothing, absent
// starts it (at now) and retires after `grace_ms` unless a retry time lies within the coming hour.
std::pair<bool, AppRecord> NextAppRecord(Presence presence, int64_t now_ms, int64_t grace_ms, AppRecord record);

// Records `app_path` as the app's place (or removes the record when the path is not usable).
common::Result<bool> RecordApp(const Host& host, std::string_view app_path, const Spec& spec);
// RecordApp of `app_path`, or of the app around the program when it is empty. Answers the
// recorded path, empty when nothing was recorded, with the failure either way.
std::pair<std::string, common::Error> RecordInstalledApp(const Host& host, std::string_view app_path,
                                                         const Spec& spec);
// A report from the app: clears the absence, learns a new place, keeps a state path.
common::Error NoteApp(const Host& host, std::string_view app_path, std::string_view state_path, const Spec& spec);

struct CheckResult {
  bool retire = false;
  AppRecord record;
  common::Error err;  // a failed write; the verdict still applies
};
// One check of the watch; `present` (an authenticated client is connected) overrides the file
// system.
CheckResult CheckApp(const Host& host, int64_t now_ms, bool present, const Spec& spec);
// No retirement before `at_ms` (within the hour after each check).
common::Error PostponeRetire(const Host& host, int64_t at_ms, const Spec& spec);

// Parses `id`'s first output line.
common::Result<AppUser> ParseIDOutput(std::string_view output, uint32_t uid, std::string_view os);

namespace internal {
std::optional<AppRecord> ReadAppRecordAt(const std::string& path);
common::Error WriteAppRecordAt(const std::string& path, const AppRecord& record);
common::Result<std::string> MountOf(const Host& host, const std::string& dir);
AppPlace PlaceAt(const Host& host, const std::string& path);
Presence AppPresence(const Host& host, const AppRecord& record, const Spec& spec);
}  // namespace internal

}  // namespace tapmill::svc
