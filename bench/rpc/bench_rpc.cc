// RPC server round trips and throughput over a pipe pair, as the app drives the engine.
//
//   bench-rpc           a readable table
//   bench-rpc --json    one JSON object per case
//
// Cases: ping-rtt (sequential ping round trips: p50Us, p99Us), ping-pipelined (100,000 pings
// written without waiting on one trusted connection: perSec), and pipe-rtt, the floor of this
// machine: one byte bounced between two threads over the same kind of pipe pair, no server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "engines/internal/rpc/server.h"

namespace {

using tapmill::common::MonoNowNs;

// A trusted connection served over two pipes; the client side reads and writes raw bytes.
class Link {
 public:
  explicit Link(tapmill::rpc::Server& srv) {
    if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(out_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([&srv, this] { srv.ServeConn(in_[0], out_[1], nullptr, true); });
  }
  ~Link() {
    ::close(in_[1]);
    thread_.join();
    ::close(in_[0]);
    ::close(out_[1]);
    ::close(out_[0]);
  }
  void Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(in_[1], s.data() + off, s.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
  }
  // Reads until `lines` line feeds have arrived.
  void ReadLines(size_t lines) {
    char buf[65536];
    while (lines > 0) {
      ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) std::abort();
      for (ssize_t i = 0; i < n; ++i) lines -= buf[i] == '\n';
    }
  }

 private:
  int in_[2];
  int out_[2];
  std::thread thread_;
};

double Percentile(std::vector<int64_t>& v, double p);

// Round trips of one byte between this thread and an echo thread over two pipes.
std::vector<int64_t> PipeFloor(int warmup, int rounds) {
  int a[2], b[2];
  if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) std::abort();
  std::thread echo([&] {
    char c;
    while (::read(a[0], &c, 1) == 1) {
      if (::write(b[1], &c, 1) != 1) break;
    }
  });
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(rounds));
  char c = 'x';
  for (int i = 0; i < warmup + rounds; ++i) {
    const int64_t t0 = MonoNowNs();
    if (::write(a[1], &c, 1) != 1 || ::read(b[0], &c, 1) != 1) std::abort();
    if (i >= warmup) out.push_back(MonoNowNs() - t0);
  }
  ::close(a[1]);
  echo.join();
  ::close(a[0]);
  ::close(b[0]);
  ::close(b[1]);
  return out;
}

double Percentile(std::vector<int64_t>& v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return static_cast<double>(v[i]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;
  signal(SIGPIPE, SIG_IGN);

  tapmill::rpc::Server srv;
  constexpr int kWarmup = 2000;
  constexpr int kRounds = 20000;
  std::vector<int64_t> rtt;
  rtt.reserve(kRounds);
  {
    Link link(srv);
    const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
    for (int i = 0; i < kWarmup + kRounds; ++i) {
      int64_t t0 = MonoNowNs();
      link.Write(ping);
      link.ReadLines(1);
      if (i >= kWarmup) rtt.push_back(MonoNowNs() - t0);
    }
  }
  const double p50 = Percentile(rtt, 0.50);
  const double p99 = Percentile(rtt, 0.99);
  std::vector<int64_t> floor = PipeFloor(kWarmup, kRounds);
  const double floor50 = Percentile(floor, 0.50);
  const double floor99 = Percentile(floor, 0.99);

  constexpr int kPipelined = 100000;
  double per_sec = 0;
  {
    Link link(srv);
    std::string all;
    for (int i = 0; i < kPipelined; ++i) all += "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
    int64_t t0 = MonoNowNs();
    std::thread writer([&] { link.Write(all); });
    link.ReadLines(kPipelined);
    int64_t elapsed = MonoNowNs() - t0;
    writer.join();
    per_sec = kPipelined / (static_cast<double>(elapsed) / 1e9);
  }

  if (json) {
    std::printf("{\"bench\":\"rpc\",\"case\":\"ping-rtt\",\"n\":%d,\"p50Us\":%.2f,\"p99Us\":%.2f}\n", kRounds, p50, p99);
    std::printf("{\"bench\":\"rpc\",\"case\":\"ping-pipelined\",\"n\":%d,\"perSec\":%.0f}\n", kPipelined, per_sec);
    std::printf("{\"bench\":\"rpc\",\"case\":\"pipe-rtt\",\"n\":%d,\"p50Us\":%.2f,\"p99Us\":%.2f}\n", kRounds, floor50, floor99);
  } else {
    std::printf("%-16s %10s %10s %12s\n", "case", "p50 us", "p99 us", "per second");
    std::printf("%-16s %10.2f %10.2f %12s\n", "ping-rtt", p50, p99, "-");
    std::printf("%-16s %10s %10s %12.0f\n", "ping-pipelined", "-", "-", per_sec);
    std::printf("%-16s %10.2f %10.2f %12s\n", "pipe-rtt (floor)", floor50, floor99, "-");
  }
  return 0;
}
