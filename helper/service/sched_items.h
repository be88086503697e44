// The values of timed posting: one timed item, the session's queue of items in due order, and
// the stop conditions with their running watch and corner test.
//
// Plain values without locks; the scheduler guards them (the queue under its condition lock, the
// watch under its stop lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/platform.h"
#include "helper/service/components.h"
#include "helper/service/request.h"

namespace tapmill::helper::service {

struct SchedItem {
  uint64_t seq = 0;
  uint64_t at = 0;  // ns after the session's origin
  Req req;          // the whole item object, as the injector reads it

  // Whether this item is due before `o`: smaller at, then smaller seq.
  bool earlierThan(const SchedItem& o) const {
    return at < o.at || (at == o.at && seq < o.seq);
  }
  // Reads one item object; on a refusal sets `err` and returns nothing.
  static std::optional<SchedItem> parse(const Req& req, std::string& err);
};

class SchedQueue {
 public:
  // Inserts in due order (after items that are equal to it); true when it became the earliest
  // waiting item.
  bool insert(SchedItem item);
  std::optional<SchedItem> popFirst();
  size_t waiting() const { return items_.size() - head_; }
  const SchedItem* first() const { return waiting() ? &items_[head_] : nullptr; }
  // Discards every waiting item; returns how many there were.
  size_t clear();
  // For tests of the compaction: the storage length and the head index.
  size_t stored() const { return items_.size(); }
  size_t head() const { return head_; }

 private:
  std::vector<SchedItem> items_;
  size_t head_ = 0;
};

struct StopOn {
  double move = 0;    // points of summed motion; 0 off
  double corner = 0;  // points from a display corner; 0 off
  std::vector<HotkeyDef> keys;
  bool operator==(const StopOn&) const = default;

  // Reads `move`, `corner` and `keys` of a request object; on a refusal sets `err`.
  static std::optional<StopOn> parse(const Req& req, std::string& err);
  // Whether `p` lies in a display rectangle and within `size` of both a vertical and a
  // horizontal side of it.
  static bool inCorner(platform::Point p, const std::vector<platform::Rect>& rects, double size);
};

struct StopWatch {
  StopOn cfg;
  double sumX = 0;
  double sumY = 0;

  // The motion check: with `move` on, adds the motion to the sums and gives "move" once their
  // length reaches it; otherwise "corner" when `at` lies in a corner of `corner` points.
  std::optional<std::string> motion(double dx, double dy, platform::Point at,
                                    const std::vector<platform::Rect>& rects);
  // The key check of a press: "failsafe" for Escape (vk 53) with Control, Option and Command
  // held, whatever the stop keys; "key" for a stop key whose modifier kinds match exactly.
  std::optional<std::string> key(uint16_t vk, uint16_t usage, uint16_t mods, uint64_t flags) const;
};

}  // namespace tapmill::helper::service
