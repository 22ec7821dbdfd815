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
#include "folder.h"
#include "interpreter.h"
#include "stop.h"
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

// The file a command of index i names: its input file or its output file.
struct File {
  int i;
  bool output;
};

const char* extension(File f) { return f.output ? ".out" : ".in"; }

// A kind of failure that comes by the thousand, in a rerun or after a count
// too high: the first few are named as they come, the rest are told at the
// end as their number and the range they lie in.
struct Folded {
  long long count = 0;
  long long held = 0;  // those not named one by one
  File first = {};     // the first and the last of those held
  File last = {};
};

constexpr long long kNamedOneByOne = 5;

// What became of the commands of the run.
struct Tally {
  long long renamed = 0;
  Folded missing;
  // Missing, their number above the highest the folder held at the start:
  // a count too high.  None is named one by one.
  Folded beyond;
  Folded already_renamed;
  long long in_the_way = 0;
  long long failed = 0;  // for any other reason
};
Tally tally;
// The highest number of a test file in the folder at the start; the
// largest int when the folder could not be listed.
int highest_present = INT_MAX;

void warn_missing(File f) {
  warn("ren test1-%d%s .%d%s: %s", f.i - 1, extension(f), f.i, extension(f),
       std::strerror(ENOENT));
}

void warn_already_renamed(File f) {
  warn("ren test1-%d%s .%d%s: %s (.%d%s is there: it looks already renamed)",
       f.i - 1, extension(f), f.i, extension(f), std::strerror(ENOENT), f.i,
       extension(f));
}

void fold(Folded& kind, File f, void (*name)(File), long long named) {
  if (++kind.count <= named) {
    name(f);
    return;
  }
  if (kind.held++ == 0) kind.first = f;
  kind.last = f;
}

void count_result(File f, int result) {
  switch (result) {
    case 0:
      ++tally.renamed;
      break;
    case kSourceMissing:
      if (f.i - 1 > highest_present)
        fold(tally.beyond, f, warn_missing, 0);
      else
        fold(tally.missing, f, warn_missing, kNamedOneByOne);
      break;
    case kAlreadyRenamed:
      fold(tally.already_renamed, f, warn_already_renamed, kNamedOneByOne);
      break;
    case kNameInTheWay:
      ++tally.in_the_way;
      break;
    default:
      ++tally.failed;
      break;
  }
}

// Tells what was held of a kind: one file as it would have been named,
// more as their number and range.
void tell_held(const Folded& kind, void (*name)(File), const char* what) {
  if (kind.held == 1) {
    name(kind.first);
  } else if (kind.held > 1) {
    warn("%lld more %s, from test1-%d%s to test1-%d%s", kind.held, what,
         kind.first.i - 1, extension(kind.first), kind.last.i - 1,
         extension(kind.last));
  }
}

// The last lines of a run in which a rename failed: the failures held, and
// the counts.
void tell_the_end() {
  const Tally& t = tally;
  const long long missing = t.missing.count + t.beyond.count;
  if (missing + t.already_renamed.count + t.in_the_way + t.failed == 0) return;
  tell_held(t.missing, warn_missing, "sources missing");
  const Folded& b = t.beyond;
  if (b.held == 1) {
    warn_missing(b.first);
  } else if (b.held > 1 && highest_present >= 0) {
    warn(
        "%lld sources missing above test1-%d, the highest in the folder: "
        "test1-%d%s to test1-%d%s",
        b.held, highest_present, b.first.i - 1, extension(b.first),
        b.last.i - 1, extension(b.last));
  } else if (b.held > 1) {
    warn(
        "%lld sources missing, no test file in the folder: test1-%d%s to "
        "test1-%d%s",
        b.held, b.first.i - 1, extension(b.first), b.last.i - 1,
        extension(b.last));
  }
  tell_held(t.already_renamed, warn_already_renamed,
            "files that look already renamed");
  char counts[200];
  int used = std::snprintf(counts, sizeof counts, "%lld renamed", t.renamed);
  const struct {
    long long count;
    const char* what;
  } kinds[] = {{t.already_renamed.count, "already renamed"},
               {missing, "missing"},
               {t.in_the_way, "in the way"},
               {t.failed, "failed"}};
  for (const auto& kind : kinds) {
    if (kind.count != 0 && used >= 0 && used < static_cast<int>(sizeof counts))
      used += std::snprintf(counts + used, sizeof counts - used, ", %lld %s",
                            kind.count, kind.what);
  }
  warn("%s", counts);
}

// On a terminal, a line updated in place with the pairs done, once the run
// has lasted a second: on a slow stick a run of a few hundred pairs takes
// minutes.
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
      if (!form_line(i, output)) {
        ++tally.failed;
        status = 1;
        continue;
      }
      const int result = run_command(tp);
      count_result({i, output}, result);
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
  tally = {};
  highest_present = INT_MAX;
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
  if (list_test_files(count, &found)) {
    highest_present = found.highest;
    note_left_above(count, found);
  }
  if (mode == Mode::kDryRun) return print_pairs(1, count);
  catch_stop_requests();
  status = rename_pairs(1, count);
  clear_progress();
  // Status 0 promises renames that survive the drive being pulled at once,
  // and a stopped run's renames are flushed no less.
  if (flush_to_disk() != 0) status = 1;
  tell_the_end();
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
