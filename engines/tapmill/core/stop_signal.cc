// The stop broadcast: every engine on one data folder shares stop.signal; a stopping engine
// rewrites it with a new record and every running engine that sees it change stops its run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/importer/read_file.h"

namespace tapmill::core {

namespace {

constexpr size_t kRecordPad = 127;
constexpr size_t kReadMax = 512;
constexpr int64_t kWatchTick = 50'000'000;

struct StopRecord {
  std::string ID;
  std::string Reason;
};
template <class M>
void JsonFields(M& m, StopRecord& r) {
  m("id", r.ID);
  m("reason", r.Reason);
}

}  // namespace

std::string StopSignalBytes(const std::string& id, const std::string& reason) {
  std::string out = *common::json::EncodeText(StopRecord{id, reason});
  if (out.size() < kRecordPad) out.append(kRecordPad - out.size(), ' ');
  out.push_back('\n');
  return out;
}

std::string StopReason(std::string_view content) {
  common::json::PullReader r(content);
  auto doc = r.ReadValue();
  if (doc.ok()) {
    StopRecord rec;
    if (common::json::Decode(doc->Root(), rec).ok() &&
        (rec.Reason == kReasonStopKey || rec.Reason == kReasonFailsafe)) {
      return rec.Reason;
    }
  }
  return "Stopped";
}

void Engine::stopEverywhere(const std::string& reason) {
  stopCurrentRun(reason);
  signalStop(reason);
  StopRecording(reason);
}

void Engine::signalStop(const std::string& reason) {
  if (!dir_) return;
  uint8_t raw[16];
  RandomBytes(raw, sizeof raw);
  std::string buf = StopSignalBytes(common::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw)), reason);
  std::string path = dir_->Path("stop.signal");
  // Never through a planted link: the file must be ours, in our folder. Nor does the open wait for
  // a FIFO's reader: a stop must never hang on what another program put there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return;  // the folder does not exist
    log_.Warnf("stop signal: {}; the other engines on the data folder were not told to stop",
               common::Error::Path("open", path, err).Message());
    return;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    log_.Warnf("stop signal: open {}: not a regular file; the other engines on the data folder were not told to stop",
               path);
    return;
  }
  common::Error err;
  ssize_t n = ::pwrite(fd, buf.data(), buf.size(), 0);
  if (n < 0) {
    err = common::Error::Path("write", path, errno);
  } else if (static_cast<size_t>(n) != buf.size()) {
    err = common::Error::Path("write", path, EIO);
  }
  if (::ftruncate(fd, static_cast<off_t>(buf.size())) != 0 && !err) err = common::Error::Path("truncate", path, errno);
  if (::close(fd) != 0 && !err) err = common::Error::Path("close", path, errno);
  if (err) log_.Warnf("stop signal: {}; the other engines on the data folder were not told to stop", err.Message());
}

std::pair<std::optional<std::string>, bool> Engine::readStopSignal() {
  // Read like every data file, never through a link and never waiting on a FIFO or a device:
  // whatever else stands there reads as unreadable. At most kReadMax bytes (limit + 1).
  auto text = importer::ReadLimited(dir_->Path("stop.signal"), kReadMax - 1,
                                    {.regular_only = true, .no_follow = true});
  if (!text.ok()) return {std::nullopt, common::IsNotExist(text.error())};
  return {std::move(*text), true};
}

common::Result<std::function<void()>> Engine::watchStopDuring(std::shared_ptr<RunState> rs) {
  if (!dir_) return std::function<void()>([] {});
  common::StopSignal done;
  auto t = std::make_shared<std::thread>();
  try {
    *t = std::thread([this, rs, done] {
      common::SetThreadName("stop-watch");
      std::optional<std::string> baseline = rs->stopSeen;
      bool known = rs->stopKnown;
      for (;;) {
        if (common::WaitAny({&rs->stop, &done}, common::MonoNowNs() + kWatchTick) >= 0) return;
        auto [content, ok] = readStopSignal();
        if (!ok) continue;
        if (!known) {
          baseline = content;
          known = true;
          continue;
        }
        // A missing file never counts as a change, nor does an empty one: a broadcast creates
        // the file before it writes its record, and taking that moment's empty file for a
        // damaged record would stop the run as "Stopped" just before the record with the
        // broadcast's reason arrives.
        if (content && !content->empty() && content != baseline) {
          stopRun(*rs, StopReason(*content));
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    return common::Error::New("cannot start a thread for the run's stop watch");
  }
  return std::function<void()>([t, done] {
    done.Raise();
    t->join();
  });
}

}  // namespace tapmill::core
