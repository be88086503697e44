// The engine's copy of the input helper's key vocabulary: macOS virtual key codes to HID usages
// (hotkey checks, the legacy import), the media keys, and the keymap hash that proves at every
// helper start that both programs hold the same tables.
//
// The tables are constant and the lookups are built once and never change afterwards, so every
// function here is safe to call from any task without a lock. The rows come from
// common/key_table.h, which the helper shares.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/key_table.h"

namespace tapmill::darwin {

// One key: macOS virtual key code, HID usage and the key's name ("KeyA", "ArrowUp").
struct KeyRow {
  uint16_t vk;
  uint16_t usage;
  std::string_view code;
};

// One media key: system-defined key type and HID consumer usage.
struct MediaRow {
  int64_t nx;
  uint16_t usage;
};

// The four tables in table order: 119 main rows, the 9 posting aliases, 15 media rows and the 4
// special keys (the last only enter the canonical text).
std::span<const KeyRow> KeyRows();
std::span<const KeyRow> ExtraKeyRows();
std::span<const MediaRow> MediaRows();
std::span<const KeyRow> SpecialKeyRows();

// The HID usage of a macOS virtual key code from the main rows; nothing for a code without a row
// (aliases and special keys included).
std::optional<uint16_t> UsageForKeyCode(uint16_t vk);
// Whether a Mac keyboard reports a key with this usage (a main row has it). The aliases are not
// reportable, nor are consumer usages.
bool Reportable(uint16_t usage);

// The rest of the vocabulary, for backends and tools: usage -> virtual key and usage -> name
// (main rows, then aliases whose usage has no entry yet), and the media lookups both ways.
std::optional<uint16_t> KeyCodeForUsage(uint16_t usage);
std::optional<std::string_view> KeyCodeName(uint16_t usage);
std::optional<uint16_t> MediaUsageForType(int64_t nx);
std::optional<int64_t> MediaTypeForUsage(uint16_t usage);

// The canonical text of the engine's four tables (958 bytes) and its FNV-1a 64 hash as 16
// lower-case hex digits ("59dcae0cfc93462b"), compared with the helper's hello.
std::string KeymapCanonical();
std::string KeymapHash();

// The members of a set of usages or button numbers in ascending order.
template <class Set>
std::vector<typename Set::value_type> SortedKeys(const Set& set) {
  std::vector<typename Set::value_type> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tapmill::darwin
