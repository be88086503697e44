// Key combinations and the names a person sees for keys.
//
// A Combo names a key by its HID keyboard usage plus the modifier bits held with it; it is how
// hotkeys are stored in settings, profiles and macros. Everything here is a pure function of its
// arguments and safe for concurrent use (the key name table is built once, before main).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tapmill::model {

// Modifier bits: left/right Shift, Control, Option (Alt), Command (Meta). The legacy import may
// also set Caps Lock and fn, which comparisons and display ignore.
inline constexpr uint16_t kModLeftShift = 0x01;
inline constexpr uint16_t kModRightShift = 0x02;
inline constexpr uint16_t kModLeftControl = 0x04;
inline constexpr uint16_t kModRightControl = 0x08;
inline constexpr uint16_t kModLeftOption = 0x10;
inline constexpr uint16_t kModRightOption = 0x20;
inline constexpr uint16_t kModLeftCommand = 0x40;
inline constexpr uint16_t kModRightCommand = 0x80;
inline constexpr uint16_t kModCapsLock = 0x100;
inline constexpr uint16_t kModFn = 0x800;

// Maps a modifier set onto one bit per kind (Shift 0x01, Control 0x04, Option 0x10, Command
// 0x40), so that left, right and both sides compare equal; every other bit is dropped.
uint16_t FoldMods(uint16_t mods);

struct Combo {
  uint16_t Usage = 0;  // HID keyboard usage; 0 means no key
  uint16_t Mods = 0;   // modifier bits

  // Empty when there is no key, whatever the modifiers.
  bool IsZero() const { return Usage == 0; }
  // Same key with the same modifier kinds, regardless of side, Caps Lock and fn.
  bool Same(const Combo& other) const {
    return Usage == other.Usage && FoldMods(Mods) == FoldMods(other.Mods);
  }
  bool operator==(const Combo&) const = default;
};

template <class M>
void JsonFields(M& m, Combo& c) {
  m("usage", c.Usage);
  m("mods", c.Mods);
}

// The display name of a key on an operating system ("darwin", "linux", "windows", ...); unknown
// usages read "Key 0x%02X".
std::string KeyName(uint16_t usage, std::string_view os);

// The macOS symbols of the modifier kinds present, always in the order ⌃⌥⇧⌘; empty when none.
std::string ModifierSymbols(uint16_t mods);

// The text the app shows for a combination: "⌥⌘S" on "darwin", "Ctrl+Shift+F6" elsewhere; empty
// when the usage is 0.
std::string ComboDisplay(uint16_t usage, uint16_t mods, std::string_view os);

}  // namespace tapmill::model
