// Tests of the end-to-end tests' child-process helper: output captured by
// its reader threads while the test thread polls it, exit statuses, signals
// and the environment.
#include "test_util/child_process.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace kestrel::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessTest, CapturesBothStreamsWhileTheyAreWritten) {
  auto p = ChildProcess::Start(
      {"/bin/sh", "-c",
       "i=0; while [ $i -lt 2000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; "
       "echo \"$KESTREL_CHILD_TEST/${HOME:-unset}\"; exit 3"},
      {"KESTREL_CHILD_TEST=set"}, {"HOME"});
  ASSERT_TRUE(p);
  // Polled from this thread while the readers append.
  EXPECT_TRUE(p->WaitForStdout("out1999\n", 20s));
  EXPECT_TRUE(p->WaitForStderr("err1999\n", 20s));
  EXPECT_EQ(p->Wait(20s), 3);
  EXPECT_NE(p->Stdout().find("out0\nout1\n"), std::string::npos);
  EXPECT_NE(p->Stdout().find("set/unset\n"), std::string::npos);
  EXPECT_EQ(p->Stderr().find("out"), std::string::npos);
}

TEST(ChildProcessTest, ReportsSignalsAndKillsWhatStillRuns) {
  auto p = ChildProcess::Start({"/bin/sleep", "30"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(100ms), std::nullopt);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 128 + SIGTERM);
  // One left running is killed when its helper goes.
  auto q = ChildProcess::Start({"/bin/sleep", "30"});
  ASSERT_TRUE(q);
  q.reset();
}

}  // namespace
}  // namespace kestrel::testing
