// The key vocabulary both programs carry: which macOS virtual key code belongs to which HID
// keyboard usage, the one-way aliases used only when posting, the media keys, the special keys
// that arrive as ordinary key events, and the eight modifier keys with their event flags.
//
// This file is the single source of those rows. The engine (engines/input/darwin) and the input
// helper (helper/devices) each build their own view of them, and prove at every helper start that
// they agree by comparing the keymap hash computed here. Changing a row changes the hash.
//
// Everything here is constant or pure and safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tapmill::common {

// One key: macOS virtual key code, HID usage (keyboard page 0x07, or the consumer page for the
// special keys) and the key's name as the engine reports it.
struct KeyTableRow {
  uint16_t vk;
  uint16_t usage;
  std::string_view name;
};

// One media key: the system-defined event's auxiliary key type and its HID consumer usage.
struct MediaTableRow {
  int64_t nx;
  uint16_t usage;
};

// The physical keys, one row per key. No vk and no usage occurs twice; virtual keys 52, 63, 66,
// 68, 70, 77, 108 and 112 have no row.
inline constexpr std::array<KeyTableRow, 119> kMainKeyRows{{
    {0, 0x04, "KeyA"},           {1, 0x16, "KeyS"},           {2, 0x07, "KeyD"},
    {3, 0x09, "KeyF"},           {4, 0x0B, "KeyH"},           {5, 0x0A, "KeyG"},
    {6, 0x1D, "KeyZ"},           {7, 0x1B, "KeyX"},           {8, 0x06, "KeyC"},
    {9, 0x19, "KeyV"},           {10, 0x64, "IntlBackslash"}, {11, 0x05, "KeyB"},
    {12, 0x14, "KeyQ"},          {13, 0x1A, "KeyW"},          {14, 0x08, "KeyE"},
    {15, 0x15, "KeyR"},          {16, 0x1C, "KeyY"},          {17, 0x17, "KeyT"},
    {18, 0x1E, "Digit1"},        {19, 0x1F, "Digit2"},        {20, 0x20, "Digit3"},
    {21, 0x21, "Digit4"},        {22, 0x23, "Digit6"},        {23, 0x22, "Digit5"},
    {24, 0x2E, "Equal"},         {25, 0x26, "Digit9"},        {26, 0x24, "Digit7"},
    {27, 0x2D, "Minus"},         {28, 0x25, "Digit8"},        {29, 0x27, "Digit0"},
    {30, 0x30, "BracketRight"},  {31, 0x12, "KeyO"},          {32, 0x18, "KeyU"},
    {33, 0x2F, "BracketLeft"},   {34, 0x0C, "KeyI"},          {35, 0x13, "KeyP"},
    {36, 0x28, "Enter"},         {37, 0x0F, "KeyL"},          {38, 0x0D, "KeyJ"},
    {39, 0x34, "Quote"},         {40, 0x0E, "KeyK"},          {41, 0x33, "Semicolon"},
    {42, 0x31, "Backslash"},     {43, 0x36, "Comma"},         {44, 0x38, "Slash"},
    {45, 0x11, "KeyN"},          {46, 0x10, "KeyM"},          {47, 0x37, "Period"},
    {48, 0x2B, "Tab"},           {49, 0x2C, "Space"},         {50, 0x35, "Backquote"},
    {51, 0x2A, "Backspace"},     {53, 0x29, "Escape"},        {54, 0xE7, "MetaRight"},
    {55, 0xE3, "MetaLeft"},      {56, 0xE1, "ShiftLeft"},     {57, 0x39, "CapsLock"},
    {58, 0xE2, "AltLeft"},       {59, 0xE0, "ControlLeft"},   {60, 0xE5, "ShiftRight"},
    {61, 0xE6, "AltRight"},      {62, 0xE4, "ControlRight"},  {64, 0x6C, "F17"},
    {65, 0x63, "NumpadDecimal"}, {67, 0x55, "NumpadMultiply"}, {69, 0x57, "NumpadAdd"},
    {71, 0x53, "NumLock"},       {72, 0x80, "AudioVolumeUp"}, {73, 0x81, "AudioVolumeDown"},
    {74, 0x7F, "AudioVolumeMute"}, {75, 0x54, "NumpadDivide"}, {76, 0x58, "NumpadEnter"},
    {78, 0x56, "NumpadSubtract"}, {79, 0x6D, "F18"},          {80, 0x6E, "F19"},
    {81, 0x67, "NumpadEqual"},   {82, 0x62, "Numpad0"},       {83, 0x59, "Numpad1"},
    {84, 0x5A, "Numpad2"},       {85, 0x5B, "Numpad3"},       {86, 0x5C, "Numpad4"},
    {87, 0x5D, "Numpad5"},       {88, 0x5E, "Numpad6"},       {89, 0x5F, "Numpad7"},
    {90, 0x6F, "F20"},           {91, 0x60, "Numpad8"},       {92, 0x61, "Numpad9"},
    {93, 0x89, "IntlYen"},       {94, 0x87, "IntlRo"},        {95, 0x85, "NumpadComma"},
    {96, 0x3E, "F5"},            {97, 0x3F, "F6"},            {98, 0x40, "F7"},
    {99, 0x3C, "F3"},            {100, 0x41, "F8"},           {101, 0x42, "F9"},
    {102, 0x91, "Lang2"},        {103, 0x44, "F11"},          {104, 0x90, "Lang1"},
    {105, 0x68, "F13"},          {106, 0x6B, "F16"},          {107, 0x69, "F14"},
    {109, 0x43, "F10"},          {110, 0x65, "ContextMenu"},  {111, 0x45, "F12"},
    {113, 0x6A, "F15"},          {114, 0x49, "Insert"},       {115, 0x4A, "Home"},
    {116, 0x4B, "PageUp"},       {117, 0x4C, "Delete"},       {118, 0x3D, "F4"},
    {119, 0x4D, "End"},          {120, 0x3B, "F2"},           {121, 0x4E, "PageDown"},
    {122, 0x3A, "F1"},           {123, 0x50, "ArrowLeft"},    {124, 0x4F, "ArrowRight"},
    {125, 0x51, "ArrowDown"},    {126, 0x52, "ArrowUp"},
}};

