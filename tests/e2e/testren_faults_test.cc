// The built program under conditions that go wrong: killed or stopped
// part-way, a folder where nothing can be renamed, odd things in place of
// files, standard input that is closed or never ends, messages nobody reads.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "call_filter.h"
#include "read_only_folder.h"
#include "run_testren.h"
#include "scratch_dir.h"

// Linux's immutable flag, where configure found it.
#ifdef TESTREN_HAS_FS_IOC_SETFLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Whether this build renames by an atomic no-replace rename first, which
// never leaves a file under two names; without one, files go by link and
// unlink, and a kill between the two leaves the file under both.
constexpr bool kAtomicRename = TESTREN_ATOMIC_RENAME;

struct Tally {
  size_t renamed = 0;     // files under their new name alone
  size_t under_both = 0;  // one file under both names
};

// Checks that every file of pairs is there, with its contents, under its
// old name or its new one, or under both as one file (a rename by link cut
// short between the link and the unlink); counts the last two.
Tally expect_each_file_kept(const ScratchDir& dir, int pairs) {
  Tally tally;
  for (int k = 0; k < pairs; ++k) {
    for (const std::string ext : {".in", ".out"}) {
      const std::string old_name = "test1-" + std::to_string(k) + ext;
      const std::string new_name = "." + std::to_string(k + 1) + ext;
      const bool at_old = fs::exists(dir.path() / old_name);
      const bool at_new = fs::exists(dir.path() / new_name);
      EXPECT_TRUE(at_old || at_new) << old_name << " is there under no name";
      if (at_old && at_new) {
        ++tally.under_both;
        EXPECT_TRUE(
            fs::equivalent(dir.path() / old_name, dir.path() / new_name))
            << old_name << " is there as two files";
      } else if (at_new) {
        ++tally.renamed;
      }
      EXPECT_EQ(dir.read(at_new ? new_name : old_name), old_name);
    }
  }
  return tally;
}

// Whether pid has ended; it is left to be waited for.
bool has_ended(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Starts testren on pairs in dir, its output in io, and returns once it
// has renamed the 50th input file (or ended before).
pid_t start_renaming(const ScratchDir& dir, const ScratchDir& io, int pairs,
                     int ignored_signal = 0) {
  io.write("in", std::to_string(pairs));
  const int in = open((io.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t pid = start_testren(dir, in, io, {}, -1, ignored_signal);
  close(in);
  const timespec pause = {0, 100000};
  while (!fs::exists(dir.path() / ".50.in") && !has_ended(pid))
    nanosleep(&pause, nullptr);
  return pid;
}

// Runs attempt, which stops a run of the pairs it is given part-way, until
// it says the run was still under way when stopped: how far a run gets
// before the test can stop it depends on the load of the machine, so a
// run that ended first is tried again with twice as many pairs, twice.
template <typename Attempt>
void with_a_run_under_way(int pairs, Attempt attempt) {
  for (int tries = 0; tries < 3; ++tries, pairs *= 2)
    if (attempt(pairs)) return;
  ADD_FAILURE() << "every run ended before it was stopped, the last of "
                << pairs / 2 << " pairs";
}

// After a run cut short that left renamed files under their new name
// alone: the rerun reports those already renamed, finishes any file left
// under both names without a word, and moves the rest; the batch is then
// complete, and the status 0.
void expect_rerun_finishes(const ScratchDir& dir, int pairs, size_t renamed) {
  const Outcome rerun = run_testren(dir, std::to_string(pairs));
  EXPECT_EQ(rerun.status, 0);
  std::vector<std::string> reported = lines(rerun.errors);
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(
      reported.back(),
      "testren: " + std::to_string(2 * static_cast<size_t>(pairs) - renamed) +
          " renamed, " + std::to_string(renamed) + " already renamed");
  reported.pop_back();
  // Named one by one up to five, the rest in one line.
  EXPECT_LE(reported.size(), 6u) << rerun.errors;
  for (const std::string& line : reported) {
    const bool named =
        line.find(": No such file or directory (.") != std::string::npos &&
        ends_with(line, ": it looks already renamed)");
    const bool folded = line.find(
                            " more files that look already renamed, "
                            "from test1-") != std::string::npos;
    EXPECT_TRUE(named || folded) << line;
  }
  const Tally finished = expect_each_file_kept(dir, pairs);
  EXPECT_EQ(finished.renamed, 2u * pairs);
  EXPECT_EQ(finished.under_both, 0u);
}

TEST(Faults, AKilledRunLosesNothingAndARerunFinishesTheBatch) {
  with_a_run_under_way(20000, [](int pairs) {
    ScratchDir dir, io;
    dir.write_pairs(pairs);
    const pid_t pid = start_renaming(dir, io, pairs);
    const bool under_way = !has_ended(pid);
    kill(pid, SIGKILL);
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);

    const Tally killed = expect_each_file_kept(dir, pairs);
    if (!under_way || !WIFSIGNALED(wstatus) ||
        killed.renamed + killed.under_both == 2 * static_cast<size_t>(pairs))
      return false;
    EXPECT_LE(killed.under_both, kAtomicRename ? 0u : 1u);
    EXPECT_GT(killed.renamed, 0u);
    expect_rerun_finishes(dir, pairs, killed.renamed);
    return true;
  });
}

// Ctrl-C, kill's own signal and a hangup wait for the rename at hand, by
// any way of renaming: no file is left under two names, the folder is
// flushed, and the run ends by that signal, as a shell would see it.
TEST(Faults, AStoppedRunEndsByItsSignalWithEveryFileUnderOneName) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    with_a_run_under_way(5000, [sig](int pairs) {
      ScratchDir dir, io;
      dir.write_pairs(pairs);
      const pid_t pid = start_renaming(dir, io, pairs);
      const bool under_way = !has_ended(pid);
      kill(pid, sig);
      int wstatus = 0;
      EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
      const Tally stopped = expect_each_file_kept(dir, pairs);
      if (!under_way || stopped.renamed == 2 * static_cast<size_t>(pairs))
        return false;

      EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig)
          << "stopped by signal " << sig << ", "
          << (WIFEXITED(wstatus)
                  ? "exited " + std::to_string(WEXITSTATUS(wstatus))
                  : "ended by " + std::to_string(WTERMSIG(wstatus)));
      EXPECT_EQ(io.read("err"), "") << "signal " << sig;
      EXPECT_EQ(stopped.under_both, 0u) << "signal " << sig;
      EXPECT_GT(stopped.renamed, 0u);
      expect_rerun_finishes(dir, pairs, stopped.renamed);
      return true;
    });
  }
}

