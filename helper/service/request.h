// Req: one request from the engine, read through accessors that fix how each JSON type counts.
//
// Keys match exactly (letter case matters); of duplicate keys the last one counts. Numbers and
// Booleans are both numbers to the accessors (true 1, false 0). Conversions to integers cut any
// fraction off toward zero and saturate at the 64-bit range, so no value can overflow.
//
// A Req shares its parsed document; copies are cheap and may move between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tapmill::helper::service {

class Req {
 public:
  // Parses one request line; nothing when it is not valid UTF-8, not JSON, or its top level is
  // not an object.
  static std::optional<Req> parse(std::string_view line);

  std::optional<std::string> str(std::string_view key) const;
  std::optional<int64_t> integer(std::string_view key) const;
  std::optional<double> dbl(std::string_view key) const;
  // True for true and for a non-zero whole number; false otherwise.
  bool boolean(std::string_view key) const;
  // Present and not null.
  bool has(std::string_view key) const;
  std::vector<int64_t> ints(std::string_view key) const;
  std::vector<std::string> strs(std::string_view key) const;
  std::vector<Req> objs(std::string_view key) const;
  // The member as a request of its own when it is an object.
  std::optional<Req> obj(std::string_view key) const;
  // True when the object has no members.
  bool empty() const;

  // Conversions shared with other readers of request values.
  static std::optional<double> toDouble(common::json::Value v);
  static std::optional<int64_t> toInt(common::json::Value v);
  // A double cut toward zero and clamped to the int64 range; NaN gives 0.
  static int64_t saturate(double d);

 private:
  Req(std::shared_ptr<const common::json::Document> doc, common::json::Value obj)
      : doc_(std::move(doc)), obj_(obj) {}
  common::json::Value get(std::string_view key) const;

  std::shared_ptr<const common::json::Document> doc_;
  common::json::Value obj_;
};

}  // namespace tapmill::helper::service
