// A temporary service root with a recording manager, shared by the svc tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "engines/internal/svc/host.h"
#include "engines/internal/svc/recording_manager.h"
#include "engines/internal/svc/service.h"
#include "engines/internal/svc/svc.h"

namespace tapmill::svc::testing {

inline Spec ProductSpec() {
  return Spec{"qv-tapmill", "com.quorvane.tapmill", "QV Tapmill",
              "QV Tapmill engine (clicking, key pressing, recording, macros)", {"serve", "--stdio"}};
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A temporary root (removed at the end) with a host over it: effective user 0, the engine
// program a small file in the root, the system's stat, and an `id` that answers `id_output`.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/svc-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    engine_ = root_ + "/build/tapmilld";
    WriteText(engine_, "#!engine\n");
    host_.root = root_ + "/sys";
    host_.manager = &manager_;
    host_.euid = [this] { return euid_; };
    host_.self_path = [this] { return common::Result<std::string>(engine_); };
    host_.stat = [](const std::string& p) { return StatPath(p); };
    host_.run_id = [this](uint32_t) { return common::Result<std::string>(id_output_); };
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  Host& host() { return host_; }
  RecordingServiceManager& manager() { return manager_; }
  const std::string& root() const { return root_; }
  const std::string& engine() const { return engine_; }
  void set_euid(uid_t u) { euid_ = u; }
  void set_id_output(std::string s) { id_output_ = std::move(s); }
  Paths paths(const Spec& spec = ProductSpec()) const { return PathsFor(host_, spec); }

 private:
  std::string root_;
  std::string engine_;
  RecordingServiceManager manager_;
  Host host_;
  uid_t euid_ = 0;
  std::string id_output_ = "uid=501(ann) gid=20(staff) groups=20(staff)";
};

// The reason a test of Install itself gives when it cannot run: Install sets the owners of the
// token and the log, which only the superuser may.
inline constexpr const char* kInstallNeedsRoot = "Install sets file owners, which needs the superuser";

// Installs the service below the temporary root for the tests of what an installed service does
// (serve, watch the app, uninstall, retire). With the superuser this is Install itself; without,
// the same files are made as the running user, who owns the token (whatever `user` says) and the
// log, and the job is loaded in the recording manager. So those tests run for everyone.
inline common::Error InstallForTest(TempRoot& t, const std::string& user, const Spec& spec = ProductSpec()) {
  if (geteuid() == 0) return Install(t.host(), user, spec);
  const Paths p = t.paths(spec);
  if (common::Error e = internal::CopyFile(t.engine(), p.program, 0755)) return e;
  if (common::Error e = internal::MkdirAll(p.data_dir, 0755)) return e;
  if (common::Error e = internal::WriteTokenFile(p.token, getuid(), getgid())) return e;
  WriteText(p.log, "");
  ::chmod(p.log.c_str(), 0640);
  std::filesystem::create_directories(std::filesystem::path(p.job).parent_path());
  if (common::Error e = internal::WriteFileAtomic(p.job, Plist(t.host(), spec), 0644)) return e;
  return t.manager().Run({"bootstrap", "system", p.job}).err;
}

}  // namespace tapmill::svc::testing
