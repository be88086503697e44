// Key tables, modifier conversions, media keys, the router and hotkey matching.
#include <set>
#include <string>
#include <vector>

#include "helper/devices/capture.h"
#include "helper/devices/keys.h"
#include "helper/devices/router.h"
#include "helper/selftest/selftest.h"

namespace tapmill::helper::selftest::SelfTest {
namespace {

using devices::Keymap;

// vk -> usage with the ISO exchange of vk 10 and 50, the inverse of Keymap::Vk's.
uint16_t UsageOf(uint32_t vk, bool iso) {
  if (iso && vk == 10) return 0x35;
  if (iso && vk == 50) return 0x64;
  return Keymap::VkToUsage(vk);
}

std::string Joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

void Roundtrip(const char* name, bool iso) {
  std::vector<std::string> bad;
  for (const devices::KeyRow& row : Keymap::Rows()) {
    const uint16_t u = UsageOf(row.vk, iso);
    const std::optional<uint16_t> back = u != 0 ? Keymap::Vk(u, iso) : std::nullopt;
    if (!back || *back != row.vk) bad.push_back("vk " + hex2(row.vk));
  }
  for (const devices::KeyRow& row : Keymap::Rows()) {
    if (row.usage == 0) continue;
    const std::optional<uint16_t> w = Keymap::Vk(row.usage, iso);
    if (!w || UsageOf(*w, iso) != row.usage) bad.push_back("usage " + hex2(row.usage));
  }
  check(name, bad.empty(), Joined(bad, ", "));
}

}  // namespace

void keymap() {
  const auto rows = Keymap::Rows();
  std::set<uint16_t> vks, usages;
  for (const devices::KeyRow& r : rows) {
    vks.insert(r.vk);
    usages.insert(r.usage);
  }
  check("keymap.vk-unique", vks.size() == rows.size(), "duplicate key codes");
  check("keymap.usage-unique", usages.size() == rows.size(), "duplicate usages");

  static const std::set<uint32_t> kHoles = {52, 66, 68, 70, 77, 108, 112};
  std::vector<std::string> unmapped;
  for (uint32_t vk = 0; vk <= 126; ++vk) {
    if (kHoles.count(vk) != 0) continue;
    if (Keymap::FlagOnlyKeys().count(static_cast<uint16_t>(vk)) == 0 && Keymap::VkToUsage(vk) == 0) {
      unmapped.push_back(hex2(vk));
    }
  }
  check("keymap.complete", unmapped.empty(), "unmapped key codes: " + Joined(unmapped, " "));

  Roundtrip("keymap.roundtrip-ansi", false);
  Roundtrip("keymap.roundtrip-iso", true);
  check("keymap.iso-swap", Keymap::VkToUsage(10) == 0x64 && Keymap::VkToUsage(50) == 0x35,
        "kVK_ISO_Section / kVK_ANSI_Grave do not trade usages on ISO keyboards");

  const auto& to_vk = Keymap::UsageToVK();
  std::vector<std::string> extras;
  for (const devices::KeyRow& x : Keymap::Extras()) {
    if (usages.count(x.usage) != 0) extras.push_back(hex2(x.usage) + " shadows a key");
    auto it = to_vk.find(x.usage);
    if (it == to_vk.end() || it->second != x.vk) extras.push_back(hex2(x.usage) + " not reachable");
    if (x.vk >= 256 || Keymap::VkToUsage(x.vk) == 0) extras.push_back(hex2(x.usage) + " targets no key");
  }
  check("keymap.extras-one-way", extras.empty(), Joined(extras, ", "));

  std::vector<uint16_t> wanted;
  for (uint16_t u = 0x04; u <= 0x65; ++u) wanted.push_back(u);
  wanted.push_back(0x67);
  for (uint16_t u = 0x68; u <= 0x6F; ++u) wanted.push_back(u);
  for (uint16_t u : {0x7F, 0x80, 0x81, 0x85, 0x87, 0x89, 0x90, 0x91}) wanted.push_back(u);
  for (uint16_t u = 0xE0; u <= 0xE7; ++u) wanted.push_back(u);
  std::vector<std::string> missing;
  for (uint16_t u : wanted) {
    if (to_vk.count(u) == 0) missing.push_back(hex2(u));
  }
  check("keymap.reachable", missing.empty(), "no key for usages " + Joined(missing, " "));

  bool mapped = false;
  for (uint16_t u : {0x66, 0x70, 0x71, 0x72, 0x73, 0x74, 0x7A, 0x7B, 0x7C, 0x7D}) {
    mapped = mapped || to_vk.count(u) != 0;
  }
  check("keymap.unmappable", !mapped, "Power/F21\u2013F24/Execute/Undo\u2026 must stay unmapped");

  bool mods_ok = true;
  for (const auto& [vk, key] : Keymap::ModifierKeys()) {
    const uint16_t u = vk < 256 ? Keymap::VkToUsage(vk) : 0;
    mods_ok = mods_ok && vk < 256 && u >= 0xE0 && u <= 0xE7;
  }
  check("keymap.modifiers", mods_ok);

  info("keymap.size", std::to_string(rows.size()) + " keys, " +
                          std::to_string(Keymap::Extras().size()) + " one-way extras, hash " +
                          Keymap::Hash());
}

void modifiers() {
  int differ = 0;
  for (uint32_t i = 0; i < 1024; ++i) {
    const uint16_t m = static_cast<uint16_t>((i & 0x1FF) | ((i & 0x200) != 0 ? 0x800 : 0));
    if (Keymap::Mods(Keymap::Flags(m), (m & 0x800) != 0) != m) ++differ;
  }
  check("modifiers.roundtrip", differ == 0,
        std::to_string(differ) + " of 1024 combinations differ");

  // Generic flags alone (Shift, Control, Option, Command) read as the left keys.
  const bool generic = Keymap::Mods(0x20000, false) == 0x01 && Keymap::Mods(0x40000, false) == 0x04 &&
                       Keymap::Mods(0x80000, false) == 0x10 && Keymap::Mods(0x100000, false) == 0x40;
  check("modifiers.generic-only-is-left", generic);
  check("modifiers.right-option", Keymap::Mods(0x80000 | 0x40, false) == 0x20);

  const bool changed = Keymap::ModifierDown(60, 0x20004) == std::optional<bool>(true) &&
                       Keymap::ModifierDown(56, 0x20004) == std::optional<bool>(false) &&
                       Keymap::ModifierDown(56, 0x20000) == std::optional<bool>(true) &&
                       !Keymap::ModifierDown(0, 0x20004).has_value();
  check("modifiers.flags-changed", changed);
  check("modifiers.key-flags", Keymap::KeyFlags(123) == 0xA00000 && Keymap::KeyFlags(96) == 0x800000 &&
                                   Keymap::KeyFlags(87) == 0x200000 && Keymap::KeyFlags(0) == 0);
  check("modifiers.held", Keymap::Mods(Keymap::Flags(devices::VkSet{55, 61}), false) == 0x60);
}

void media() {
  const auto rows = Keymap::Media();
  std::set<int64_t> types;
  std::set<uint16_t> usages;
  for (const devices::MediaRow& r : rows) {
    types.insert(r.nx);
    usages.insert(r.usage);
  }
  check("media.bijective", types.size() == rows.size() && usages.size() == rows.size());

  bool round = true;
  for (const devices::MediaRow& r : rows) {
    const devices::MediaRow* by_usage = nullptr;
    const devices::MediaRow* by_type = nullptr;
    for (const devices::MediaRow& o : rows) {
      if (!by_usage && o.usage == r.usage) by_usage = &o;
      if (!by_type && o.nx == r.nx) by_type = &o;
    }
    round = round && by_usage && by_usage->nx == r.nx && by_type && by_type->usage == r.usage;
  }
  check("media.roundtrip", round);

  const auto special = Keymap::Special();
  std::set<uint16_t> svks, susages;
  bool special_ok = true;
  for (const devices::KeyRow& s : special) {
    svks.insert(s.vk);
    susages.insert(s.usage);
    special_ok = special_ok && usages.count(s.usage) == 0;
    if (s.vk < 256) special_ok = special_ok && Keymap::VkToUsage(s.vk) == 0;
    for (const devices::KeyRow& o : special) {
      if (o.usage == s.usage) {
        special_ok = special_ok && o.vk == s.vk;
        break;
      }
    }
  }
  check("media.special-keys",
        special_ok && svks.size() == special.size() && susages.size() == special.size());

  check("media.power-stays-local", types.count(6) == 0 && usages.count(0x30) == 0);

  // The keyboard page's own volume keys (mute, up, down) are main rows, not media rows.
  check("media.keyboard-page-volume", Keymap::VkToUsage(74) == 0x7F && Keymap::VkToUsage(72) == 0x80 &&
                                          Keymap::VkToUsage(73) == 0x81 && usages.count(0x7F) == 0 &&
                                          usages.count(0x80) == 0 && usages.count(0x81) == 0);
  // Play/pause, next and previous travel as consumer usages 0xCD, 0xB5 and 0xB6.
  check("media.buttons", usages.count(0xCD) != 0 && usages.count(0xB5) != 0 && usages.count(0xB6) != 0);
}

void router() {
  const devices::Route both{true, true}, engine{false, true}, neither{false, false};
  devices::Router a;
  check("router.local-press", a.key(59, true, false, false) == both);
  check("router.release-after-switch-stays-local", a.key(59, false, false, true) == both);
  check("router.captured-press", a.key(0, true, false, true) == engine);
  check("router.captured-repeat-after-return", a.key(0, true, true, false) == neither);
  check("router.captured-release-after-return", a.key(0, false, false, false) == engine);

  devices::Router b;
  b.key(1, true, false, false);
  check("router.local-repeat-while-captured", b.key(1, true, true, true) == neither);
  check("router.local-release-while-captured", b.key(1, false, false, true) == both);

  devices::Router c;
  c.button(1, true, false);
  check("router.drag-across-switch", c.button(1, false, true) == both);
  c.button(2, true, true);
  check("router.button-release-after-return", c.button(2, false, false) == engine);
  c.button(1, true, false);
  check("router.plain-click", c.button(1, false, false) == both);

  devices::Router d;
  d.localKeys = {56, 0};
  check("router.local-modifiers", d.localModifiers() == std::set<uint16_t>{56});
}

void hotkeys() {
  // Command-Shift-S (usage 0x16, kinds Shift 1 + Command 8).
  const devices::Hotkey hk{"save", 0x16, 9};
  check("hotkey.either-side", devices::HotkeyMatches(hk, 0x16, 0x01 | 0x40) &&
                                  devices::HotkeyMatches(hk, 0x16, 0x02 | 0x80) &&
                                  devices::HotkeyMatches(hk, 0x16, 0x03 | 0xC0));
  check("hotkey.extra-modifier", !devices::HotkeyMatches(hk, 0x16, 0x01 | 0x40 | 0x10));
  check("hotkey.locks-ignored", devices::HotkeyMatches(hk, 0x16, 0x01 | 0x40 | 0x100 | 0x800));
  check("hotkey.other-key", !devices::HotkeyMatches(hk, 0x17, 0x01 | 0x40));
}

}  // namespace tapmill::helper::selftest::SelfTest
