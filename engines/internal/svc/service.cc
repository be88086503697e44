#include "engines/internal/svc/service.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/text.h"

namespace tapmill::svc {

const common::Error ErrNotAdmin = common::Error::New("administrator rights are required");

namespace {

using common::Error;

bool IsRoot(const Host& h) { return h.euid() == 0; }

std::string SystemTarget(const Spec& spec) { return "system/" + spec.Label; }

void RemoveQuietly(const std::string& path) { (void)unlink(path.c_str()); }

std::string DirOf(const std::string& path) {
  size_t i = path.find_last_of('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return path.substr(0, i);
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A token or name from a failing random source would be guessable: never go on.
      std::fprintf(stderr, "svc: the random source failed: %s\n", common::ErrnoText(errno).c_str());
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  return common::HexEncode(raw);
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Path("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

// A fresh file at `path` (a stale one removed first), never a link's target.
common::Result<int> CreateExclusive(const std::string& path, mode_t mode) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Path("remove", path, errno);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Error::Path("open", path, errno);
  return fd;
}

}  // namespace

namespace internal {

Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Path("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirOf(dir);
  if (parent != dir) {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Error::Path("mkdir", dir, errno);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".new";
  auto fd = CreateExclusive(tmp, mode);
  if (!fd.ok()) return fd.error();
  Error err;
  if (fchmod(*fd, mode) != 0) err = Error::Path("chmod", tmp, errno);
  if (!err) err = WriteAll(*fd, data, tmp);
  if (!err && fsync(*fd) != 0) err = Error::Path("sync", tmp, errno);
  if (close(*fd) != 0 && !err) err = Error::Path("close", tmp, errno);
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = Error::Path("rename", tmp, errno);
  if (err) {
    RemoveQuietly(tmp);
    return err;
  }
  SyncDir(DirOf(path));
  return {};
}

Error WriteTokenFile(const std::string& path, uid_t uid, gid_t gid) {
  std::string token = NewToken();
  std::string tmp = DirOf(path) + "/.token-" + RandomHex(8);
  Error err;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = Error::Path("open", tmp, errno);
  } else {
    // Mode and owner go on the descriptor before a byte of the token is written.
    if (fchmod(fd, 0600) != 0) err = Error::Path("chmod", tmp, errno);
    if (!err && fchown(fd, uid, gid) != 0) err = Error::Path("chown", tmp, errno);
    if (!err) err = WriteAll(fd, token + "\n", tmp);
    if (!err && fsync(fd) != 0) err = Error::Path("sync", tmp, errno);
    if (close(fd) != 0 && !err) err = Error::Path("close", tmp, errno);
    if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = Error::Path("rename", tmp, errno);
  }
  if (err) {
    if (fd >= 0) RemoveQuietly(tmp);
    return common::Errorf("write the token: {}", err);
  }
  SyncDir(DirOf(path));
  return {};
}

Error CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  if (Error e = MkdirAll(DirOf(dst), 0755)) return e;
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::Path("open", src, errno);
  std::string tmp = dst + ".new";
  auto out = CreateExclusive(tmp, mode);
  if (!out.ok()) {
    close(in);
    return out.error();
  }
  Error err;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::Path("read", src, errno);
      break;
    }
    if (n == 0) break;
    if ((err = WriteAll(*out, std::string_view(buf, static_cast<size_t>(n)), tmp))) break;
  }
  close(in);
  // Whatever the file-creation mask took away, the copy gets exactly `mode`.
  if (!err && fchmod(*out, mode) != 0) err = Error::Path("chmod", tmp, errno);
  if (!err && fsync(*out) != 0) err = Error::Path("sync", tmp, errno);
  if (close(*out) != 0 && !err) err = Error::Path("close", tmp, errno);
  if (!err && rename(tmp.c_str(), dst.c_str()) != 0) err = Error::Path("rename", tmp, errno);
  if (err) {
    RemoveQuietly(tmp);
    return err;
  }
  return {};
}

Error SecureLog(const std::string& path) {
  // The logs folder is the system's; below a test root it may still be missing.
  if (Error e = MkdirAll(DirOf(path), 0755)) return e;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return Error::Path("open", path, errno);
  Error err;
  if (fchown(fd, 0, AdminGID()) != 0) err = Error::Path("chown", path, errno);
  if (!err && fchmod(fd, 0640) != 0) err = Error::Path("chmod", path, errno);
  close(fd);
  return err;
}

}  // namespace internal

