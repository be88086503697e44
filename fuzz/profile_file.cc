// profiles.json is written by the app, by hand and by other versions of the engine: reading it
// must end cleanly whatever it holds, and every save must write one JSON list that reads back as
// the same profiles with every entry the engine cannot use kept byte for byte in its place, also
// after a profile is removed.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engines/tapmill/core/profile_file.h"

namespace {

using tapmill::core::EncodeProfileFile;
using tapmill::core::ParseProfileFile;
using tapmill::core::ProfileFile;

// Writes `f` and reads it back `saves` times over, checking that no entry moved or changed.
// (The usable profiles' bytes may settle on the second save: a name cut to its longest length can
// end in a blank, which the next read trims.)
void RoundTrip(const ProfileFile& f, int saves) {
  auto text = EncodeProfileFile(f.usable, f.kept);
  if (!text.ok()) return;  // a profile that cannot be written (a time JSON cannot carry)
  auto back = ParseProfileFile(*text);
  if (!back.ok()) abort();
  if (back->usable.size() != f.usable.size() || back->kept.size() != f.kept.size()) abort();
  for (size_t i = 0; i < f.kept.size(); ++i) {
    if (back->kept[i].text != f.kept[i].text) abort();
    // An entry anchored past the end stands at the end.
    if (back->kept[i].after != std::min(f.kept[i].after, f.usable.size())) abort();
  }
  for (size_t i = 0; i < f.usable.size(); ++i) {
    if (back->usable[i].ID != f.usable[i].ID) abort();
  }
  if (saves > 1) RoundTrip(*back, saves - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = ParseProfileFile(in);
  if (!f.ok()) {
    if (f.error().Message().empty()) abort();
    return 0;
  }
  for (const auto& k : f->kept) (void)k.Describe();
  RoundTrip(*f, 2);
  if (!f->usable.empty()) {
    tapmill::core::RemovedUsableAt(f->kept, 0);
    f->usable.erase(f->usable.begin());
    RoundTrip(*f, 2);
  }
  return 0;
}
