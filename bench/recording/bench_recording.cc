// bench-recording: reads (parses and normalises) and writes a generated 2,000,000-event tapreel
// file, reporting the time and the peak resident memory of each step.
//
//   bench-recording [--json] [--events N]
//
// The peak is the process's high-water mark, reset before each case, so each figure holds the
// file text, the events and whatever the step itself needs.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engines/tapmill/model/recording.h"

namespace {

using tapmill::model::Button;
using tapmill::model::RecEvent;
using tapmill::model::RecKind;
using tapmill::model::Recording;

// Resets the peak resident size so the next reading covers only what follows.
void ResetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// VmHWM in MB (falls back to getrusage's lifetime peak where the file is missing).
double PeakRssMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A recording shaped like a real one: mostly pointer motion with clicks, drags, wheel and keys.
Recording Generate(size_t n) {
  Recording r;
  r.Name = "generated";
  r.Source = "recorded";
  r.OS = "darwin";
  r.CreatedAt = tapmill::common::FromCivil(2024, 1, 2, 3, 4, 5, 0, 0);
  r.Events.emplace();
  r.Events->reserve(n);
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    RecEvent e;
    e.DelayMs = static_cast<int64_t>(x % 40);
    e.X = static_cast<int64_t>((x >> 8) % 2560);
    e.Y = static_cast<int64_t>((x >> 20) % 1440);
    e.TS = 5'000'000'000'000 + static_cast<int64_t>(i) * 8'000'000;  // ns of uptime
    switch (i % 20) {
      case 0: e.Kind = RecKind::kMouseDown; e.Button = Button::kLeft; e.Clicks = 1; break;
      case 1: e.Kind = RecKind::kMouseUp; e.Button = Button::kLeft; e.Clicks = 1; break;
      case 2: e.Kind = RecKind::kMouseDrag; e.Button = Button::kRight; e.Clicks = 1; break;
      case 3: e.Kind = RecKind::kScroll; e.ScrollY = -120; break;
      case 4: e.Kind = RecKind::kKeyDown; e.Usage = 4 + (x >> 40) % 26; e.Mods = 2; e.X = e.Y = 0; break;
      case 5: e.Kind = RecKind::kKeyUp; e.Usage = 4 + (x >> 40) % 26; e.X = e.Y = 0; break;
      default: e.Kind = RecKind::kMouseMove; break;
    }
    r.Events->push_back(e);
  }
  (void)r.Normalize();  // sets the format tag and version; every generated event is valid
  return r;
}

struct Figure {
  const char* name;
  double seconds;
  double peak_mb;
  size_t events;
  size_t bytes;
};

}  // namespace

int main(int argc, char** argv) {
  bool as_json = false;
  size_t n = tapmill::model::kMaxRecEvents;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      as_json = true;
    } else if (std::strcmp(argv[i], "--events") == 0 && i + 1 < argc) {
      n = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: bench-recording [--json] [--events N]\n");
      return 2;
    }
  }
  using Clock = std::chrono::steady_clock;
  std::vector<Figure> figures;

  // The file is generated once (untimed) and kept as the text a reader would have loaded.
  std::string text;
  {
    auto out = tapmill::model::MarshalRecording(Generate(n), true);
    if (!out.ok()) {
      std::fprintf(stderr, "bench-recording: %s\n", out.error().Message().c_str());
      return 1;
    }
    text = std::move(*out);
  }

  Recording parsed;
  {
    ResetPeak();
    const auto t0 = Clock::now();
    auto r = tapmill::model::ParseRecording(text);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok()) {
      std::fprintf(stderr, "bench-recording: parse: %s\n", r.error().Message().c_str());
      return 1;
    }
    parsed = std::move(*r);
    figures.push_back({"parse", secs, PeakRssMb(), parsed.Events->size(), text.size()});
  }
  {
    // The write case starts from the parsed recording; the file text is dropped first so the
    // figure shows the recording plus the text being written.
    std::string().swap(text);
    ResetPeak();
    const auto t0 = Clock::now();
    auto out = tapmill::model::MarshalRecording(parsed, true);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!out.ok()) {
      std::fprintf(stderr, "bench-recording: write: %s\n", out.error().Message().c_str());
      return 1;
    }
    figures.push_back({"write", secs, PeakRssMb(), parsed.Events->size(), out->size()});
  }

  if (as_json) {
    for (const Figure& f : figures) {
      fmt::print("{{\"bench\":\"recording\",\"case\":\"{}\",\"events\":{},\"bytes\":{},\"seconds\":{:.4f},\"peakRssMb\":{:.1f}}}\n",
                 f.name, f.events, f.bytes, f.seconds, f.peak_mb);
    }
  } else {
    fmt::print("{:<8} {:>10} {:>12} {:>10} {:>12}\n", "case", "events", "bytes", "seconds", "peakRssMb");
    for (const Figure& f : figures) {
      fmt::print("{:<8} {:>10} {:>12} {:>10.3f} {:>12.1f}\n", f.name, f.events, f.bytes, f.seconds, f.peak_mb);
    }
    fmt::print("targets: parse <= 0.5 s, peak <= 400 MB\n");
  }
  return 0;
}
