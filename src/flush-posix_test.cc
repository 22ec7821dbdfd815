// The flushes of a run under failures the kernel is made to give.  This
// test is built with TESTREN_WRITE_OUT_EACH_RENAME, so that every folder
// takes the write-out that vfat gets, on whatever filesystem it runs.
#include "flush-posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "call_filter.h"
#include "in_child.h"
#include "interpreter.h"
#include "scratch_dir.h"
#include "stop.h"

// The result of a trapped call is set in its registers, on Linux alone.
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define TESTREN_CAN_SET_RESULTS 1
#include <ucontext.h>
#endif

namespace {

// Which call a case makes fail: syncfs at the end, the folder's fsync at
// the end, or the fsync of a renamed file during the run.
enum class Failing { kSyncfs, kFolderFsync, kFileFsync };

// The descriptors the interpreter will open: the folder at the first
// rename, the renamed file right after it, each the lowest free one.
struct Descriptors {
  int folder;
  int file;
};

Descriptors next_descriptors() {
  const int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(first);
  close(second);
  return {first, second};
}

constexpr const char* kCannotFilter = "this system cannot filter calls";

class FlushTest : public testing::Test {
 protected:
  void SetUp() override {
    dir().write("a", "contents of a");
    dir().write("b", "contents of b");
  }
  ScratchDir& dir() { return scratch_.dir(); }

  InScratchDir scratch_;
};

struct FailureCase {
  Failing call;
  int error;
  int status;  // what the run ends with
};

class FlushFailureTest : public FlushTest,
                         public testing::WithParamInterface<FailureCase> {};

// An I/O error, wherever it comes, makes the run's status 1, with the
// error said once; a filesystem that says it cannot flush does not.
TEST_P(FlushFailureTest, EndsTheRunAsTheErrorSays) {
  const FailureCase c = GetParam();
  const ChildOutcome outcome = in_child([&c] {
    const Descriptors fds = next_descriptors();
    const Call call = c.call == Failing::kSyncfs ? Call::kSyncfs : Call::kFsync;
    const int fd = c.call == Failing::kSyncfs        ? -1
                   : c.call == Failing::kFolderFsync ? fds.folder
                                                     : fds.file;
    if (!filter_calls({{call, fail_with(c.error), fd}})) return kCannotRunHere;
    if (run_command("ren a c") != 0 || run_command("ren b d") != 0) return 3;
    return flush_to_disk();
  });
  if (!outcome.ran) GTEST_SKIP() << kCannotFilter;
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.errors,
            c.status == 0 ? ""
                          : "testren: cannot flush the folder to disk: " +
                                std::string(std::strerror(c.error)) + "\n");
  // The renames themselves stand either way.
  EXPECT_EQ(dir().read("c"), "contents of a");
  EXPECT_EQ(dir().read("d"), "contents of b");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FlushFailureTest,
    testing::Values(FailureCase{Failing::kSyncfs, EIO, 1},
                    FailureCase{Failing::kSyncfs, EINVAL, 0},
                    FailureCase{Failing::kSyncfs, ENOSYS, 0},
                    FailureCase{Failing::kSyncfs, ENOTSUP, 0},
                    FailureCase{Failing::kFolderFsync, EIO, 1},
                    FailureCase{Failing::kFolderFsync, EINVAL, 0},
                    FailureCase{Failing::kFolderFsync, ENOSYS, 0},
                    FailureCase{Failing::kFolderFsync, ENOTSUP, 0},
                    FailureCase{Failing::kFileFsync, EIO, 1},
                    FailureCase{Failing::kFileFsync, ENOSPC, 1},
                    FailureCase{Failing::kFileFsync, EINVAL, 0},
                    FailureCase{Failing::kFileFsync, ENOTSUP, 0}));

// Two runs' flushes are apart: each opens the folder for itself, and the
// one whose folder fsync fails says so alone.
TEST_F(FlushTest, EachValueKeepsItsOwnRun) {
  const ChildOutcome outcome = in_child([] {
    const Descriptors fds = next_descriptors();
    if (!filter_calls({{Call::kFsync, fail_with(EIO), fds.folder}}))
      return kCannotRunHere;
    RunFlush failing;
    RunFlush other;
    if (rename("a", "c") != 0) return 3;
    failing.note_rename("c");
    if (rename("b", "d") != 0) return 4;
    other.note_rename("d");
    if (other.finish() != 0) return 5;
    return failing.finish() == 1 ? 0 : 6;
  });
  if (!outcome.ran) GTEST_SKIP() << kCannotFilter;
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(outcome.errors, "testren: cannot flush the folder to disk: " +
                                std::string(std::strerror(EIO)) + "\n");
}

