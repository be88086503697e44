#include "engines/input/darwin/keys.h"

#include <unordered_map>
#include <unordered_set>

namespace tapmill::darwin {
namespace {

namespace ct = ::tapmill::common;

template <size_t N>
constexpr std::array<KeyRow, N> ToKeyRows(const std::array<ct::KeyTableRow, N>& rows) {
  std::array<KeyRow, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = KeyRow{rows[i].vk, rows[i].usage, rows[i].name};
  return out;
}

template <size_t N>
constexpr std::array<MediaRow, N> ToMediaRows(const std::array<ct::MediaTableRow, N>& rows) {
  std::array<MediaRow, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = MediaRow{rows[i].nx, rows[i].usage};
  return out;
}

constexpr auto kKeyRows = ToKeyRows(ct::kMainKeyRows);
constexpr auto kExtraRows = ToKeyRows(ct::kExtraKeyRows);
constexpr auto kMediaRows = ToMediaRows(ct::kMediaKeyRows);
constexpr auto kSpecialRows = ToKeyRows(ct::kSpecialKeyRows);

// The six lookups, filled in table order; built on first use and immutable afterwards.
struct Lookups {
  std::unordered_map<uint16_t, uint16_t> vk_to_usage;
  std::unordered_map<uint16_t, uint16_t> usage_to_vk;
  std::unordered_set<uint16_t> reportable;
  std::unordered_map<uint16_t, std::string_view> usage_to_name;
  std::unordered_map<int64_t, uint16_t> media_to_usage;
  std::unordered_map<uint16_t, int64_t> usage_to_media;
};

const Lookups& Tables() {
  static const Lookups* const t = [] {
    auto* l = new Lookups();
    for (const KeyRow& r : kKeyRows) {
      l->vk_to_usage.emplace(r.vk, r.usage);
      l->usage_to_vk.emplace(r.usage, r.vk);
      l->reportable.insert(r.usage);
      l->usage_to_name.emplace(r.usage, r.code);
    }
    for (const KeyRow& r : kExtraRows) {  // emplace keeps an entry a main row made
      l->usage_to_vk.emplace(r.usage, r.vk);
      l->usage_to_name.emplace(r.usage, r.code);
    }
    for (const MediaRow& r : kMediaRows) {
      l->media_to_usage.emplace(r.nx, r.usage);
      l->usage_to_media.emplace(r.usage, r.nx);
    }
    return l;
  }();
  return *t;
}

template <class Map>
auto Find(const Map& m, const typename Map::key_type& k) -> std::optional<typename Map::mapped_type> {
  auto it = m.find(k);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::vector<ct::KeyTableRow> Common(std::span<const KeyRow> rows) {
  std::vector<ct::KeyTableRow> out;
  out.reserve(rows.size());
  for (const KeyRow& r : rows) out.push_back({r.vk, r.usage, r.code});
  return out;
}

}  // namespace

std::span<const KeyRow> KeyRows() { return kKeyRows; }
std::span<const KeyRow> ExtraKeyRows() { return kExtraRows; }
std::span<const MediaRow> MediaRows() { return kMediaRows; }
std::span<const KeyRow> SpecialKeyRows() { return kSpecialRows; }

std::optional<uint16_t> UsageForKeyCode(uint16_t vk) { return Find(Tables().vk_to_usage, vk); }
bool Reportable(uint16_t usage) { return Tables().reportable.count(usage) != 0; }
std::optional<uint16_t> KeyCodeForUsage(uint16_t usage) { return Find(Tables().usage_to_vk, usage); }
std::optional<std::string_view> KeyCodeName(uint16_t usage) { return Find(Tables().usage_to_name, usage); }
std::optional<uint16_t> MediaUsageForType(int64_t nx) { return Find(Tables().media_to_usage, nx); }
std::optional<int64_t> MediaTypeForUsage(uint16_t usage) { return Find(Tables().usage_to_media, usage); }

std::string KeymapCanonical() {
  std::vector<ct::MediaTableRow> media;
  media.reserve(kMediaRows.size());
  for (const MediaRow& r : kMediaRows) media.push_back({r.nx, r.usage});
  return ct::KeymapCanonicalText(Common(kKeyRows), Common(kExtraRows), media, Common(kSpecialRows));
}

std::string KeymapHash() { return ct::KeymapHashText(KeymapCanonical()); }

}  // namespace tapmill::darwin
