// Drives the program's own source against a recorder that stands in for
// the command interpreter and for the catching of stop requests, so the
// exact command lines, their order and the exit status can be checked
// without touching a file.
#include "testren.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "in_child.h"
#include "interpreter.h"
#include "listing.h"
#include "scratch_dir.h"
#include "stop.h"

int testren_main(int argc, char** argv);  // the program's main, renamed

namespace {

std::vector<std::string> recorded;
std::set<std::string> failing;  // lines the recorder reports as failed
// What the recorder returns for the lines not in failing, from the command
// numbered 1 up: 0 for those beyond.
std::vector<int> results;
// What the preview's look-up returns, from the command numbered 1 up: 0
// for those beyond; and how many it was asked.
std::vector<int> preview_results;
size_t previews;
int flushes;
size_t commands_before_flush;  // how many commands had run at the flush
int flush_result;
int catches;                   // calls of catch_stop_requests
size_t commands_before_catch;  // how many commands had run at the first
// A signal that comes while the command numbered signal_at (from 1) runs,
// or while the requests are being caught (0); none when signal_at is -1.
int signal_at;
int signal_to_raise;
// Where the recorder writes each line, the catch and the flush as they
// come, when not -1: a child process ended by a signal tells no more.
int trace_fd;
volatile sig_atomic_t noted_request;
// What the listing of the folder finds, when it can list it.
bool listable;
TestFiles listing;
// What the system adds about sources listed but then missing, and how
// often it was asked.
const char* advice;
int advice_asks;

// The three pairs a count of 3 renames, in the order they must run.
const std::vector<std::string> kThreePairs = {
    "ren test1-0.in .1.in", "ren  test1-0.out .1.out",
    "ren test1-1.in .2.in", "ren  test1-1.out .2.out",
    "ren test1-2.in .3.in", "ren  test1-2.out .3.out",
};

std::vector<std::string> first_pairs(int pairs) {
  return {kThreePairs.begin(),
          kThreePairs.begin() + 2 * static_cast<std::ptrdiff_t>(pairs)};
}

struct MainRun {
  int status;
  std::string errors;
};

MainRun run_main(const std::string& input) {
  ScratchDir dir;
  dir.write("stdin", input);
  EXPECT_NE(freopen((dir.path() / "stdin").c_str(), "r", stdin), nullptr);
  testing::internal::CaptureStderr();
  char name[] = "testren";
  char* argv[] = {name, nullptr};
  const int status = testren_main(1, argv);
  return {status, testing::internal::GetCapturedStderr()};
}

class RecorderTest : public testing::Test {
 protected:
  void SetUp() override {
    recorded.clear();
    failing.clear();
    results.clear();
    preview_results.clear();
    previews = 0;
    flushes = 0;
    commands_before_flush = 0;
    flush_result = 0;
    catches = 0;
    commands_before_catch = 0;
    signal_at = -1;
    signal_to_raise = 0;
    trace_fd = -1;
    noted_request = 0;
    listable = false;
    listing = {};
    advice = nullptr;
    advice_asks = 0;
  }
};

void trace(const std::string& event) {
  if (trace_fd < 0) return;
  const std::string line = event + "\n";
  if (write(trace_fd, line.data(), line.size()) !=
      static_cast<ssize_t>(line.size()))
    _exit(121);
}

extern "C" void note_request(int sig) {
  if (noted_request == 0) noted_request = sig;
}

}  // namespace

int run_command(const char* line) {
  // Every line must be run from the program's one buffer, and finished
  // before the next line is formed in it.
  EXPECT_EQ(line, tp);
  recorded.emplace_back(line);
  trace(line);
  if (static_cast<int>(recorded.size()) == signal_at)
    (void)raise(signal_to_raise);
  if (failing.count(line) != 0) return 1;
  return recorded.size() <= results.size() ? results[recorded.size() - 1] : 0;
}

