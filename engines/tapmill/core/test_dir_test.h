// A fresh private folder per test, removed afterwards.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tapmill::core::testing {

inline void RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        RemoveTree(path + "/" + n);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// A writer that fills the FIFO at `path` without end until its last reader is gone. The write end
// is opened before the constructor returns (behind a placeholder reader that the first Release
// drops), since readers open FIFOs without waiting for a writer.
class EndlessFifoWriter {
 public:
  explicit EndlessFifoWriter(const std::string& path) {
    ::signal(SIGPIPE, SIG_IGN);  // the writer learns of the closed reader by EPIPE
    placeholder_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (w < 0) return;
    thread_ = std::thread([w] {
      const std::string chunk(1 << 16, ' ');
      while (::write(w, chunk.data(), chunk.size()) > 0) {
      }
      ::close(w);
    });
  }
  // Call once the reader under test has opened the FIFO.
  void Release() {
    if (placeholder_ >= 0) ::close(placeholder_);
    placeholder_ = -1;
  }
  ~EndlessFifoWriter() {
    Release();
    if (thread_.joinable()) thread_.join();
  }

 private:
  int placeholder_ = -1;
  std::thread thread_;
};

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tapmill-core-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  ~TempDir() { RemoveTree(path_); }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tapmill::core::testing
