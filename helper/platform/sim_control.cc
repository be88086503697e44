#include "helper/platform/sim_control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/json.h"
#include "common/sync.h"
#include "common/text.h"
#include "helper/platform/sim_platform.h"

namespace tapmill::helper::platform {
namespace {

namespace json = common::json;

bool WriteLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads lines from `fd` until end of input, calling `each` on every non-empty one; stops early
// when `each` returns false.
template <class F>
void ForEachLine(int fd, F each) {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && !each(line)) return;
    }
  }
  if (!pending.empty()) each(pending);
}

bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace

std::string ApplySimCommand(SimPlatform& sim, std::string_view line) {
  auto doc = json::Document::ParseView(line);
  if (!doc.ok()) return doc.error().Message();
  json::Value cmd = doc->Root();
  if (!cmd.IsObject() || !cmd.Find("do").IsString()) return "a command is an object with \"do\"";
  const std::string what(cmd.Find("do").Str());
  if (what == "notify") {
    json::Value name = cmd.Find("name");
    if (!name.IsString()) return "notify needs a name";
    const std::string n(name.Str());
    NotificationCenter center = n.rfind("NSWorkspace", 0) == 0 ? NotificationCenter::kWorkspace
                                                                : NotificationCenter::kDistributed;
    if (json::Value c = cmd.Find("center"); c.IsString()) {
      center = c.Str() == "workspace" ? NotificationCenter::kWorkspace
                                      : NotificationCenter::kDistributed;
    }
    sim.PostNotification(center, n);
    return "";
  }
  if (what == "copy") {
    json::Value items = cmd.Find("items");
    if (!items.IsArray()) return "copy needs items";
    std::vector<Pasteboard::Item> out;
    for (size_t i = 0; i < items.Size(); ++i) {
      json::Value item = items.At(i);
      if (!item.IsArray()) return "an item is an array of [type, data] pairs";
      Pasteboard::Item pairs;
      for (size_t k = 0; k < item.Size(); ++k) {
        json::Value pair = item.At(k);
        if (!pair.IsArray() || pair.Size() < 2 || !pair.At(0).IsString() || !pair.At(1).IsString()) {
          return "an item is an array of [type, data] pairs";
        }
        std::string data(pair.At(1).Str());
        if (pair.Size() > 2 && pair.At(2).IsString() && pair.At(2).Str() == "base64") {
          auto bytes = common::Base64Decode(data);
          if (!bytes.ok()) return "copy: " + bytes.error().Message();
          data = std::move(*bytes);
        }
        pairs.emplace_back(std::string(pair.At(0).Str()), std::move(data));
      }
      out.push_back(std::move(pairs));
    }
    sim.ForeignCopy(std::move(out));
    return "";
  }
  if (what == "desktop") {
    json::Value set = cmd.Find("set");
    if (!set.IsObject()) return "desktop needs set";
    const std::string text(set.Raw());
    std::string err;
    sim.Update([&](SimDesktop& d) {
      SimDesktop copy = d;
      err = SimPlatform::ApplyDesktopJSON(text, copy);
      if (err.empty()) d = std::move(copy);
    });
    return err;
  }
  if (what == "reconfigure") {
    const double display = cmd.Find("display").Double().value_or(0);
    const double flags = cmd.Find("flags").Double().value_or(0);
    sim.Reconfigure(static_cast<uint32_t>(display), static_cast<uint32_t>(flags));
    return "";
  }
  if (what == "sleep") {
    const double ms = cmd.Find("ms").Double().value_or(0);
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(std::max(ms, 0.0)));
    return "";
  }
  return sim.ApplyInputCommand(what, line);
}

std::string StartSimControl(SimPlatform& sim, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    std::thread([&sim, fd] {
      common::SetThreadName("sim-script");
      ForEachLine(fd, [&](const std::string& line) {
        std::string err = ApplySimCommand(sim, line);
        if (!err.empty()) {
          std::string msg = "simulated desktop script: " + err + "\n";
          (void)!::write(2, msg.data(), msg.size());
        }
        return true;
      });
      ::close(fd);
    }).detach();
    return "";
  }
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return "the control socket path is too long";
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  // A stale socket of ours may be replaced; any other file is left alone (bind then fails).
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) {
    ::unlink(path.c_str());
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    std::string err = "cannot serve " + path + ": " + std::strerror(errno);
    ::close(fd);
    return err;
  }
  std::thread([&sim, fd] {
    common::SetThreadName("sim-control");
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // The mode bits guard the path; the peer check guards against a socket reached another way.
      if (PeerIsUs(c)) {
        ForEachLine(c, [&](const std::string& line) {
          std::string err = ApplySimCommand(sim, line);
          return WriteLine(c, err.empty() ? "ok" : "error: " + err);
        });
      }
      ::close(c);
    }
  }).detach();
  return "";
}

}  // namespace tapmill::helper::platform
