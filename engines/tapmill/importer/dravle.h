// Conversion of the legacy app's recordings (".dravle" files: one JSON object with version 1,
// createdAt and events) into the engine's own recording format.
//
// Events the engine cannot express are dropped one by one, each with a warning, and their delays
// carry over to the next kept event so the timing of the rest stays intact. Pure; safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engines/tapmill/model/recording.h"

namespace tapmill::importer {

// Most events a legacy recording may hold.
inline constexpr size_t kMaxDravleEvents = 2'000'000;

// What a conversion gives: the recording (empty when Err is set), one warning per dropped event
// in event order, and the error. A failure of the final normalisation keeps the warnings gathered
// before it.
struct DravleConversion {
  model::Recording Recording;
  std::vector<std::string> Warnings;
  common::Error Err;
};

// Converts a legacy recording's bytes. Errors: ".dravle: %w" around the JSON reader's complaint,
// ".dravle: version %d is not 1", ".dravle: %d events is too many", or the recording
// normaliser's error. The bytes are read as a stream, one event at a time: past
// kMaxDravleEvents events are only counted and checked, so memory stays bounded by the limit
// whatever the file holds. The caller reads the file (ReadLimited bounds what that costs).
DravleConversion ConvertDravle(std::string_view data);

}  // namespace tapmill::importer
