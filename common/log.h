// The log callback every layer reports through.
//
// Levels are "debug", "info", "warn" and "error". A layer receives a LogFunc from its owner and
// never writes to stderr itself; an empty LogFunc drops messages. The callback may be called from
// any thread and must not call back into the layer that logs.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace tapmill::common {

enum class Level { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warn", "error".
std::string_view LevelName(Level l);
// Inverse of LevelName; nullopt for any other text.
std::optional<Level> ParseLevel(std::string_view s);

using LogFunc = std::function<void(Level, std::string_view)>;

// A thin convenience over a LogFunc with fmt formatting. Copyable; safe for concurrent use when
// the wrapped function is.
class Logger {
 public:
  Logger() = default;
  explicit Logger(LogFunc f) : f_(std::move(f)) {}

  void Log(Level l, std::string_view msg) const {
    if (f_) f_(l, msg);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kDebug, f, std::forward<A>(a)...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kInfo, f, std::forward<A>(a)...); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kWarn, f, std::forward<A>(a)...); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const { Logf(Level::kError, f, std::forward<A>(a)...); }

  const LogFunc& func() const { return f_; }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  template <class... A>
  void Logf(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (f_) f_(l, fmt::format(f, std::forward<A>(a)...));
  }
  LogFunc f_;
};

}  // namespace tapmill::common
