#include "helper/service/clipboard.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "common/text.h"
#include "helper/service/json_text.h"
#include "helper/service/task_queue.h"

namespace tapmill::helper::service {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An absolute URL as RFC 3986 writes it: a scheme, ":", then only characters a URI may hold,
// with well-formed percent escapes. Returns the scheme in lower case, or empty when invalid.
std::string SchemeOfValidURL(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(s[0])) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return "";
    scheme += static_cast<char>(c | (IsAlpha(c) ? 0x20 : 0));
  }
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  for (size_t i = colon + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return "";
      i += 2;
      continue;
    }
    if (!IsAlpha(c) && !IsDigit(c) && kAllowed.find(c) == std::string_view::npos) return "";
  }
  return scheme;
}

}  // namespace

// ---- Formats ----------------------------------------------------------------------------------------

namespace ClipFormats {

std::string uriList(const std::vector<std::string>& urls) {
  std::string out;
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += urls[i];
  }
  return out;
}

std::vector<std::string> parseURIList(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    i = end + 1;
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      ++i;  // CR LF ends one line
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (SchemeOfValidURL(line) != "file") continue;
    out.emplace_back(line);
  }
  return out;
}

std::string normalizeHTML(std::string_view bytes) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (bytes.size() >= 2 && ((b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0xFF && b(1) == 0xFE))) {
    const bool big = b(0) == 0xFE;
    // Decoding fails on an odd length or an unpaired surrogate; the data then stays as it is.
    if (bytes.size() % 2 == 0) {
      std::string out;
      bool ok = true;
      for (size_t i = 2; i < bytes.size() && ok; i += 2) {
        auto unit = [&](size_t at) -> char32_t {
          return big ? (char32_t{b(at)} << 8) | b(at + 1) : (char32_t{b(at + 1)} << 8) | b(at);
        };
        char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (i + 3 >= bytes.size()) {
            ok = false;
            break;
          }
          const char32_t lo = unit(i + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) {
            ok = false;
            break;
          }
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          ok = false;
          break;
        }
        common::AppendRune(out, u);
      }
      if (ok) return out;
    }
  }
  if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
    return std::string(bytes.substr(3));
  }
  return std::string(bytes);
}

}  // namespace ClipFormats

// ---- Bridge -------------------------------------------------------------------------------------------