common::Result<uid_t> ParseUser(std::string_view text) {
  uint64_t v = 0;
  bool ok = !text.empty() && text.size() <= 10;
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
  }
  if (ok) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The all-ones id means "leave the owner as it is" to chown: it names no user.
    ok = ec == std::errc() && p == text.data() + text.size() && v < 0xFFFFFFFFull;
  }
  if (!ok) return common::Newf("--user must be a numeric uid on macOS, got {}", common::Quote(text));
  return static_cast<uid_t>(v);
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Plist(const Host& host, const Spec& spec) {
  Paths p = PathsFor(host, spec);
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  auto str = [&](std::string_view v) { return "<string>" + XmlEscape(v) + "</string>"; };
  s += "\t<key>Label</key>\n\t" + str(spec.Label) + "\n";
  s += "\t<key>ProgramArguments</key>\n\t<array>\n";
  s += "\t\t" + str(p.program) + "\n";
  for (const std::string& a : spec.Args) s += "\t\t" + str(a) + "\n";
  s += "\t</array>\n";
  s += "\t<key>RunAtLoad</key>\n\t<true/>\n";
  s += "\t<key>KeepAlive</key>\n\t<true/>\n";
  s += "\t<key>ProcessType</key>\n\t" + str("Interactive") + "\n";
  s += "\t<key>ExitTimeOut</key>\n\t<integer>150</integer>\n";
  s += "\t<key>StandardOutPath</key>\n\t" + str(p.log) + "\n";
  s += "\t<key>StandardErrorPath</key>\n\t" + str(p.log) + "\n";
  s += "</dict>\n</plist>\n";
  return s;
}

std::string NewToken() { return RandomHex(32); }

gid_t AdminGID() {
  struct group gr;
  struct group* res = nullptr;
  std::string buf(16384, '\0');
  if (getgrnam_r("admin", &gr, buf.data(), buf.size(), &res) == 0 && res != nullptr) return res->gr_gid;
  return 80;
}

std::string TokenPath(const Host& host, const Spec& spec) { return PathsFor(host, spec).token; }

std::string ReadToken(const Host& host, const Spec& spec) {
  std::string path = TokenPath(host, spec);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return "";
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > (1u << 16)) break;  // a token file is 65 bytes; never read a huge one whole
  }
  close(fd);
  return std::string(common::TrimSpace(data));
}

Error Install(const Host& host, std::string_view user, const Spec& spec) {
  if (!IsRoot(host)) return ErrNotAdmin;
  auto uid = ParseUser(user);
  if (!uid.ok()) return uid.error();
  auto self = host.self_path();
  if (!self.ok()) return self.error();
  Paths p = PathsFor(host, spec);
  (void)host.manager->Run({"bootout", SystemTarget(spec)});
  if (Error e = internal::CopyFile(*self, p.program, 0755)) return common::Errorf("copy the engine: {}", e);
  if (Error e = internal::MkdirAll(p.data_dir, 0755)) return e;
  if (Error e = internal::WriteTokenFile(p.token, *uid, 0)) return e;
  if (Error e = internal::SecureLog(p.log)) return common::Errorf("prepare the service log: {}", e);
  Error e = internal::MkdirAll(DirOf(p.job), 0755);
  if (!e) e = internal::WriteFileAtomic(p.job, Plist(host, spec), 0644);
  if (e) return common::Errorf("write the launchd job: {}", e);
  ManagerResult r = host.manager->Run({"bootstrap", "system", p.job});
  if (r.err) return common::Newf("launchctl bootstrap: {}: {}", r.err, common::TrimSpace(r.output));
  (void)host.manager->Run({"enable", SystemTarget(spec)});
  (void)host.manager->Run({"kickstart", "-k", SystemTarget(spec)});
  return {};
}