// Started under nohup, testren must not stop when the terminal goes.
TEST(Faults, AHangupIgnoredFromTheStartStopsNothing) {
  constexpr int kPairs = 2000;
  ScratchDir dir, io;
  dir.write_pairs(kPairs);
  const pid_t pid = start_renaming(dir, io, kPairs, SIGHUP);
  kill(pid, SIGHUP);
  const Outcome run = finish_testren(pid, io);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(expect_each_file_kept(dir, kPairs).renamed, 2u * kPairs);
}

// What a kill between the link and the unlink leaves, made on purpose.
TEST(Faults, AFileLeftUnderBothNamesIsFinished) {
  ScratchDir dir;
  dir.write_pairs(3);
  fs::create_hard_link(dir.path() / "test1-1.in", dir.path() / ".2.in");
  const Outcome run = run_testren(dir, "3");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  const Tally tally = expect_each_file_kept(dir, 3);
  EXPECT_EQ(tally.renamed, 6u);
  EXPECT_EQ(fs::hard_link_count(dir.path() / ".2.in"), 1u);
}

// Two runs over one folder: each file is renamed once with its contents,
// and at least one of the runs counts it done; the other may find the old
// name gone, with the file itself under the new one, and says so, or
// finishes the other's rename.  Neither may call a new name taken, nor
// fail a rename: the other run's file is no file in the way.  Both wait
// for their count in a pipe, and one write each starts them together;
// each must still be running once both have been started.
TEST(Faults, TwoRunsAtOnceRenameEveryFileOnce) {
  with_a_run_under_way(5000, [](int pairs) {
    ScratchDir dir, io_a, io_b;
    dir.write_pairs(pairs);
    int in_a[2];
    int in_b[2];
    EXPECT_EQ(pipe(in_a), 0);
    EXPECT_EQ(pipe(in_b), 0);
    const pid_t a = start_testren(dir, in_a[0], io_a);
    const pid_t b = start_testren(dir, in_b[0], io_b);
    close(in_a[0]);
    close(in_b[0]);
    const std::string count = std::to_string(pairs);
    for (const int in : {in_a[1], in_b[1]}) {
      EXPECT_EQ(write(in, count.data(), count.size()),
                static_cast<ssize_t>(count.size()));
      close(in);
    }
    const bool overlapped = !has_ended(a) && !has_ended(b);
    const Outcome runs[2] = {finish_testren(a, io_a), finish_testren(b, io_b)};
    const Tally tally = expect_each_file_kept(dir, pairs);
    EXPECT_EQ(tally.renamed, 2u * pairs);
    EXPECT_EQ(tally.under_both, 0u);
    // A file either run could not rename, the other did: between them
    // the two renamed every file.
    long long renamed = 0;
    for (const Outcome& run : runs) {
      std::vector<std::string> reported = lines(run.errors);
      if (reported.empty()) {
        renamed += 2LL * pairs;
        continue;
      }
      // The last line: "testren: N renamed", and the other counts.
      const std::string& counts = reported.back();
      const size_t number = std::string("testren: ").size();
      const size_t end = counts.find(" renamed");
      EXPECT_EQ(counts.rfind("testren: ", 0), 0u) << counts;
      EXPECT_NE(end, std::string::npos) << counts;
      EXPECT_EQ(counts.find(" in the way"), std::string::npos) << counts;
      EXPECT_EQ(counts.find(" failed"), std::string::npos) << counts;
      if (end != std::string::npos && end > number)
        renamed += std::stoll(counts.substr(number, end - number));
      reported.pop_back();
      // Files the other run renamed first are found already renamed, which
      // fails no batch; anything else does.
      bool failed = false;
      for (const std::string& line : reported) {
        const bool renamed_first =
            ends_with(line, ": it looks already renamed)") ||
            line.find(" more files that look already renamed") !=
                std::string::npos;
        const bool named = ends_with(line, ": No such file or directory") ||
                           ends_with(line, ": File exists");
        const bool folded =
            line.find(" sources missing") != std::string::npos ||
            line.find(" more files that look already renamed, from ") !=
                std::string::npos;
        EXPECT_TRUE(renamed_first || named || folded) << line;
        failed = failed || !renamed_first;
      }
      EXPECT_EQ(run.status, failed ? 1 : 0) << run.errors;
    }
    EXPECT_GE(renamed, 2LL * pairs);
    return overlapped;
  });
}