// One-way aliases: usages without a row of their own and the virtual key that stands for them
// when a key is posted. Never used to turn a virtual key into a usage.
inline constexpr std::array<KeyTableRow, 9> kExtraKeyRows{{
    {42, 0x32, "IntlHash"},
    {105, 0x46, "PrintScreen"},
    {107, 0x47, "ScrollLock"},
    {113, 0x48, "Pause"},
    {114, 0x75, "Help"},
    {81, 0x86, "NumpadEqual"},
    {104, 0x88, "KanaMode"},
    {104, 0x8A, "Convert"},
    {102, 0x8B, "NonConvert"},
}};

// Media keys: system-defined key type to consumer usage. Key types 4 (Caps Lock), 6 (power) and
// the others have no row.
inline constexpr std::array<MediaTableRow, 15> kMediaKeyRows{{
    {0, 0xE9},   // sound up
    {1, 0xEA},   // sound down
    {2, 0x6F},   // brightness up
    {3, 0x70},   // brightness down
    {5, 0x95},   // help
    {7, 0xE2},   // mute
    {14, 0xB8},  // eject
    {16, 0xCD},  // play/pause
    {17, 0xB5},  // next track
    {18, 0xB6},  // previous track
    {19, 0xB3},  // fast forward
    {20, 0xB4},  // rewind
    {21, 0x79},  // keyboard illumination up
    {22, 0x7A},  // keyboard illumination down
    {23, 0x7C},  // keyboard illumination toggle
}};

// Keyboard-page keys that are posted as media keys, not as keyboard keys: Mute, Volume Up and
// Volume Down, each with the system-defined key type it is posted as. The helper posts them on its
// main thread and holds them as media keys, so the engine and the helper both need to know them.
inline constexpr std::array<MediaTableRow, 3> kKeyboardMediaRows{{
    {7, 0x7F},  // mute
    {0, 0x80},  // sound up
    {1, 0x81},  // sound down
}};

