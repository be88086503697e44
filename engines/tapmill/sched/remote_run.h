// The helper-timed run loop: the input helper posts the plan's actions at their times on its own
// real-time thread; this loop keeps its posting session filled a little ahead, follows its reports
// and maps the reasons it gives for ending a session onto stop reasons.
#pragma once

#include "common/sync.h"
#include "engines/tapmill/plan/action.h"
#include "engines/tapmill/sched/clock.h"
#include "engines/tapmill/sched/remote.h"
#include "engines/tapmill/sched/run.h"
#include "engines/tapmill/sched/stats.h"

namespace tapmill::sched {

// Runs `plan` through posting sessions of `remote` until the plan's end, a stop, a hook's
// reason or a session end that stops the run. Hooks used: Before (at submission), After (when an
// action's last item was reported), NotPosted (instead of After, for an action one of whose items
// other than a release the helper reported as posting nothing; it counts as skipped), Paused,
// WaitResume and Poll (every tick). `stats` may be null. Runs on the calling task; it does not
// bind the task to a thread (the helper keeps time).
// RunResult::Err is set only when beginning a session or submitting items failed.
//
// A session that ends for a lock, sleep, user switch or cancel is followed by a new one once the
// run resumes; the items the helper had not reported as posted are submitted again, the rest are
// not, so a pause never repeats an event. A session lost with its helper (one that took no cancel
// and was abandoned, a pause's cancel included, or whose helper went away) ends the run with
// "Stopped: helper" and hands nothing it held to the next helper: the lost helper may have posted
// it unreported. Actions are planned no later than the helper can have reached, so a stall of the
// helper, however long and whatever the gap between actions, slips the run once, by the helper's
// own shift.
RunResult RunRemote(Clock& clock, Remote& remote, plan::Source& plan, const common::StopSignal& stop, Stats* stats,
                    const Hooks& hooks, const RemoteOptions& opts);

}  // namespace tapmill::sched