int preview_command(const char* line) {
  EXPECT_EQ(line, tp);
  ++previews;
  return previews <= preview_results.size() ? preview_results[previews - 1] : 0;
}

int flush_to_disk() {
  ++flushes;
  commands_before_flush = recorded.size();
  trace("flush");
  return flush_result;
}

void catch_stop_requests() {
  if (catches++ == 0) commands_before_catch = recorded.size();
  trace("catch");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    (void)signal(sig, note_request);
  if (signal_at == 0) (void)raise(signal_to_raise);
}

int stop_request() { return noted_request; }

const char* advice_on_vanished_sources() {
  ++advice_asks;
  return advice;
}

bool list_test_files(int /*count*/, TestFiles* found) {
  if (listable) *found = listing;
  return listable;
}

namespace {

TEST_F(RecorderTest, ThreePairsRunInputBeforeOutputInAscendingOrder) {
  const MainRun run = run_main("3\n");
  EXPECT_EQ(recorded, kThreePairs);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(commands_before_flush, kThreePairs.size());
  EXPECT_EQ(catches, 1);
  EXPECT_EQ(commands_before_catch, 0u);
}

struct InputCase {
  const char* input;
  int pairs;  // how many pairs must be renamed
  int status;
  const char* note = "";  // for a count that was read
};

void PrintTo(const InputCase& c, std::ostream* os) {
  *os << '"' << c.input << '"';
}

class InputTest : public RecorderTest,
                  public testing::WithParamInterface<InputCase> {};

TEST_P(InputTest, CountDecidesTheCommands) {
  const InputCase& c = GetParam();
  const MainRun run = run_main(c.input);
  EXPECT_EQ(recorded, first_pairs(c.pairs)) << "input: '" << c.input << "'";
  EXPECT_EQ(run.status, c.status) << "input: '" << c.input << "'";
  // A count that was read ends in one flush, after every command.
  EXPECT_EQ(flushes, c.status == 2 ? 0 : 1) << "input: '" << c.input << "'";
  EXPECT_EQ(commands_before_flush, recorded.size());
  // A Ctrl-C while the count is awaited ends the program at once.
  EXPECT_EQ(catches, c.status == 2 ? 0 : 1) << "input: '" << c.input << "'";
  if (c.status == 2) {
    EXPECT_NE(run.errors, "");
    EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1)
        << "one line expected: " << run.errors;
  } else {
    EXPECT_EQ(run.errors, c.note);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, InputTest,
    testing::Values(InputCase{"1", 1, 0}, InputCase{"+2", 2, 0},
                    InputCase{" \t\n 2\n", 2, 0}, InputCase{"2 9\n", 2, 0},
                    InputCase{"2abc", 2, 0,
                              "testren: note: read the count as 2, up to "
                              "'a'\n"},
                    InputCase{"1,000", 1, 0,
                              "testren: note: read the count as 1, up to "
                              "','\n"},
                    InputCase{"0x2", 0, 0,
                              "testren: note: read the count as 0, up to "
                              "'x'\n"},
                    InputCase{"2.5\n", 2, 0,
                              "testren: note: read the count as 2, up to "
                              "'.'\n"},
                    InputCase{"1\x01", 1, 0,
                              "testren: note: read the count as 1, up to the "
                              "byte 0x01\n"},
                    InputCase{"3 junk", 3, 0}, InputCase{"3\r\n", 3, 0},
                    InputCase{"02", 2, 0}, InputCase{"0", 0, 0},
                    InputCase{"-3", 0, 0}, InputCase{"-2147483648", 0, 0},
                    InputCase{"", 0, 2}, InputCase{"abc", 0, 2},
                    InputCase{"-", 0, 2}, InputCase{"2147483648", 0, 2},
                    InputCase{"-2147483649", 0, 2},
                    InputCase{"99999999999999999999", 0, 2}));

TEST_F(RecorderTest, AFailedCommandStopsNothingButMakesTheStatusOne) {
  for (const std::string& line :
       {kThreePairs[0], kThreePairs[3], kThreePairs[5]}) {
    SetUp();
    failing.insert(line);
    const MainRun run = run_main("3");
    EXPECT_EQ(recorded, kThreePairs) << "failing: " << line;
    EXPECT_EQ(run.status, 1) << "failing: " << line;
  }
}

TEST_F(RecorderTest, AFailedFlushMakesTheStatusOneAfterEveryCommand) {
  for (const bool rename_fails : {false, true}) {
    SetUp();
    flush_result = 1;
    if (rename_fails) failing.insert(kThreePairs[2]);
    const MainRun run = run_main("3");
    EXPECT_EQ(recorded, kThreePairs) << "a rename fails: " << rename_fails;
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(commands_before_flush, kThreePairs.size());
    EXPECT_EQ(run.status, 1) << "a rename fails: " << rename_fails;
  }
}

struct StopCase {
  int sig;
  int at;  // the command it comes in, from 1; 0 while requests are caught
};

// In a child process, which the request must end by its own signal once
// the command at hand has finished and the folder has been flushed.
TEST_F(RecorderTest, AStopRequestEndsTheRunByItsSignalAfterTheCommandAtHand) {
  for (const StopCase c : {StopCase{SIGINT, 1}, StopCase{SIGTERM, 4},
                           StopCase{SIGHUP, 6}, StopCase{SIGINT, 0}}) {
    ScratchDir dir;
    dir.write("stdin", "3");
    const ChildOutcome child = in_child([&dir, c] {
      trace_fd = STDERR_FILENO;
      signal_at = c.at;
      signal_to_raise = c.sig;
      if (freopen((dir.path() / "stdin").c_str(), "r", stdin) == nullptr)
        return 120;
      char name[] = "testren";
      char* argv[] = {name, nullptr};
      return 100 + testren_main(1, argv);  // it must not return
    });
    EXPECT_EQ(child.signal, c.sig)
        << "signal " << c.sig << " at " << c.at << ": "
        << (child.signal == 0 ? "exited " + std::to_string(child.status)
                              : "killed by " + std::to_string(child.signal));
    std::string expected = "catch\n";
    for (int k = 0; k < c.at; ++k) expected += kThreePairs[k] + "\n";
    expected += "flush\n";
    EXPECT_EQ(child.errors, expected) << "signal " << c.sig << " at " << c.at;
  }
}

TEST_F(RecorderTest, TheLargestCountEndsAfterItsLastIndex) {
  EXPECT_EQ(rename_pairs(INT_MAX - 1, INT_MAX), 0);
  const std::vector<std::string> expected = {
      "ren test1-2147483645.in .2147483646.in",
      "ren  test1-2147483645.out .2147483646.out",
      "ren test1-2147483646.in .2147483647.in",
      "ren  test1-2147483646.out .2147483647.out",
  };
  EXPECT_EQ(recorded, expected);
  EXPECT_EQ(recorded.back().size(), 41u);
}

// The preview is the run, line for line, the largest index included.
TEST_F(RecorderTest, ThePreviewPrintsTheLinesARunRuns) {
  for (const auto& range :
       {std::pair<int, int>{1, 3}, {1, 1}, {1, 0}, {INT_MAX - 1, INT_MAX}}) {
    SetUp();
    testing::internal::CaptureStdout();
    EXPECT_EQ(print_pairs(range.first, range.second), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(recorded.empty());
    (void)rename_pairs(range.first, range.second);
    std::string expected;
    for (const std::string& line : recorded) expected += line + "\n";
    EXPECT_EQ(printed, expected) << range.first << " to " << range.second;
  }
}

// Sources missing above the highest number the folder held are told in one
// line; where the folder could not be listed, they are folded as any.
TEST_F(RecorderTest, MissingSourcesAboveTheHighestPresentAreToldInOneLine) {
  for (const bool can_list : {true, false}) {
    SetUp();
    listable = can_list;
    listing.highest = 1;
    results.assign(40, kSourceMissing);
    results[0] = results[1] = 0;
    results[2] = kAlreadyRenamed;
    results[3] = kCommandFailed;
    const MainRun run = run_main("20");
    EXPECT_EQ(recorded.size(), 40u);
    EXPECT_EQ(run.status, 1);
    const std::string counts =
        "testren: 2 renamed, 1 already renamed, 36 missing, 1 failed\n";
    if (can_list) {
      EXPECT_EQ(run.errors,
                "testren: ren test1-1.in .2.in: No such file or directory "
                "(.2.in is there: it looks already renamed)\n"
                "testren: 36 sources missing above test1-1, the highest in "
                "the folder: test1-2.in to test1-19.out\n" +
                    counts);
    } else {
      EXPECT_EQ(run.errors,
                "testren: ren test1-1.in .2.in: No such file or directory "
                "(.2.in is there: it looks already renamed)\n"
                "testren: ren test1-2.in .3.in: No such file or directory\n"
                "testren: ren test1-2.out .3.out: No such file or directory\n"
                "testren: ren test1-3.in .4.in: No such file or directory\n"
                "testren: ren test1-3.out .4.out: No such file or directory\n"
                "testren: ren test1-4.in .5.in: No such file or directory\n"
                "testren: 31 more sources missing, from test1-4.out to "
                "test1-19.out\n" +
                    counts);
    }
  }
}

// A source the listing at the start held that its rename then finds
// missing was there: removed since, or on exFAT torn by a power cut.  It
// is told apart from the sources never there, with what the system adds,
// asked once; where the folder could not be listed, it is missing as any.
TEST_F(RecorderTest, ASourceListedButMissingIsToldApartFromOneNeverThere) {
  const std::string kAdvice = "on this drive, do this first";
  struct Case {
    bool can_list;
    const char* advice;
  };
  const std::string vanished =
      "testren: ren test1-1.in .2.in: listed at the start but not found when "
      "renamed\n";
  const std::string missing =
      "testren: ren test1-1.out .2.out: No such file or directory\n";
  const std::string counts =
      "testren: 4 renamed, 1 missing, 1 listed but not found\n";
  for (const Case c : {Case{true, nullptr}, Case{true, kAdvice.c_str()},
                       Case{false, kAdvice.c_str()}}) {
    SetUp();
    listable = c.can_list;
    advice = c.advice;
    // test1-1.out is not there; test1-1.in is, and is gone at its rename.
    for (const char* name : {"test1-0.in", "test1-0.out", "test1-1.in",
                             "test1-2.in", "test1-2.out", "notes.txt"})
      note_test_file(name, 3, &listing);
    results = {0, 0, kSourceMissing, kSourceMissing, 0, 0};
    const MainRun run = run_main("3");
    EXPECT_EQ(recorded, kThreePairs);
    EXPECT_EQ(run.status, 1);
    std::string expected;
    if (!c.can_list) {
      expected = "testren: ren test1-1.in .2.in: No such file or directory\n" +
                 missing + "testren: 4 renamed, 2 missing\n";
    } else {
      expected = vanished + missing;
      if (c.advice != nullptr) expected += "testren: " + kAdvice + "\n";
      expected += counts;
    }
    EXPECT_EQ(run.errors, expected)
        << "listed: " << c.can_list << ", advice: " << (c.advice != nullptr);
    EXPECT_EQ(advice_asks, c.can_list ? 1 : 0);
  }
}

// A cut in the rename of a pair's last file on exFAT, the highest test file
// renamed before it, can tear its entry so that the folder lists it under
// its new name and no look-up finds it under either: the rerun says so,
// not that a source above the highest is missing.
TEST_F(RecorderTest, ANewNameListedButNotFoundIsToldAsSuch) {
  listable = true;
  advice = "do this first";
  for (const char* name : {"test1-0.in", "test1-0.out", ".2.in", ".2.out"})
    note_test_file(name, 2, &listing);
  results = {0, 0, kAlreadyRenamed, kSourceMissing};
  const MainRun run = run_main("2");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "testren: ren test1-1.in .2.in: No such file or directory (.2.in "
            "is there: it looks already renamed)\n"
            "testren: ren test1-1.out .2.out: neither is found, though .2.out "
            "was listed at the start\n"
            "testren: do this first\n"
            "testren: 2 renamed, 1 already renamed, 1 listed but not found\n");
  EXPECT_EQ(advice_asks, 1);
}

// Something other than a file under the new name of a missing source is
// told as what it is, listed at the start or not: not a file that looks
// renamed, nor a name that no look-up finds.
TEST_F(RecorderTest, WhatStandsUnderTheNewNameOfAMissingSourceIsTold) {
  listable = true;
  advice = "do this first";
  for (const char* name : {".1.in", ".1.out", ".2.in", "test1-1.out"})
    note_test_file(name, 2, &listing);
  results = {kSourceMissingFolderThere, kSourceMissingLinkThere,
             kSourceMissingFifoThere};
  const MainRun run = run_main("2");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "testren: ren test1-0.in .1.in: No such file or directory (.1.in "
            "is a folder)\n"
            "testren: ren test1-0.out .1.out: No such file or directory "
            "(.1.out is a symbolic link)\n"
            "testren: ren test1-1.in .2.in: No such file or directory (.2.in "
            "is a FIFO)\n"
            "testren: 1 renamed, 3 missing\n");
  EXPECT_EQ(advice_asks, 0);
}

