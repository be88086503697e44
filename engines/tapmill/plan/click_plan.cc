#include "engines/tapmill/plan/click_plan.h"

#include <algorithm>
#include <cmath>

namespace tapmill::plan {

namespace {

int64_t ButtonOf(std::string_view action) {
  if (action == model::kActionRight) return 2;
  if (action == model::kActionMiddle) return 3;
  if (action == model::kActionBack) return 4;
  if (action == model::kActionForward) return 5;
  return 1;
}

int64_t CountOf(std::string_view action) {
  if (action == model::kActionDouble) return 2;
  if (action == model::kActionTriple) return 3;
  return 1;
}

model::ClickSettings Normalized(const model::ClickSettings& s) {
  model::ClickSettings c = s;
  c.Normalize();
  return c;
}

}  // namespace

ClickPlan::ClickPlan(const model::ClickSettings& settings, int64_t start, Rand* rand, int64_t offset_x,
                     int64_t offset_y, int64_t last_x, int64_t last_y, bool last_known, int64_t min_gap)
    : CyclePlan(start, rand),
      s_(Normalized(settings)),
      offset_x_(offset_x),
      offset_y_(offset_y),
      min_gap_(min_gap > 0 ? min_gap : 0),
      last_x_(last_x),
      last_y_(last_y),
      last_known_(last_known) {
  SetLimits(s_.DurationMs() * kMillisecond, s_.RepeatMode == model::kRepeatTimes, s_.RepeatCount);
}

int64_t ClickPlan::IntervalGap() {
  const int64_t ms = std::max<int64_t>(s_.IntervalMs(), 1);
  return RandomGap(ms * kMillisecond, s_.RandomMs * kMillisecond, rand_);
}

void ClickPlan::Jitter(int64_t& x, int64_t& y) {
  const int64_t j = s_.JitterPx;
  if (j <= 0 || rand_ == nullptr) return;
  x += rand_->Int64N(2 * j + 1) - j;
  y += rand_->Int64N(2 * j + 1) - j;
}

int64_t ClickPlan::AddPath(int64_t x, int64_t y, int64_t gap) {
  if (!s_.HumanPath || rand_ == nullptr || !last_known_) return gap;
  std::vector<Step> path = HumanSteps(last_x_, last_y_, x, y, gap, rand_);
  if (path.empty()) return gap;
  for (Step& st : path) steps_.push_back(std::move(st));
  return 0;
}

void ClickPlan::AddClickSteps(int64_t button, int64_t count, int64_t x, int64_t y, bool has_pos, int64_t hold,
                              int64_t gap, int64_t index) {
  const bool at_cursor = !has_pos;
  bool made = false;
  auto make = [&](std::vector<Event>&& events, int64_t step_gap, int64_t clicks) {
    Step st;
    st.Gap = step_gap;
    st.Action.Events = std::move(events);
    st.Action.AtCursor = at_cursor;
    st.Action.X = x;
    st.Action.Y = y;
    st.Action.HasPos = !at_cursor;
    st.Action.Clicks = clicks;
    st.Action.Index = index;
    steps_.push_back(std::move(st));
    made = true;
  };

  std::vector<Event> cur;
  cur.reserve(has_pos ? 1 + 2 * count : 2 * count);
  if (has_pos) cur.push_back(MoveEvent(x, y));
  int64_t cur_gap = gap;
  int64_t cur_clicks = 0;
  for (int64_t j = 1; j <= count; ++j) {
    if (hold > 0) {
      cur.push_back(ButtonEvent(button, true, j, x, y));
      make(std::move(cur), cur_gap, 1);
      make({ButtonEvent(button, false, j, x, y)}, hold, 0);
      cur = {};
      cur_gap = 0;
      continue;
    }
    if (min_gap_ > 0 && j > 1) {
      make(std::move(cur), cur_gap, cur_clicks);
      cur = {};
      cur_gap = min_gap_;
      cur_clicks = 0;
    }
    cur.push_back(ButtonEvent(button, true, j, x, y));
    cur.push_back(ButtonEvent(button, false, j, x, y));
    ++cur_clicks;
  }
  if (!cur.empty() || !made) make(std::move(cur), cur_gap, cur_clicks);
}

void ClickPlan::PlanCycle(int64_t gap) {
  ++cycles_;
  const int64_t hold = s_.HoldMs * kMillisecond;
  const size_t first = steps_.size();
  const bool list_mode = s_.CursorMode == model::kCursorList && s_.Points && !s_.Points->empty();

  if (list_mode) {
    const std::vector<model::Point>& points = *s_.Points;
    for (size_t i = 0; i < points.size(); ++i) {
      const model::Point& p = points[i];
      int64_t x = p.X + offset_x_;
      int64_t y = p.Y + offset_y_;
      Jitter(x, y);
      gap = AddPath(x, y, gap);
      const size_t own = steps_.size();
      if (p.Action == model::kActionMove) {
        Step st;
        st.Gap = gap;
        st.Action.Events = {MoveEvent(x, y)};
        st.Action.X = x;
        st.Action.Y = y;
        st.Action.HasPos = true;
        steps_.push_back(std::move(st));
      } else {
        AddClickSteps(ButtonOf(p.Action), CountOf(p.Action), x, y, true, hold, gap, 0);
      }
      for (size_t k = own; k < steps_.size(); ++k) steps_[k].Action.Index = static_cast<int64_t>(i);
      last_x_ = x;
      last_y_ = y;
      last_known_ = true;
      gap = p.DelayMs * kMillisecond;
    }
  } else if (s_.CursorMode == model::kCursorFixed) {
    int64_t x = s_.FixedX + offset_x_;
    int64_t y = s_.FixedY + offset_y_;
    Jitter(x, y);
    gap = AddPath(x, y, gap);
    AddClickSteps(static_cast<int64_t>(s_.Button), model::Count(s_.ClickType), x, y, true, hold, gap, -1);
    last_x_ = x;
    last_y_ = y;
    last_known_ = true;
  } else {
    AddClickSteps(static_cast<int64_t>(s_.Button), model::Count(s_.ClickType), 0, 0, false, hold, gap, -1);
  }

  for (size_t k = first; k < steps_.size(); ++k) steps_[k].Action.Cycle = cycles_;
  steps_.back().Action.EndOfCycle = true;
}

std::unique_ptr<ClickPlan> NewClickPlan(const model::ClickSettings& settings, int64_t start, Rand* rand,
                                        int64_t offset_x, int64_t offset_y, int64_t last_x, int64_t last_y,
                                        bool last_known, int64_t min_gap) {
  return std::make_unique<ClickPlan>(settings, start, rand, offset_x, offset_y, last_x, last_y, last_known,
                                     min_gap);
}

std::vector<Step> HumanSteps(int64_t from_x, int64_t from_y, int64_t to_x, int64_t to_y, int64_t gap, Rand* rand) {
  std::vector<Step> out;
  if (rand == nullptr) return out;
  const double dx = static_cast<double>(to_x - from_x);
  const double dy = static_cast<double>(to_y - from_y);
  const double d = std::hypot(dx, dy);
  if (gap < 20 * kMillisecond || d < 3) return out;

  int64_t travel = static_cast<int64_t>(std::floor(1.5 * d)) * kMillisecond + 60 * kMillisecond;
  travel = std::min(travel, gap * 6 / 10);
  travel = std::min<int64_t>(travel, 400 * kMillisecond);
  const int64_t n = travel / (8 * kMillisecond);
  if (n < 2) return out;

  const double r = rand->Float64();
  const double w = (0.4 * r - 0.2) * d;
  const double nx = -dy / d;
  const double ny = dx / d;
  const double fx = static_cast<double>(from_x), fy = static_cast<double>(from_y);
  const double p1x = fx + 0.3 * dx + w * nx, p1y = fy + 0.3 * dy + w * ny;
  const double p2x = fx + 0.7 * dx + 0.6 * w * nx, p2y = fy + 0.7 * dy + 0.6 * w * ny;
  const double tx = static_cast<double>(to_x), ty = static_cast<double>(to_y);

  out.reserve(static_cast<size_t>(n));
  int64_t prev_e = 0;
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t e = i * travel / n;
    int64_t x = to_x, y = to_y;
    if (i < n) {
      const double t = static_cast<double>(i) / static_cast<double>(n);
      const double s = t * t * (3 - 2 * t);
      const double u = 1 - s;
      const double a = u * u * u, b = 3 * u * u * s, c = 3 * u * s * s, f = s * s * s;
      x = static_cast<int64_t>(std::round(a * fx + b * p1x + c * p2x + f * tx));
      y = static_cast<int64_t>(std::round(a * fy + b * p1y + c * p2y + f * ty));
    }
    Step st;
    st.Gap = i == 1 ? (gap - travel) + e : e - prev_e;
    st.Action.Events = {MoveEvent(x, y)};
    st.Action.X = x;
    st.Action.Y = y;
    st.Action.HasPos = true;
    st.Action.Index = -1;
    out.push_back(std::move(st));
    prev_e = e;
  }
  return out;
}

}  // namespace tapmill::plan