namespace {
void RemoveServiceFiles(const Paths& p) {
  for (const std::string* f : {&p.job, &p.program, &p.socket, &p.token, &p.app_record}) RemoveQuietly(*f);
}
}  // namespace

Error Uninstall(const Host& host, bool purge, const Spec& spec) {
  if (!IsRoot(host)) return ErrNotAdmin;
  (void)host.manager->Run({"bootout", SystemTarget(spec)});
  Paths p = PathsFor(host, spec);
  RemoveServiceFiles(p);
  if (purge) {
    std::error_code ec;
    std::filesystem::remove_all(p.data_dir, ec);  // failures ignored: the verb reports success
  }
  return {};
}

Error Retire(const Host& host, const Spec& spec) {
  if (!IsRoot(host)) return ErrNotAdmin;
  RemoveServiceFiles(PathsFor(host, spec));
  ManagerResult r = host.manager->Run({"bootout", SystemTarget(spec)});
  if (r.err) return common::Newf("launchctl bootout: {}: {}", r.err, common::TrimSpace(r.output));
  return {};
}

Error Stop(const Host& host, const Spec& spec) {
  if (!IsRoot(host)) return ErrNotAdmin;
  (void)host.manager->Run({"bootout", SystemTarget(spec)});
  return {};
}

QueryResult Query(const Host& host, const Spec& spec) {
  Paths p = PathsFor(host, spec);
  QueryResult q;
  struct stat st;
  q.installed = stat(p.job.c_str(), &st) == 0;
  ManagerResult r = host.manager->Run({"print", SystemTarget(spec)});
  q.running = !r.err && r.output.find("state = running") != std::string::npos;
  q.binary = p.program;
  return q;
}

common::Result<std::string> PrepareDataDir(const Host& host, const Spec& spec) {
  if (Error e = internal::MkdirAll(PathsFor(host, spec).data_dir, 0755)) return e;
  return std::string();
}

Error LogWriter(const Host& host, const Spec& spec) {
  if (!IsRoot(host)) return {};
  return internal::SecureLog(PathsFor(host, spec).log);
}

// ---- RunUntilSignal ------------------------------------------------------------------------

namespace {
std::atomic<int> g_signal_pipe{-1};

void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

Error RunUntilSignal(const std::function<Error(const common::StopSignal& ctx)>& body) {
  common::StopSignal ctx;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return common::Error::FromErrno(errno);
  g_signal_pipe.store(fds[1]);

  std::vector<int> sigs = {SIGINT, SIGTERM};
  struct sigaction hup;
  if (sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler != SIG_IGN) sigs.push_back(SIGHUP);
  std::vector<std::pair<int, struct sigaction>> saved;
  for (int s : sigs) {
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old;
    if (sigaction(s, &sa, &old) == 0) saved.emplace_back(s, old);
  }
  // Signals blocked by the caller's thread still reach the handler through any thread that
  // leaves them open; make sure this one does.
  sigset_t unblock, old_mask;
  sigemptyset(&unblock);
  for (int s : sigs) sigaddset(&unblock, s);
  pthread_sigmask(SIG_UNBLOCK, &unblock, &old_mask);

  // The watcher drains every signal; only the first one cancels (the rest are absorbed). A zero
  // byte, which no signal writes, ends it.
  std::jthread watcher([&ctx, rfd = fds[0]] {
    for (;;) {
      struct pollfd pfd{rfd, POLLIN, 0};
      if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
      unsigned char b;
      while (read(rfd, &b, 1) == 1) {
        if (b == 0) return;
        ctx.Raise();
      }
    }
  });
  Error err = body(ctx);
  for (auto& [s, old] : saved) sigaction(s, &old, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  g_signal_pipe.store(-1);
  unsigned char zero = 0;
  while (write(fds[1], &zero, 1) < 0 && errno == EINTR) {
  }
  watcher.join();
  close(fds[1]);
  close(fds[0]);
  return err;
}

}  // namespace tapmill::svc
