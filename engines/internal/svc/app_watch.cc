#include "engines/internal/svc/app_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include "common/text.h"
#include "engines/internal/svc/service.h"

namespace tapmill::svc {

namespace {

using common::Error;

// Serialises every read-modify-write of an app record in this process.
std::mutex g_record_mu;

std::string DirOf(const std::string& path) {
  size_t i = path.find_last_of('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return path.substr(0, i);
}

bool IsClean(std::string_view p) { return common::CleanPath(p) == p; }

}  // namespace

const std::vector<std::string>& AdminGroupNames(std::string_view os) {
  static const std::vector<std::string> darwin = {"admin"};
  static const std::vector<std::string> linux = {"sudo", "wheel", "admin"};
  static const std::vector<std::string> none;
  if (os == "darwin") return darwin;
  if (os == "linux") return linux;
  return none;
}

bool UsableAppPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxAppPath || path[0] != '/' || !IsClean(path) || path == "/") return false;
  for (std::string_view bad : {"/AppTranslocation/", "/.mount_", "/qv-elevate-"}) {
    if (path.find(bad) != std::string_view::npos) return false;
  }
  return true;
}

bool UsableStatePath(std::string_view path) {
  return !path.empty() && path.size() <= kMaxAppPath && path[0] == '/' && IsClean(path) &&
         path.find('\0') == std::string_view::npos;
}

std::string AppFromEngine(std::string_view engine_path) {
  std::string app;
  size_t i = engine_path.find(".app/Contents/");
  if (i != std::string_view::npos && i > 0) {
    app = std::string(engine_path.substr(0, i + 4));
  } else {
    size_t j = engine_path.rfind("/resources/bin/");
    if (j != std::string_view::npos && j > 0) app = std::string(engine_path.substr(0, j));
  }
  return UsableAppPath(app) ? app : std::string();
}

std::pair<bool, AppRecord> NextAppRecord(Presence presence, int64_t now_ms, int64_t grace_ms, AppRecord r) {
  switch (presence) {
    case Presence::kPresent:
      r.missingSince = 0;
      r.retryAt = 0;
      return {false, r};
    case Presence::kUndetermined:
      return {false, r};
    case Presence::kAbsent:
      break;
  }
  if (r.missingSince == 0 || r.missingSince > now_ms) r.missingSince = now_ms;
  // A retry time further ahead than the postponement could have set is not trusted.
  bool retry_due = r.retryAt <= now_ms || r.retryAt - now_ms > kRetryAheadMs;
  bool retire = now_ms - r.missingSince >= grace_ms && retry_due;
  return {retire, r};
}

common::Result<AppUser> ParseIDOutput(std::string_view output, uint32_t uid, std::string_view os) {
  std::string_view line = output.substr(0, output.find('\n'));
  size_t g = line.find(" groups=");
  if (g == std::string_view::npos) return Error::New("id printed no groups");
  std::string groups(line.substr(g + 8));
  size_t ctx = groups.find(" context=");
  if (ctx != std::string::npos) groups.resize(ctx);
  size_t gid = line.find(" gid=");
  if (gid != std::string_view::npos && gid < g) {
    groups = std::string(line.substr(gid + 5, g - gid - 5)) + "," + groups;
  }
  AppUser u;
  u.UID = uid;
  const auto& admins = AdminGroupNames(os);
  size_t i = 0;
  while (i < groups.size()) {
    if (groups[i] < '0' || groups[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < groups.size() && groups[j] >= '0' && groups[j] <= '9') ++j;
    if (j >= groups.size() || groups[j] != '(') {
      i = j;
      continue;
    }
    size_t close = groups.find(')', j + 1);
    if (close == std::string::npos) break;
    std::string_view num(groups.data() + i, j - i);
    std::string_view name(groups.data() + j + 1, close - j - 1);
    i = close + 1;
    uint32_t id = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), id);
    if (ec != std::errc() || p != num.data() + num.size()) continue;  // skipped, name and all
    if (std::find(u.GIDs.begin(), u.GIDs.end(), id) == u.GIDs.end()) u.GIDs.push_back(id);
    if (std::find(admins.begin(), admins.end(), name) != admins.end()) u.Admin = true;
  }
  if (uid == 0) u.Admin = true;
  if (u.GIDs.empty()) return Error::New("id printed no groups");
  return u;
}

