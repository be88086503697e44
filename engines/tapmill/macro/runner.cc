#include "engines/tapmill/macro/runner.h"

#include <algorithm>
#include <limits>

#include "common/text.h"
#include "common/time.h"
#include "engines/tapmill/plan/key_plan.h"

namespace tapmill::macro {

const common::Error ErrStopped = common::Error::New("stopped");

namespace {

// A stop error ends the run with exactly its reason; a goto signal is looked for in the
// enclosing step lists. Both are told apart by their payloads, through any wrapping.
struct StopPayload {
  std::string reason;
};
struct GotoPayload {
  std::string label;
};

common::Error StopError(std::string reason) {
  common::Error e = common::Error::New(reason);
  return e.WithPayload(StopPayload{std::move(reason)});
}

common::Error GotoSignal(const std::string& label) {
  return common::Error::New("goto " + label + ": no such label here").WithPayload(GotoPayload{label});
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Times and spans saturate rather than wrap: steps of a called macro carry whatever numbers
// its file holds.
int64_t AddSat(int64_t a, int64_t b) { return common::AddSatNs(a, b); }

int64_t MsToNs(int64_t ms) {
  int64_t r;
  if (__builtin_mul_overflow(ms, int64_t{1'000'000}, &r)) return ms > 0 ? kMax : kMin;
  return r;
}

int ClampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// True when a pass over `steps` would start at least one step.
bool AnyEnabled(const std::vector<Step>& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const Step& s) { return !s.Disabled; });
}

std::string JoinPath(const std::string& prefix, size_t index) {
  return prefix.empty() ? std::to_string(index + 1) : prefix + "." + std::to_string(index + 1);
}

// The op of a step as a code: one pass over the names, comparing lengths first, instead of a
// chain of text comparisons for every step started.
enum class Op { kUnknown, kClick, kMove, kScroll, kKey, kWait, kLoop, kRunRecording, kComment, kLabel, kGoto, kSet, kAdd, kIfCounter, kCall, kLoopUntil, kLoopFor, kType, kIf, kWaitFor, kClickImage };

Op Classify(std::string_view op) {
  static const std::pair<std::string_view, Op> kCodes[] = {
      {kOpClick, Op::kClick},
      {kOpMove, Op::kMove},
      {kOpScroll, Op::kScroll},
      {kOpKey, Op::kKey},
      {kOpWait, Op::kWait},
      {kOpLoop, Op::kLoop},
      {kOpRunRecording, Op::kRunRecording},
      {kOpComment, Op::kComment},
      {kOpLabel, Op::kLabel},
      {kOpGoto, Op::kGoto},
      {kOpSet, Op::kSet},
      {kOpAdd, Op::kAdd},
      {kOpIfCounter, Op::kIfCounter},
      {kOpCall, Op::kCall},
      {kOpLoopUntil, Op::kLoopUntil},
      {kOpLoopFor, Op::kLoopFor},
      {kOpType, Op::kType},
      {kOpIf, Op::kIf},
      {kOpWaitFor, Op::kWaitFor},
      {kOpClickImage, Op::kClickImage},
  };
  for (const auto& [name, code] : kCodes) {
    if (name.size() == op.size() && name == op) return code;
  }
  return Op::kUnknown;
}

}  // namespace

// The path of a step, built only when something needs it (a callback, an error, a nested list),
// so that tight loops do not pay for text they never show.
struct Runner::PathRef {
  const std::string& prefix;
  size_t index;
  std::string Str() const { return JoinPath(prefix, index); }
};

struct Runner::Frame {
  enum Kind { kList, kLoop, kLoopUntil, kLoopFor, kCall };
  Kind kind = kList;
  const std::string* macro_id = nullptr;  // owned by the run's macro or by a call frame below
  // kList: the list and the next position to start.
  const std::vector<Step>* steps = nullptr;
  size_t next = 0;
  std::string prefix;  // kList: the list's path prefix; other kinds: the path of their step
  // Loops: the step whose body repeats.
  const Step* step = nullptr;
  int64_t remaining = 0;  // kLoop: passes left
  int64_t deadline = 0;   // kLoopUntil: the time-out; kLoopFor: the end
  bool has_deadline = false;
  bool started = false;  // a body pass has run (kLoopUntil, kLoopFor) or the callee started (kCall)
  // kCall: the called macro, kept here for as long as its steps run.
  std::shared_ptr<const macro::Macro> callee;
};

