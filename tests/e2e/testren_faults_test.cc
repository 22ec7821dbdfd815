// The built program under conditions that go wrong: killed or stopped
// part-way, a folder where nothing can be renamed, odd things in place of
// files, standard input that is closed or never ends, messages nobody reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// Starts testren on pairs in dir, its output in io, and returns once it
// has renamed the 50th input file (or ended before).
pid_t start_renaming(const ScratchDir& dir, const ScratchDir& io, int pairs,
                     int ignored_signal = 0) {
  io.write("in", std::to_string(pairs));
  const int in = open((io.path() / "in").c_str(), O_RDONLY);
  const pid_t pid = start_testren(dir, in, io, {}, -1, ignored_signal);
  close(in);
  const timespec pause = {0, 100000};
  while (!fs::exists(dir.path() / ".50.in") &&
         waitpid(pid, nullptr, WNOHANG) == 0)
    nanosleep(&pause, nullptr);
  return pid;
}

// After a run cut short that left renamed files under their new name
// alone: the rerun reports those missing, finishes any file left under
// both names without a word, and moves the rest.
void expect_rerun_finishes(const ScratchDir& dir, int pairs, size_t renamed) {
  const Outcome rerun = run_testren(dir, std::to_string(pairs));
  EXPECT_EQ(rerun.status, 1);
  const std::vector<std::string> reported = lines(rerun.errors);
  EXPECT_EQ(reported.size(), renamed);
  for (const std::string& line : reported)
    EXPECT_NE(line.find(": No such file or directory"), std::string::npos)
        << line;
  const Tally finished = expect_each_file_kept(dir, pairs);
  EXPECT_EQ(finished.renamed, 2u * pairs);
  EXPECT_EQ(finished.under_both, 0u);
}

TEST(Faults, AKilledRunLosesNothingAndARerunFinishesTheBatch) {
  constexpr int kPairs = 20000;
  ScratchDir dir, io;
  dir.write_pairs(kPairs);
  const pid_t pid = start_renaming(dir, io, kPairs);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  const Tally killed = expect_each_file_kept(dir, kPairs);
  EXPECT_LE(killed.under_both, kAtomicRename ? 0u : 1u);
  EXPECT_GT(killed.renamed, 0u);
  ASSERT_LT(killed.renamed + killed.under_both, 2u * kPairs)
      << "the run ended before it was killed";
  expect_rerun_finishes(dir, kPairs, killed.renamed);
}

// Ctrl-C, kill's own signal and a hangup wait for the rename at hand, by
// any way of renaming: no file is left under two names, the folder is
// flushed, and the run ends by that signal, as a shell would see it.
TEST(Faults, AStoppedRunEndsByItsSignalWithEveryFileUnderOneName) {
  constexpr int kPairs = 5000;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ScratchDir dir, io;
    dir.write_pairs(kPairs);
    const pid_t pid = start_renaming(dir, io, kPairs);
    kill(pid, sig);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig)
        << "stopped by signal " << sig << ", "
        << (WIFEXITED(wstatus)
                ? "exited " + std::to_string(WEXITSTATUS(wstatus))
                : "ended by " + std::to_string(WTERMSIG(wstatus)));
    EXPECT_EQ(io.read("err"), "") << "signal " << sig;

    const Tally stopped = expect_each_file_kept(dir, kPairs);
    EXPECT_EQ(stopped.under_both, 0u) << "signal " << sig;
    EXPECT_GT(stopped.renamed, 0u);
    ASSERT_LT(stopped.renamed, 2u * kPairs)
        << "the run ended before signal " << sig << " came";
    expect_rerun_finishes(dir, kPairs, stopped.renamed);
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
// name gone, or the new one taken by the file itself.
TEST(Faults, TwoRunsAtOnceRenameEveryFileOnce) {
  constexpr int kPairs = 5000;
  ScratchDir dir, io_a, io_b;
  dir.write_pairs(kPairs);
  Outcome runs[2];
  {
    io_a.write("in", std::to_string(kPairs));
    io_b.write("in", std::to_string(kPairs));
    const int in_a = open((io_a.path() / "in").c_str(), O_RDONLY);
    const int in_b = open((io_b.path() / "in").c_str(), O_RDONLY);
    const pid_t a = start_testren(dir, in_a, io_a);
    const pid_t b = start_testren(dir, in_b, io_b);
    close(in_a);
    close(in_b);
    runs[0] = finish_testren(a, io_a);
    runs[1] = finish_testren(b, io_b);
  }
  const Tally tally = expect_each_file_kept(dir, kPairs);
  EXPECT_EQ(tally.renamed, 2u * kPairs);
  EXPECT_EQ(tally.under_both, 0u);
  std::set<std::string> reported;
  for (const Outcome& run : runs) {
    EXPECT_EQ(run.status, run.errors.empty() ? 0 : 1);
    for (const std::string& line : lines(run.errors)) {
      const size_t reason = line.rfind(": ");
      ASSERT_NE(reason, std::string::npos) << line;
      const std::string why = line.substr(reason + 2);
      EXPECT_TRUE(why == "No such file or directory" || why == "File exists")
          << line;
      EXPECT_TRUE(reported.insert(line.substr(0, reason)).second)
          << "both runs failed at " << line;
    }
  }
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
  ASSERT_EQ(reported.size(), 6u) << run.errors;
  EXPECT_EQ(reported[0].rfind("testren: ren test1-0.in .1.in: ", 0), 0u);
  EXPECT_EQ(reported[5].rfind("testren: ren test1-2.out .3.out: ", 0), 0u);
  EXPECT_EQ(dir.names(), before);
  EXPECT_EQ(dir.read("test1-2.out"), "test1-2.out");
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
            "testren: ren test1-1.out .2.out: File exists\n");
  EXPECT_EQ(dir.read(".1.in/inner"), "inner");
  EXPECT_EQ(fs::read_symlink(dir.path() / ".2.in"), victim);
  EXPECT_EQ(fs::read_symlink(dir.path() / ".2.out"), victim);
  EXPECT_TRUE(fs::is_directory(dir.path() / ".1.out"));
  EXPECT_EQ(dir.read("test1-0.out"), "test1-0.out");
  EXPECT_EQ(dir.read("test1-1.out"), "test1-1.out");
  EXPECT_EQ(outside.read("victim"), "must stay");
  EXPECT_EQ(outside.names(), Names{"victim"});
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
  const int in = open((io.path() / "in").c_str(), O_RDONLY);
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

}  // namespace