namespace internal {

std::optional<AppRecord> ReadAppRecordAt(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > (1u << 20)) {  // a record is a few hundred bytes
      close(fd);
      return std::nullopt;
    }
  }
  close(fd);
  AppRecord r;
  if (common::json::DecodeText(data, r)) return std::nullopt;
  if (!UsableAppPath(r.path)) return std::nullopt;
  std::erase_if(r.seen, [](const AppPlace& p) { return !UsableAppPath(p.path); });
  if (!UsableStatePath(r.proxyState)) r.proxyState.clear();
  return r;
}

Error WriteAppRecordAt(const std::string& path, const AppRecord& record) {
  auto text = common::json::EncodeText(record);
  if (!text.ok()) return text.error();
  return WriteFileAtomic(path, *text + "\n", 0644);
}

common::Result<std::string> MountOf(const Host& host, const std::string& dir) {
  auto st = host.stat(dir);
  if (!st.ok()) return st.error();
  std::string cur = dir;
  while (cur != "/") {
    std::string parent = DirOf(cur);
    auto pst = host.stat(parent);
    if (!pst.ok()) return pst.error();
    if (pst->dev != st->dev) break;
    cur = parent;
  }
  return cur;
}

AppPlace PlaceAt(const Host& host, const std::string& path) {
  AppPlace p;
  p.path = path;
  auto m = MountOf(host, DirOf(path));
  if (m.ok()) p.mount = *m;
  return p;
}

}  // namespace internal

namespace {

// The app's user, looked up at most once per check.
class UserLookup {
 public:
  UserLookup(const Host& host, const Spec& spec) : host_(host), spec_(spec) {}
  // The user, or nullptr when the lookup failed.
  const AppUser* Get() {
    if (!looked_) {
      looked_ = true;
      auto u = Look();
      if (u.ok()) user_ = std::make_unique<AppUser>(std::move(*u));
    }
    return user_.get();
  }

 private:
  common::Result<AppUser> Look() {
    auto st = host_.stat(TokenPath(host_, spec_));
    if (!st.ok()) return Error::New("no file details for the token");
    auto out = host_.run_id(st->uid);
    if (!out.ok()) return common::Errorf("id {}: {}", st->uid, out.error());
    return ParseIDOutput(*out, st->uid, "darwin");
  }
  const Host& host_;
  const Spec& spec_;
  bool looked_ = false;
  std::unique_ptr<AppUser> user_;
};

Presence PlacePresence(const Host& host, const AppPlace& place, UserLookup& user) {
  if (!UsableAppPath(place.path)) return Presence::kUndetermined;
  auto st = host.stat(place.path);
  if (st.ok()) return Presence::kPresent;
  if (!common::IsNotExist(st.error()) || place.mount.empty()) return Presence::kUndetermined;
  std::string anc = DirOf(place.path);
  std::optional<FileStat> ast;
  for (;;) {
    if (anc == "/") return Presence::kUndetermined;
    auto s = host.stat(anc);
    if (s.ok()) {
      ast = *s;
      break;
    }
    if (!common::IsNotExist(s.error())) return Presence::kUndetermined;
    anc = DirOf(anc);
  }
  if (!ast->dir) return Presence::kUndetermined;
  const std::string& m = place.mount;
  bool inside = anc == m || m == "/" || anc.starts_with(m + "/");
  if (!inside) return Presence::kUndetermined;
  auto am = internal::MountOf(host, anc);
  if (!am.ok() || *am != m) return Presence::kUndetermined;
  const AppUser* u = user.Get();
  if (u == nullptr) return Presence::kUndetermined;
  if (u->Admin) return Presence::kAbsent;
  if (u->UID == 0) return Presence::kUndetermined;
  uint32_t bits;
  if (ast->uid == u->UID) {
    bits = (ast->perm >> 6) & 7;
  } else if (std::find(u->GIDs.begin(), u->GIDs.end(), ast->gid) != u->GIDs.end()) {
    bits = (ast->perm >> 3) & 7;
  } else {
    bits = ast->perm & 7;
  }
  // A user who may write and search the folder could have moved the app within reach of the
  // watch's eyes only; an absence there proves nothing.
  if ((bits & 2) != 0 && (bits & 1) != 0) return Presence::kUndetermined;
  return Presence::kAbsent;
}

}  // namespace