// The key type a keyboard usage is posted as when it is one of kKeyboardMediaRows; -1 otherwise.
constexpr int64_t KeyboardMediaType(uint16_t usage) {
  for (const MediaTableRow& r : kKeyboardMediaRows) {
    if (r.usage == usage) return r.nx;
  }
  return -1;
}

// Keys that arrive as ordinary key events with these virtual keys but are reported and posted as
// media keys (the usage is a consumer-page usage).
inline constexpr std::array<KeyTableRow, 4> kSpecialKeyRows{{
    {160, 0x29F, "MissionControl"},
    {131, 0x2A2, "Launchpad"},
    {177, 0x221, "Spotlight"},
    {176, 0x0CF, "Dictation"},
}};

// Event-flag bits of the window server used by the modifier conversions.
inline constexpr uint64_t kFlagAlphaShift = 0x10000;   // Caps Lock
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;
inline constexpr uint64_t kFlagNumericPad = 0x200000;
inline constexpr uint64_t kFlagSecondaryFn = 0x800000;
inline constexpr uint64_t kDeviceFlagsMask = 0x207F;  // union of the eight device flags

// Wire modifier bits beyond the eight side-specific ones.
inline constexpr uint16_t kModCapsLock = 0x100;
inline constexpr uint16_t kModFn = 0x800;

// One modifier key: its virtual key, its wire bit, its side-specific (device-dependent) event
// flag and its generic event flag.
struct ModifierKeyRow {
  uint16_t vk;
  uint16_t wire_bit;
  uint64_t device_flag;
  uint64_t generic_flag;
};

// Caps Lock (vk 57) and fn (vk 63) are not modifier keys in this sense.
inline constexpr std::array<ModifierKeyRow, 8> kModifierKeyRows{{
    {56, 0x01, 0x2, kFlagShift},        // left Shift
    {60, 0x02, 0x4, kFlagShift},        // right Shift
    {59, 0x04, 0x1, kFlagControl},      // left Control
    {62, 0x08, 0x2000, kFlagControl},   // right Control
    {58, 0x10, 0x20, kFlagOption},      // left Option
    {61, 0x20, 0x40, kFlagOption},      // right Option
    {55, 0x40, 0x8, kFlagCommand},      // left Command
    {54, 0x80, 0x10, kFlagCommand},     // right Command
}};

// Event flags for wire modifier bits: each set side bit gives its device and generic flag, 0x100
// gives Caps Lock, 0x800 the secondary-fn flag; other bits are ignored.
uint64_t EventFlagsForMods(uint16_t mods);

// Wire modifier bits for event flags, kind by kind: a kind counts only when its generic flag is
// set, and then gives its right bit when the right-side flag is set (plus its left bit when the
// left-side flag is set too), otherwise its left bit. Caps Lock gives 0x100; `fn` gives 0x800
// (the secondary-fn flag itself is not read). EventFlagsForMods and this are inverse over every
// combination of the ten wire bits when fn is taken from bit 0x800.
uint16_t ModsForEventFlags(uint64_t flags, bool fn);

// The canonical text of four key tables: "k:" and the main rows sorted by vk as "vk=usage;",
// "|x:" and the aliases sorted by usage as "usage>vk;", "|m:" and the media rows sorted by key
// type as "nx=usage;", "|s:" and the special rows sorted by vk as "vk=usage;". The tables given
// are copied before sorting. Each program passes its own tables.
std::string KeymapCanonicalText(std::span<const KeyTableRow> main, std::span<const KeyTableRow> extras,
                                std::span<const MediaTableRow> media, std::span<const KeyTableRow> special);

// FNV-1a 64 of the bytes, written as 16 lower-case hexadecimal digits with leading zeros.
std::string KeymapHashText(std::string_view canonical);

}  // namespace tapmill::common
