// A service manager for tests: records every call and keeps the set of loaded jobs the way the
// system's manager would ("bootstrap system <dir>/<label>.plist" loads <label>, "bootout
// system/<label>" unloads it, "print system/<label>" answers "state = running" for a loaded job
// and fails otherwise). A verb can be made to fail with a chosen answer. Safe for concurrent use.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engines/internal/svc/host.h"

namespace tapmill::svc {

class RecordingServiceManager : public ServiceManager {
 public:
  ManagerResult Run(const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    calls_.push_back(args);
    if (args.empty()) return {common::Error::New("usage"), ""};
    if (auto it = fail_.find(args[0]); it != fail_.end()) return it->second;
    const std::string& verb = args[0];
    if (verb == "bootstrap" && args.size() == 3) {
      std::string file = args[2].substr(args[2].find_last_of('/') + 1);
      if (file.size() > 6 && file.ends_with(".plist")) loaded_.insert(file.substr(0, file.size() - 6));
      return {};
    }
    std::string label = args.size() >= 2 ? Label(args.back()) : "";
    if (verb == "bootout") {
      if (loaded_.erase(label) == 0) return {common::Error::New("exit status 3"), "Boot-out failed: 3: No such process\n"};
      return {};
    }
    if (verb == "print") {
      if (!loaded_.contains(label)) return {common::Error::New("exit status 113"), "Could not find service\n"};
      return {{}, "system/" + label + " = {\n\tstate = running\n}\n"};
    }
    return {};
  }

  // Makes every later call of `verb` answer `r`.
  void Fail(const std::string& verb, ManagerResult r) {
    std::lock_guard lock(mu_);
    fail_[verb] = std::move(r);
  }
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Loaded(const std::string& label) const {
    std::lock_guard lock(mu_);
    return loaded_.contains(label);
  }

 private:
  static std::string Label(const std::string& target) {
    return target.starts_with("system/") ? target.substr(7) : target;
  }
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::set<std::string> loaded_;
  std::map<std::string, ManagerResult> fail_;
};

}  // namespace tapmill::svc
