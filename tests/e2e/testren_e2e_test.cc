// Runs the built program in scratch folders of real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_testren.h"
#include "scratch_dir.h"

namespace {

using Names = std::vector<std::string>;

// What every run must leave: each file under exactly one name, holding
// what it held before.
void expect_contents_follow(const ScratchDir& dir, int pairs) {
  for (int k = 0; k < pairs; ++k) {
    for (const std::string ext : {".in", ".out"}) {
      EXPECT_EQ(dir.read("." + std::to_string(k + 1) + ext),
                "test1-" + std::to_string(k) + ext);
    }
  }
}

TEST(EndToEnd, RenamesEveryPairAndNothingElse) {
  ScratchDir dir;
  dir.write_pairs(4);
  for (const char* other : {"notes.txt", "test1-0.txt", "test2-0.in"})
    dir.write(other, other);

  const Outcome run = run_testren(dir, "3\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.errors,
            "testren: note: the count 3 leaves 2 files above it, from "
            "test1-3.in\n");
  EXPECT_EQ(dir.names(), (Names{".1.in", ".1.out", ".2.in", ".2.out", ".3.in",
                                ".3.out", "notes.txt", "test1-0.txt",
                                "test1-3.in", "test1-3.out", "test2-0.in"}));
  expect_contents_follow(dir, 3);
  EXPECT_EQ(dir.read("test1-3.in"), "test1-3.in");
  EXPECT_EQ(dir.read("notes.txt"), "notes.txt");
}

TEST(EndToEnd, AMissingFileIsReportedAndTheRestStillRenamed) {
  ScratchDir dir;
  dir.write_pairs(3);
  std::filesystem::remove(dir.path() / "test1-1.out");

  const Outcome run = run_testren(dir, "3");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.errors,
            "testren: ren test1-1.out .2.out: No such file or directory\n"
            "testren: 5 renamed, 1 missing\n");
  EXPECT_EQ(dir.names(),
            (Names{".1.in", ".1.out", ".2.in", ".3.in", ".3.out"}));
}

// A batch found complete fails nothing: status 0, with the counts.
TEST(EndToEnd, ASecondRunFindsNothingToRenameAndSaysSo) {
  ScratchDir dir;
  dir.write_pairs(2);
  ASSERT_EQ(run_testren(dir, "2").status, 0);

  const Outcome run = run_testren(dir, "2");
  EXPECT_EQ(run.status, 0);
  const std::string why = ": No such file or directory (";
  const std::string looks = " is there: it looks already renamed)\n";
  EXPECT_EQ(run.errors, "testren: ren test1-0.in .1.in" + why + ".1.in" +
                            looks + "testren: ren test1-0.out .1.out" + why +
                            ".1.out" + looks + "testren: ren test1-1.in .2.in" +
                            why + ".2.in" + looks +
                            "testren: ren test1-1.out .2.out" + why + ".2.out" +
                            looks + "testren: 0 renamed, 4 already renamed\n");
  EXPECT_EQ(dir.names(), (Names{".1.in", ".1.out", ".2.in", ".2.out"}));
  expect_contents_follow(dir, 2);
}

TEST(EndToEnd, AnExistingTargetIsKeptAndTheFailureReported) {
  ScratchDir dir;
  dir.write_pairs(3);
  dir.write(".2.in", "already here");

  const Outcome run = run_testren(dir, "3");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "testren: ren test1-1.in .2.in: File exists\n"
            "testren: 5 renamed, 1 in the way\n");
  EXPECT_EQ(dir.read(".2.in"), "already here");
  EXPECT_EQ(dir.read("test1-1.in"), "test1-1.in");
  EXPECT_EQ(dir.read(".2.out"), "test1-1.out");
  EXPECT_EQ(dir.read(".3.in"), "test1-2.in");
}

