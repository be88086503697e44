// Helpers for the records whose JSON is written by hand (those holding times): one call per
// field, in declaration order, with the shared reading rules. Internal to the model package.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace tapmill::model::internal {

// Times are RFC 3339 text with as many fraction digits as needed and their own zone offset.
// null leaves the time as it was; any other non-string is an error.
common::Error DecodeTime(common::json::Value v, common::Time& out, const common::json::Path& path);
void EncodeTime(common::json::Writer& w, const common::Time& t);

// The enumeration reader's two halves: a JSON string's text, and a number literal (an integer
// that fits 64 bits, else "want a name or a number: %s").
common::Result<int> EnumFromText(std::string_view s, const std::vector<std::string_view>& table);
common::Result<int> EnumFromNumber(std::string_view literal, const std::vector<std::string_view>& table);
const std::vector<std::string_view>& ButtonNameTable();

// Decodes the member `name` of object `obj` (matched without regard to case) into `field`; a
// missing member leaves the field alone.
template <class T>
common::Error Member(common::json::Value obj, std::string_view name, T& field, const common::json::Path& path) {
  common::json::Value v = obj.Find(name);
  if (v.IsMissing()) return {};
  if constexpr (std::is_same_v<T, common::Time>) {
    return DecodeTime(v, field, path.Field(name));
  } else {
    return common::json::Decode(v, field, path.Field(name));
  }
}

// Null leaves the record alone; anything but an object is a type error.
inline common::Error CheckObject(common::json::Value v, const common::json::Path& path, std::string_view type_name) {
  if (v.IsNull() || v.IsObject()) return {};
  return common::json::TypeError(v, path, type_name);
}

template <class T>
void Put(common::json::Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  if constexpr (std::is_same_v<T, common::Time>) {
    EncodeTime(w, v);
  } else {
    common::json::Encode(w, v);
  }
}

}  // namespace tapmill::model::internal
