#include "helper/devices/keys.h"

#include <vector>

namespace tapmill::helper::devices {
namespace {

namespace ct = ::tapmill::common;

template <size_t N>
constexpr std::array<KeyRow, N> StripNames(const std::array<ct::KeyTableRow, N>& rows) {
  std::array<KeyRow, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = KeyRow{rows[i].vk, rows[i].usage};
  return out;
}

template <size_t N>
constexpr std::array<MediaRow, N> ToMedia(const std::array<ct::MediaTableRow, N>& rows) {
  std::array<MediaRow, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = MediaRow{rows[i].nx, rows[i].usage};
  return out;
}

constexpr auto kRows = StripNames(ct::kMainKeyRows);
constexpr auto kExtras = StripNames(ct::kExtraKeyRows);
constexpr auto kMedia = ToMedia(ct::kMediaKeyRows);
constexpr auto kSpecial = StripNames(ct::kSpecialKeyRows);

// Built at compile time, so the lookup on the tap thread is a plain index.
constexpr std::array<uint16_t, 256> kVkToUsage = [] {
  std::array<uint16_t, 256> t{};
  for (const KeyRow& r : kRows) t[r.vk] = r.usage;
  return t;
}();

template <class Row>
std::vector<ct::KeyTableRow> Named(std::span<const Row> rows) {
  std::vector<ct::KeyTableRow> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back({r.vk, r.usage, {}});
  return out;
}

}  // namespace

std::span<const KeyRow> Keymap::Rows() { return kRows; }
std::span<const KeyRow> Keymap::Extras() { return kExtras; }
std::span<const MediaRow> Keymap::Media() { return kMedia; }
std::span<const KeyRow> Keymap::Special() { return kSpecial; }

const std::unordered_map<uint16_t, ModifierKey>& Keymap::ModifierKeys() {
  static const auto* const m = [] {
    auto* t = new std::unordered_map<uint16_t, ModifierKey>();
    for (const ct::ModifierKeyRow& r : ct::kModifierKeyRows) {
      t->emplace(r.vk, ModifierKey{r.wire_bit, r.device_flag, r.generic_flag});
    }
    return t;
  }();
  return *m;
}

const std::unordered_set<uint16_t>& Keymap::FunctionKeys() {
  static const auto* const s = new std::unordered_set<uint16_t>{
      122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113,  // F1-F15
      106, 64, 79, 80, 90,                                                    // F16-F20
      114, 115, 116, 117, 119, 121,  // Insert/Help, Home, Page Up, forward Delete, End, Page Down
      123, 124, 125, 126,            // arrows
  };
  return *s;
}

const std::unordered_set<uint16_t>& Keymap::NumericPadKeys() {
  static const auto* const s = new std::unordered_set<uint16_t>{
      65, 67, 69, 71, 75, 76, 78, 81, 82, 83, 84, 85, 86, 87, 88, 89, 91, 92, 95,
      123, 124, 125, 126,  // the arrows are in both sets
  };
  return *s;
}

const std::unordered_set<uint16_t>& Keymap::FlagOnlyKeys() {
  static const auto* const s = new std::unordered_set<uint16_t>{63};
  return *s;
}

uint16_t Keymap::VkToUsage(uint32_t vk) { return vk < kVkToUsage.size() ? kVkToUsage[vk] : 0; }

const std::unordered_map<uint16_t, uint16_t>& Keymap::UsageToVK() {
  static const auto* const m = [] {
    auto* t = new std::unordered_map<uint16_t, uint16_t>();
    for (const KeyRow& r : kRows) t->emplace(r.usage, r.vk);
    for (const KeyRow& r : kExtras) t->emplace(r.usage, r.vk);  // keeps an existing entry
    return t;
  }();
  return *m;
}

std::optional<uint16_t> Keymap::Vk(uint16_t usage, bool iso) {
  if (iso) {
    if (usage == 0x35) return uint16_t{10};
    if (usage == 0x64) return uint16_t{50};
  }
  const auto& m = UsageToVK();
  auto it = m.find(usage);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

uint64_t Keymap::Flags(uint16_t mods) { return ct::EventFlagsForMods(mods); }

uint64_t Keymap::Flags(const VkSet& held_modifiers) {
  const auto& mk = ModifierKeys();
  uint16_t mods = 0;
  for (uint16_t vk : held_modifiers) {
    auto it = mk.find(vk);
    if (it != mk.end()) mods |= it->second.wire_bit;
  }
  return Flags(mods);
}

uint16_t Keymap::Mods(uint64_t flags, bool fn) { return ct::ModsForEventFlags(flags, fn); }

bool HotkeyMatches(const Hotkey& hk, uint16_t usage, uint16_t mods) {
  return hk.usage == usage && hk.kinds == Keymap::Kinds(mods);
}

uint8_t Keymap::Kinds(uint16_t mods) {
  uint8_t k = 0;
  if (mods & 0x03) k |= 1;
  if (mods & 0x0c) k |= 2;
  if (mods & 0x30) k |= 4;
  if (mods & 0xc0) k |= 8;
  return k;
}

uint64_t Keymap::KeyFlags(uint16_t vk) {
  uint64_t f = 0;
  if (FunctionKeys().count(vk)) f |= ct::kFlagSecondaryFn;
  if (NumericPadKeys().count(vk)) f |= ct::kFlagNumericPad;
  return f;
}

std::optional<bool> Keymap::ModifierDown(uint16_t vk, uint64_t flags) {
  const auto& mk = ModifierKeys();
  auto it = mk.find(vk);
  if (it == mk.end()) return std::nullopt;
  if (flags & ct::kDeviceFlagsMask) return (flags & it->second.device_flag) != 0;
  return (flags & it->second.generic_flag) != 0;
}

bool Keymap::IsModifier(uint16_t vk) { return ModifierKeys().count(vk) != 0; }

std::string Keymap::Canonical() {
  std::vector<ct::MediaTableRow> media;
  media.reserve(kMedia.size());
  for (const MediaRow& r : kMedia) media.push_back({r.nx, r.usage});
  return ct::KeymapCanonicalText(Named<KeyRow>(kRows), Named<KeyRow>(kExtras), media, Named<KeyRow>(kSpecial));
}

std::string Keymap::Hash() { return ct::KeymapHashText(Canonical()); }

}  // namespace tapmill::helper::devices