// Renames that fail with one error, as all do in a read-only folder, are
// folded as missing sources are: five named, then their number and range.
// Each error is folded apart, four of them; a fifth is named one by one.
TEST_F(RecorderTest, RenamesThatFailWithOneErrorAreFolded) {
  results.assign(40, rename_failed(EROFS));
  results[0] = 0;
  results[3] = results[39] = rename_failed(EACCES);
  results[10] = rename_failed(EIO);
  results[11] = rename_failed(EPERM);
  results[12] = results[13] = rename_failed(ENOSPC);
  const MainRun run = run_main("20");
  EXPECT_EQ(run.status, 1);
  // EIO's words differ between C libraries.
  EXPECT_EQ(
      run.errors,
      "testren: ren test1-0.out .1.out: Read-only file system\n"
      "testren: ren test1-1.in .2.in: Read-only file system\n"
      "testren: ren test1-1.out .2.out: Permission denied\n"
      "testren: ren test1-2.in .3.in: Read-only file system\n"
      "testren: ren test1-2.out .3.out: Read-only file system\n"
      "testren: ren test1-3.in .4.in: Read-only file system\n"
      "testren: ren test1-5.in .6.in: " +
          std::string(std::strerror(EIO)) +
          "\n"
          "testren: ren test1-5.out .6.out: Operation not permitted\n"
          "testren: ren test1-6.in .7.in: No space left on device\n"
          "testren: ren test1-6.out .7.out: No space left on device\n"
          "testren: ren test1-19.out .20.out: Permission denied\n"
          "testren: 28 more renames failed with Read-only file system, from "
          "test1-3.out to test1-19.in\n"
          "testren: 1 renamed, 39 failed\n");
}

