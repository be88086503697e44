// Property lists from users' hands: any bytes must give a value or an error, within bounded
// memory and time, with no sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/tapmill/importer/plist.h"
#include "engines/tapmill/importer/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = tapmill::importer::ParsePlist(in);
  if (v.ok()) {
    // Walk what was decoded, so every accessor meets every shape.
    (void)(*v == *v);
    (void)v->Find("ClickSettings");
  }
  // The preferences conversion on top: entries, JSON documents inside them, hotkeys.
  (void)tapmill::importer::ParseCorvelPrefs(in);
  return 0;
}
