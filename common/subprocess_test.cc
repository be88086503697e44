// Child processes: the exit texts of children that end by a signal.
#include "common/subprocess.h"

#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace tapmill::common {
namespace {

// A child that ends by each signal whose default action ends a process reads as Go's
// ProcessState prints it on Linux.
TEST(Child, EndedBySignalReadsAsGoWritesIt) {
  struct Case {
    int sig;
    std::string text;
  };
  const Case cases[] = {
      {SIGTERM, "signal: terminated"},
      {SIGSTKFLT, "signal: stack fault"},
      {SIGVTALRM, "signal: virtual timer expired"},
      {SIGPROF, "signal: profiling timer expired"},
      {SIGIO, "signal: I/O possible"},
      {SIGPWR, "signal: power failure"},
  };
  for (const Case& c : cases) {
    Child::Options o;
    o.path = "/bin/sh";
    o.args = {"-c", "kill -" + std::to_string(c.sig) + " $$"};
    auto child = Child::Start(o);
    ASSERT_TRUE(child.ok()) << child.error().Message();
    EXPECT_EQ((*child)->Wait().Message(), c.text) << c.sig;
  }
}

}  // namespace
}  // namespace tapmill::common
