// Schedules: schedules.json, the engine's list, and the ticker that fires them.
#include "engines/tapmill/core/engine.h"
#include "engines/tapmill/core/schedule_ticker.h"
#include "engines/tapmill/core/store_lists.h"

namespace tapmill::core {
namespace {

struct Fired {
  std::string Error;
  std::string ID;
  std::string Target;
};

template <class M>
void JsonFields(M& m, Fired& f) {
  m("error", f.Error, common::json::kOmitEmpty);
  m("id", f.ID);
  m("target", f.Target);
}

}  // namespace

std::vector<model::Schedule> Engine::ScheduleViews() {
  std::lock_guard lock(mu_);
  return schedules_;
}

common::Result<model::Schedule> Engine::saveSchedule(model::Schedule s) {
  if (common::Error err = s.Validate()) return err;
  if (s.ID.empty()) {
    s.ID = NewID(o_.Now());
  } else if (common::Error err = ValidID(s.ID)) {
    return err;
  }
  std::vector<model::Schedule> snapshot;
  uint64_t gen;
  model::Schedule stored;
  {
    std::lock_guard lock(mu_);
    stored = PutSchedule(schedules_, std::move(s));
    snapshot = schedules_;
    gen = nextGen("schedules.json");
  }
  saveJSON("schedules.json", gen, snapshot);
  return stored;
}

common::Error Engine::DeleteSchedule(const std::string& id) {
  std::vector<model::Schedule> snapshot;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    if (!RemoveSchedules(schedules_, id)) return common::Errorf("schedule {}: {}", id, ErrNotFound);
    snapshot = schedules_;
    gen = nextGen("schedules.json");
  }
  saveJSON("schedules.json", gen, snapshot);
  return {};
}

void Engine::CheckSchedules(const common::Time& now) {
  const common::Zone zone = o_.Zone.value_or(common::Zone::Local());
  std::vector<model::Schedule> fired;
  std::vector<model::Schedule> snapshot;
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    fired = MarkDueSchedules(schedules_, now, zone);
    if (fired.empty()) return;
    snapshot = schedules_;
    gen = nextGen("schedules.json");
  }
  // Marked as fired on disk before any target starts: a crash cannot fire a slot twice.
  saveJSON("schedules.json", gen, snapshot);
  for (const model::Schedule& s : fired) {
    auto r = StartTarget(s.Target, "", false, true);
    emit("schedule.fired", Fired{r.ok() ? "" : r.error().Message(), s.ID, s.Target});
  }
}

void Engine::startScheduler() {
  wg_.Add(1);
  // Close raises life_ and waits for wg_; after Done the task touches nothing of the engine.
  std::thread([this] {
    {
      ScheduleTicker ticker(*clock_, o_.Now, [this](const common::Time& now) { CheckSchedules(now); });
      ticker.Run(life_);
    }
    wg_.Done();
  }).detach();
}

}  // namespace tapmill::core
