#include "common/error.h"

#include <cstring>

namespace tapmill::common {

struct Error::Node {
  enum class Kind : unsigned char { kPlain, kPath, kLink };
  Kind kind = Kind::kPlain;
  std::string message;
  std::optional<int> err_no;
  std::any payload;  // empty unless WithPayload made this node
  std::vector<Error> causes;
};

namespace {

const std::string& EmptyString() {
  static const std::string kEmpty;
  return kEmpty;
}

const std::vector<Error>& NoCauses() {
  static const std::vector<Error> kNone;
  return kNone;
}

// Go's texts for Linux errno values (its syscall table), which differ from today's glibc in a
// few places ("stale NFS file handle"); glibc's strerror covers the rest.
const char* GoErrnoText(int err) {
  switch (err) {
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case ESRCH: return "no such process";
    case EINTR: return "interrupted system call";
    case EIO: return "input/output error";
    case ENXIO: return "no such device or address";
    case E2BIG: return "argument list too long";
    case ENOEXEC: return "exec format error";
    case EBADF: return "bad file descriptor";
    case ECHILD: return "no child processes";
    case EAGAIN: return "resource temporarily unavailable";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case EFAULT: return "bad address";
    case ENOTBLK: return "block device required";
    case EBUSY: return "device or resource busy";
    case EEXIST: return "file exists";
    case EXDEV: return "invalid cross-device link";
    case ENODEV: return "no such device";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case EINVAL: return "invalid argument";
    case ENFILE: return "too many open files in system";
    case EMFILE: return "too many open files";
    case ENOTTY: return "inappropriate ioctl for device";
    case ETXTBSY: return "text file busy";
    case EFBIG: return "file too large";
    case ENOSPC: return "no space left on device";
    case ESPIPE: return "illegal seek";
    case EROFS: return "read-only file system";
    case EMLINK: return "too many links";
    case EPIPE: return "broken pipe";
    case EDOM: return "numerical argument out of domain";
    case ERANGE: return "numerical result out of range";
    case EDEADLK: return "resource deadlock avoided";
    case ENAMETOOLONG: return "file name too long";
    case ENOLCK: return "no locks available";
    case ENOSYS: return "function not implemented";
    case ENOTEMPTY: return "directory not empty";
    case ELOOP: return "too many levels of symbolic links";
    case ENOMSG: return "no message of desired type";
    case EIDRM: return "identifier removed";
    case ENODATA: return "no data available";
    case ETIME: return "timer expired";
    case EPROTO: return "protocol error";
    case EOVERFLOW: return "value too large for defined data type";
    case EILSEQ: return "invalid or incomplete multibyte or wide character";
    case ENOTSOCK: return "socket operation on non-socket";
    case EDESTADDRREQ: return "destination address required";
    case EMSGSIZE: return "message too long";
    case EPROTOTYPE: return "protocol wrong type for socket";
    case ENOPROTOOPT: return "protocol not available";
    case EPROTONOSUPPORT: return "protocol not supported";
    case ESOCKTNOSUPPORT: return "socket type not supported";
    case EOPNOTSUPP: return "operation not supported";
    case EPFNOSUPPORT: return "protocol family not supported";
    case EAFNOSUPPORT: return "address family not supported by protocol";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case ENETDOWN: return "network is down";
    case ENETUNREACH: return "network is unreachable";
    case ENETRESET: return "network dropped connection on reset";
    case ECONNABORTED: return "software caused connection abort";
    case ECONNRESET: return "connection reset by peer";
    case ENOBUFS: return "no buffer space available";
    case EISCONN: return "transport endpoint is already connected";
    case ENOTCONN: return "transport endpoint is not connected";
    case ESHUTDOWN: return "cannot send after transport endpoint shutdown";
    case ETOOMANYREFS: return "too many references: cannot splice";
    case ETIMEDOUT: return "connection timed out";
    case ECONNREFUSED: return "connection refused";
    case EHOSTDOWN: return "host is down";
    case EHOSTUNREACH: return "no route to host";
    case EALREADY: return "operation already in progress";
    case EINPROGRESS: return "operation now in progress";
    case ESTALE: return "stale NFS file handle";
    case EDQUOT: return "disk quota exceeded";
    case ECANCELED: return "operation canceled";
    case EOWNERDEAD: return "owner died";
    case ENOTRECOVERABLE: return "state not recoverable";
    default: return nullptr;
  }
}

}  // namespace

std::string ErrnoText(int err) {
  if (const char* t = GoErrnoText(err)) return t;
  if (err > 0) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be `buf`.
    const char* s = strerror_r(err, buf, sizeof buf);
    if (s != nullptr && std::strncmp(s, "Unknown error", 13) != 0) {
      std::string out(s);
      if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
      return out;
    }
  }
  return fmt::format("errno {}", err);
}

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::FromErrno(int err) {
  auto n = std::make_shared<Node>();
  n->message = ErrnoText(err);
  n->err_no = err;
  return Error(std::move(n));
}

