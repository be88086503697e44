// The description of a system service that the engine host could install: what every service
// file and the socket are named after. This product's entry refuses the service verbs, so only
// the description is kept here.
#pragma once

#include <string>
#include <vector>

namespace tapmill::svc {

struct Spec {
  std::string Name;         // also the command word of the usage text
  std::string Label;        // reverse-DNS label of the job
  std::string DisplayName;
  std::string Description;  // one line
  std::vector<std::string> Args;
};

}  // namespace tapmill::svc