// Sets or clears the immutable flag of the folder open as fd; false where
// the system or the filesystem has no such flag.
#ifdef TESTREN_HAS_FS_IOC_SETFLAGS
bool set_immutable(int fd, bool on) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}
#else
bool set_immutable(int /*fd*/, bool /*on*/) { return false; }
#endif

// Makes a folder refuse every change for as long as it lives: immutable
// where the filesystem allows it (root ignores mode bits), else read-only.
class LockedFolder {
 public:
  explicit LockedFolder(const fs::path& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    immutable_ = fd_ >= 0 && set_immutable(fd_, true);
    if (!immutable_)
      fs::permissions(path, fs::perms::owner_exec | fs::perms::owner_read);
  }
  ~LockedFolder() {
    if (immutable_) set_immutable(fd_, false);
    fs::permissions(path_, fs::perms::owner_all);
    close(fd_);
  }
  // Whether a change would still get through: root with read-only modes.
  bool leaky() const { return !immutable_ && geteuid() == 0; }

 private:
  fs::path path_;
  int fd_ = -1;
  bool immutable_ = false;
};

TEST(Faults, AFolderThatRefusesRenamesLosesNothingAndReportsEveryFailure) {
  ScratchDir dir;
  dir.write_pairs(3);
  const Names before = dir.names();
  Outcome run;
  {
    LockedFolder locked(dir.path());
    if (locked.leaky()) GTEST_SKIP() << "cannot make a folder immutable here";
    run = run_testren(dir, "3");
  }
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> reported = lines(run.errors);
  ASSERT_EQ(reported.size(), 7u) << run.errors;
  EXPECT_EQ(reported[0].rfind("testren: ren test1-0.in .1.in: ", 0), 0u);
  EXPECT_EQ(reported[5].rfind("testren: ren test1-2.out .3.out: ", 0), 0u);
  EXPECT_EQ(reported[6], "testren: 0 renamed, 6 failed");
  EXPECT_EQ(dir.names(), before);
  EXPECT_EQ(dir.read("test1-2.out"), "test1-2.out");
}