// Many gone at once, as when another program cleared the folder: five by
// name, the rest in one line, the advice once, after them.
TEST_F(RecorderTest, ManySourcesListedButMissingAreFoldedAndAdvisedOnce) {
  listable = true;
  advice = "do this first";
  for (int k = 0; k < 20; ++k) {
    note_test_file(("test1-" + std::to_string(k) + ".in").c_str(), 20,
                   &listing);
    note_test_file(("test1-" + std::to_string(k) + ".out").c_str(), 20,
                   &listing);
  }
  results.assign(40, 0);
  for (int k = 10; k < 17; ++k) results[k] = kSourceMissing;
  const MainRun run = run_main("20");
  EXPECT_EQ(run.status, 1);
  const std::string gone = ": listed at the start but not found when renamed\n";
  EXPECT_EQ(run.errors,
            "testren: ren test1-5.in .6.in" + gone +
                "testren: ren test1-5.out .6.out" + gone +
                "testren: ren test1-6.in .7.in" + gone +
                "testren: ren test1-6.out .7.out" + gone +
                "testren: ren test1-7.in .8.in" + gone +
                "testren: 2 more listed at the start but not found when "
                "renamed, from test1-7.out to test1-8.in\n"
                "testren: do this first\n"
                "testren: 33 renamed, 7 listed but not found\n");
  EXPECT_EQ(advice_asks, 1);
}