volatile std::sig_atomic_t calls_seen = 0;
// The trapped call returns whatever its register held, so the handler
// leaves errno saying what the program takes for "cannot flush here".
void count_call(int /*signal*/) {
  calls_seen = calls_seen + 1;
  errno = EINVAL;
}

// Makes SIGSYS, which a trapped call sends, count the call.
bool count_trapped_calls() {
  struct sigaction action = {};
  action.sa_handler = count_call;
  return sigaction(SIGSYS, &action, nullptr) == 0;
}

// A failed syncfs at the end does not keep the folder's fsync from being
// made: on vfat only that asks the drive to write its cache.  (The first
// fsyncs of the folder wrote the run's mark and the new entry before the
// rename.)
TEST_F(FlushTest, AFailedSyncfsIsFollowedByTheFoldersFsync) {
  const ChildOutcome outcome = in_child([] {
    const Descriptors fds = next_descriptors();
    if (!count_trapped_calls() ||
        !filter_calls({{Call::kSyncfs, fail_with(EIO)},
                       {Call::kFsync, trap(), fds.folder}}))
      return kCannotRunHere;
    if (run_command("ren a c") != 0 || calls_seen != 2) return 3;
    const int status = flush_to_disk();
    return status == 1 && calls_seen == 3 ? 0 : 4;
  });
  if (!outcome.ran) GTEST_SKIP() << kCannotFilter;
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
}

// A folder the user may change but not read cannot be opened: the run is
// flushed through a renamed file's descriptor, once, and ends well.  Root
// takes on another user's rights for it, who may rename root's file here.
TEST_F(FlushTest, AFolderThatCannotBeReadIsFlushedThroughARenamedFile) {
  namespace fs = std::filesystem;
  fs::permissions(dir().path() / "a",
                  fs::perms::group_read | fs::perms::group_write |
                      fs::perms::others_read | fs::perms::others_write,
                  fs::perm_options::add);
  fs::permissions(dir().path(),
                  fs::perms::owner_write | fs::perms::owner_exec |
                      fs::perms::group_write | fs::perms::group_exec |
                      fs::perms::others_write | fs::perms::others_exec);
  const ChildOutcome outcome = in_child([] {
    if (geteuid() == 0 && seteuid(65534) != 0) return kCannotRunHere;
    if (open(".", O_RDONLY | O_DIRECTORY) >= 0) return kCannotRunHere;
    if (!count_trapped_calls() || !filter_calls({{Call::kSyncfs, trap()}}))
      return kCannotRunHere;
    if (run_command("ren a c") != 0) return 3;
    return flush_to_disk() == 0 && calls_seen == 1 ? 0 : 4;
  });
  fs::permissions(dir().path(), fs::perms::owner_all);
  if (!outcome.ran)
    GTEST_SKIP() << "cannot make a folder unreadable and filter calls here";
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(dir().read("c"), "contents of a");
}

#if defined(TESTREN_CAN_SET_RESULTS)
// Makes the trapped call fail with EACCES, as the open of a folder the
// user may not read does, and counts it.
void refuse_call(int /*signal*/, siginfo_t* /*info*/, void* context) {
  calls_seen = calls_seen + 1;
  auto* const registers = &static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  registers->gregs[REG_RAX] = -EACCES;
#else
  registers->regs[0] = static_cast<unsigned long long>(-EACCES);
#endif
}
#endif

// False where the trapped call's result cannot be set.
bool refuse_trapped_calls() {
#if defined(TESTREN_CAN_SET_RESULTS)
  struct sigaction action = {};
  action.sa_sigaction = refuse_call;
  action.sa_flags = SA_SIGINFO;
  return sigaction(SIGSYS, &action, nullptr) == 0;
#else
  return false;
#endif
}

// A folder that cannot be opened is tried once a run, not before and
// after every rename until a plain file has been renamed: the folders
// renamed first give nothing to open, and the file then does.
TEST_F(FlushTest, AFolderThatCannotBeOpenedIsTriedOnce) {
  std::filesystem::create_directory(dir().path() / "sub1");
  std::filesystem::create_directory(dir().path() / "sub2");
  const ChildOutcome outcome = in_child([] {
    if (!refuse_trapped_calls() || !filter_calls({{Call::kOpenFolder, trap()}}))
      return kCannotRunHere;
    if (run_command("ren sub1 moved1") != 0 ||
        run_command("ren sub2 moved2") != 0 || run_command("ren a c") != 0)
      return 3;
    if (calls_seen != 1) return 10 + calls_seen;
    return flush_to_disk() == 0 && calls_seen == 1 ? 0 : 4;
  });
  if (!outcome.ran) GTEST_SKIP() << kCannotFilter;
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(dir().read("c"), "contents of a");
}

