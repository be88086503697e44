// The two property-list readers behind ParsePlist. Not part of the package's interface.
#pragma once

#include <string_view>

#include "common/error.h"
#include "engines/tapmill/importer/plist.h"

namespace tapmill::importer::internal {

// Deepest nesting read: the top value has depth 0.
inline constexpr int kMaxPlistDepth = 64;

common::Result<PlistValue> ParseBinaryPlist(std::string_view data);
common::Result<PlistValue> ParseXmlPlist(std::string_view data);

// Go's strconv.ParseInt(s, 10, 64) and strconv.ParseFloat(s, 64), with their error texts.
common::Result<int64_t> ParseDecimalInt64(std::string_view s);
common::Result<double> ParseFloat64(std::string_view s);

// The instant `secs` seconds after 2001-01-01 00:00:00 UTC, the seconds converted to whole
// nanoseconds by truncation; a count that does not fit 64 bits, or NaN, counts as the smallest
// 64-bit number of nanoseconds.
common::Time TimeSinceReferenceDate(double secs);

}  // namespace tapmill::importer::internal
