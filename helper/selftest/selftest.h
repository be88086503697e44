// The input helper's self-test: a fixed list of named cases over the helper's own pure logic,
// grouped by the part of the helper they check, with a text or JSON report and an exit status.
//
// The cases call the helper's real code. They never create the event tap, post an event, enter
// captured mode, move or hide the cursor or touch the pasteboard; what they do touch is in-memory
// images, the installed keyboard layouts, the helper's identity, an event time stamp, and a
// private scheduler with its own posting thread whose output goes to an in-memory recorder.
//
// One run per process, on the thread that reads the command line: only that thread appends to
// the result list, which needs no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tapmill::helper::selftest {

struct Result {
  std::string name;    // "group.case-name", unique within a run
  std::string status;  // "ok", "FAIL" or "skip"
  std::string detail;  // empty, a failure's difference, a measurement, or a skip's reason
};

struct Counts {
  int64_t passed = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
};

namespace SelfTest {

// Runs every group in order, prints the report and returns 1 when a case failed, else 0.
int run(bool json);

// The process-wide result list, in run order; only ever appended to.
std::vector<Result>& results();
// Appends a case.
void check(std::string name, bool ok, std::string detail_on_failure = "");
void skip(std::string name, std::string reason);
void info(std::string name, std::string detail);

// The report of a result list. `executable` heads the text report and names the helper in JSON.
Counts count(const std::vector<Result>& results);
std::string textReport(const std::vector<Result>& results, std::string_view executable);
std::string jsonReport(const std::vector<Result>& results);

// "[" + the values joined by ", " + "]".
std::string listText(const std::vector<std::string>& values);
template <typename T>
std::string listOf(const std::vector<T>& values) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const T& v : values) {
    if constexpr (std::is_same_v<T, bool>) {
      texts.emplace_back(v ? "true" : "false");
    } else if constexpr (std::is_convertible_v<T, std::string>) {
      texts.emplace_back(v);
    } else {
      texts.push_back(std::to_string(v));
    }
  }
  return listText(texts);
}
// "0x%02X".
std::string hex2(uint32_t v);

// The groups, in run order (the media, hotkey, clicks, display-id and clock cases have
// operations of their own here too).
void keymap();
void modifiers();
void media();
void router();
void hotkeys();
void wire();
void wheel();
void clicks();
void text();
void edges();
void clipboard();
void displayIds();
void layouts();
void identity();
void schedQueue();
void clock();
void schedItems();
void stopOn();
void scheduler();
void grab();

}  // namespace SelfTest
}  // namespace tapmill::helper::selftest