// A read-only folder (a stick's write lock, a read-only mount) fails every
// rename with one error: the first five are named, the rest told in one
// line with their number and range, and nothing changes.  The atomic
// rename refuses a missing source so too; a link finds it missing.
TEST(Faults, AReadOnlyFolderFoldsItsFailuresIntoAFewLines) {
  ScratchDir dir, io;
  dir.write_pairs(3);
  const Names before = dir.names();
  io.write("in", "1000");
  const int in = open((io.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t pid =
      start_testren(dir, in, io, {}, -1, 0, make_this_folder_read_only);
  close(in);
  const Outcome run = finish_testren(pid, io);
  if (run.status == 126) GTEST_SKIP() << "cannot make a folder read-only here";
  EXPECT_EQ(run.status, 1);
  const std::string read_only = ": Read-only file system\n";
  EXPECT_EQ(run.errors,
            "testren: ren test1-0.in .1.in" + read_only +
                "testren: ren test1-0.out .1.out" + read_only +
                "testren: ren test1-1.in .2.in" + read_only +
                "testren: ren test1-1.out .2.out" + read_only +
                "testren: ren test1-2.in .3.in" + read_only +
                (kAtomicRename
                     ? "testren: 1995 more renames failed with Read-only "
                       "file system, from test1-2.out to test1-999.out\n"
                       "testren: 0 renamed, 2000 failed\n"
                     : "testren: 1994 sources missing above test1-2, the "
                       "highest in the folder: test1-3.in to test1-999.out\n"
                       "testren: ren test1-2.out .3.out" +
                           read_only +
                           "testren: 0 renamed, 1994 missing, 6 failed\n"));
  EXPECT_EQ(dir.names(), before);
  EXPECT_EQ(dir.read("test1-2.out"), "test1-2.out");
}

// What stands under the new name of a missing source, and is no plain
// file, is told as what it is: the listing held the name, and the look-up
// finds it.
TEST(Faults, AFolderALinkOrAFifoUnderTheNewNameOfAMissingSourceIsToldSo) {
  ScratchDir dir;
  fs::create_directory(dir.path() / ".1.in");
  fs::create_symlink("nowhere", dir.path() / ".1.out");
  ASSERT_EQ(mkfifo((dir.path() / ".2.in").c_str(), 0600), 0);
  dir.write("test1-1.out", "test1-1.out");
  const Outcome run = run_testren(dir, "2");
  EXPECT_EQ(run.status, 1);
  const std::string missing = ": No such file or directory (";
  EXPECT_EQ(run.errors, "testren: ren test1-0.in .1.in" + missing +
                            ".1.in is a folder)\n"
                            "testren: ren test1-0.out .1.out" +
                            missing +
                            ".1.out is a symbolic link)\n"
                            "testren: ren test1-1.in .2.in" +
                            missing +
                            ".2.in is a FIFO)\n"
                            "testren: 1 renamed, 3 missing\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / ".1.in"));
  EXPECT_EQ(fs::read_symlink(dir.path() / ".1.out"), "nowhere");
  EXPECT_EQ(dir.read(".2.out"), "test1-1.out");
}

TEST(Faults, FoldersAndLinksAreRenamedAsThemselvesAndNeverReplaced) {
  ScratchDir dir, outside;
  outside.write("victim", "must stay");
  const fs::path victim = outside.path() / "victim";
  fs::create_directory(dir.path() / "test1-0.in");
  dir.write("test1-0.in/inner", "inner");
  dir.write("test1-0.out", "test1-0.out");
  fs::create_directory(dir.path() / ".1.out");
  fs::create_symlink(victim, dir.path() / "test1-1.in");
  dir.write("test1-1.out", "test1-1.out");
  fs::create_symlink(victim, dir.path() / ".2.out");

  const Outcome run = run_testren(dir, "2");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "testren: ren test1-0.out .1.out: File exists\n"
            "testren: ren test1-1.out .2.out: File exists\n"
            "testren: 2 renamed, 2 in the way\n");
  EXPECT_EQ(dir.read(".1.in/inner"), "inner");
  EXPECT_EQ(fs::read_symlink(dir.path() / ".2.in"), victim);
  EXPECT_EQ(fs::read_symlink(dir.path() / ".2.out"), victim);
  EXPECT_TRUE(fs::is_directory(dir.path() / ".1.out"));
  EXPECT_EQ(dir.read("test1-0.out"), "test1-0.out");
  EXPECT_EQ(dir.read("test1-1.out"), "test1-1.out");
  EXPECT_EQ(outside.read("victim"), "must stay");
  EXPECT_EQ(outside.names(), Names{"victim"});
}

// A FIFO is never opened, in the way or as the source: an open would wait
// for a writer that never comes, past Ctrl-C.  The run ends by itself, and
// renames the other files.
TEST(Faults, AFifoInTheWayOrAsTheSourceHoldsUpNothing) {
  ScratchDir dir, io;
  dir.write_pairs(2);
  ASSERT_EQ(mkfifo((dir.path() / ".1.in").c_str(), 0600), 0);
  fs::remove(dir.path() / "test1-1.in");
  ASSERT_EQ(mkfifo((dir.path() / "test1-1.in").c_str(), 0600), 0);
  dir.write(".2.in", "taken");
  io.write("in", "2");
  const int in = open((io.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t pid = start_testren(dir, in, io);
  close(in);
  const Outcome run = finish_testren(pid, io, 5);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "testren: ren test1-0.in .1.in: File exists\n"
            "testren: ren test1-1.in .2.in: File exists\n"
            "testren: 2 renamed, 2 in the way\n");
  EXPECT_EQ(dir.names(), (Names{".1.in", ".1.out", ".2.in", ".2.out",
                                "test1-0.in", "test1-1.in"}));
  EXPECT_EQ(dir.read(".1.out"), "test1-0.out");
  EXPECT_EQ(dir.read(".2.out"), "test1-1.out");
  EXPECT_EQ(dir.read(".2.in"), "taken");
  EXPECT_EQ(dir.read("test1-0.in"), "test1-0.in");
}

TEST(Faults, AReaderOfTheMessagesThatHasGoneStopsNoRename) {
  ScratchDir dir, io;
  dir.write_pairs(5);
  fs::remove(dir.path() / "test1-1.out");
  fs::remove(dir.path() / "test1-3.in");
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);  // every message now meets a reader that has gone
  io.write("in", "5");
  const int in = open((io.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t pid = start_testren(dir, in, io, {}, pipe_fds[1]);
  close(in);
  close(pipe_fds[1]);

  const Outcome run = finish_testren(pid, io);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(dir.names(), (Names{".1.in", ".1.out", ".2.in", ".3.in", ".3.out",
                                ".4.out", ".5.in", ".5.out"}));
  // The renames after the first lost message, with the contents they carry.
  for (const auto& [now, was] : {std::pair{".2.in", "test1-1.in"},
                                 {".3.out", "test1-2.out"},
                                 {".4.out", "test1-3.out"},
                                 {".5.out", "test1-4.out"}})
    EXPECT_EQ(dir.read(now), was);
}

// Standard output on a full disk, or a pipe whose reader has gone.
bool output_to_a_full_disk() {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  return full >= 0 && dup2(full, 1) == 1;
}
bool output_to_a_reader_that_has_gone() {
  int fds[2];
  return pipe(fds) == 0 && close(fds[0]) == 0 && dup2(fds[1], 1) == 1;
}

// A write error on standard output is said once, with status 1; a reader
// that stops reading (testren -n | head) ends the preview quietly, with
// status 1 as the preview is not whole, and renames nothing.
TEST(Faults, AnOutputThatCannotBeWrittenIsSaidOnce) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  struct Case {
    std::vector<std::string> args;
    bool (*output)();
    const char* errors;
  };
  for (const Case& c :
       {Case{{"-V"},
             output_to_a_full_disk,
             "testren: cannot write the version: No space left on device\n"},
        Case{{"--help"},
             output_to_a_full_disk,
             "testren: cannot write the help: No space left on device\n"},
        Case{{"-n"},
             output_to_a_full_disk,
             "testren: cannot write the commands: No space left on device\n"},
        Case{{"-V"}, output_to_a_reader_that_has_gone, ""},
        Case{{"-n"}, output_to_a_reader_that_has_gone, ""}}) {
    ScratchDir dir, io;
    dir.write_pairs(2);
    io.write("in", "100000");
    const int in = open((io.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
    const pid_t pid = start_testren(dir, in, io, c.args, -1, 0, c.output);
    close(in);
    const Outcome run = finish_testren(pid, io);
    EXPECT_EQ(run.status, 1) << c.args[0] << " " << c.errors;
    EXPECT_EQ(run.errors, c.errors) << c.args[0];
    EXPECT_EQ(dir.names(), (Names{"test1-0.in", "test1-0.out", "test1-1.in",
                                  "test1-1.out"}));
  }
}

TEST(Faults, ClosedStandardInputIsAMissingCount) {
  ScratchDir dir, io;
  dir.write_pairs(1);
  const Outcome run = finish_testren(start_testren(dir, -1, io), io);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.errors, "");
  EXPECT_EQ(dir.names(), (Names{"test1-0.in", "test1-0.out"}));
}

// Feeds chunk to testren's standard input over and over, as `yes` would,
// until testren stops reading.
Outcome run_with_endless_input(const ScratchDir& dir,
                               const std::string& chunk) {
  ScratchDir io;
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    close(pipe_fds[0]);
    (void)signal(SIGPIPE, SIG_DFL);
    for (;;)
      if (write(pipe_fds[1], chunk.data(), chunk.size()) < 0) _exit(0);
  }
  close(pipe_fds[1]);
  const pid_t testren = start_testren(dir, pipe_fds[0], io);
  close(pipe_fds[0]);
  Outcome run = finish_testren(testren, io, 10);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  return run;
}

TEST(Faults, EndlessInputAfterTheCountIsNotWaitedFor) {
  ScratchDir dir;
  dir.write_pairs(4);
  const Outcome run = run_with_endless_input(dir, "3\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.names(), (Names{".1.in", ".1.out", ".2.in", ".2.out", ".3.in",
                                ".3.out", "test1-3.in", "test1-3.out"}));
}

TEST(Faults, AnEndlessNumberIsRefusedOnceItLeavesTheRange) {
  ScratchDir dir;
  dir.write_pairs(1);
  const Outcome run = run_with_endless_input(dir, "9999999999");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.errors, "");
  EXPECT_EQ(dir.names(), (Names{"test1-0.in", "test1-0.out"}));
}