Error Error::Path(std::string_view op, std::string_view path, int err) {
  Error cause = FromErrno(err);
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kPath;
  n->message = fmt::format("{} {}: {}", op, path, cause.Message());
  n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

Error Error::Link(std::string_view op, std::string_view old_path, std::string_view new_path, int err) {
  Error cause = FromErrno(err);
  auto n = std::make_shared<Node>();
  n->kind = Node::Kind::kLink;
  n->message = fmt::format("{} {} {}: {}", op, old_path, new_path, cause.Message());
  n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->causes.reserve(causes.size());
  for (Error& c : causes) {
    if (c) n->causes.push_back(std::move(c));
  }
  return Error(std::move(n));
}

Error Error::Join(std::vector<Error> errs) {
  auto n = std::make_shared<Node>();
  for (Error& e : errs) {
    if (!e) continue;
    if (!n->causes.empty()) n->message += '\n';
    n->message += e.Message();
    n->causes.push_back(std::move(e));
  }
  if (n->causes.empty()) return Error();
  return Error(std::move(n));
}

Error Error::WithAny(std::any payload) const {
  if (!node_) return Error();
  auto n = std::make_shared<Node>();
  n->message = node_->message;
  n->payload = std::move(payload);
  n->causes.push_back(*this);
  return Error(std::move(n));
}

const std::string& Error::Message() const { return node_ ? node_->message : EmptyString(); }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : NoCauses(); }

std::optional<int> Error::Errno() const {
  if (!node_) return std::nullopt;
  // Depth-first, pre-order, with an explicit stack so that a very deep chain cannot overflow.
  std::vector<const Node*> stack{node_.get()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->err_no) return n->err_no;
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->node_.get());
  }
  return std::nullopt;
}

const std::any* Error::Payload() const {
  if (!node_ || !node_->payload.has_value()) return nullptr;
  return &node_->payload;
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  if (!err) return false;
  std::vector<const Error*> stack{&err};
  while (!stack.empty()) {
    const Error* e = stack.back();
    stack.pop_back();
    if (*e == target) return true;
    const auto& causes = e->Causes();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) stack.push_back(&*it);
  }
  return false;
}

Error Error::FirstCauseOfKind(const Error& err, int kind) {
  std::vector<const Error*> stack;
  if (err) stack.push_back(&err);
  while (!stack.empty()) {
    const Error* e = stack.back();
    stack.pop_back();
    if (static_cast<int>(e->node_->kind) == kind && !e->node_->causes.empty()) return e->node_->causes.front();
    const auto& causes = e->Causes();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) stack.push_back(&*it);
  }
  return Error();
}

Error IOCause(const Error& err) {
  if (Error c = Error::FirstCauseOfKind(err, static_cast<int>(Error::Node::Kind::kPath))) return c;
  if (Error c = Error::FirstCauseOfKind(err, static_cast<int>(Error::Node::Kind::kLink))) return c;
  return err;
}

bool IsNotExist(const Error& err) {
  std::vector<const Error*> stack;
  if (err) stack.push_back(&err);
  while (!stack.empty()) {
    const Error* e = stack.back();
    stack.pop_back();
    if (e->Causes().empty() && e->Errno() == ENOENT) return true;
    for (const Error& c : e->Causes()) stack.push_back(&c);
  }
  return false;
}

}  // namespace tapmill::common
