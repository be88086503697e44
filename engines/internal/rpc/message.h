// The values that travel through the RPC server: the error record every failed request is answered
// with, and the type-erased result a handler returns.
//
// Thread safety: both types are immutable values once built; copies may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"

namespace tapmill::rpc {

// The error record written to a peer ({"code":..., "message":..., "hint":...}) and, carried as a
// payload of a common::Error, the error value handlers return. The error's text is the message
// alone, so wrapping it with context changes what a log shows but not what the peer reads.
struct Error {
  std::string code;     // upper case ("AUTH", "BAD_PARAMS"); left out of the JSON when empty
  std::string message;  // human-readable text
  std::string hint;     // optional advice; left out of the JSON when empty

  // A common::Error whose message is `message` and whose payload is this record.
  common::Error ToError() const;
  // Appends the record as a JSON object.
  void Write(common::json::Writer& w) const;

  bool operator==(const Error&) const = default;
};

// An error carrying an rpc::Error with `code`, the formatted message and no hint.
template <class... A>
common::Error Errorf(std::string code, fmt::format_string<A...> f, A&&... args) {
  return Error{std::move(code), fmt::format(f, std::forward<A>(args)...), {}}.ToError();
}

// The record carried by `err` or by any error it wraps; nullptr when there is none.
inline const Error* AsError(const common::Error& err) { return common::As<Error>(err); }

// A JSON-encodable value whose encoding is deferred until the server writes the answer, so that an
// encoding failure (NaN, infinities) can still be answered as such. The default value is null.
class Any {
 public:
  Any() = default;

  // Encodes `value` with common::json::Encode when written.
  template <class T>
  static Any Of(T value) {
    auto held = std::make_shared<const T>(std::move(value));
    return Any([held](common::json::Writer& w) { common::json::Encode(w, *held); });
  }
  // Text that already is valid compact JSON, written as is.
  static Any Json(std::string text);
  // Written by a function of the caller's; it may set the writer's error.
  static Any Custom(std::function<void(common::json::Writer&)> write) { return Any(std::move(write)); }

  bool IsNull() const { return !write_; }
  // Appends the value (null when empty). An encoding failure shows in w.error().
  void Write(common::json::Writer& w) const;

 private:
  explicit Any(std::function<void(common::json::Writer&)> write) : write_(std::move(write)) {}
  std::function<void(common::json::Writer&)> write_;
};

}  // namespace tapmill::rpc