// Mid-run, testren holds standard input, output and error and the folder
// it flushes, and nothing else: a descriptor left open on every rename
// would run out part-way through a large batch.
TEST(Faults, ARunHoldsNoDescriptorButItsOwnAndTheFolders) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/PID/fd here";
  bool emulated = false;
  with_a_run_under_way(5000, [&emulated](int pairs) {
    ScratchDir dir, io;
    dir.write_pairs(pairs);
    const pid_t pid = start_renaming(dir, io, pairs);
    kill(pid, SIGSTOP);
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    // Under qemu-user the process is the emulator, whose own descriptors
    // share the table.
    emulated = fs::read_symlink(proc / "exe", error).filename() != "testren";
    std::set<std::string> held;
    for (const auto& entry : fs::directory_iterator(proc / "fd", error))
      held.insert(entry.path().filename().string() + " " +
                  fs::read_symlink(entry.path(), error).string());
    const bool under_way = !has_ended(pid);
    kill(pid, SIGCONT);
    const Outcome run = finish_testren(pid, io);
    EXPECT_EQ(run.status, 0);
    if (!under_way) return false;
    if (emulated) return true;
    const std::set<std::string> expected = {
        "0 " + (io.path() / "in").string(), "1 " + (io.path() / "out").string(),
        "2 " + (io.path() / "err").string(),
        "3 " + fs::canonical(dir.path()).string()};
    EXPECT_EQ(held, expected);
    return true;
  });
  if (emulated) GTEST_SKIP() << "testren runs under an emulator here";
}

