// Error values shared by every layer of both programs.
//
// An Error is a cheap, immutable, shareable value (a pointer to a node). The default value means
// "no error". A node carries a message, an optional errno, an optional typed payload and the
// causes it wraps. Identity: every node created by New/Errorf/... is distinct; a sentinel is simply
// an Error created once and kept in a namespace-scope constant, and Is(err, sentinel) walks the
// whole cause tree (wrapping and joining) comparing node identity, as Go's errors.Is does.
//
// Thread safety: Error values are immutable; copies may be used from any thread.
#pragma once

#include <any>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tapmill::common {

class Error {
 public:
  Error() = default;  // no error

  // A new error with this exact message and no causes.
  static Error New(std::string message);

  // An error for an errno value: the message is the lower-case Go text
  // ("no such file or directory", "permission denied", ...) and Errno() reports it.
  static Error FromErrno(int err);

  // Go's *PathError: "op path: <errno text>", e.g. "open /p: no such file or directory".
  // The errno error is its cause, so Errno() and IsNotExist() see through it.
  static Error Path(std::string_view op, std::string_view path, int err);

  // Go's *LinkError: "op old new: <errno text>", e.g. "rename /a /b: invalid cross-device link".
  // As with Path, the errno error is its only cause.
  static Error Link(std::string_view op, std::string_view old_path, std::string_view new_path, int err);

  // A new error with `message` that wraps `causes` (Go's %w; Is/As/Errno look through them).
  static Error Wrap(std::string message, std::vector<Error> causes);

  // Go's errors.Join: ok errors are dropped; the message is the remaining messages joined by
  // "\n"; the result is ok when nothing remains.
  static Error Join(std::vector<Error> errs);

  // Attaches a typed payload (the RPC layer attaches its code and hint). Returns a new node
  // with the same message and identity-wrapping `*this` as its only cause.
  template <class T>
  Error WithPayload(T payload) const {
    return WithAny(std::any(std::move(payload)));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text (Go's err.Error()); empty for no error.
  const std::string& Message() const;

  // Direct causes of this node (empty for leaves).
  const std::vector<Error>& Causes() const;

  // The first errno found depth-first through the cause tree, if any.
  std::optional<int> Errno() const;

  // The payload stored on this very node (not its causes), if any.
  const std::any* Payload() const;

  // Identity comparison (same node), not message comparison.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  friend Error IOCause(const Error& err);
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  // The only cause of the first node of `kind` (Node::Kind) found depth-first; no error if none.
  static Error FirstCauseOfKind(const Error& err, int kind);
  Error WithAny(std::any payload) const;
  std::shared_ptr<const Node> node_;
};

// True when `target` is `err` or any error wrapped or joined inside it, at any depth.
bool Is(const Error& err, const Error& target);

// The first payload of type T found depth-first through the cause tree (Go's errors.As).
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* p = err.Payload()) {
    if (const T* v = std::any_cast<T>(p)) return v;
  }
  for (const Error& c : err.Causes()) {
    if (const T* v = As<T>(c)) return v;
  }
  return nullptr;
}

// True when the cause tree holds ENOENT (Go's errors.Is(err, fs.ErrNotExist)).
bool IsNotExist(const Error& err);

// The bare cause of the first path error (Error::Path) found depth-first in the cause tree; when
// there is none, that of the first link error (Error::Link); else `err` itself. Messages that
// already name the file ("%s could not be written: %v") print this so the path is not repeated.
Error IOCause(const Error& err);

// Lower-case Go text of an errno value ("no such file or directory"); "errno N" when unknown.
std::string ErrnoText(int err);

}  // namespace tapmill::common

template <>
struct fmt::formatter<tapmill::common::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tapmill::common::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>") : std::string_view(e.Message()), ctx);
  }
};

namespace tapmill::common {

// Newf: fmt-formatted message, nothing wrapped (Go's %v of an error argument).
template <class... Args>
Error Newf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

namespace internal {
template <class T>
void CollectCause(std::vector<Error>& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (arg) out.push_back(arg);
  }
}
}  // namespace internal

// Errorf: fmt-formatted message in which every Error argument is printed by its message and
// wrapped as a cause (Go's fmt.Errorf with %w). Use Newf when an error must only be printed (%v).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (internal::CollectCause(causes, args), ...);
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  return Error::Wrap(std::move(msg), std::move(causes));
}

// A value or the error that kept it from being produced.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design; err must not be ok

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tapmill::common
