#include "engines/tapmill/model/keys.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace tapmill::model {
namespace {

// Display names by HID usage; an empty entry means the usage has no name.
constexpr size_t kTableSize = 232;

struct NameTable {
  std::array<std::string_view, kTableSize> names{};

  constexpr NameTable() {
    const struct {
      uint16_t usage;
      std::string_view name;
    } fixed[] = {
        {40, "Return"},       {41, "Esc"},           {42, "Backspace"},    {43, "Tab"},
        {44, "Space"},        {45, "-"},             {46, "="},            {47, "["},
        {48, "]"},            {49, "\\"},            {50, "#"},            {51, ";"},
        {52, "'"},            {53, "`"},             {54, ","},            {55, "."},
        {56, "/"},            {57, "Caps Lock"},     {70, "Print Screen"}, {71, "Scroll Lock"},
        {72, "Pause"},        {73, "Insert"},        {74, "Home"},         {75, "Page Up"},
        {76, "Delete"},       {77, "End"},           {78, "Page Down"},    {79, "Right"},
        {80, "Left"},         {81, "Down"},          {82, "Up"},           {83, "Num Lock"},
        {84, "Num /"},        {85, "Num *"},         {86, "Num -"},        {87, "Num +"},
        {88, "Num Enter"},    {99, "Num ."},         {100, "\\ (ISO)"},    {101, "Menu"},
        {103, "Num ="},       {117, "Help"},         {127, "Mute"},        {128, "Volume Up"},
        {129, "Volume Down"}, {133, "Num ,"},        {224, "Control"},     {225, "Shift"},
        {226, "Alt"},         {227, "Meta"},         {228, "Right Control"}, {229, "Right Shift"},
        {230, "Right Alt"},   {231, "Right Meta"},
    };
    for (const auto& f : fixed) names[f.usage] = f.name;
    constexpr std::string_view kLetters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                             "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                             "S", "T", "U", "V", "W", "X", "Y", "Z"};
    for (size_t i = 0; i < 26; ++i) names[4 + i] = kLetters[i];
    constexpr std::string_view kDigits[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
    for (size_t i = 0; i < 10; ++i) names[30 + i] = kDigits[i];
    constexpr std::string_view kPad[] = {"Num 1", "Num 2", "Num 3", "Num 4", "Num 5",
                                         "Num 6", "Num 7", "Num 8", "Num 9", "Num 0"};
    for (size_t i = 0; i < 10; ++i) names[89 + i] = kPad[i];
    constexpr std::string_view kF[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                       "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                       "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
    for (size_t i = 0; i < 12; ++i) names[58 + i] = kF[i];
    for (size_t i = 0; i < 12; ++i) names[104 + i] = kF[12 + i];
  }
};

constexpr NameTable kNames;

// The word of the Meta (Command) key outside macOS.
std::string_view MetaWord(std::string_view os) { return os == "windows" ? "Win" : "Super"; }

}  // namespace

uint16_t FoldMods(uint16_t mods) {
  uint16_t out = 0;
  if (mods & (kModLeftShift | kModRightShift)) out |= kModLeftShift;
  if (mods & (kModLeftControl | kModRightControl)) out |= kModLeftControl;
  if (mods & (kModLeftOption | kModRightOption)) out |= kModLeftOption;
  if (mods & (kModLeftCommand | kModRightCommand)) out |= kModLeftCommand;
  return out;
}

std::string KeyName(uint16_t usage, std::string_view os) {
  if (os == "darwin") {
    switch (usage) {
      case 42: return "Delete";
      case 76: return "Forward Delete";
      case 226: return "Option";
      case 227: return "Command";
      case 230: return "Right Option";
      case 231: return "Right Command";
      default: break;
    }
  } else if (usage == 227) {
    return std::string(MetaWord(os));
  } else if (usage == 231) {
    return "Right " + std::string(MetaWord(os));
  }
  if (usage < kTableSize && !kNames.names[usage].empty()) return std::string(kNames.names[usage]);
  return fmt::format("Key 0x{:02X}", usage);
}

std::string ModifierSymbols(uint16_t mods) {
  const uint16_t kinds = FoldMods(mods);
  std::string out;
  if (kinds & kModLeftControl) out += "\u2303";
  if (kinds & kModLeftOption) out += "\u2325";
  if (kinds & kModLeftShift) out += "\u21E7";
  if (kinds & kModLeftCommand) out += "\u2318";
  return out;
}

std::string ComboDisplay(uint16_t usage, uint16_t mods, std::string_view os) {
  if (usage == 0) return {};
  if (os == "darwin") return ModifierSymbols(mods) + KeyName(usage, os);
  const uint16_t kinds = FoldMods(mods);
  std::string out;
  auto add = [&out](std::string_view word) {
    if (!out.empty()) out += '+';
    out += word;
  };
  if (kinds & kModLeftControl) add("Ctrl");
  if (kinds & kModLeftOption) add("Alt");
  if (kinds & kModLeftShift) add("Shift");
  if (kinds & kModLeftCommand) add(KeyName(227, os));
  add(KeyName(usage, os));
  return out;
}

}  // namespace tapmill::model
