#include "engines/input/input.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <memory>
#include <mutex>

#include "common/text.h"

namespace tapmill::input {

const common::Error ErrUnsupported = common::Error::New("not supported on this system");
const common::Error ErrNotPosted = common::Error::New("input: the event was not posted");

namespace {

constexpr std::string_view kDefaultProduct = "QV Deskrelay";

// The name is replaced whole under a lock; readers copy it, so a reader sees either the old or
// the new name.
std::mutex product_mu;
std::string& ProductSlot() {
  static std::string* name = new std::string;
  return *name;
}

struct LabelRow {
  std::string_view key;
  std::string_view label;
};

constexpr std::array<LabelRow, 9> kLabels{{
    {"accessibility", "Accessibility: System Settings \u203a Privacy & Security \u203a Accessibility, turn on {product}"},
    {"input-monitoring",
     "Input Monitoring: System Settings \u203a Privacy & Security \u203a Input Monitoring, turn on {product}"},
    {"uinput", "Access to /dev/uinput (the permission check shows the commands)"},
    {"input-group", "Read access to /dev/input: join the input group, then sign out and back in"},
    {"remote-desktop-portal", "Allow remote control when the desktop asks (remote desktop portal)"},
    {"input-capture-portal", "Allow input capture when the desktop asks (input capture portal)"},
    {"elevation",
     "An administrator window is in front: Windows blocks input to it unless {product} runs with administrator "
     "rights"},
    {"ui-access", "Install {product} in Program Files (UI access for elevated windows)"},
    {"screen-recording",
     "Screen Recording: System Settings \u203a Privacy & Security \u203a Screen & System Audio Recording, turn on "
     "{product} (only for pixel and image steps)"},
}};

}  // namespace

void SetProductName(std::string_view name) {
  name = common::TrimSpace(name);
  std::lock_guard lock(product_mu);
  ProductSlot() = std::string(name);
}

std::string ProductName() {
  std::lock_guard lock(product_mu);
  const std::string& n = ProductSlot();
  return n.empty() ? std::string(kDefaultProduct) : n;
}

std::string PermissionLabel(std::string_view key) {
  for (const LabelRow& row : kLabels) {
    if (row.key != key) continue;
    std::string out;
    std::string product = ProductName();
    std::string_view rest = row.label;
    constexpr std::string_view kMark = "{product}";
    for (size_t at; (at = rest.find(kMark)) != std::string_view::npos;) {
      out.append(rest.substr(0, at));
      out.append(product);
      rest.remove_prefix(at + kMark.size());
    }
    out.append(rest);
    return out;
  }
  return "";
}

std::string RectText(const vision::Rectangle& r) {
  return fmt::format("({},{})-({},{})", r.min_x, r.min_y, r.max_x, r.max_y);
}

common::Error CheckGrabRect(const vision::Rectangle& r) {
  if (r.min_x >= r.max_x || r.min_y >= r.max_y) return common::Error::New("input: grab: the rectangle is empty");
  constexpr int64_t kLimit = int64_t{1} << 30;
  if (r.min_x < -kLimit || r.min_y < -kLimit || r.max_x > kLimit || r.max_y > kLimit) {
    return common::Newf("input: grab: rectangle {} out of range", RectText(r));
  }
  // Widths up to 2^31 fit in 64 bits, and so does their product.
  int64_t w = int64_t{r.max_x} - r.min_x;
  int64_t h = int64_t{r.max_y} - r.min_y;
  if (w * h > 67'108'864) return common::Newf("input: grab: {}\u00d7{} pixels is more than one grab may take", w, h);
  return {};
}

namespace {

// A 128-bit integer as decimal text (the sum of two 64-bit numbers always fits).
std::string Int128Text(__int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return std::to_string(static_cast<int64_t>(v));
  const bool neg = v < 0;
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string out;
  while (u != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return neg ? "-" + out : out;
}

}  // namespace

common::Result<vision::Rectangle> RectOfSize(int64_t x, int64_t y, int64_t w, int64_t h) {
  const __int128 x1 = static_cast<__int128>(x) + w, y1 = static_cast<__int128>(y) + h;
  auto fits = [](__int128 v) { return v >= INT32_MIN && v <= INT32_MAX; };
  if (!fits(x) || !fits(y) || !fits(x1) || !fits(y1)) {
    return common::Newf("input: grab: rectangle ({},{})-({},{}) out of range", x, y, Int128Text(x1), Int128Text(y1));
  }
  return vision::Rectangle{static_cast<int>(x), static_cast<int>(y), static_cast<int>(x1), static_cast<int>(y1)};
}

common::Result<vision::Color> PixelAt(Grabber& g, int64_t x, int64_t y) {
  if (auto* p = dynamic_cast<Pixeler*>(&g)) return p->Pixel(x, y);
  auto r = RectOfSize(x, y, 1, 1);
  if (!r.ok()) return r.error();
  auto img = g.Grab(*r);
  if (!img.ok()) return img.error();
  return vision::ColorAt(*img, img->bounds.min_x, img->bounds.min_y);
}

common::Error FromJSON(common::json::Value v, ClipItem& out, const common::json::Path& path) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return common::json::TypeError(v, path, "input.ClipItem");
  for (size_t i = 0; i < v.Size(); i++) {
    auto mem = v.MemberAt(i);
    if (common::EqualFold(mem.name, "format")) {
      if (common::Error e = common::json::Decode(mem.value, out.Format, path.Field("format"))) return e;
    } else if (common::EqualFold(mem.name, "data")) {
      if (mem.value.IsNull()) continue;
      if (!mem.value.IsString()) return common::json::TypeError(mem.value, path.Field("data"), "[]uint8");
      auto bytes = common::Base64Decode(mem.value.Str());
      if (!bytes.ok()) return bytes.error();
      out.Data = std::move(*bytes);
    }
  }
  return {};
}

void ToJSON(common::json::Writer& w, const ClipItem& c) {
  w.BeginObject();
  w.Key("format");
  w.String(c.Format);
  w.Key("data");
  w.String(common::Base64Encode(c.Data));
  w.EndObject();
}

}  // namespace tapmill::input