Runner::Runner(Env& env, StepFunc on_step, int64_t multi_click_gap_ns)
    : env_(env), on_step_(std::move(on_step)), gap_ns_(std::max<int64_t>(0, multi_click_gap_ns)) {}

Runner::~Runner() = default;

RunResult Runner::Run(const Macro& m) {
  clock_ = env_.Now();
  const int64_t passes = std::max<int64_t>(1, m.Repeat);
  for (int64_t pass = 0; pass < passes; ++pass) {
    common::Error err = Pass(m);
    if (!err) continue;
    if (const StopPayload* stop = common::As<StopPayload>(err)) return RunResult{stop->reason, {}};
    if (common::Is(err, ErrStopped)) return RunResult{"Stopped", {}};
    return RunResult{"Stopped: " + err.Message(), err};
  }
  return RunResult{"Macro finished", {}};
}

common::Error Runner::Pass(const Macro& m) {
  stack_.clear();
  depth_ = 0;
  PushList(m.StepList(), "", &m.ID);
  while (!stack_.empty()) {
    if (common::Error err = Advance()) {
      stack_.clear();
      return err;
    }
  }
  return {};
}

void Runner::PushList(const std::vector<Step>& steps, std::string prefix, const std::string* macro_id) {
  Frame f;
  f.kind = Frame::kList;
  f.steps = &steps;
  f.prefix = std::move(prefix);
  f.macro_id = macro_id;
  stack_.push_back(std::move(f));
}

// Moves the top frame on by one step: starts a list's next step, or decides whether a loop runs
// its body again, or opens or closes a call. Frames are pushed and popped here only.
common::Error Runner::Advance() {
  Frame& f = stack_.back();
  switch (f.kind) {
    case Frame::kList: {
      const std::vector<Step>& steps = *f.steps;
      while (f.next < steps.size() && steps[f.next].Disabled) ++f.next;  // skipped: no budget, no callback
      if (f.next >= steps.size()) {
        stack_.pop_back();
        return {};
      }
      const size_t i = f.next++;
      if (common::Error e = Tick()) return e;  // touches no frame
      const PathRef path{f.prefix, i};
      if (on_step_) on_step_(*f.macro_id, path.Str());
      return StartStep(steps[i], path, f.macro_id);
    }
    case Frame::kLoop: {
      if (f.remaining <= 0) {
        stack_.pop_back();
        return {};
      }
      --f.remaining;
      const Step* s = f.step;
      std::string prefix = f.prefix;
      const std::string* macro_id = f.macro_id;
      PushList(s->Steps, std::move(prefix), macro_id);
      return {};
    }
    case Frame::kLoopUntil: {
      if (f.started) {
        if (common::Error e = Tick()) return e;
      }
      Frame& top = stack_.back();
      top.started = true;
      common::Result<bool> r = EvalCond(top.step->Cond);
      if (!r.ok()) return r.error();
      Frame& again = stack_.back();
      if (*r || (again.has_deadline && env_.Now() >= again.deadline)) {
        stack_.pop_back();
        return {};
      }
      const Step* s = again.step;
      std::string prefix = again.prefix;
      PushList(s->Steps, std::move(prefix), again.macro_id);
      return {};
    }
    case Frame::kLoopFor: {
      if (f.started) {
        if (common::Error e = Tick()) return e;
      }
      Frame& top = stack_.back();
      top.started = true;
      if (env_.Now() >= top.deadline) {
        stack_.pop_back();
        return {};
      }
      const Step* s = top.step;
      std::string prefix = top.prefix;
      PushList(s->Steps, std::move(prefix), top.macro_id);
      return {};
    }
    case Frame::kCall: {
      if (f.started) {
        --depth_;
        stack_.pop_back();
        return {};
      }
      f.started = true;
      const macro::Macro* callee = f.callee.get();
      PushList(callee->StepList(), "", &callee->ID);  // paths restart at 1 inside the callee
      return {};
    }
  }
  return {};
}