std::string RandomUUID() {
  std::random_device rd;
  uint8_t b[16];
  for (size_t i = 0; i < 16; i += 4) {
    const uint32_t r = rd();
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

Clipboard::Clipboard(platform::Platform& platform, TaskQueue* queue,
                     std::function<void(std::function<void()>)> post_main,
                     std::function<void(std::string)> send)
    : platform_(platform),
      queue_(queue),
      post_main_(std::move(post_main)),
      send_(std::move(send)),
      token_(RandomUUID()) {}

void Clipboard::start() {
  // Whatever the pasteboard holds now is never reported.
  last_count_ = platform_.pasteboard.ChangeCount();
  if (queue_ != nullptr) queue_->addTimer(0.35, 0.35, [this] { poll(); });
}

std::vector<std::string> Clipboard::formats(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  if (Contains(types, kTypeString)) out.emplace_back(ClipFormats::kText);
  if (Contains(types, kTypeHTML)) out.emplace_back(ClipFormats::kHTML);
  if (Contains(types, kTypeRTF)) out.emplace_back(ClipFormats::kRTF);
  if (Contains(types, kTypePNG) || Contains(types, kTypeTIFF)) out.emplace_back(ClipFormats::kPNG);
  if (Contains(types, fileURLType)) out.emplace_back(ClipFormats::kURIList);
  return out;
}

void Clipboard::poll() {
  const int64_t count = platform_.pasteboard.ChangeCount();
  if (count == last_count_) return;
  last_count_ = count;  // each change is looked at once, whatever the steps below decide
  if (count == own_count_) return;
  const std::vector<std::string> types =
      platform_.pasteboard.Types().value_or(std::vector<std::string>{});
  if (Contains(types, ownType) || isPrivate(types)) {
    return;
  }
  std::vector<std::string> offered = formats(types);
  if (offered.empty()) return;
  post_main_([this, offered = std::move(offered)] {
    JObj o;
    o.text = "{";
    o.str("ev", "clip").strs("formats", offered);
    if (std::optional<platform::RunningApp> front = platform_.workspace.FrontmostApplication()) {
      if (front->bundle_id && !front->bundle_id->empty()) o.str("app", *front->bundle_id);
    }
    o.text += '}';
    send_(std::move(o.text));
  });
}

bool Clipboard::isPrivate(const std::vector<std::string>& types) {
  return Contains(types, concealedType) || Contains(types, transientType);
}

std::vector<ClipItem> Clipboard::readItems(const std::vector<std::string>& wanted) {
  platform::Pasteboard& pb = platform_.pasteboard;
  const std::vector<std::string> types = pb.Types().value_or(std::vector<std::string>{});
  if (isPrivate(types)) return {};
  const std::vector<std::string> list = wanted.empty() ? formats(types) : wanted;
  std::vector<ClipItem> out;
  for (const std::string& f : list) {
    std::optional<std::string> data;
    if (f == ClipFormats::kText) {
      data = pb.StringForType(kTypeString);
    } else if (f == ClipFormats::kHTML) {
      if (std::optional<std::string> html = pb.DataForType(kTypeHTML)) {
        data = ClipFormats::normalizeHTML(*html);
      }
    } else if (f == ClipFormats::kRTF) {
      data = pb.DataForType(kTypeRTF);
    } else if (f == ClipFormats::kPNG) {
      data = pb.DataForType(kTypePNG);
      if (!data) {
        if (std::optional<std::string> tiff = pb.DataForType(kTypeTIFF)) data = pb.PNGFromTIFF(*tiff);
      }
    } else if (f == ClipFormats::kURIList) {
      std::vector<std::string> urls = pb.ReadFileURLs();
      if (!urls.empty()) data = ClipFormats::uriList(urls);
    }
    if (data) out.emplace_back(f, std::move(*data));
  }
  return out;
}

std::string Clipboard::read(const std::vector<std::string>& formats) {
  return itemsJSON(readItems(formats));
}

std::string Clipboard::write(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<std::pair<std::string, std::string>> typed;
  std::vector<std::string> urls;
  for (const auto& [format, bytes] : items) {
    if (format == ClipFormats::kText) {
      typed.emplace_back(kTypeString, bytes);
    } else if (format == ClipFormats::kHTML) {
      typed.emplace_back(kTypeHTML, bytes);
    } else if (format == ClipFormats::kRTF) {
      typed.emplace_back(kTypeRTF, bytes);
    } else if (format == ClipFormats::kPNG) {
      typed.emplace_back(kTypePNG, bytes);
      if (bytes.size() <= kTIFFCopyMax) {
        if (std::optional<std::string> tiff = platform_.pasteboard.TIFFFromPNG(bytes)) {
          typed.emplace_back(kTypeTIFF, std::move(*tiff));
        }
      }
    } else if (format == ClipFormats::kURIList) {
      for (std::string& u : ClipFormats::parseURIList(common::ToValidUTF8(bytes))) {
        urls.push_back(std::move(u));
      }
    } else {
      return "unsupported clipboard format " + format;  // nothing has been written
    }
  }
  if (typed.empty() && urls.empty()) return "nothing to write";
  std::vector<platform::Pasteboard::Item> pitems;
  for (const std::string& u : urls) pitems.push_back({{fileURLType, u}});
  if (pitems.empty()) pitems.emplace_back();
  for (auto& t : typed) pitems.front().push_back(std::move(t));
  pitems.front().emplace_back(ownType, token_);
  platform_.pasteboard.ClearContents();
  if (!platform_.pasteboard.WriteObjects(pitems)) return "the pasteboard refused the data";
  own_count_ = last_count_ = platform_.pasteboard.ChangeCount();
  return "";
}

std::string Clipboard::itemsJSON(const std::vector<ClipItem>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"format\":" + jsonQuote(items[i].first) + ",\"data\":\"" +
           common::Base64Encode(items[i].second) + "\"}";
  }
  out += ']';
  return out;
}

std::unique_ptr<ClipboardComponent> NewClipboard(ComponentContext& ctx) {
  return std::make_unique<Clipboard>(
      ctx.platform, ctx.clipboardQueue,
      [&ctx](std::function<void()> task) { ctx.main.async(std::move(task)); },
      [&ctx](std::string line) { ctx.send(std::move(line), false); });
}

}  // namespace tapmill::helper::service
