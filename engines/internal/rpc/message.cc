#include "engines/internal/rpc/message.h"

namespace tapmill::rpc {

common::Error Error::ToError() const { return common::Error::New(message).WithPayload(*this); }

void Error::Write(common::json::Writer& w) const {
  w.BeginObject();
  if (!code.empty()) {
    w.Key("code");
    w.String(code);
  }
  w.Key("message");
  w.String(message);
  if (!hint.empty()) {
    w.Key("hint");
    w.String(hint);
  }
  w.EndObject();
}

Any Any::Json(std::string text) {
  auto held = std::make_shared<const std::string>(std::move(text));
  return Any([held](common::json::Writer& w) { w.RawText(*held); });
}

void Any::Write(common::json::Writer& w) const {
  if (write_) {
    write_(w);
  } else {
    w.Null();
  }
}

}  // namespace tapmill::rpc
