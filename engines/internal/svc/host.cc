#include "engines/internal/svc/host.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/subprocess.h"
#include "common/sync.h"

namespace tapmill::svc {

const common::Error ErrNoServiceManager = common::Error::New("the service manager is not available");

ManagerResult SystemServiceManager::Run(const std::vector<std::string>&) {
  return ManagerResult{ErrNoServiceManager, ""};
}

namespace {

std::string Under(const std::string& root, std::string_view abs) {
  if (root.empty() || root == "/") return std::string(abs);
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r + std::string(abs);
}

// Runs `path` with `uid` and reads its standard output; the child is killed after 30 s.
common::Result<std::string> RunID(uint32_t uid) {
  std::string path = access("/usr/bin/id", X_OK) == 0 ? "/usr/bin/id" : "/bin/id";
  common::Child::Options spec;
  spec.path = path;
  spec.args = {std::to_string(uid)};
  auto child = common::Child::Start(spec);
  if (!child.ok()) return child.error();
  common::StopSignal done;
  std::jthread timer([&] {
    if (!done.WaitForNs(30'000'000'000)) (void)(*child)->Kill();
  });
  std::string out;
  char buf[4096];
  common::Error read_err;
  for (;;) {
    auto n = (*child)->Stdout().Read(buf, sizeof buf);
    if (!n.ok()) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    if (out.size() < (1u << 20)) out.append(buf, *n);
  }
  common::Error err = (*child)->Wait();
  done.Raise();
  if (err) return err;
  if (read_err) return read_err;
  return out;
}

}  // namespace

Host DefaultHost() {
  static SystemServiceManager manager;
  Host h;
  h.root = "/";
  h.manager = &manager;
  h.euid = [] { return geteuid(); };
  h.self_path = [] { return SelfPath(); };
  h.stat = [](const std::string& p) { return StatPath(p); };
  h.run_id = [](uint32_t uid) { return RunID(uid); };
  return h;
}

Paths PathsFor(const Host& host, const Spec& spec) {
  Paths p;
  const std::string& l = spec.Label;
  p.program = Under(host.root, "/Library/PrivilegedHelperTools/" + l);
  p.job = Under(host.root, "/Library/LaunchDaemons/" + l + ".plist");
  p.data_dir = Under(host.root, "/Library/Application Support/" + l);
  p.token = p.data_dir + "/token";
  p.app_record = p.data_dir + "/app.json";
  p.log = Under(host.root, "/Library/Logs/" + l + ".log");
  p.socket = Under(host.root, "/var/run/" + l + ".sock");
  return p;
}

common::Result<std::string> SelfPath() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return common::Error::New("cannot find executable path");
  std::string path(buf, static_cast<size_t>(n));
  // The kernel's link is absolute and resolved already; realpath only tidies what it can.
  if (char* real = realpath(path.c_str(), nullptr)) {
    path = real;
    free(real);
  }
  return path;
}

common::Result<FileStat> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return common::Error::Path("stat", path, errno);
  FileStat f;
  f.dir = S_ISDIR(st.st_mode);
  f.dev = st.st_dev;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.perm = st.st_mode & 0777;
  return f;
}

}  // namespace tapmill::svc
