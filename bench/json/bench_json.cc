// bench-json: parse and write a generated recording-like array of input events.
//
//   bench-json [--json] [--events N]
//
// Cases: "write" encodes N event records through their field bindings; "parse" reads the
// resulting text into a Document; "decode" reads the text into a fresh list of records through
// the same bindings (DecodeText: the parse plus the binding). mbPerSec is text MiB per second of
// the best of three runs on one thread (write reuses its output buffer after the first run);
// coldMbPerSec is the first run alone, which also pays for every fresh page it touches.
// peakRssMb is the process's peak resident size while the case ran (for parse: the text plus the
// document; for decode: the text, the document and the records), measured by resetting the
// kernel's high-water mark just before the case.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"

namespace {

namespace json = tapmill::common::json;

struct BenchEvent {
  int64_t t = 0;
  std::string kind;
  double x = 0;
  double y = 0;
  int32_t dx = 0;
  int32_t dy = 0;
  int32_t button = 0;
  int32_t clicks = 0;
  int32_t key_code = 0;
  uint32_t flags = 0;
};

template <class M>
void JsonFields(M& m, BenchEvent& e) {
  m("t", e.t);
  m("kind", e.kind);
  m("x", e.x);
  m("y", e.y);
  m("dx", e.dx);
  m("dy", e.dy);
  m("button", e.button);
  m("clicks", e.clicks);
  m("keyCode", e.key_code);
  m("flags", e.flags);
}

std::vector<BenchEvent> Generate(size_t n) {
  static const char* const kKinds[] = {"mouseMove", "mouseMove", "mouseMove", "mouseDrag", "mouseDown",
                                       "mouseUp",   "keyDown",   "keyUp",     "scroll"};
  std::vector<BenchEvent> out(n);
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  int64_t t = 1'700'000'000'000'000'000;
  for (BenchEvent& e : out) {
    t += 1'000'000 + next() % 8'000'000;
    e.t = t;
    e.kind = kKinds[next() % 9];
    e.x = (next() % 51200) / 20.0;  // quarter, half and whole points
    e.y = (next() % 28800) / 20.0;
    e.dx = static_cast<int32_t>(next() % 21) - 10;
    e.dy = static_cast<int32_t>(next() % 21) - 10;
    e.button = static_cast<int32_t>(next() % 3);
    e.clicks = static_cast<int32_t>(next() % 2);
    e.key_code = static_cast<int32_t>(next() % 128);
    e.flags = next() % 2 ? 0 : 0x100000;
  }
  return out;
}

// Peak resident size since the last reset, in MiB.
double PeakRssMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Resets the peak to the current resident size (Linux 4.0 and later).
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

constexpr double kMiB = 1024.0 * 1024.0;

struct Figures {
  const char* name;
  double mb;
  double seconds;       // best run
  double cold_seconds;  // first run, when every page it writes is new to the process
  double peak_mb;
};

}  // namespace

int main(int argc, char** argv) {
  bool as_json = false;
  size_t events = 2'000'000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      as_json = true;
    } else if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
      events = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: bench-json [--json] [--events N]\n");
      return 2;
    }
  }

  double cold_write = 0;
  std::vector<Figures> figures;
  std::string text;
  {
    std::vector<BenchEvent> evs = Generate(events);
    const bool reset = ResetPeak();
    double best = 1e100;
    for (int run = 0; run < 3; ++run) {
      text.clear();  // later runs write into the buffer the first one grew
      json::Writer w(text);
      const auto t0 = std::chrono::steady_clock::now();
      json::Encode(w, evs);
      const auto t1 = std::chrono::steady_clock::now();
      if (w.error()) {
        std::fprintf(stderr, "bench-json: write: %s\n", w.error().Message().c_str());
        return 1;
      }
      if (run == 0) cold_write = Seconds(t0, t1);
      best = std::min(best, Seconds(t0, t1));
    }
    figures.push_back({"write", text.size() / kMiB, best, cold_write, reset ? PeakRssMb() : 0});
  }  // the records are freed before parsing

  const bool reset = ResetPeak();
  double best = 1e100;
  double cold_parse = 0;
  double peak = 0;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    tapmill::common::Result<json::Document> doc = json::Document::ParseView(text);
    const auto t1 = std::chrono::steady_clock::now();
    if (!doc.ok()) {
      std::fprintf(stderr, "bench-json: parse: %s\n", doc.error().Message().c_str());
      return 1;
    }
    if (doc->Root().Size() != events) {
      std::fprintf(stderr, "bench-json: parse: %zu events read, %zu written\n", doc->Root().Size(), events);
      return 1;
    }
    best = std::min(best, Seconds(t0, t1));
    if (run == 0) {
      cold_parse = Seconds(t0, t1);
      if (reset) peak = PeakRssMb();
    }
  }
  figures.push_back({"parse", text.size() / kMiB, best, cold_parse, peak});

  {
    const bool reset_decode = ResetPeak();
    double best_decode = 1e100;
    double cold_decode = 0;
    double peak_decode = 0;
    for (int run = 0; run < 3; ++run) {
      std::vector<BenchEvent> evs;
      const auto t0 = std::chrono::steady_clock::now();
      tapmill::common::Error err = json::DecodeText(text, evs);
      const auto t1 = std::chrono::steady_clock::now();
      if (err) {
        std::fprintf(stderr, "bench-json: decode: %s\n", err.Message().c_str());
        return 1;
      }
      if (evs.size() != events) {
        std::fprintf(stderr, "bench-json: decode: %zu events read, %zu written\n", evs.size(), events);
        return 1;
      }
      best_decode = std::min(best_decode, Seconds(t0, t1));
      if (run == 0) {
        cold_decode = Seconds(t0, t1);
        if (reset_decode) peak_decode = PeakRssMb();
      }
    }
    figures.push_back({"decode", text.size() / kMiB, best_decode, cold_decode, peak_decode});
  }

  if (as_json) {
    for (const Figures& f : figures) {
      fmt::print("{{\"bench\":\"json\",\"case\":\"{}\",\"events\":{},\"textMb\":{:.1f},\"mbPerSec\":{:.1f},"
                 "\"coldMbPerSec\":{:.1f},\"peakRssMb\":{:.1f}}}\n",
                 f.name, events, f.mb, f.mb / f.seconds, f.mb / f.cold_seconds, f.peak_mb);
    }
  } else {
    fmt::print("{:<8}{:>10}{:>10}{:>12}{:>14}{:>12}\n", "case", "events", "MiB", "MiB/s", "cold MiB/s", "peak MiB");
    for (const Figures& f : figures) {
      fmt::print("{:<8}{:>10}{:>10.1f}{:>12.1f}{:>14.1f}{:>12.1f}\n", f.name, events, f.mb, f.mb / f.seconds,
                 f.mb / f.cold_seconds, f.peak_mb);
    }
    if (!reset) fmt::print("(peak figures unavailable: /proc/self/clear_refs cannot be written)\n");
  }
  return 0;
}