// A rerun over a finished batch says so in a few lines, the first files
// named, the rest counted, and a gap in it is told apart.
TEST(EndToEnd, ARerunOverAFinishedBatchSaysItLooksAlreadyRenamed) {
  ScratchDir dir;
  dir.write_pairs(60);
  ASSERT_EQ(run_testren(dir, "60").status, 0);
  std::filesystem::remove(dir.path() / ".31.out");

  const Outcome run = run_testren(dir, "60");
  EXPECT_EQ(run.status, 1);
  const std::string why = ": No such file or directory";
  const std::string looks = " is there: it looks already renamed)\n";
  EXPECT_EQ(run.errors,
            "testren: ren test1-0.in .1.in" + why + " (.1.in" + looks +
                "testren: ren test1-0.out .1.out" + why + " (.1.out" + looks +
                "testren: ren test1-1.in .2.in" + why + " (.2.in" + looks +
                "testren: ren test1-1.out .2.out" + why + " (.2.out" + looks +
                "testren: ren test1-2.in .3.in" + why + " (.3.in" + looks +
                "testren: ren test1-30.out .31.out" + why + "\n" +
                "testren: 114 more files that look already renamed, from "
                "test1-2.out to test1-59.out\n"
                "testren: 0 renamed, 119 already renamed, 1 missing\n");
  expect_contents_follow(dir, 30);
}

// A count far too high still runs every command, says so before the
// first, and tells the sources missing above the highest pair in one line.
TEST(EndToEnd, ACountFarAboveThePairsPresentIsToldInOneLine) {
  ScratchDir dir;
  dir.write_pairs(3);
  dir.write("test1-7.txt", "test1-7.txt");
  dir.write("test1-09.in", "test1-09.in");
  std::filesystem::remove(dir.path() / "test1-1.out");

  const Outcome run = run_testren(dir, "20000");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "testren: note: the highest test file is test1-2, which leaves "
            "39994 commands that can only find their source missing; Ctrl-C "
            "stops the run\n"
            "testren: ren test1-1.out .2.out: No such file or directory\n"
            "testren: 39994 sources missing above test1-2, the highest in "
            "the folder: test1-3.in to test1-19999.out\n"
            "testren: 5 renamed, 39995 missing\n");
  EXPECT_EQ(dir.names(), (Names{".1.in", ".1.out", ".2.in", ".3.in", ".3.out",
                                "test1-09.in", "test1-7.txt"}));
  EXPECT_EQ(dir.read(".3.out"), "test1-2.out");
}

// Starts testren over 3 pairs with a count it cannot finish soon, its
// standard error on the descriptor err.
pid_t start_long_run(const ScratchDir& dir, const ScratchDir& io, int err) {
  dir.write_pairs(3);
  int in[2];
  EXPECT_EQ(pipe(in), 0);
  const std::string count = "2147483647\n";
  EXPECT_EQ(write(in[1], count.data(), count.size()),
            static_cast<ssize_t>(count.size()));
  close(in[1]);
  const pid_t pid = start_testren(dir, in[0], io, {}, err);
  close(in[0]);
  close(err);
  return pid;
}

// Stops the run with Ctrl-C's signal and waits for it to end by it.
void interrupt(pid_t pid) {
  EXPECT_EQ(kill(pid, SIGINT), 0);
  int wstatus = 0;
  EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT);
}

// Appends what fd has to text, waiting at most ms for the first byte;
// false once it has ended.
bool read_some(int fd, std::string& text, int ms) {
  pollfd ready = {fd, POLLIN, 0};
  if (poll(&ready, 1, ms) <= 0) return true;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;  // a terminal with no writer left says EIO
  text.append(buffer, static_cast<size_t>(n));
  return true;
}