constexpr uid_t kOtherUser = 65534;

bool become_the_other_user() {
  return setgroups(0, nullptr) == 0 && setgid(kOtherUser) == 0 &&
         setuid(kOtherUser) == 0;
}

// Runs a copy of testren that the other user can reach, in dir with count
// on its standard input; prepare runs in its process first.  Status 126:
// prepare failed; 127: the copy could not be started.
Outcome run_as_the_other_user(const ScratchDir& dir, const std::string& count,
                              bool (*prepare)()) {
  const TestrenCopy copy;
  ScratchDir io;
  io.write("in", count);
  const int in = open((io.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t pid = start_testren(dir, in, io, {}, -1, 0, prepare, copy.path());
  close(in);
  return finish_testren(pid, io);
}

std::string cannot_run_as_the_other_user(const Outcome& run) {
  return run.status == 126
             ? "cannot run as user " + std::to_string(kOtherUser) + " here"
             : "user " + std::to_string(kOtherUser) +
                   " cannot reach a copy of testren in the temporary folder";
}

// What a FUSE driver without links or a no-replace rename (exfat-fuse)
// answers.
bool refuse_links_and_no_replace_renames() {
  return filter_calls({{Call::kLink, fail_with(EPERM)},
                       {Call::kRenameWithFlags, fail_with(EINVAL)}});
}

// The same, for a run as the other user.
bool become_the_other_user_without_links() {
  return become_the_other_user() && refuse_links_and_no_replace_renames();
}

// A request to stop that comes while the probe has its file in the folder
// waits, as for any command at hand, until the probe has taken it away:
// the run ends by the signal and leaves nothing of its own.  strace
// sends the signal as the probe makes its file, so no race decides it.
TEST(Faults, AStopRequestDuringTheProbeLeavesNothingOfItsOwn) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0)
    GTEST_SKIP() << "strace is not installed (Debian package: strace)";
  const TestrenCopy copy;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ScratchDir dir, io;
    dir.write_pairs(2);
    io.write("in", "2");
    const int in = open((io.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
    // The probe's file is the first that a run without links makes.
    const pid_t pid = start_testren(
        dir, in, io,
        {"-f", "-qq", "-o", "/dev/null", "-e", "trace=mknodat,mknod", "-e",
         "inject=mknodat,mknod:signal=" + std::to_string(sig) + ":when=1",
         copy.path()},
        -1, 0, refuse_links_and_no_replace_renames, strace);
    close(in);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    if (WIFEXITED(wstatus) &&
        (WEXITSTATUS(wstatus) == 126 || io.read("err").find("strace: ") == 0))
      GTEST_SKIP() << "cannot filter calls or trace a process here: "
                   << io.read("err");
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig)
        << "signal " << sig << ": " << io.read("err");
    // The command at hand, and no other, has run.
    EXPECT_EQ(dir.names(),
              (Names{".1.in", "test1-0.out", "test1-1.in", "test1-1.out"}))
        << "signal " << sig;
    EXPECT_EQ(dir.read(".1.in"), "test1-0.in");
  }
}

