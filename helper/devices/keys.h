// The input helper's fixed key vocabulary: virtual key <-> HID usage, the posting aliases, media
// and special keys, the modifier keys with their event flags, and the keymap hash sent in hello.
//
// Keymap is a set of constant tables and pure functions; it has no instances and no mutable
// state. Its derived tables are built once, on first use, under a thread-safe one-time
// initialisation, and are read-only afterwards: every function may be called from any thread
// (tap thread, request reader, posting thread, main thread) without a lock, and after the first
// use no lookup allocates. The rows come from common/key_table.h, which the engine shares.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/key_table.h"

namespace tapmill::helper::devices {

// One key: macOS virtual key code and HID usage.
struct KeyRow {
  uint16_t vk;
  uint16_t usage;
};

// One media key: system-defined key type and HID consumer usage.
struct MediaRow {
  int64_t nx;
  uint16_t usage;
};

// A modifier key's wire bit, its side-specific (device) event flag and its generic event flag.
struct ModifierKey {
  uint16_t wire_bit;
  uint64_t device_flag;
  uint64_t generic_flag;
};

// A registered hotkey: usage 1..65535 and side-less kinds (1 Shift, 2 Control, 4 Option,
// 8 Command).
struct Hotkey {
  std::string id;
  uint16_t usage = 0;
  uint8_t kinds = 0;
  bool operator==(const Hotkey&) const = default;
};

// Whether a key press (usage and wire modifier bits) matches a hotkey: the same usage and exactly
// the hotkey's modifier kinds, either side of each; Caps Lock and fn do not count.
bool HotkeyMatches(const Hotkey& hk, uint16_t usage, uint16_t mods);

// A set of virtual keys currently held (as the injector keeps them).
using VkSet = std::unordered_set<uint16_t>;

struct Keymap {
  Keymap() = delete;

  // The four tables, in table order: 119 main rows, 9 posting aliases, 15 media rows, 4 special
  // keys (arrive as key events, are reported and posted as media keys).
  static std::span<const KeyRow> Rows();
  static std::span<const KeyRow> Extras();
  static std::span<const MediaRow> Media();
  static std::span<const KeyRow> Special();

  // The eight modifier keys by virtual key. Caps Lock (57) and fn (63) are not among them.
  static const std::unordered_map<uint16_t, ModifierKey>& ModifierKeys();
  // The 30 keys whose posted events carry the secondary-fn flag (F1-F20, the navigation block,
  // the arrows).
  static const std::unordered_set<uint16_t>& FunctionKeys();
  // The 23 keys whose posted events carry the numeric-pad flag (the keypad and the arrows).
  static const std::unordered_set<uint16_t>& NumericPadKeys();
  // Keys that only change flags: fn (63) alone.
  static const std::unordered_set<uint16_t>& FlagOnlyKeys();

  // Usage of a virtual key from the main rows (0 for a key without a row and for vk >= 256). The
  // aliases never enter this direction. A direct array index.
  static uint16_t VkToUsage(uint32_t vk);
  // Usage -> virtual key: every main row, then every alias whose usage has no entry yet
  // (128 entries).
  static const std::unordered_map<uint16_t, uint16_t>& UsageToVK();

  // The virtual key that posts `usage`, or nothing. On ISO keyboards usages 0x35 and 0x64 trade
  // places (0x35 gives vk 10, 0x64 gives vk 50).
  static std::optional<uint16_t> Vk(uint16_t usage, bool iso);

  // Event flags for wire modifier bits (device and generic flag of each set side bit; 0x100 Caps
  // Lock; 0x800 secondary fn; other bits ignored).
  static uint64_t Flags(uint16_t mods);
  // Event flags for the modifier keys among the held virtual keys (other keys are ignored).
  static uint64_t Flags(const VkSet& held_modifiers);
  // Wire modifier bits for event flags; fn supplies 0x800 (the secondary-fn flag is not read).
  // A device flag without its generic flag counts for nothing.
  static uint16_t Mods(uint64_t flags, bool fn);
  // The side-less kinds of wire modifier bits: 1 Shift (0x01, 0x02), 2 Control (0x04, 0x08),
  // 4 Option (0x10, 0x20), 8 Command (0x40, 0x80); Caps Lock, fn and other bits do not count.
  static uint8_t Kinds(uint16_t mods);
  // Flags a posted key event carries beyond the modifiers: secondary fn for function keys,
  // numeric pad for keypad keys (the arrows get both).
  static uint64_t KeyFlags(uint16_t vk);
  // For one of the eight modifier keys in a flags-changed event: whether it is down. When the
  // flags hold any device flag, that key's own device flag decides; otherwise its generic flag.
  // Nothing for any other key.
  static std::optional<bool> ModifierDown(uint16_t vk, uint64_t flags);
  static bool IsModifier(uint16_t vk);

  // The canonical text of the four tables (958 bytes for these tables) and its FNV-1a 64 hash
  // as 16 lower-case hex digits, which the engine compares with its own.
  static std::string Canonical();
  static std::string Hash();
};

}  // namespace tapmill::helper::devices
