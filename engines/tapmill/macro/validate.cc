#include "engines/tapmill/macro/validate.h"

#include <set>

#include "common/text.h"
#include "engines/tapmill/vision/image.h"

namespace tapmill::macro {

namespace {

class Walker {
 public:
  Walker(const std::map<std::string, Macro>* stored, const Macro& m) : stored_(stored), self_(m) {}

  Validation Run() {
    Walk(self_.StepList(), 0, "");
    if (steps_ > kMaxSteps) errors_.push_back(fmt::format("more than {} steps", kMaxSteps));
    for (const std::string& target : gotos_) {
      if (labels_.count(target) == 0) errors_.push_back(fmt::format("goto {}: no such label", common::Quote(target)));
    }
    Validation v;
    v.OK = errors_.empty();
    v.Errors = std::move(errors_);
    v.Steps = steps_;
    return v;
  }

 private:
  // Depth is bounded by kMaxNesting + 1, so the recursion is too.
  void Walk(const std::vector<Step>& list, int depth, const std::string& prefix) {
    if (depth > kMaxNesting) {
      errors_.push_back(fmt::format("{}: nested more than {} levels", prefix, kMaxNesting));
      return;
    }
    for (size_t i = 0; i < list.size(); ++i) {
      const Step& s = list[i];
      const std::string path = prefix.empty() ? std::to_string(i + 1) : prefix + "." + std::to_string(i + 1);
      ++steps_;
      if (!IsOp(s.Op)) {
        Add(path, fmt::format("unknown step {}", common::Quote(s.Op)));
        continue;
      }
      CheckOp(s, path);
      if (s.Cond) CheckCond(*s.Cond, path);
      // Lists the op does not use are walked all the same; an empty list has nothing to walk.
      if (!s.Steps.empty()) Walk(s.Steps, depth + 1, path);
      if (!s.Then.empty()) Walk(s.Then, depth + 1, path + ".then");
      if (!s.Else.empty()) Walk(s.Else, depth + 1, path + ".else");
    }
  }

  void CheckOp(const Step& s, const std::string& path) {
    const std::string& op = s.Op;
    if ((op == kOpIf || op == kOpWaitFor || op == kOpLoopUntil) && !s.Cond) Add(path, "no condition");
    if ((op == kOpAdd || op == kOpSet) && s.Counter.empty()) Add(path, "no counter");
    if (op == kOpKey) {
      if (s.Usage == 0) Add(path, "no key");
      if (s.Action != "" && s.Action != "press" && s.Action != "down" && s.Action != "up") {
        Add(path, fmt::format("key action {} is not press, down or up", common::Quote(s.Action)));
      }
    }
    if (op == kOpMove && !(s.X && s.Y)) Add(path, "a move needs x and y");
    if (op == kOpType && s.Text.empty()) Add(path, "no text to type");
    if (op == kOpWait && (s.Ms < 0 || s.Ms > kMaxWaitMs)) Add(path, "wait out of range");
    if (op == kOpCall) {
      if (s.Macro.empty()) Add(path, "no macro to call");
      if (stored_ != nullptr && stored_->count(s.Macro) == 0 && s.Macro != self_.ID) {
        Add(path, fmt::format("macro {} does not exist", common::Quote(s.Macro)));
      }
    }
    if (op == kOpGoto) {
      if (s.Label.empty()) Add(path, "goto needs a label");
      gotos_.push_back(s.Label);
    }
    if (op == kOpLoop && (s.Count < 1 || s.Count > kMaxLoopCount)) {
      Add(path, fmt::format("loop count must be 1..{}", kMaxLoopCount));
    }
    if (op == kOpClick) {
      const int64_t b = static_cast<int64_t>(s.Button);
      if (b < 0 || b > 5) Add(path, "unknown button");
      if (s.Clicks < 0 || s.Clicks > 3) Add(path, "clicks must be 1, 2 or 3");
      if (s.X.has_value() != s.Y.has_value()) Add(path, "give both x and y, or neither");
    }
    if (op == kOpLabel) {
      if (s.Label.empty()) Add(path, "a label needs a name");
      if (labels_.count(s.Label) != 0) Add(path, fmt::format("label {} is defined twice", common::Quote(s.Label)));
      labels_.insert(s.Label);
    }
    if (op == kOpLoopFor && (s.Ms < 1 || s.Ms > kMaxWaitMs)) Add(path, "loop-for needs a duration");
    if (op == kOpIfCounter && !(s.Cond && s.Cond->Kind == kCondCounter && !s.Cond->Counter.empty())) {
      Add(path, "if-counter needs a counter condition");
    }
    if (op == kOpClickImage && !(s.Cond && s.Cond->Kind == kCondImage)) Add(path, "click-image needs an image condition");
    if (op == kOpRunRecording && s.Recording.empty()) Add(path, "no recording");
  }

  void CheckCond(const Cond& c, const std::string& path) {
    if (c.Kind == kCondImage) {
      if (c.Image.empty()) Add(path, "no image");
      if (c.Region.W < 1 || c.Region.H < 1) Add(path, "vision: a search region is required");
      if (!(c.Threshold >= 0 && c.Threshold <= 1)) Add(path, "threshold must be 0..1");
    } else if (c.Kind == kCondPixel) {
      if (auto color = vision::ParseColor(c.Color); !color.ok()) Add(path, color.error().Message());
    } else if (c.Kind == kCondCounter) {
      const std::string& op = c.Cmp;
      if (op != "==" && op != "!=" && op != "<" && op != "<=" && op != ">" && op != ">=") {
        Add(path, fmt::format("comparison {} is not one of == != < <= > >=", common::Quote(op)));
      }
    } else {
      Add(path, fmt::format("unknown condition {}", common::Quote(c.Kind)));
    }
  }

  void Add(const std::string& path, std::string_view text) { errors_.push_back(fmt::format("step {}: {}", path, text)); }

  const std::map<std::string, Macro>* stored_;
  const Macro& self_;
  std::vector<std::string> errors_;
  std::vector<std::string> gotos_;
  std::set<std::string> labels_;
  int64_t steps_ = 0;
};

}  // namespace

Validation Validate(const std::map<std::string, Macro>* stored, const Macro& m) { return Walker(stored, m).Run(); }

}  // namespace tapmill::macro