// Goes on with the step after the first step "label" named `label` (disabled ones too) in the
// innermost list holding the goto or enclosing it. A call is never left by a jump: a goto that
// finds no label inside its macro becomes a plain error at the call. No error value is made on
// the way, so a jump costs no more than a step.
common::Error Runner::Goto(const std::string& label) {
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.kind == Frame::kList) {
      const std::vector<Step>& steps = *f.steps;
      for (size_t j = 0; j < steps.size(); ++j) {
        if (steps[j].Op == kOpLabel && steps[j].Label == label) {
          f.next = j + 1;
          return {};
        }
      }
    } else if (f.kind == Frame::kCall) {
      return common::Newf("step {}: {} in macro {}", f.prefix, GotoSignal(label).Message(),
                          common::Quote(f.callee->Name));
    }
    stack_.pop_back();
  }
  return GotoSignal(label);
}

// `s` lives in a macro, which outlives its frames; `path` refers into the top frame, so every use
// of it comes before the first push.
common::Error Runner::StartStep(const Step& s, const PathRef& path, const std::string* macro_id) {
  const std::string& op = s.Op;
  const Op code = Classify(op);
  if (code == Op::kClick) {
    return Click(static_cast<int64_t>(s.Button), s.Clicks > 1 ? s.Clicks : 1, s.X.value_or(0), s.Y.value_or(0),
                 s.X && s.Y, s.HoldMs);
  }
  if (code == Op::kMove) {
    if (!(s.X && s.Y)) return common::Newf("step {}: a move needs x and y", path.Str());
    return Exec({input::MoveEvent(*s.X, *s.Y)});
  }
  if (code == Op::kScroll) {
    std::vector<input::Event> batch;
    if (s.X && s.Y) batch.push_back(input::MoveEvent(*s.X, *s.Y));
    input::Event wheel;
    wheel.Kind = "wheel";
    wheel.DX = static_cast<double>(s.DX);
    wheel.DY = static_cast<double>(s.DY);
    batch.push_back(std::move(wheel));
    return Exec(std::move(batch));
  }
  if (code == Op::kKey) {
    auto [presses, releases] = plan::KeyPress(s.Usage, s.Mods);
    if (s.Action == "up") return Exec(std::move(releases));
    if (s.Action == "down") return Exec(std::move(presses));
    if (common::Error e = Exec(std::move(presses))) return e;
    if (s.HoldMs > 0) {
      if (common::Error e = Wait(s.HoldMs)) {
        (void)Exec(releases);
        return e;
      }
    }
    return Exec(std::move(releases));
  }
  if (code == Op::kType) {
    input::Event e;
    e.Kind = "key";
    e.Down = true;
    e.Text = s.Text;
    return Exec({std::move(e)});
  }
  if (code == Op::kWait) return Wait(s.Ms);
  if (code == Op::kLoop) {
    // A pass over a body without enabled steps starts nothing: no input, no callback, no budget
    // and no wait. Running such passes anyway would only spin without ever reaching a wait, where
    // a stop is noticed: an empty loop of a million passes inside another would hold the run for
    // hours against the Stop key.
    if (s.Count <= 0 || !AnyEnabled(s.Steps)) return {};
    Frame f;
    f.kind = Frame::kLoop;
    f.step = &s;
    f.prefix = path.Str();
    f.macro_id = macro_id;
    f.remaining = s.Count;
    stack_.push_back(std::move(f));
    return {};
  }
  if (code == Op::kRunRecording) {
    common::Result<std::string> reason = env_.RunRecording(s.Recording, s.Speed, s.Repeat);
    if (!reason.ok()) return reason.error();
    if (*reason == "Playback finished" || *reason == "Nothing to do") {
      clock_ = std::max(clock_, env_.Now());
      return {};
    }
    return StopError(*reason);
  }
  if (code == Op::kComment || code == Op::kLabel) return {};
  if (code == Op::kGoto) return Goto(s.Label);
  if (code == Op::kSet) {
    counters_[s.Counter] = s.Value;
    return {};
  }
  if (code == Op::kAdd) {
    int64_t& c = counters_[s.Counter];
    c = static_cast<int64_t>(static_cast<uint64_t>(c) + static_cast<uint64_t>(s.Value));  // wraps, never traps
    return {};
  }
  if (code == Op::kIf || code == Op::kIfCounter) {
    common::Result<bool> r = EvalCond(s.Cond);
    if (!r.ok()) return r.error();
    const std::vector<Step>& branch = *r ? s.Then : s.Else;
    if (!branch.empty()) PushList(branch, path.Str() + (*r ? ".then" : ".else"), macro_id);
    return {};
  }
  if (code == Op::kCall) {
    std::shared_ptr<const macro::Macro> callee = env_.Macro(s.Macro);
    if (!callee) return common::Newf("step {}: macro {} does not exist", path.Str(), common::Quote(s.Macro));
    if (depth_ >= kMaxCallDepth) {
      return common::Newf("step {}: sub-macros nested more than {} deep", path.Str(), kMaxCallDepth);
    }
    // The callee is not validated: its steps run until one fails, and a fault in a branch that
    // never runs costs nothing. Any depth of its lists is safe on the frame stack.
    ++depth_;
    Frame f;
    f.kind = Frame::kCall;
    f.prefix = path.Str();
    f.macro_id = macro_id;
    f.callee = std::move(callee);
    stack_.push_back(std::move(f));
    return {};
  }
  if (code == Op::kLoopUntil || code == Op::kLoopFor) {
    Frame f;
    f.kind = code == Op::kLoopFor ? Frame::kLoopFor : Frame::kLoopUntil;
    f.step = &s;
    f.prefix = path.Str();
    f.macro_id = macro_id;
    if (code == Op::kLoopFor) {
      f.deadline = AddSat(env_.Now(), MsToNs(s.Ms));
    } else if (s.Ms > 0) {
      f.deadline = AddSat(env_.Now(), MsToNs(s.Ms));
      f.has_deadline = true;
    }
    stack_.push_back(std::move(f));
    return {};
  }
  if (code == Op::kWaitFor) {
    const bool has_deadline = s.Ms > 0;
    const int64_t deadline = has_deadline ? AddSat(env_.Now(), MsToNs(s.Ms)) : 0;
    for (;;) {
      common::Result<bool> r = EvalCond(s.Cond);
      if (!r.ok()) return r.error();
      if (*r) {
        if (!s.Then.empty()) PushList(s.Then, path.Str() + ".then", macro_id);
        return {};
      }
      if (has_deadline && env_.Now() >= deadline) {
        if (!s.Else.empty()) PushList(s.Else, path.Str() + ".else", macro_id);
        return {};
      }
      if (common::Error e = Wait(50)) return e;
    }
  }
  if (code == Op::kClickImage) {
    common::Result<vision::Found> found = Find(s.Cond);
    if (!found.ok()) return found.error();
    if (found->found) {
      if (common::Error e = Click(static_cast<int64_t>(s.Button), s.Clicks > 1 ? s.Clicks : 1,
                                  AddSat(found->center_x, s.OffsetX), AddSat(found->center_y, s.OffsetY), true,
                                  s.HoldMs)) {
        return e;
      }
      if (!s.Then.empty()) PushList(s.Then, path.Str() + ".then", macro_id);
    } else if (!s.Else.empty()) {
      PushList(s.Else, path.Str() + ".else", macro_id);
    }
    return {};
  }
  return common::Newf("step {}: unknown step {}", path.Str(), common::Quote(op));
}

