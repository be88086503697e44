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
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "engines/input/darwin/keys.h"

namespace {

void Out(const std::string& s) {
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

}  // namespace

int main() {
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
