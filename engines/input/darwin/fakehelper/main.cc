// A stand-in input helper for the backend's process-level tests. It speaks just enough of the
// helper protocol (hello, replies with ids, quit) and misbehaves on request:
//
//   FAKE_HELPER_STDERR       written to standard error at start, as is
//   FAKE_HELPER_BEFORE       written to standard output before the hello, as is
//   FAKE_HELPER_HELLO=0      no hello
//   FAKE_HELPER_PROTO=n      the hello's protocol number (1)
//   FAKE_HELPER_AFTER        written to standard output after the hello, as is
//   FAKE_HELPER_DESCENDANT=n after that, start a process that holds standard output (and
//                            error) open for n seconds; its pid is told in a log event
//                            {"ev":"log","l":"info","msg":"descendant <pid>"}
//   FAKE_HELPER_EXIT=n       exit with status n after that
//   FAKE_HELPER_KILL_SELF=1  end by SIGKILL after that
//   FAKE_HELPER_IGNORE_QUIT=1  ignore quit and the end of input; live until killed
//
// Requests: "fds" is answered with the open descriptors in `msg`; "quit" ends the program;
// every other request with an id is answered with just the id.
//
// Or it wraps a real helper and misreports its timed posting, passing everything else through:
//
//   FAKE_HELPER_WRAP=path    runs the helper at `path` (the rest of the variables apply to it)
//   FAKE_HELPER_WRAP_AFTER=n after passing on the helper's n-th sched.posted line, writes
//   FAKE_HELPER_WRAP_EXTRA   this line, with {sid} the session of that report, {last} the last
//                            item it reported and {next} the item after that
//   FAKE_HELPER_WRAP_ON_CANCEL  written before each sched.cancel request is passed to the helper,
//                            with {sid} the request's session (that of the last report when the
//                            request names none)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "engines/input/darwin/keys.h"

namespace {

std::mutex out_mu;  // the wrapper writes from two threads; lines are never interleaved

void Out(const std::string& s) {
  std::lock_guard<std::mutex> lock(out_mu);
  std::string line = s;
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(1, line.data() + off, line.size() - off);
    if (n <= 0) std::_Exit(0);
    off += static_cast<size_t>(n);
  }
}

const char* Env(const char* k) { return std::getenv(k); }

std::string OpenFds() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    if (!out.empty()) out += " ";
    out += e->d_name;
  }
  ::closedir(d);
  return out;
}

std::string Field(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  size_t p = line.find(k);
  if (p == std::string::npos) return "";
  p += k.size();
  size_t e = p;
  if (line[p] == '"') {
    e = line.find('"', p + 1);
    return line.substr(p + 1, e - p - 1);
  }
  while (e < line.size() && line[e] != ',' && line[e] != '}') ++e;
  return line.substr(p, e - p);
}

std::string Replace(std::string text, const std::string& key, const std::string& value) {
  for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + value.size())) {
    text.replace(p, key.size(), value);
  }
  return text;
}

// Reads lines from `fd` and hands each (without its line feed) to `fn`; returns at the end of input.
template <class Fn>
void Lines(int fd, Fn fn) {
  std::string buf;
  char b[65536];
  for (;;) {
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(b, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      fn(buf.substr(start, nl - start));
    }
    buf.erase(0, start);
  }
}

void WriteAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The wrapper around a real helper: its exit status is the helper's.
int Wrap(const char* path) {
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return 70;
  const pid_t pid = ::fork();
  if (pid < 0) return 71;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a killed wrapper takes its helper with it
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    char* argv[] = {const_cast<char*>(path), nullptr};
    ::execv(path, argv);
    std::_Exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  ::signal(SIGPIPE, SIG_IGN);
  const char* after = Env("FAKE_HELPER_WRAP_AFTER");
  const long extra_after = after ? std::atol(after) : -1;
  const std::string extra = Env("FAKE_HELPER_WRAP_EXTRA") ? Env("FAKE_HELPER_WRAP_EXTRA") : "";
  const std::string on_cancel = Env("FAKE_HELPER_WRAP_ON_CANCEL") ? Env("FAKE_HELPER_WRAP_ON_CANCEL") : "";
  std::mutex mu;
  std::string last_sid = "0";  // guarded by mu

  std::thread requests([&] {
    Lines(0, [&](const std::string& line) {
      if (!on_cancel.empty() && Field(line, "op") == "sched.cancel") {
        std::string sid = Field(line, "sid");
        if (sid.empty()) {
          std::lock_guard<std::mutex> lock(mu);
          sid = last_sid;
        }
        Out(Replace(on_cancel, "{sid}", sid) + "\n");
      }
      WriteAll(to[1], line + "\n");
    });
    ::close(to[1]);
  });
  long reports = 0;
  Lines(from[0], [&](const std::string& line) {
    Out(line + "\n");
    if (Field(line, "ev") != "sched.posted") return;
    const std::string sid = Field(line, "sid");
    {
      std::lock_guard<std::mutex> lock(mu);
      last_sid = sid;
    }
    if (++reports != extra_after) return;
    // The item after the last one reported: the last number of the first pair-list ("done").
    const size_t open = line.find("\"done\":[");
    const size_t close = line.find(']', open);
    std::string pairs = line.substr(open + 8, close - open - 8);
    long long last_seq = 0;
    size_t i = 0;
    for (size_t p = 0; p <= pairs.size(); ++i) {
      size_t comma = pairs.find(',', p);
      if (comma == std::string::npos) comma = pairs.size();
      if (i % 2 == 0) last_seq = std::atoll(pairs.substr(p, comma - p).c_str());
      p = comma + 1;
    }
    Out(Replace(Replace(Replace(extra, "{sid}", sid), "{last}", std::to_string(last_seq)), "{next}",
                std::to_string(last_seq + 1)) +
        "\n");
  });
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // The engine's input may stay open; the helper is gone, and so is the wrapper.
  requests.detach();
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

int main() {
  if (const char* path = Env("FAKE_HELPER_WRAP")) std::_Exit(Wrap(path));
  if (const char* s = Env("FAKE_HELPER_STDERR")) {
    ssize_t ignored = ::write(2, s, std::strlen(s));
    (void)ignored;
  }
  if (const char* s = Env("FAKE_HELPER_BEFORE")) Out(s);
  const char* hello = Env("FAKE_HELPER_HELLO");
  if (!hello || std::string(hello) != "0") {
    const char* proto = Env("FAKE_HELPER_PROTO");
    Out(std::string(R"({"ev":"hello","v":"1.2.0","proto":)") + (proto ? proto : "1") +
        R"(,"name":"fake-input-helper","caps":["sched","grab"],"pid":)" + std::to_string(::getpid()) +
        R"(,"arch":"x86_64","os":"14.5.0","keymap":")" + tapmill::darwin::KeymapHash() + "\"}\n");
  }
  if (const char* s = Env("FAKE_HELPER_AFTER")) Out(s);
  if (const char* s = Env("FAKE_HELPER_DESCENDANT")) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::sleep(static_cast<unsigned>(std::atoi(s)));
      std::_Exit(0);
    }
    Out(R"({"ev":"log","l":"info","msg":"descendant )" + std::to_string(pid) + "\"}\n");
  }
  if (const char* s = Env("FAKE_HELPER_EXIT")) std::_Exit(std::atoi(s));
  if (Env("FAKE_HELPER_KILL_SELF")) ::raise(SIGKILL);
  const bool ignore_quit = Env("FAKE_HELPER_IGNORE_QUIT") != nullptr;

  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string op = Field(line, "op");
    const std::string id = Field(line, "id");
    if (op == "quit" && !ignore_quit) return 0;
    if (id.empty()) continue;
    if (op == "fds") {
      Out(R"({"id":)" + id + R"(,"msg":")" + OpenFds() + "\"}\n");
    } else {
      Out(R"({"id":)" + id + "}\n");
    }
  }
  if (ignore_quit) {
    for (;;) ::pause();
  }
  return 0;
}