// On a terminal, a run that has lasted a second shows the pairs done of
// the count in one line updated in place, and blanks it before its last
// messages.
TEST(EndToEnd, AProgressLineShowsOnATerminal) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0)
    GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const int err = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(err, 0);
  ScratchDir dir, io;
  const pid_t pid = start_long_run(dir, io, err);
  const std::string shown = " of 2147483647 pairs";
  std::string screen;
  for (int waited = 0; waited < 300 && screen.find(shown) == std::string::npos;
       ++waited)
    ASSERT_TRUE(read_some(terminal, screen, 100));
  interrupt(pid);
  while (read_some(terminal, screen, 1000)) {
  }
  close(terminal);

  // The count's note comes first, then the line updated in place.
  const std::string note =
      "testren: note: the highest test file is test1-2, which leaves "
      "4294967288 commands that can only find their source missing; Ctrl-C "
      "stops the run\r\n";
  ASSERT_EQ(screen.rfind(note, 0), 0u) << screen;
  screen.erase(0, note.size());
  ASSERT_EQ(screen.rfind("\rtestren: ", 0), 0u) << screen;
  const size_t last = screen.rfind(shown);
  ASSERT_NE(last, std::string::npos) << screen;
  const size_t blank = screen.find(" \r", last);
  const size_t counts = screen.find("testren: 6 renamed, ", last);
  EXPECT_LT(blank, counts) << screen;
  // The last progress line, then a return, blanks and a return.
  EXPECT_EQ(screen.substr(last + shown.size(), 1), "\r") << screen;
  EXPECT_EQ(screen.find_first_not_of(' ', last + shown.size() + 1), blank + 1)
      << screen;
  EXPECT_EQ(screen.substr(blank + 2, 9), "testren: ") << screen;
  EXPECT_EQ(screen.find('\r', blank + 2), screen.find("\r\n", blank + 2))
      << screen;
}

// A pipe or a file gets the run's messages and nothing of the progress.
TEST(EndToEnd, NoProgressGoesToAPipeOrAFile) {
  for (const bool to_pipe : {true, false}) {
    ScratchDir dir, io;
    int fds[2] = {-1, -1};
    if (to_pipe) {
      ASSERT_EQ(pipe(fds), 0);
    }
    const pid_t pid = start_long_run(dir, io, fds[1]);
    const timespec pause = {1, 500000000};
    nanosleep(&pause, nullptr);
    interrupt(pid);
    std::string errors = io.read("err");
    if (to_pipe) {
      while (read_some(fds[0], errors, 1000)) {
      }
      close(fds[0]);
    }
    EXPECT_EQ(errors.find('\r'), std::string::npos) << errors;
    EXPECT_EQ(errors.find(" pairs"), std::string::npos) << errors;
    EXPECT_EQ(errors.rfind("testren: 6 renamed, "),
              errors.find("testren: 6 renamed, "))
        << errors;
    EXPECT_NE(errors.find("testren: 6 renamed, "), std::string::npos) << errors;
  }
}

// A count one short, or one read from what may not be the number meant,
// is noted, and changes neither the renames nor the status.
TEST(EndToEnd, ACountThatMayBeAMistakeIsNoted) {
  struct NoteCase {
    const char* input;
    int pairs;  // of the folder's five
    const char* removed;
    const char* notes;
  };
  for (const NoteCase& c :
       {NoteCase{"4\n", 4, nullptr,
                 "testren: note: the count 4 leaves 2 files above it, from "
                 "test1-4.in\n"},
        NoteCase{"4\n", 4, "test1-4.in",
                 "testren: note: the count 4 leaves 1 file above it, "
                 "test1-4.out\n"},
        NoteCase{"1,000\n", 1, nullptr,
                 "testren: note: read the count as 1, up to ','\n"
                 "testren: note: the count 1 leaves 8 files above it, from "
                 "test1-1.in\n"},
        NoteCase{"5.0", 5, nullptr,
                 "testren: note: read the count as 5, up to '.'\n"},
        NoteCase{"5\n", 5, nullptr, ""}}) {
    ScratchDir dir;
    dir.write_pairs(5);
    if (c.removed != nullptr) std::filesystem::remove(dir.path() / c.removed);
    const Outcome run = run_testren(dir, c.input);
    EXPECT_EQ(run.status, 0) << c.input;
    EXPECT_EQ(run.errors, c.notes) << c.input;
    expect_contents_follow(dir, c.pairs);
    EXPECT_EQ(dir.names().size(), c.removed != nullptr ? 9u : 10u);
  }
}

