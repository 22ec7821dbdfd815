// testren: renames test1-K.in and test1-K.out to .(K+1).in and .(K+1).out
// for K from 0 up to the count read on standard input, one ren command per
// file, through the command interpreter.
#include "testren.h"

#include <climits>
#include <csignal>
#include <cstdio>

#include "count.h"
#include "interpreter.h"
#include "stop.h"
#include "warn.h"

char tp[100];

namespace {

// Runs the line just formed in tp, given what snprintf returned for it;
// true when the command succeeded.
bool run_formed_line(int length) {
  if (length < 0 || length >= static_cast<int>(sizeof tp)) {
    warn("cannot form a command line");
    return false;
  }
  return run_command(tp) == 0;
}

}  // namespace

int rename_pairs(int first, int last) {
  int status = 0;
  if (first > last) return status;
  // The test comes after the body so that a last index of INT_MAX ends the
  // loop without the index ever stepping past it.
  for (int i = first;; ++i) {
    if (stop_request() != 0) break;
    if (!run_formed_line(
            std::snprintf(tp, sizeof tp, "ren test1-%d.in .%d.in", i - 1, i)))
      status = 1;
    if (stop_request() != 0) break;
    if (!run_formed_line(std::snprintf(tp, sizeof tp,
                                       "ren  test1-%d.out .%d.out", i - 1, i)))
      status = 1;
    if (i == last) break;
  }
  return status;
}

int main() {
#ifdef SIGPIPE
  // A reader of the messages that has gone away must not end the run half
  // done: the lost message's write fails with EPIPE and every command still
  // runs.
  (void)std::signal(SIGPIPE, SIG_IGN);
#endif
  int count = 0;
  switch (read_count(fileno(stdin), &count)) {
    case CountStatus::kRead:
      break;
    case CountStatus::kMissing:
      warn("expected the number of test cases on standard input");
      return 2;
    case CountStatus::kOutOfRange:
      warn("the number of test cases must lie between %d and %d", INT_MIN,
           INT_MAX);
      return 2;
  }
  catch_stop_requests();
  int status = rename_pairs(1, count);
  // Status 0 promises renames that survive the drive being pulled at once,
  // and a stopped run's renames are flushed no less.
  if (flush_to_disk() != 0) status = 1;
  if (const int stop = stop_request()) {
    // Ends as the request would have ended it, had it not waited for the
    // command at hand: a shell sees the signal, and a loop of a script
    // stops as it should.
    (void)std::signal(stop, SIG_DFL);
    (void)std::raise(stop);
    return 128 + stop;  // what a shell says of a program killed by it
  }
  return status;
}