// Each renamed file is written out before the next rename, not after a
// few: the next rename's changes to the folder may reach the disk first.
TEST_F(FlushTest, EachRenameIsWrittenOutBeforeTheNext) {
  const ChildOutcome outcome = in_child([] {
    const Descriptors fds = next_descriptors();
    if (!count_trapped_calls() ||
        !filter_calls({{Call::kFsync, trap(), fds.file}}))
      return kCannotRunHere;
    if (run_command("ren a c") != 0 || calls_seen != 1) return 3;
    // A failed rename writes nothing out.
    if (run_command("ren missing e") == 0 || calls_seen != 1) return 4;
    if (run_command("ren b d") != 0 || calls_seen != 2) return 5;
    return flush_to_disk() == 0 && calls_seen == 2 ? 0 : 6;
  });
  if (!outcome.ran) GTEST_SKIP() << kCannotFilter;
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
}

// What the folder holds when its fsync writes the new entry: the new name
// as an empty file, the source still under its old name.
volatile std::sig_atomic_t entry_empty = 0;
volatile std::sig_atomic_t source_there = 0;
void look_at_folder(int /*signal*/) {
  calls_seen = calls_seen + 1;
  struct stat st;
  entry_empty = stat("c", &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
  source_there = stat("a", &st) == 0 && st.st_size > 0;
  errno = EINVAL;
}

// The new entry is on the disk, whole, before the file is renamed over it,
// and the run's mark before it; a source that is missing, or a name that
// is taken, gets none, and the file in the way is kept.  The run's end
// removes the mark.
TEST_F(FlushTest, TheNewEntryIsWrittenBeforeTheRename) {
  const ChildOutcome outcome = in_child([] {
    const Descriptors fds = next_descriptors();
    struct sigaction action = {};
    action.sa_handler = look_at_folder;
    if (sigaction(SIGSYS, &action, nullptr) != 0 ||
        !filter_calls({{Call::kFsync, trap(), fds.folder}}))
      return kCannotRunHere;
    if (run_command("ren a c") != 0 || calls_seen != 2) return 3;
    if (entry_empty == 0 || source_there == 0) return 4;
    if (run_command("ren missing e") == 0 || calls_seen != 2) return 5;
    if (run_command("ren b c") == 0 || calls_seen != 2) return 6;
    struct stat st;
    if (stat(".testren-run", &st) != 0) return 7;
    (void)flush_to_disk();
    return 0;
  });
  if (!outcome.ran) GTEST_SKIP() << kCannotFilter;
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_EQ(dir().read("c"), "contents of a");
  EXPECT_EQ(dir().read("b"), "contents of b");
  EXPECT_EQ(dir().names(), (std::vector<std::string>{"b", "c"}));
}

// Another program holds the source locked, as the rename itself locks it:
// the rename waits for the lock to be let go, and a stop asked for while
// it waits ends the wait, with nothing renamed or made, while the lock is
// still held.
TEST_F(FlushTest, ASourceLockedByAnotherProgramIsWaitedForUntilAStop) {
  for (const bool stop : {false, true}) {
    const ChildOutcome outcome = in_child([stop] {
      catch_stop_requests();
      int ready[2];
      if (pipe(ready) != 0) return 2;
      const pid_t holder = fork();
      if (holder == 0) {
        const int fd = open("a", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        (void)write(ready[1], "x", 1);
        usleep(200 * 1000);
        if (!stop) _exit(0);  // lets the lock go
        kill(getppid(), SIGINT);
        sleep(20);
        _exit(0);
      }
      char byte;
      if (holder < 0 || read(ready[0], &byte, 1) != 1) return 3;
      const int result = run_command("ren a c");
      int status = 0;
      const bool holding = waitpid(holder, &status, WNOHANG) == 0;
      kill(holder, SIGKILL);
      waitpid(holder, &status, 0);
      if (!stop) return result == 0 ? 0 : 4;
      return result == rename_failed(EINTR) && holding &&
                     stop_request() == SIGINT
                 ? 0
                 : 5;
    });
    EXPECT_EQ(outcome.status, 0)
        << "stopped: " << stop << ", " << outcome.errors;
    EXPECT_EQ(outcome.errors, "");
    if (stop) {
      // The run's mark stays, as after any run stopped part-way.
      EXPECT_EQ(dir().names(),
                (std::vector<std::string>{".testren-run", "a", "b"}));
      EXPECT_EQ(dir().read("a"), "contents of a");
    } else {
      EXPECT_EQ(dir().read("c"), "contents of a");
      std::filesystem::rename(dir().path() / "c", dir().path() / "a");
    }
  }
}

}  // namespace
