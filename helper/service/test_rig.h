// A component context over a simulated desktop for unit tests: lines sent, replies and failures
// are collected in memory, the uptime is a number the test sets, and the main queue runs on its
// own thread. Rigs are leaked: queue threads may outlive a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "helper/platform/sim_platform.h"
#include "helper/service/components.h"

namespace tapmill::helper::service::testing {

struct ContextRig {
  platform::SimPlatform sim;
  devices::Layout layout{sim.AsPlatform()};
  TaskQueue main{"rig.main"};
  Components components;
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::vector<platform::Rect> rects{{0, 0, 1440, 900}};
  double now = 1000;
  ComponentContext ctx{
      sim.AsPlatform(),
      layout,
      main,
      [this](std::optional<int64_t> id, const std::function<void(JObj&)>& fields) {
        if (!id) return;
        JObj o;
        o.text = "{\"id\":" + std::to_string(*id);
        o.first = false;
        if (fields) fields(o);
        push(o.text + "}");
      },
      [this](std::optional<int64_t> id, const std::string& err, const std::string&) {
        if (!id) return push("warn:" + err);
        JObj o;
        o.text = "{\"id\":" + std::to_string(*id);
        o.first = false;
        o.str("err", err);
        push(o.text + "}");
      },
      [this](const std::string& text) { push("warn:" + text); },
      [this](std::string line, bool) {
        push(std::move(line));
        return true;
      },
      [] {},
      [this] {
        std::lock_guard l(mu);
        return rects;
      },
      [this] {
        std::lock_guard l(mu);
        return now;
      },
      components};

  explicit ContextRig(platform::SimDesktop desktop = {}) : sim(std::move(desktop)) {
    sim.Update([](platform::SimDesktop& d) { d.record_posted = true; });
    main.startThread();
  }
  void push(std::string line) {
    std::lock_guard l(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> takeLines() {
    std::lock_guard l(mu);
    return std::exchange(lines, {});
  }
  std::vector<platform::Event> takePosted() {
    std::vector<platform::Event> out;
    sim.Update([&](platform::SimDesktop& d) { out = std::exchange(d.posted, {}); });
    return out;
  }
  void advance(double seconds) {
    std::lock_guard l(mu);
    now += seconds;
  }
};

}  // namespace tapmill::helper::service::testing