// Where links are refused to every file, the run's own too, the refusal
// for another user's file is the filesystem's, not fs.protected_hardlinks:
// the files go by placeholder, as mv would rename them.
TEST(Faults, AnotherUsersFilesAreRenamedWhereNoFileCanBeLinked) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can give a file to another owner";
  ScratchDir dir;
  dir.write_pairs(3);
  fs::permissions(dir.path(), fs::perms::all);
  const Outcome run =
      run_as_the_other_user(dir, "3", become_the_other_user_without_links);
  if (run.status == 126 || run.status == 127)
    GTEST_SKIP() << cannot_run_as_the_other_user(run);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(expect_each_file_kept(dir, 3).renamed, 6u);
  EXPECT_EQ(dir.names().size(), 6u);
}

// In a folder that tells case apart, a name spelled as a placeholder would
// be proves nothing, and where the folder cannot be listed neither does
// the listing's silence: a placeholder spelled in the other case would not
// hold the new name, and the rename after it would replace a file there.
TEST(Faults, AFolderThatCannotBeListedIsNotTakenForCaseBlind) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run as another user";
  ScratchDir dir;
  dir.write_pairs(2);
  dir.write("test1-0.iN", "");
  dir.write(".2.in", "precious");
  for (const auto& entry : fs::directory_iterator(dir.path()))
    ASSERT_EQ(lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chown(dir.path().c_str(), kOtherUser, kOtherUser), 0);
  fs::permissions(dir.path(), fs::perms::owner_write | fs::perms::owner_exec);
  const Outcome run =
      run_as_the_other_user(dir, "2", become_the_other_user_without_links);
  fs::permissions(dir.path(), fs::perms::owner_all);
  if (run.status == 126 || run.status == 127)
    GTEST_SKIP() << cannot_run_as_the_other_user(run);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "testren: ren test1-1.in .2.in: File exists\n"
            "testren: 3 renamed, 1 in the way\n");
  EXPECT_EQ(dir.read(".2.in"), "precious");
  EXPECT_EQ(dir.names(), (Names{".1.in", ".1.out", ".2.in", ".2.out",
                                "test1-0.iN", "test1-1.in"}));
  EXPECT_EQ(dir.read(".1.in"), "test1-0.in");
  EXPECT_EQ(dir.read(".2.out"), "test1-1.out");
}