// A folder that may be entered but not read is not listed: no note, and
// the run as ever, whose flush needs to open the folder.
TEST(EndToEnd, AFolderThatCannotBeListedGetsNoNote) {
  ScratchDir dir, io;
  dir.write_pairs(3);
  // Another user may link a file that he may read and write, as the way
  // by link needs.
  for (const std::string& name : dir.names())
    std::filesystem::permissions(dir.path() / name,
                                 std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::others_write |
                                   std::filesystem::perms::others_exec);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "2\n", 2), 2);
  close(fds[1]);
  // Root reads any folder: the run is another user's, of a copy that user
  // can reach wherever the build tree lies.
  const TestrenCopy copy;
  const pid_t pid = start_testren(
      dir, fds[0], io, {}, -1, 0,
      [] {
        return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0);
      },
      copy.path());
  close(fds[0]);
  const Outcome run = finish_testren(pid, io);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  if (run.status == 126) GTEST_SKIP() << "cannot run as another user here";
  if (run.status == 127)
    GTEST_SKIP() << "user 65534 cannot reach a copy of testren in the "
                    "temporary folder";
  // Flushed through a renamed file, which can be opened.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(dir.names(), (Names{".1.in", ".1.out", ".2.in", ".2.out",
                                "test1-2.in", "test1-2.out"}));
}