// Pairs found already renamed fail no batch, in the run and in the
// preview alike; any other failure beside them does.
TEST_F(RecorderTest, OnlyPairsFoundAlreadyRenamedEndInStatusZero) {
  struct Case {
    std::vector<int> results;
    int status;
  };
  for (const Case& c :
       {Case{{kAlreadyRenamed, kAlreadyRenamed, 0, 0, 0, 0}, 0},
        Case{{kAlreadyRenamed, kAlreadyRenamed, kAlreadyRenamed,
              kAlreadyRenamed, kAlreadyRenamed, kAlreadyRenamed},
             0},
        Case{{kAlreadyRenamed, kSourceMissing, 0, 0, 0, 0}, 1},
        Case{{kAlreadyRenamed, 0, kNameInTheWay, 0, 0, 0}, 1},
        Case{{0, 0, 0, 0, 0, kCommandFailed}, 1}}) {
    SetUp();
    results = c.results;
    const MainRun run = run_main("3");
    EXPECT_EQ(recorded, kThreePairs);
    EXPECT_EQ(run.status, c.status);
    SetUp();
    preview_results = c.results;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(print_pairs(1, 3), c.status);
    (void)testing::internal::GetCapturedStderr();
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(previews, 6u);
    EXPECT_TRUE(recorded.empty());
  }
}

