#include "common/key_table.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tapmill::common {
namespace {

// A tiny compile-time check that the main table keeps its promises: no vk and no usage twice,
// and no alias usage shadowed by a main row (every row enters the usage lookups).
constexpr bool TablesAreConsistent() {
  for (size_t i = 0; i < kMainKeyRows.size(); ++i) {
    for (size_t j = i + 1; j < kMainKeyRows.size(); ++j) {
      if (kMainKeyRows[i].vk == kMainKeyRows[j].vk) return false;
      if (kMainKeyRows[i].usage == kMainKeyRows[j].usage) return false;
    }
    for (const KeyTableRow& x : kExtraKeyRows) {
      if (x.usage == kMainKeyRows[i].usage) return false;
    }
  }
  return true;
}
static_assert(TablesAreConsistent());

struct Side {
  uint64_t generic;
  uint64_t left_flag, right_flag;
  uint16_t left_bit, right_bit;
};
constexpr std::array<Side, 4> kSides{{
    {kFlagShift, 0x2, 0x4, 0x01, 0x02},
    {kFlagControl, 0x1, 0x2000, 0x04, 0x08},
    {kFlagOption, 0x20, 0x40, 0x10, 0x20},
    {kFlagCommand, 0x8, 0x10, 0x40, 0x80},
}};

}  // namespace

uint64_t EventFlagsForMods(uint16_t mods) {
  uint64_t flags = 0;
  for (const ModifierKeyRow& m : kModifierKeyRows) {
    if (mods & m.wire_bit) flags |= m.device_flag | m.generic_flag;
  }
  if (mods & kModCapsLock) flags |= kFlagAlphaShift;
  if (mods & kModFn) flags |= kFlagSecondaryFn;
  return flags;
}

uint16_t ModsForEventFlags(uint64_t flags, bool fn) {
  uint16_t mods = 0;
  for (const Side& s : kSides) {
    if (!(flags & s.generic)) continue;
    bool left = flags & s.left_flag;
    bool right = flags & s.right_flag;
    if (left || !right) mods |= s.left_bit;
    if (right) mods |= s.right_bit;
  }
  if (flags & kFlagAlphaShift) mods |= kModCapsLock;
  if (fn) mods |= kModFn;
  return mods;
}

std::string KeymapCanonicalText(std::span<const KeyTableRow> main, std::span<const KeyTableRow> extras,
                                std::span<const MediaTableRow> media, std::span<const KeyTableRow> special) {
  auto by_vk = [](const KeyTableRow& a, const KeyTableRow& b) { return a.vk < b.vk; };
  std::string out;
  out.reserve(1024);

  std::vector<KeyTableRow> rows(main.begin(), main.end());
  std::stable_sort(rows.begin(), rows.end(), by_vk);
  out += "k:";
  for (const KeyTableRow& r : rows) fmt::format_to(std::back_inserter(out), "{}={};", r.vk, r.usage);

  rows.assign(extras.begin(), extras.end());
  std::stable_sort(rows.begin(), rows.end(), [](const KeyTableRow& a, const KeyTableRow& b) { return a.usage < b.usage; });
  out += "|x:";
  for (const KeyTableRow& r : rows) fmt::format_to(std::back_inserter(out), "{}>{};", r.usage, r.vk);

  std::vector<MediaTableRow> m(media.begin(), media.end());
  std::stable_sort(m.begin(), m.end(), [](const MediaTableRow& a, const MediaTableRow& b) { return a.nx < b.nx; });
  out += "|m:";
  for (const MediaTableRow& r : m) fmt::format_to(std::back_inserter(out), "{}={};", r.nx, r.usage);

  rows.assign(special.begin(), special.end());
  std::stable_sort(rows.begin(), rows.end(), by_vk);
  out += "|s:";
  for (const KeyTableRow& r : rows) fmt::format_to(std::back_inserter(out), "{}={};", r.vk, r.usage);
  return out;
}

std::string KeymapHashText(std::string_view canonical) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : canonical) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

}  // namespace tapmill::common
