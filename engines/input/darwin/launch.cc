#include "engines/input/darwin/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "common/text.h"

namespace tapmill::darwin {

namespace {

constexpr size_t kStderrLineMax = 500;
constexpr size_t kStderrHold = 4096;

// The working directory at start, as Go's os.Executable joins a relative path to it.
struct StartDir {
  std::string dir;
  common::Error err;
};
const StartDir& InitialDir() {
  static const StartDir d = [] {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return StartDir{"", common::Error::FromErrno(errno)};
    return StartDir{buf, {}};
  }();
  return d;
}
[[maybe_unused]] const StartDir& kTakeStartDir = InitialDir();

std::string Join(std::string_view a, std::string_view b) { return common::CleanPath(std::string(a) + "/" + std::string(b)); }

std::string Dir(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return common::CleanPath(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return std::string(p);
}

}  // namespace


common::Result<std::string> HelperPath(std::string_view name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return common::Error::New("cannot find executable path");
  std::string exe(buf, static_cast<size_t>(n));
  if (exe[0] != '/') {
    if (exe.rfind("./", 0) == 0) exe.erase(0, 2);
    if (InitialDir().err) return InitialDir().err;
    exe = InitialDir().dir + "/" + exe;
  }
  return FindHelper(exe, name);
}

common::Result<std::string> FindHelper(std::string_view exe, std::string_view name) {
  if (name.empty() || Base(name) != name) {
    return common::Newf("darwin: helper name {} is not a file name", common::Quote(name));
  }
  for (const std::string& c : HelperCandidates(exe, name)) {
    if (CheckHelperPath(c).ok()) return common::CleanPath(c);
  }
  return common::Newf("darwin: {} not found next to the engine or in its app bundle", name);
}

std::vector<std::string> HelperCandidates(std::string_view exe, std::string_view name) {
  const std::string dir = Dir(exe);
  return {Join(dir, name), Join(dir, "../Helpers/" + std::string(name)), Join(dir, "../MacOS/" + std::string(name)),
          Join(dir, "../Resources/" + std::string(name))};
}

common::Error CheckHelperPath(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return common::Newf("darwin: input helper path {} is not absolute", common::Quote(path));
  }
  struct stat st;
  const std::string p(path);
  if (::stat(p.c_str(), &st) != 0) {
    return common::Errorf("darwin: input helper: {}", common::Error::Path("stat", p, errno));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return common::Newf("darwin: input helper {} is not an executable file", p);
  }
  return {};
}

Launcher ExecLauncher(std::string path, std::vector<std::string> args, common::Logger log) {
  return [path = std::move(path), args = std::move(args), log = std::move(log)]() -> common::Result<std::unique_ptr<Proc>> {
    auto ll = std::make_shared<LineLog>(log, "input helper stderr: ");
    common::Child::Options opts;
    opts.path = path;
    opts.args = args;
    opts.on_stderr = [ll](std::string_view data) { ll->Write(data); };
    opts.wait_delay_ns = 2'000'000'000;
    common::Result<std::unique_ptr<common::Child>> c = common::Child::Start(opts);
    if (!c.ok()) return c.error();
    return std::unique_ptr<Proc>(std::make_unique<ExecProc>(std::move(*c)));
  };
}

size_t LineLog::Write(std::string_view data) {
  // The lines are cut under the lock and logged after it: the log callback is the engine's and
  // may take its time.
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mu_);
    buf_.append(data);
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
      Cut(std::string_view(buf_).substr(0, nl), lines);
      buf_.erase(0, nl + 1);
    }
    if (buf_.size() > kStderrHold) {
      Cut(buf_, lines);
      buf_.clear();
    }
  }
  for (const std::string& text : lines) log_.Log(common::Level::kDebug, text);
  return data.size();
}

void LineLog::Cut(std::string_view line, std::vector<std::string>& out) const {
  line = common::TrimSpace(line);
  if (line.empty()) return;
  std::string text = prefix_;
  if (line.size() > kStderrLineMax) {
    text.append(line.substr(0, kStderrLineMax)).append("…");
  } else {
    text.append(line);
  }
  out.push_back(std::move(text));
}

}  // namespace tapmill::darwin
