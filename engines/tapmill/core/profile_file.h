// profiles.json as the engine reads and writes it: the profiles it can use, and the entries it
// cannot use (an unknown kind, no id, a playback profile without a recording, settings that do
// not fit their record, a value that is no record at all), which it keeps as text. A profile
// written by a newer app, or typed by hand with one slip, is named when the file is read and
// written back unchanged, in its place, by every save; it is never lost. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engines/tapmill/model/profile.h"

namespace tapmill::core {

// An entry of profiles.json that the engine cannot use, kept as it was read.
struct KeptProfile {
  std::string text;   // the entry's exact source text, written back byte for byte
  size_t after = 0;   // how many usable profiles stand before it in the file
  size_t place = 0;   // its place in the list as read, from 1
  size_t count = 0;   // the entries of the list as read
  std::string id;     // its "id" and "name" texts as read; empty when it has none
  std::string name;
  std::string why;    // "unknown kind \"Clicker\"", "no id", a decoding error, ...

  // The entry and why it cannot be used, as the warnings name it:
  // profile 2 of 3 (id "c1", name "Capital"): unknown kind "Clicker"
  std::string Describe() const;
};

struct ProfileFile {
  std::vector<model::Profile> usable;  // normalised, in stored order
  std::vector<KeptProfile> kept;       // in stored order, so their `after` never decreases
};

// Reads the text of profiles.json entry by entry: each entry that decodes as a profile,
// normalises and has an id is usable, every other one is kept. Fails only when the text is not
// JSON or not a list, with the error decoding the whole file gives; null is an empty list.
common::Result<ProfileFile> ParseProfileFile(std::string_view text);

// The text of profiles.json: the usable profiles in order, written as every data file is, with
// each kept entry's text as it was read standing after as many usable profiles as its `after`
// says (after the last one when it says more). Without kept entries this is
// EncodeDataFile(usable). Fails when a profile cannot be written (a time JSON cannot carry).
common::Result<std::string> EncodeProfileFile(const std::vector<model::Profile>& usable,
                                              const std::vector<KeptProfile>& kept);

// Moves the kept entries along when the usable profile at `index` is removed, so each stays
// between the neighbours it had.
void RemovedUsableAt(std::vector<KeptProfile>& kept, size_t index);

// The first kept entry whose id is `word`, else the first whose name equals it without regard
// to case (as the run tool finds profiles); null when none.
const KeptProfile* FindKept(const std::vector<KeptProfile>& kept, std::string_view word);

}  // namespace tapmill::core