// printf '1\nsecond line\n' | (testren; cat): what follows the count's
// line is the next reader's, from a pipe as from a file.
TEST(EndToEnd, TheRestOfStandardInputIsLeftForTheNextReader) {
  for (const bool from_pipe : {true, false}) {
    ScratchDir dir, io;
    dir.write_pairs(2);
    const std::string input = "1\nsecond line\n";
    int in = -1;
    if (from_pipe) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(write(fds[1], input.data(), input.size()),
                static_cast<ssize_t>(input.size()));
      close(fds[1]);
      in = fds[0];
    } else {
      io.write("in", input);
      in = open((io.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(in, 0);
    }
    const Outcome run = finish_testren(start_testren(dir, in, io), io);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(dir.names(),
              (Names{".1.in", ".1.out", "test1-1.in", "test1-1.out"}));
    std::string rest(64, '\0');
    const ssize_t n = read(in, rest.data(), rest.size());
    rest.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(rest, "second line\n")
        << (from_pipe ? "from a pipe" : "from a file");
    close(in);
  }
}

struct LeftAloneCase {
  const char* input;
  int status;
};

void PrintTo(const LeftAloneCase& c, std::ostream* os) {
  *os << '"' << c.input << '"';
}

class LeftAloneTest : public testing::TestWithParam<LeftAloneCase> {};

TEST_P(LeftAloneTest, TheFolderIsUntouched) {
  ScratchDir dir;
  dir.write_pairs(2);
  const Names before = dir.names();

  const Outcome run = run_testren(dir, GetParam().input);
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.errors.empty(), GetParam().status == 0) << run.errors;
  EXPECT_EQ(dir.names(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LeftAloneTest,
    testing::Values(LeftAloneCase{"0", 0}, LeftAloneCase{"-3\n", 0},
                    LeftAloneCase{"", 2}, LeftAloneCase{"twenty", 2},
                    LeftAloneCase{"-", 2}, LeftAloneCase{"2147483648", 2}));

// Runs testren with args in dir, its standard input a pipe that holds
// input; rest is what it left in the pipe.
struct PipedOutcome {
  Outcome run;
  std::string rest;
};

PipedOutcome run_piped(const ScratchDir& dir, const std::string& input,
                       const std::vector<std::string>& args) {
  ScratchDir io;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  close(fds[1]);
  const Outcome run = finish_testren(start_testren(dir, fds[0], io, args), io);
  std::string rest(64, '\0');
  const ssize_t n = read(fds[0], rest.data(), rest.size());
  rest.resize(n > 0 ? static_cast<size_t>(n) : 0);
  close(fds[0]);
  return {run, rest};
}

const char kUsageStart[] = "usage: testren [-n | --dry-run]\n";

struct OptionCase {
  std::vector<std::string> args;
  int status;
  const char* out;     // what standard output must start with
  const char* errors;  // what standard error must start with
};

void PrintTo(const OptionCase& c, std::ostream* os) {
  for (const std::string& arg : c.args) *os << arg << ' ';
}

class OptionTest : public testing::TestWithParam<OptionCase> {};

// Each answers at once: no count is read, nothing is renamed.
TEST_P(OptionTest, AnswersWithoutReadingOrRenaming) {
  const OptionCase& c = GetParam();
  ScratchDir dir;
  dir.write_pairs(2);
  const Names before = dir.names();

  const PipedOutcome piped = run_piped(dir, "2\n", c.args);
  EXPECT_EQ(piped.run.status, c.status);
  EXPECT_EQ(piped.run.out.rfind(c.out, 0), 0u) << piped.run.out;
  EXPECT_EQ(piped.run.errors.rfind(c.errors, 0), 0u) << piped.run.errors;
  EXPECT_EQ(piped.rest, "2\n");
  EXPECT_EQ(dir.names(), before);
}

const std::string kVersionLine =
    std::string("testren ") + TESTREN_VERSION + "\n";

INSTANTIATE_TEST_SUITE_P(
    Options, OptionTest,
    testing::Values(
        OptionCase{{"-h"}, 0, kUsageStart, ""},
        OptionCase{{"--help"}, 0, kUsageStart, ""},
        OptionCase{{"-n", "--help"}, 0, kUsageStart, ""},
        OptionCase{{"-V"}, 0, kVersionLine.c_str(), ""},
        OptionCase{{"--version"}, 0, kVersionLine.c_str(), ""},
        OptionCase{{"-x"}, 2, "", "testren: unknown argument: -x\nusage:"},
        OptionCase{{"--dry"}, 2, "", "testren: unknown argument: --dry\n"},
        // Short options run together, as mv takes them.
        OptionCase{{"-nV"}, 0, kVersionLine.c_str(), ""},
        OptionCase{{"-Vn"}, 0, kVersionLine.c_str(), ""},
        OptionCase{{"-hn"}, 0, kUsageStart, ""},
        OptionCase{{"-nnh"}, 0, kUsageStart, ""},
        OptionCase{{"-nx"}, 2, "", "testren: unknown argument: -nx\n"},
        OptionCase{{"-n-"}, 2, "", "testren: unknown argument: -n-\n"},
        // What follows the help or the version is not read.
        OptionCase{{"--help", "extra"}, 0, kUsageStart, ""},
        OptionCase{{"-V", "--bogus"}, 0, kVersionLine.c_str(), ""},
        OptionCase{
            {"extra", "--help"}, 2, "", "testren: unknown argument: extra\n"},
        OptionCase{{"7"}, 2, "", "testren: unknown argument: 7\n"},
        OptionCase{{"-n", "7"}, 2, "", "testren: unknown argument: 7\n"},
        OptionCase{{"--", "-h"}, 2, "", "testren: unknown argument: -h\n"},
        OptionCase{{"-"}, 2, "", "testren: unknown argument: -\n"},
        OptionCase{{""}, 2, "", "testren: unknown argument: \n"}));

TEST(EndToEnd, TheHelpSaysWhereTheCountComesFrom) {
  ScratchDir dir;
  const Outcome run = run_testren(dir, "", {"--help"});
  EXPECT_NE(run.out.find("standard input"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("echo 20 | testren"), std::string::npos) << run.out;
  const Outcome refused = run_testren(dir, "", {"--bogus"});
  EXPECT_EQ(refused.errors, "testren: unknown argument: --bogus\n" + run.out);
}

// The preview names every command a run then carries out, and a run with
// "--" is the run without it.
TEST(EndToEnd, TheDryRunPrintsTheCommandsARunCarriesOut) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-n"}, std::vector<std::string>{"--dry-run"},
        std::vector<std::string>{"-n", "--"}}) {
    ScratchDir dir;
    dir.write_pairs(4);
    dir.write("notes.txt", "notes.txt");
    const Names before = dir.names();

    const PipedOutcome preview = run_piped(dir, "3\nrest\n", args);
    EXPECT_EQ(preview.run.status, 0);
    EXPECT_EQ(preview.run.errors,
              "testren: note: the count 3 leaves 2 files above it, from "
              "test1-3.in\n");
    EXPECT_EQ(preview.run.out,
              "ren test1-0.in .1.in\nren  test1-0.out .1.out\n"
              "ren test1-1.in .2.in\nren  test1-1.out .2.out\n"
              "ren test1-2.in .3.in\nren  test1-2.out .3.out\n");
    EXPECT_EQ(preview.rest, "rest\n");
    EXPECT_EQ(dir.names(), before);

    const PipedOutcome run = run_piped(dir, "3\nrest\n", {"--"});
    EXPECT_EQ(run.run.status, 0);
    EXPECT_EQ(run.run.out, "");
    EXPECT_EQ(run.rest, "rest\n");
    // Each line's two names: the first gone, the second holding it.
    Names expected = {"notes.txt", "test1-3.in", "test1-3.out"};
    std::istringstream lines(preview.run.out);
    for (std::string ren, from, to; lines >> ren >> from >> to;) {
      EXPECT_EQ(dir.read(to), from);
      expected.push_back(to);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.names(), expected);
  }
}