common::Error Runner::Tick() {
  if (++total_ > kStepBudget) return StopError(fmt::format("Stopped: the macro ran more than {} steps", kStepBudget));
  if (++since_wait_ >= kStepsPerYield) return Wait(1);
  return {};
}

// Waits are measured from when the previous wait was due to end, so time spent executing steps
// does not add up over a long macro; an overdue wait returns at once.
common::Error Runner::Wait(int64_t ms) {
  const int64_t now = env_.Now();
  clock_ = AddSat(clock_, MsToNs(std::max<int64_t>(0, ms)));
  if (clock_ < now) clock_ = now;
  const WaitResult r = env_.WaitUntil(clock_);
  if (!r.ok) return ErrStopped;
  clock_ = AddSat(clock_, r.paused_ns);
  since_wait_ = 0;
  return {};
}

common::Error Runner::Exec(std::vector<input::Event> events) { return env_.Exec(events); }

common::Error Runner::Click(int64_t button, int64_t clicks, int64_t x, int64_t y, bool with_pos, int64_t hold_ms) {
  clicks = std::clamp<int64_t>(clicks, 1, 3);
  if (button < 1 || button > 5) button = 1;
  if (with_pos) {
    if (common::Error e = Exec({input::MoveEvent(x, y)})) return e;
  } else if (auto pos = env_.Cursor(); pos.ok()) {
    x = pos->first;
    y = pos->second;
  } else {
    x = y = 0;
  }
  for (int64_t i = 1; i <= clicks; ++i) {
    if (i > 1 && gap_ns_ > 0) {
      if (common::Error e = Wait((gap_ns_ + 999'999) / 1'000'000)) return e;
    }
    if (common::Error e = Exec({input::ButtonEvent(button, true, i, x, y)})) return e;
    if (hold_ms > 0) {
      if (common::Error e = Wait(hold_ms)) {
        (void)Exec({input::ButtonEvent(button, false, i, x, y)});
        return e;
      }
    }
    if (common::Error e = Exec({input::ButtonEvent(button, false, i, x, y)})) return e;
  }
  return {};
}

common::Result<vision::Found> Runner::Find(const std::optional<Cond>& c) {
  if (!c || c->Kind != kCondImage) return common::Error::New("click-image needs an image condition");
  const int64_t x2 = AddSat(c->Region.X, c->Region.W), y2 = AddSat(c->Region.Y, c->Region.H);
  const vision::Rectangle r{ClampInt(std::min(c->Region.X, x2)), ClampInt(std::min(c->Region.Y, y2)),
                            ClampInt(std::max(c->Region.X, x2)), ClampInt(std::max(c->Region.Y, y2))};
  if (r.Empty()) return vision::ErrNoRegion;
  return env_.FindImage(c->Image, r, c->Threshold);
}

common::Result<bool> Runner::EvalCond(const std::optional<Cond>& c) {
  if (!c) return common::Error::New("no condition");
  bool result = false;
  if (c->Kind == kCondImage) {
    common::Result<vision::Found> f = Find(c);
    if (!f.ok()) return f.error();
    result = f->found;
  } else if (c->Kind == kCondPixel) {
    common::Result<vision::Color> want = vision::ParseColor(c->Color);
    if (!want.ok()) return want.error();
    common::Result<vision::Color> got = env_.Pixel(c->X, c->Y);
    if (!got.ok()) return got.error();
    result = vision::ColorMatch(*want, *got, ClampInt(c->Tolerance));
  } else if (c->Kind == kCondCounter) {
    const auto it = counters_.find(c->Counter);
    const int64_t v = it == counters_.end() ? 0 : it->second;
    const std::string& cmp = c->Cmp;
    if (cmp == "<") {
      result = v < c->Value;
    } else if (cmp == ">") {
      result = v > c->Value;
    } else if (cmp == "==") {
      result = v == c->Value;
    } else if (cmp == "!=") {
      result = v != c->Value;
    } else if (cmp == "<=") {
      result = v <= c->Value;
    } else if (cmp == ">=") {
      result = v >= c->Value;
    }
  } else {
    return common::Newf("unknown condition {}", common::Quote(c->Kind));
  }
  return c->Not ? !result : result;
}

}  // namespace tapmill::macro
