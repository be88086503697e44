#include <cstdio>
#include <string>

#include "helper/devices/keys.h"
#include "helper/selftest/selftest.h"
#include "helper/service/identity.h"
#include "helper/service/json_text.h"
#include "helper/service/service.h"

namespace tapmill::helper::selftest {

using devices::Keymap;
using service::Identity;
using service::JObj;

namespace SelfTest {
namespace {

constexpr const char* kHeaderTail =
    " self-test (pure logic: no event tap, no posting, no capture, no cursor, no pasteboard)";

template <typename Rows, typename First, typename Second>
std::string Pairs(const Rows& rows, First first, Second second) {
  std::string out = "[";
  bool sep = false;
  for (const auto& row : rows) {
    if (sep) out += ",";
    sep = true;
    out += "[" + std::to_string(first(row)) + "," + std::to_string(second(row)) + "]";
  }
  return out + "]";
}

}  // namespace

std::vector<Result>& results() {
  static std::vector<Result> list;
  return list;
}

void check(std::string name, bool ok, std::string detail_on_failure) {
  results().push_back(
      Result{std::move(name), ok ? "ok" : "FAIL", ok ? std::string() : std::move(detail_on_failure)});
}

void skip(std::string name, std::string reason) {
  results().push_back(Result{std::move(name), "skip", std::move(reason)});
}

void info(std::string name, std::string detail) {
  results().push_back(Result{std::move(name), "ok", std::move(detail)});
}

std::string listText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i];
  }
  return out + "]";
}

std::string hex2(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

Counts count(const std::vector<Result>& list) {
  Counts c;
  for (const Result& r : list) {
    if (r.status == "FAIL") ++c.failed;
    if (r.status == "skip") ++c.skipped;
  }
  c.passed = static_cast<int64_t>(list.size()) - c.failed - c.skipped;
  return c;
}

std::string textReport(const std::vector<Result>& list, std::string_view executable) {
  std::string out;
  out.append(executable).append(" ").append(service::kHelperVersion).append(kHeaderTail).append("\n");
  for (const Result& r : list) {
    std::string status = r.status;
    if (status.size() < 5) status.append(5 - status.size(), ' ');
    out += status + " " + r.name;
    if (!r.detail.empty()) out += ": " + r.detail;
    out += "\n";
  }
  const Counts c = count(list);
  out += std::to_string(c.passed) + " passed, " + std::to_string(c.failed) + " failed, " +
         std::to_string(c.skipped) + " skipped\n";
  return out;
}

std::string jsonReport(const std::vector<Result>& list) {
  const Counts c = count(list);
  std::string items = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) items += ",";
    JObj o;
    o.text = "{";
    o.str("name", list[i].name).str("status", list[i].status);
    if (!list[i].detail.empty()) o.str("detail", list[i].detail);
    items += o.text + "}";
  }
  items += "]";
  JObj o;
  o.text = "{";
  o.str("version", service::kHelperVersion)
      .integer("proto", service::kProtocol)
      .str("name", Identity::executable())
      .str("bundleId", Identity::bundleID())
      .str("product", Identity::product())
      .strs("caps", service::HelperCaps(true, true))
      .boolean("pass", c.failed == 0)
      .integer("passed", c.passed)
      .integer("failed", c.failed)
      .integer("skipped", c.skipped)
      .raw("results", items)
      .raw("keys", Pairs(Keymap::Rows(), [](const auto& r) { return r.vk; },
                         [](const auto& r) { return r.usage; }))
      .raw("extras", Pairs(Keymap::Extras(), [](const auto& r) { return r.usage; },
                           [](const auto& r) { return r.vk; }))
      .raw("media", Pairs(Keymap::Media(), [](const auto& r) { return r.nx; },
                          [](const auto& r) { return r.usage; }))
      .raw("special", Pairs(Keymap::Special(), [](const auto& r) { return r.vk; },
                            [](const auto& r) { return r.usage; }))
      .str("keymapHash", Keymap::Hash());
  return o.text + "}\n";
}

int run(bool json) {
  keymap();
  modifiers();
  media();
  router();
  hotkeys();
  wire();
  wheel();
  clicks();
  text();
  edges();
  clipboard();
  displayIds();
  layouts();
  identity();
  schedQueue();
  clock();
  schedItems();
  stopOn();
  scheduler();
  grab();

  const std::vector<Result>& list = results();
  const std::string report = json ? jsonReport(list) : textReport(list, Identity::executable());
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  return count(list).failed > 0 ? 1 : 0;
}

}  // namespace SelfTest
}  // namespace tapmill::helper::selftest
