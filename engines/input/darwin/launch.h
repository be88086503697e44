// Finding the input helper beside the engine or in its app bundle, the checks a helper path must
// pass, and the launcher that starts one helper process per call with pipes for its standard
// input and output and its standard error turned into debug log lines.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/subprocess.h"
#include "engines/input/darwin/conn.h"

namespace tapmill::darwin {

// Starts one helper process.
using Launcher = std::function<common::Result<std::unique_ptr<Proc>>()>;

// The helper called `name` near the engine's own executable.
common::Result<std::string> HelperPath(std::string_view name);
// The search itself, given the engine's executable path.
common::Result<std::string> FindHelper(std::string_view exe, std::string_view name);
// dir/name, dir/../Helpers/name, dir/../MacOS/name, dir/../Resources/name, each cleaned.
std::vector<std::string> HelperCandidates(std::string_view exe, std::string_view name);
// An absolute path to a regular file with an execute bit (symbolic links followed).
common::Error CheckHelperPath(std::string_view path);
// The operating-system helper process.
class ExecProc final : public Proc {
 public:
  explicit ExecProc(std::unique_ptr<common::Child> c) : c_(std::move(c)) {}
  common::Error Kill() override { return c_->Kill(); }
  int64_t PID() override { return c_->Pid(); }
  common::PipeWriter& Stdin() override { return c_->Stdin(); }
  common::PipeReader& Stdout() override { return c_->Stdout(); }
  common::Error Wait() override { return c_->Wait(); }
  void AwaitExit() override { c_->AwaitExit(); }

 private:
  std::unique_ptr<common::Child> c_;
};

// Starts `path` with `args`, the engine's environment and working directory; standard error
// goes to a LineLog with the prefix "input helper stderr: ".
Launcher ExecLauncher(std::string path, std::vector<std::string> args, common::Logger log);

// Turns a byte stream into debug log lines: each line trimmed, empty ones dropped, longer ones
// cut at 500 bytes followed by "…"; more than 4,096 bytes without a line feed are emitted as they
// are. Safe for concurrent use.
class LineLog {
 public:
  LineLog(common::Logger log, std::string prefix) : log_(std::move(log)), prefix_(std::move(prefix)) {}
  size_t Write(std::string_view data);

 private:
  // Appends the log text of one line to `out` (nothing for a blank line).
  void Cut(std::string_view line, std::vector<std::string>& out) const;
  common::Logger log_;
  const std::string prefix_;
  std::mutex mu_;
  std::string buf_;
};

}  // namespace tapmill::darwin
