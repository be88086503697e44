// bench-grab: whole `grab` requests over the simulated desktop, from the request check to the
// finished reply line (planning, capture, conversion, encoding, base64).
//
//   bench-grab [--json] [--runs N]
//
// Cases: a full display (1440 x 900 points at scale 2, 2880 x 1800 pixels) in each format, and
// a 200 x 200-point region as image steps read it. ms is the best of N runs on one thread and
// medianMs their median; replyBytes is the reply line's length, dataBytes the decoded payload.
// The simulated framebuffer is a busy pattern, so PNG sizes are an upper end for real screens.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helper/platform/sim_platform.h"
#include "helper/service/grab.h"

namespace {

using namespace tapmill::helper;

struct Case {
  const char* name;
  const char* request;
};

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) json = true;
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  platform::SimPlatform sim;
  service::Displays displays(sim.AsPlatform(), nullptr, [](std::string) {}, [] {});
  displays.refresh();
  std::string reply;
  service::GrabService grab(
      sim.AsPlatform(), [&] { return displays.list(); },
      service::GrabService::Sinks{[&](std::string l) { reply = std::move(l); },
                                  [&](std::optional<int64_t>, const std::string& m,
                                      const std::string&) { reply = "error: " + m; }},
      "QV Tapmill");
  const Case cases[] = {
      {"full-display-png", R"({"id":1,"op":"grab","x":0,"y":0,"w":1440,"h":900})"},
      {"full-display-gray", R"({"id":1,"op":"grab","x":0,"y":0,"w":1440,"h":900,"fmt":"gray"})"},
      {"full-display-rgba", R"({"id":1,"op":"grab","x":0,"y":0,"w":1440,"h":900,"fmt":"rgba"})"},
      {"region-200-png", R"({"id":1,"op":"grab","x":300,"y":300,"w":200,"h":200})"},
      {"pixel", R"({"id":1,"op":"pixel","x":300,"y":300})"},
  };
  if (!json) std::printf("%-20s %10s %10s %12s %12s\n", "case", "ms", "medianMs", "replyBytes", "dataBytes");
  for (const Case& c : cases) {
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      std::optional<service::Req> req = service::Req::parse(c.request);
      const std::string op = req->str("op").value_or("");
      if (auto job = grab.check(op, *req, req->integer("id"))) grab.run(*job);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    if (reply.rfind("error", 0) == 0) {
      std::fprintf(stderr, "%s: %s\n", c.name, reply.c_str());
      return 1;
    }
    std::sort(ms.begin(), ms.end());
    size_t data = 0;
    if (size_t at = reply.find("\"data\":\""); at != std::string::npos) {
      const size_t b64 = reply.size() - at - 10;
      data = b64 / 4 * 3;
      if (reply[reply.size() - 3] == '=') --data;
      if (reply[reply.size() - 4] == '=') --data;
    }
    if (json) {
      std::printf("%s\n", fmt::format(R"({{"bench":"grab","case":"{}","ms":{:.2f},"medianMs":{:.2f},"replyBytes":{},"dataBytes":{},"runs":{}}})",
                                      c.name, ms.front(), ms[ms.size() / 2], reply.size(), data, runs)
                              .c_str());
    } else {
      std::printf("%-20s %10.2f %10.2f %12zu %12zu\n", c.name, ms.front(), ms[ms.size() / 2], reply.size(), data);
    }
  }
  return 0;
}