// The link way, wherever this build would rename atomically: the kernel
// refuses the no-replace rename as a filesystem without it does, and every
// other rename, so that a file that goes by the placeholder way fails.
bool take_the_link_way() {
  return filter_calls({{Call::kRenameWithFlags, fail_with(EINVAL)},
                       {Call::kRename, fail_with(ENOTRECOVERABLE)}});
}

// Linux's fs.protected_hardlinks refuses a link to a file that the user
// neither owns nor may read and write.  That refusal is the one file's:
// it is reported, and every other file still goes by link; no rename is
// tried by the way that would make a placeholder.
TEST(Faults, AFileTheUserMayNotLinkIsReportedAndTheRestGoByLink) {
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can give a file to another owner";
  std::string protection;
  std::getline(std::ifstream("/proc/sys/fs/protected_hardlinks"), protection);
  if (protection != "1") GTEST_SKIP() << "fs.protected_hardlinks is not 1 here";
  ScratchDir dir, io;
  dir.write_pairs(3);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename() != "test1-0.in") {
      ASSERT_EQ(lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0);
    }
  }
  ASSERT_EQ(chown(dir.path().c_str(), kOtherUser, kOtherUser), 0);
  fs::permissions(dir.path() / "test1-0.in",
                  fs::perms::owner_read | fs::perms::owner_write |
                      fs::perms::group_read | fs::perms::others_read);
  const Outcome run = run_as_the_other_user(
      dir, "3", [] { return become_the_other_user() && take_the_link_way(); });
  if (run.status == 126 || run.status == 127)
    GTEST_SKIP() << cannot_run_as_the_other_user(run)
                 << " with renames refused";
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "testren: ren test1-0.in .1.in: Operation not permitted\n"
            "testren: 5 renamed, 1 failed\n");
  EXPECT_EQ(dir.names(), (Names{".1.out", ".2.in", ".2.out", ".3.in", ".3.out",
                                "test1-0.in"}));
  EXPECT_EQ(expect_each_file_kept(dir, 3).renamed, 5u);
  struct stat kept;
  ASSERT_EQ(lstat((dir.path() / "test1-0.in").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_uid, 0u);
  EXPECT_EQ(kept.st_nlink, 1u);
}

// What a rerun meets on exFAT where a power cut tore a file's entries: the
// folder lists the file, and its rename answers that there is no such file.
// Here the kernel answers every rename and link so.
bool answer_no_such_file() {
  return filter_calls(
      {{Call::kRename, fail_with(ENOENT)}, {Call::kLink, fail_with(ENOENT)}});
}

// Such a file, or one another program took away after the listing, is not
// called missing as one that was never there is; every file stays.
TEST(Faults, ASourceListedButNotFoundWhenRenamedIsToldApart) {
  ScratchDir dir;
  dir.write_pairs(4);
  fs::remove(dir.path() / "test1-3.out");
  ScratchDir io;
  io.write("in", "4");
  const int in = open((io.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t pid = start_testren(dir, in, io, {}, -1, 0, answer_no_such_file);
  close(in);
  const Outcome run = finish_testren(pid, io);
  if (run.status == 126) GTEST_SKIP() << "system calls cannot be filtered here";
  EXPECT_EQ(run.status, 1);
  const std::string gone = ": listed at the start but not found when renamed\n";
  EXPECT_EQ(run.errors,
            "testren: ren test1-0.in .1.in" + gone +
                "testren: ren test1-0.out .1.out" + gone +
                "testren: ren test1-1.in .2.in" + gone +
                "testren: ren test1-1.out .2.out" + gone +
                "testren: ren test1-2.in .3.in" + gone +
                "testren: ren test1-3.out .4.out: No such file or directory\n"
                "testren: 2 more listed at the start but not found when "
                "renamed, from test1-2.out to test1-3.in\n"
                "testren: 0 renamed, 1 missing, 7 listed but not found\n");
  EXPECT_EQ(dir.names(),
            (Names{"test1-0.in", "test1-0.out", "test1-1.in", "test1-1.out",
                   "test1-2.in", "test1-2.out", "test1-3.in"}));
  EXPECT_EQ(expect_each_file_kept(dir, 3).renamed, 0u);
  EXPECT_EQ(dir.read("test1-3.in"), "test1-3.in");
}

}  // namespace
