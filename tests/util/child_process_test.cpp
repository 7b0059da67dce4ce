// The test-side child process: lines from its stdout, stop by pid.
#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>

namespace merva::tests {
namespace {

TEST(ChildProcessTest, WaitsForItsLineAndStopsTheChildByPid) {
  // With exec, sleep takes over the shell's pid, so the SIGTERM reaches it directly and no
  // grandchild is left running.
  ChildProcess child({"/bin/sh", "-c", "echo noise; echo 'PORT 4242'; exec sleep 60"});
  EXPECT_EQ(child.wait_for_line("PORT "), "4242");
  EXPECT_TRUE(child.running());
  int status = child.terminate();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(ChildProcessTest, AChildThatEndsWithoutTheLineIsAClearError) {
  ChildProcess child({"/bin/sh", "-c", "echo other; exit 3"});
  EXPECT_THROW(child.wait_for_line("FURL "), std::runtime_error);
  // The failed wait for a line leaves the exit status uncollected, so the child's own code 3 can
  // still be read here.
  int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace merva::tests
