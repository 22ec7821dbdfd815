// The handlers themselves, in a child process each, since they stay in
// place once set: a request is noted and ends nothing, the first request
// is the one kept, and a signal ignored from the start stays ignored.
#include <gtest/gtest.h>
#include <signal.h>

#include "in_child.h"
#include "stop.h"

namespace {

TEST(StopTest, ARequestIsNotedAndTheFirstIsKept) {
  for (const int first : {SIGINT, SIGTERM, SIGHUP}) {
    const ChildOutcome result = in_child([first] {
      for (const int sig : {SIGINT, SIGTERM, SIGHUP})
        (void)signal(sig, SIG_DFL);
      if (stop_request() != 0) return 1;
      catch_stop_requests();
      if (stop_request() != 0) return 2;
      (void)raise(first);
      if (stop_request() != first) return 3;
      (void)raise(first == SIGINT ? SIGTERM : SIGINT);
      return stop_request() == first ? 0 : 4;
    });
    EXPECT_EQ(result.status, 0) << "first request: signal " << first;
  }
}

TEST(StopTest, ASignalIgnoredFromTheStartStaysIgnored) {
  const ChildOutcome result = in_child([] {
    (void)signal(SIGHUP, SIG_IGN);
    (void)signal(SIGINT, SIG_DFL);
    catch_stop_requests();
    (void)raise(SIGHUP);
    if (stop_request() != 0) return 1;
    (void)raise(SIGINT);
    return stop_request() == SIGINT ? 0 : 2;
  });
  EXPECT_EQ(result.status, 0);
}

}  // namespace
