// testren: renames test1-K.in and test1-K.out to .(K+1).in and .(K+1).out
// for K from 0 up to the count read on standard input, one ren command per
// file, through the command interpreter.
#include "testren.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "count.h"
#include "interpreter.h"
#include "listing.h"
#include "stop.h"
#include "tally.h"
#include "terminal.h"
#include "warn.h"

char tp[100];

namespace {

// Forms in tp the command line of index i for its input file or its output
// file; false after a message when it does not fit.
bool form_line(int i, bool output) {
  const int length =
      output
          ? std::snprintf(tp, sizeof tp, "ren  test1-%d.out .%d.out", i - 1, i)
          : std::snprintf(tp, sizeof tp, "ren test1-%d.in .%d.in", i - 1, i);
  if (length < 0 || length >= static_cast<int>(sizeof tp)) {
    warn("cannot form a command line");
    return false;
  }
  return true;
}

const char kUsage[] =
    "usage: testren [-n | --dry-run]\n"
    "       testren -h | --help | -V | --version\n"
    "\n"
    "Renames test1-K.in and test1-K.out in the current folder to .(K+1).in\n"
    "and .(K+1).out, for K from 0 up to the count less one, one ren command\n"
    "a file, input file first.  The count comes on standard input:\n"
    "\n"
    "  echo 20 | testren\n"
    "\n"
    "  -n, --dry-run  print each command line instead of running it\n"
    "  -h, --help     print this help\n"
    "  -V, --version  print the version\n";

// On a terminal, a line updated in place with the pairs done, once the run
// has lasted a second: a slow drive's run shows that it goes on.
class Progress {
 public:
  explicit Progress(int last)
      : on_(error_is_terminal()), last_(last), start_(Clock::now()) {}

  void at(int done) {
    if (!on_) return;
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) ||
        now - shown_ < std::chrono::milliseconds(200))
      return;
    shown_ = now;
    show_progress("%d of %d pairs", done, last_);
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_;
  int last_;
  Clock::time_point start_;
  Clock::time_point shown_;
};

// A count that ends in a character a number is not followed by, as in
// 1,000, 0x2 or 2.5, may not be the number the user meant.
void note_the_count(int count, int ended_by) {
  if (ended_by == EOF || std::isspace(ended_by)) return;
  if (std::isprint(ended_by)) {
    warn("note: read the count as %d, up to '%c'", count, ended_by);
  } else {
    warn("note: read the count as %d, up to the byte 0x%02x", count, ended_by);
  }
}

// Test files the count leaves alone, as a count one short does.
void note_left_above(int count, const TestFiles& found) {
  if (count < 1 || found.above == 0) return;
  warn("note: the count %d leaves %lld file%s above it, %stest1-%d%s", count,
       found.above, found.above == 1 ? "" : "s",
       found.above == 1 ? "" : "from ", found.first_above,
       found.first_above_output ? ".out" : ".in");
}

enum class Mode { kRun, kDryRun, kDone };

// Reads the options; kDone when the program has nothing more to do, with
// *status its exit status.
Mode read_options(int argc, char** argv, int* status) {
  Mode mode = Mode::kRun;
  for (int k = 1; k < argc; ++k) {
    const char* arg = argv[k];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      *status = std::fputs(kUsage, stdout) < 0 || std::fflush(stdout) != 0;
      return Mode::kDone;
    }
    if (std::strcmp(arg, "-V") == 0 || std::strcmp(arg, "--version") == 0) {
      *status = std::printf("testren %s\n", TESTREN_VERSION) < 0 ||
                std::fflush(stdout) != 0;
      return Mode::kDone;
    }
    if (std::strcmp(arg, "-n") == 0 || std::strcmp(arg, "--dry-run") == 0) {
      mode = Mode::kDryRun;
      continue;
    }
    // The program takes no operands: after "--", every argument is one
    // too many.
    if (std::strcmp(arg, "--") == 0) {
      if (k + 1 == argc) break;
      arg = argv[k + 1];
    }
    warn("unknown argument: %s", arg);
    (void)std::fputs(kUsage, stderr);
    *status = 2;
    return Mode::kDone;
  }
  return mode;
}

}  // namespace

int rename_pairs(int first, int last) {
  int status = 0;
  if (first > last) return status;
  Progress progress(last);
  // The test comes after the body so that a last index of INT_MAX ends the
  // loop without the index ever stepping past it.
  for (int i = first;; ++i) {
    for (int half = 0; half < 2; ++half) {
      const bool output = half == 1;
      if (stop_request() != 0) return status;
      const int result =
          form_line(i, output) ? run_command(tp) : kCommandFailed;
      tally_result(i, output, result);
      if (result != 0) status = 1;
      progress.at(output ? i : i - 1);
    }
    if (i == last) break;
  }
  return status;
}

int print_pairs(int first, int last) {
  if (first > last) return 0;
  for (int i = first;; ++i) {
    for (int half = 0; half < 2; ++half) {
      const bool output = half == 1;
      if (!form_line(i, output)) return 1;
      // A reader that has gone away (testren -n | head) ends the preview.
      if (std::fputs(tp, stdout) < 0 || std::putchar('\n') < 0) {
        warn("cannot write the commands: %s", std::strerror(errno));
        return 1;
      }
    }
    if (i == last) break;
  }
  if (std::fflush(stdout) != 0) {
    warn("cannot write the commands: %s", std::strerror(errno));
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A reader of the messages that has gone away must not end the run half
  // done: the lost message's write fails with EPIPE and every command still
  // runs.
  (void)std::signal(SIGPIPE, SIG_IGN);
#endif
  int status = 0;
  const Mode mode = read_options(argc, argv, &status);
  if (mode == Mode::kDone) return status;
  int count = 0;
  int ended_by = EOF;
  switch (read_count(fileno(stdin), &count, &ended_by)) {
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
  note_the_count(count, ended_by);
  TestFiles found;
  const bool listed = list_test_files(count, &found);
  if (listed) note_left_above(count, found);
  // Unlisted, no source is known to be missing for want of a count, nor
  // known to have been there.
  start_tally(listed ? &found : nullptr);
  if (mode == Mode::kDryRun) return print_pairs(1, count);
  catch_stop_requests();
  status = rename_pairs(1, count);
  clear_progress();
  // Status 0 promises renames that survive the drive being pulled at once,
  // and a stopped run's renames are flushed no less.
  if (flush_to_disk() != 0) status = 1;
  tell_the_tally();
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