// The preview says what would fail as the folder stands, folded and
// counted as the run then tells it, and ends in the status the run ends
// in; a folder the run would leave complete gets no reason.
TEST(EndToEnd, TheDryRunTellsWhatWouldFailAsTheRunTellsIt) {
  struct Case {
    const char* name;
    void (*prepare)(ScratchDir& dir);
    const char* count;
    int status;
  };
  const Case cases[] = {
      {"missing and in the way",
       [](ScratchDir& dir) {
         std::filesystem::remove(dir.path() / "test1-1.out");
         dir.write(".3.in", "x\n");
       },
       "5", 1},
      {"already renamed",
       [](ScratchDir& dir) {
         std::filesystem::rename(dir.path() / "test1-0.in",
                                 dir.path() / ".1.in");
       },
       "3", 0},
      {"clean", [](ScratchDir&) {}, "3", 0},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write_pairs(3);
    c.prepare(dir);
    const Names before = dir.names();
    const Outcome preview = run_testren(dir, c.count, {"-n"});
    EXPECT_EQ(dir.names(), before) << c.name;
    EXPECT_EQ(std::count(preview.out.begin(), preview.out.end(), '\n'),
              2 * std::stoi(c.count))
        << c.name;
    const Outcome run = run_testren(dir, c.count);
    EXPECT_EQ(preview.status, c.status) << c.name;
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(preview.errors, run.errors) << c.name;
  }
  ScratchDir dir;
  dir.write_pairs(3);
  std::filesystem::remove(dir.path() / "test1-1.out");
  dir.write(".3.in", "x\n");
  EXPECT_EQ(run_testren(dir, "5", {"-n"}).errors,
            "testren: ren test1-1.out .2.out: No such file or directory\n"
            "testren: ren test1-2.in .3.in: File exists\n"
            "testren: 4 sources missing above test1-2, the highest in the "
            "folder: test1-3.in to test1-4.out\n"
            "testren: 4 renamed, 5 missing, 1 in the way\n");
}

TEST(EndToEnd, TheDryRunRefusesABadCountAndPrintsNothingForNone) {
  ScratchDir dir;
  dir.write_pairs(2);
  for (const char* input : {"", "abc", "2147483648"}) {
    const Outcome run = run_testren(dir, input, {"-n"});
    EXPECT_EQ(run.status, 2) << input;
    EXPECT_EQ(run.out, "") << input;
    EXPECT_NE(run.errors, "") << input;
  }
  for (const char* input : {"0", "-3"}) {
    const Outcome run = run_testren(dir, input, {"-n"});
    EXPECT_EQ(run.status, 0) << input;
    EXPECT_EQ(run.out, "") << input;
  }
  EXPECT_EQ(dir.names(),
            (Names{"test1-0.in", "test1-0.out", "test1-1.in", "test1-1.out"}));
}

}  // namespace
