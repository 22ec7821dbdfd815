// testren: renames test1-K.in and test1-K.out to .(K+1).in and .(K+1).out
// for K from 0 up to the count read on standard input, one ren command per
// file, through the command interpreter.
#include "testren.h"

#include <cctype>
#include <cerrno>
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
// has lasted a second: a slow drive's run shows that it goes on.  The
// system's clock, not <chrono>: a static program would carry the C++
// exception runtime for its steady_clock.
class Progress {
 public:
  explicit Progress(int last)
      : on_(error_is_terminal()),
        last_(last),
        start_(monotonic_milliseconds()),
        shown_(start_) {}

  void at(int done) {
    if (!on_) return;
    const long long now = monotonic_milliseconds();
    if (now - start_ < 1000 || now - shown_ < 200) return;
    shown_ = now;
    show_progress("%d of %d pairs", done, last_);
  }

 private:
  bool on_;
  int last_;
  long long start_;
  long long shown_;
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

// A count far above the highest test file: the commands beyond it can only
// find their sources missing, and such a run may take hours on a slow drive
// for nothing.  Said when those pairs number at least kFarAbove and at
// least as many as the pairs up to the highest, so that a count a few too
// high (told in the tally's one line at the end) or a folder of many pairs
// gets no note.
constexpr long long kFarAbove = 1000;

void note_far_above(int count, const TestFiles& found) {
  const long long present = static_cast<long long>(found.highest) + 1;
  const long long beyond = count - present;
  if (beyond < kFarAbove || beyond < present) return;
  if (found.highest < 0) {
    warn(
        "note: the folder holds no test file, which leaves %lld commands "
        "that can only find their source missing; Ctrl-C stops the run",
        2 * beyond);
  } else {
    warn(
        "note: the highest test file is test1-%d, which leaves %lld commands "
        "that can only find their source missing; Ctrl-C stops the run",
        found.highest, 2 * beyond);
  }
}

// Whether a command's result fails the batch: a pair found already renamed,
// as a rerun finds every pair an earlier run renamed, does not.
bool fails_the_batch(int result) {
  return result != 0 && result != kAlreadyRenamed;
}

enum class Mode { kRun, kDryRun, kDone };

// Ends what went to standard output, written or not: 0 once all of it is
// on its way.  A reader that has gone away (testren -n | head) ends it
// quietly, as it ends a preview; any other failure is said once.
int end_output(const char* what, bool written) {
  if (written && std::fflush(stdout) == 0) return 0;
  if (errno != EPIPE) warn("cannot write %s: %s", what, std::strerror(errno));
  return 1;
}

// Takes one option, the letter of -n, -h or -V; kDone when the program
// has nothing more to do, with *status its exit status.
Mode take_option(char option, Mode mode, int* status) {
  switch (option) {
    case 'h':
      *status = end_output("the help", std::fputs(kUsage, stdout) >= 0);
      return Mode::kDone;
    case 'V':
      *status = end_output("the version",
                           std::printf("testren %s\n", TESTREN_VERSION) >= 0);
      return Mode::kDone;
    case 'n':
      return Mode::kDryRun;
    default:
      return mode;
  }
}

// The letter of a long option, or 0 for none.
char long_option(const char* arg) {
  if (std::strcmp(arg, "--help") == 0) return 'h';
  if (std::strcmp(arg, "--version") == 0) return 'V';
  if (std::strcmp(arg, "--dry-run") == 0) return 'n';
  return 0;
}

// Whether arg is one or more short options run together, as in -nV.
bool short_options(const char* arg) {
  if (arg[0] != '-' || arg[1] == '\0') return false;
  for (const char* p = arg + 1; *p != '\0'; ++p)
    if (*p != 'n' && *p != 'h' && *p != 'V') return false;
  return true;
}

// Reads the options in order, short ones alone or run together; -h and -V
// answer when they are met, whatever follows.  kDone when the program has
// nothing more to do, with *status its exit status.
Mode read_options(int argc, char** argv, int* status) {
  Mode mode = Mode::kRun;
  for (int k = 1; k < argc; ++k) {
    const char* arg = argv[k];
    if (const char option = long_option(arg)) {
      mode = take_option(option, mode, status);
      if (mode == Mode::kDone) return mode;
      continue;
    }
    if (short_options(arg)) {
      for (const char* p = arg + 1; *p != '\0'; ++p) {
        mode = take_option(*p, mode, status);
        if (mode == Mode::kDone) return mode;
      }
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
      if (fails_the_batch(result)) status = 1;
      progress.at(output ? i : i - 1);
    }
    if (i == last) break;
  }
  return status;
}

int print_pairs(int first, int last) {
  int status = 0;
  bool written = true;
  if (first <= last) {
    for (int i = first; written; ++i) {
      for (int half = 0; half < 2 && written; ++half) {
        const bool output = half == 1;
        if (!form_line(i, output)) return 1;
        written = std::fputs(tp, stdout) >= 0 && std::putchar('\n') >= 0;
        if (!written) break;
        const int result = preview_command(tp);
        tally_result(i, output, result);
        if (fails_the_batch(result)) status = 1;
      }
      if (i == last) break;
    }
  }
  if (end_output("the commands", written) != 0) return 1;
  tell_the_tally();
  return status;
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
  if (listed) note_far_above(count, found);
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
