#include "helper/devices/layouts.h"

#include "common/text.h"

namespace tapmill::helper::devices {
namespace {

constexpr uint32_t kLayoutANSI = 0x414E5349;  // 'ANSI'
constexpr uint32_t kLayoutJIS = 0x4A495320;   // 'JIS '
constexpr uint32_t kLayoutISO = 0x49534F20;   // 'ISO '

}  // namespace

std::string_view KbKindName(KbKind k) {
  switch (k) {
    case KbKind::kAnsi: return "ansi";
    case KbKind::kIso: return "iso";
    case KbKind::kJis: return "jis";
    default: return "unknown";
  }
}

std::optional<KbKind> KbKindFromRaw(uint32_t raw) {
  if (raw > 3) return std::nullopt;
  return static_cast<KbKind>(raw);
}

Layout::Layout(platform::Platform& platform) : platform_(platform) {
  for (uint32_t t = 0; t < 256; ++t) {
    switch (platform_.input_sources.LayoutType(t)) {
      case kLayoutANSI: kinds_[t] = KbKind::kAnsi; break;
      case kLayoutJIS: kinds_[t] = KbKind::kJis; break;
      case kLayoutISO: kinds_[t] = KbKind::kIso; break;
      default: kinds_[t] = KbKind::kUnknown; break;
    }
  }
  inject_type_ = platform_.input_sources.KeyboardType();
}

Layout& Layout::shared() {
  static Layout* layout = new Layout(platform::Default());
  return *layout;
}

void Layout::refresh() {
  platform::InputSources& is = platform_.input_sources;
  std::optional<std::string> data;
  std::string id, lang, name;
  std::optional<platform::InputSource> src = is.CurrentKeyboardLayoutSource();
  if (src) {
    data = src->unicode_layout_data;
    id = src->id.value_or("");
    lang = language(*src);
    name = src->localized_name.value_or("");
  }
  if (!src || !data) {
    // An input method without key-layout data: describe the ASCII-capable layout instead.
    if (auto ascii = is.CurrentASCIICapableKeyboardLayoutSource()) {
      data = ascii->unicode_layout_data;
      id = ascii->id.value_or("");
      lang = language(*ascii);
      name = ascii->localized_name.value_or("");
    }
  }
  const uint32_t type = is.KeyboardType();
  std::lock_guard l(lock_);
  uchr_ = std::move(data);
  source_ = std::move(id);
  source_lang_ = std::move(lang);
  source_name_ = std::move(name);
  inject_type_ = type;
}

KbKind Layout::injectKind() {
  uint32_t local = 0;
  uint32_t inject = 0;
  {
    std::lock_guard l(lock_);
    local = local_type_;
    inject = inject_type_;
  }
  return local != 0 ? kinds_[local & 0xff] : kinds_[inject & 0xff];
}

uint32_t Layout::injectType() {
  std::lock_guard l(lock_);
  return local_type_ != 0 ? local_type_ : inject_type_;
}

void Layout::setLocalType(int64_t keyboard_type) {
  if (keyboard_type < 1 || keyboard_type > 255) return;
  std::lock_guard l(lock_);
  local_type_ = static_cast<uint32_t>(keyboard_type);
}

Layout::Status Layout::status() {
  std::lock_guard l(lock_);
  return Status{source_, source_lang_, source_name_};
}

std::optional<std::string> Layout::layoutData() {
  std::lock_guard l(lock_);
  return uchr_;
}

std::string Layout::language(const platform::InputSource& source) {
  if (!source.languages || source.languages->empty()) return "";
  return source.languages->front();
}

std::string Layout::printable(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) {
      n = 4, cp = c & 0x07;
    } else if (c >= 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xC0) {
      n = 2, cp = c & 0x1F;
    }
    for (size_t k = 1; k < n && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (cp < 32 || cp == 127 || (cp >= 0xF700 && cp <= 0xF8FF)) return "";
    i += n;
  }
  return std::string(text);
}

uint32_t Layout::carbonMods(uint64_t flags) {
  uint32_t m = 0;
  if (flags & 0x20000) m += 2;  // Shift
  if (flags & 0x80000) m += 8;  // Option
  if (flags & 0x10000) m += 4;  // Caps Lock
  return m;
}

std::string Layout::translate(const std::optional<std::string>& layout_data, uint16_t vk,
                              uint32_t mods, uint32_t keyboard_type, uint32_t& dead_state) {
  if (!layout_data || layout_data->empty()) return "";
  char16_t buf[16];
  size_t len = 0;
  if (platform_.input_sources.TranslateKey(*layout_data, vk, mods, keyboard_type, &dead_state, 16,
                                           &len, buf) != 0) {
    return "";
  }
  std::string out;
  for (size_t i = 0; i < len && i < 16; ++i) {
    char32_t cp = buf[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len && buf[i + 1] >= 0xDC00 && buf[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (buf[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    common::AppendRune(out, cp);
  }
  return out;
}

std::optional<std::string> Layout::installedLayout(const std::string& id) {
  std::vector<platform::InputSource> sources = platform_.input_sources.InstalledSources(id);
  if (sources.empty()) return std::nullopt;
  return sources.front().unicode_layout_data;
}

}  // namespace tapmill::helper::devices