// A note before the first command where the count lies far above the
// highest test file: 1,000 pairs beyond it, and at least as many as up to
// it.
TEST_F(RecorderTest, ACountFarAboveTheHighestTestFileIsNotedFirst) {
  struct Case {
    int highest;
    const char* count;
    const char* note;
  };
  const Case cases[] = {
      {2, "1002", ""},
      {2, "1003",
       "testren: note: the highest test file is test1-2, which leaves 2000 "
       "commands that can only find their source missing; Ctrl-C stops the "
       "run\n"},
      {1999, "3000", ""},
      {999, "2000",
       "testren: note: the highest test file is test1-999, which leaves 2000 "
       "commands that can only find their source missing; Ctrl-C stops the "
       "run\n"},
      {-1, "1000",
       "testren: note: the folder holds no test file, which leaves 2000 "
       "commands that can only find their source missing; Ctrl-C stops the "
       "run\n"},
      {-1, "999", ""},
  };
  for (const Case& c : cases) {
    SetUp();
    listable = true;
    listing.highest = c.highest;
    results.assign(2 * std::stoul(c.count), kSourceMissing);
    const MainRun run = run_main(c.count);
    const std::string errors = run.errors;
    const std::string note = c.note;
    EXPECT_EQ(errors.substr(0, note.size()), note) << c.count;
    EXPECT_EQ(errors.find("note:", note.size()), std::string::npos)
        << c.count << ": " << errors;
  }
  // Unlisted, nothing is known of the folder, and nothing is noted.
  SetUp();
  const MainRun run = run_main("5000");
  EXPECT_EQ(run.errors.find("note:"), std::string::npos);
}

TEST_F(RecorderTest, AnEmptyRangeRunsNothing) {
  EXPECT_EQ(rename_pairs(5, 4), 0);
  EXPECT_EQ(rename_pairs(1, INT_MIN), 0);
  EXPECT_TRUE(recorded.empty());
}

}  // namespace