namespace internal {
Presence AppPresence(const Host& host, const AppRecord& record, const Spec& spec) {
  UserLookup user(host, spec);
  bool undetermined = false;
  std::vector<AppPlace> places;
  places.push_back(AppPlace{record.path, record.mount});
  places.insert(places.end(), record.seen.begin(), record.seen.end());
  for (const AppPlace& p : places) {
    Presence pr = PlacePresence(host, p, user);
    if (pr == Presence::kPresent) return Presence::kPresent;
    if (pr == Presence::kUndetermined) undetermined = true;
  }
  return undetermined ? Presence::kUndetermined : Presence::kAbsent;
}
}  // namespace internal

common::Result<bool> RecordApp(const Host& host, std::string_view app_path, const Spec& spec) {
  std::string path = PathsFor(host, spec).app_record;
  std::lock_guard lock(g_record_mu);
  if (UsableAppPath(app_path)) {
    AppRecord next;
    AppPlace place = internal::PlaceAt(host, std::string(app_path));
    next.path = place.path;
    next.mount = place.mount;
    auto old = internal::ReadAppRecordAt(path);
    if (old && *old == next) return true;
    Error e = internal::MkdirAll(DirOf(path), 0755);
    if (!e) e = internal::WriteAppRecordAt(path, next);
    if (e) return e;
    return true;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Path("remove", path, errno);
  return false;
}

std::pair<std::string, Error> RecordInstalledApp(const Host& host, std::string_view app_path, const Spec& spec) {
  std::string app(app_path);
  if (app.empty()) {
    auto self = host.self_path();
    if (self.ok()) app = AppFromEngine(*self);
  }
  auto r = RecordApp(host, app, spec);
  if (!r.ok()) {
    // A failed write still tried to record a usable path; a failed removal recorded nothing.
    return {"", r.error()};
  }
  return {*r ? app : std::string(), Error()};
}

Error NoteApp(const Host& host, std::string_view app_path, std::string_view state_path, const Spec& spec) {
  std::string path = PathsFor(host, spec).app_record;
  std::lock_guard lock(g_record_mu);
  auto old = internal::ReadAppRecordAt(path);
  if (!old) return {};
  AppRecord r = *old;
  r.missingSince = 0;  // a report from the app proves that it exists
  r.retryAt = 0;
  if (UsableAppPath(app_path) && app_path != r.path && host.stat(std::string(app_path)).ok()) {
    std::erase_if(r.seen, [&](const AppPlace& p) { return p.path == app_path; });
    r.seen.push_back(internal::PlaceAt(host, std::string(app_path)));
    if (r.seen.size() > kMaxSeenPlaces) r.seen.erase(r.seen.begin(), r.seen.end() - kMaxSeenPlaces);
  }
  if (UsableStatePath(state_path)) r.proxyState = std::string(state_path);
  if (r == *old) return {};
  return internal::WriteAppRecordAt(path, r);
}

CheckResult CheckApp(const Host& host, int64_t now_ms, bool present, const Spec& spec) {
  std::string path = PathsFor(host, spec).app_record;
  std::lock_guard lock(g_record_mu);
  CheckResult res;
  auto old = internal::ReadAppRecordAt(path);
  if (!old) return res;
  Presence pr = present ? Presence::kPresent : internal::AppPresence(host, *old, spec);
  auto [retire, next] = NextAppRecord(pr, now_ms, kAppGraceMs, *old);
  res.retire = retire;
  res.record = next;
  if (!(next == *old)) res.err = internal::WriteAppRecordAt(path, next);
  return res;
}

Error PostponeRetire(const Host& host, int64_t at_ms, const Spec& spec) {
  std::string path = PathsFor(host, spec).app_record;
  std::lock_guard lock(g_record_mu);
  auto old = internal::ReadAppRecordAt(path);
  if (!old) return {};
  AppRecord r = *old;
  r.retryAt = at_ms;
  return internal::WriteAppRecordAt(path, r);
}

}  // namespace tapmill::svc
