// Fuzzes the reading of the helper's posting reports without a document: every line it takes,
// the general decoder must take too and read to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engines/input/darwin/wire.h"

namespace json = tapmill::common::json;
using tapmill::darwin::Inbound;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  Inbound fast;
  if (!tapmill::darwin::ReadPostedReport(line, fast)) return 0;
  Inbound general;
  tapmill::common::Result<json::Document> doc = json::Document::ParseView(line);
  if (!doc.ok() || json::Decode(doc->Root(), general)) std::abort();
  if (fast.Ev != general.Ev || fast.SID != general.SID || fast.Done != general.Done ||
      fast.Resync != general.Resync || fast.Unposted != general.Unposted || fast.Err != general.Err) {
    std::abort();
  }
  return 0;
}
