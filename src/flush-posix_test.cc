// The flushes of a run under failures the kernel is made to give.  This
// test is built with TESTREN_WRITE_OUT_EACH_RENAME, so that every folder
// takes the write-out that vfat gets, on whatever filesystem it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<linux/seccomp.h>)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#define HAVE_SECCOMP 1
#endif

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "interpreter.h"
#include "scratch_dir.h"

namespace {

#if defined(HAVE_SECCOMP) && defined(SYS_syncfs)

// Which call a case makes fail: syncfs at the end, the folder's fsync at
// the end, or the fsync of a renamed file during the run.
enum class Call { kSyncfs, kFolderFsync, kFileFsync };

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

// From now on, for this process: the call (with fd as its descriptor where
// it takes one, any descriptor where fd is -1) gets action; every other
// call goes through.  False where the kernel cannot filter calls.
bool filter_call(long nr, int fd, unsigned action) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, action),
  };
  // Any descriptor: straight from the number to the action.
  if (fd < 0) filter[2] = BPF_STMT(BPF_JMP | BPF_JA, 2);
  sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

unsigned fail_with(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xffff);
}

struct Outcome {
  bool filtered;
  int status;
  std::string errors;
};

// Runs body in a child process with its standard error caught; body
// returns the child's exit status, or 77 where it could not filter.
template <typename Body>
Outcome in_child(Body body) {
  int pipe_ends[2];
  EXPECT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    dup2(pipe_ends[1], STDERR_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    _exit(body());
  }
  close(pipe_ends[1]);
  std::string errors;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    errors.append(buffer, static_cast<size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  return {code != 77, code, errors};
}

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
  Call call;
  int error;
  int status;  // what the run ends with
};

class FlushFailureTest : public FlushTest,
                         public testing::WithParamInterface<FailureCase> {};

// An I/O error, wherever it comes, makes the run's status 1, with the
// error said once; a filesystem that says it cannot flush does not.
TEST_P(FlushFailureTest, EndsTheRunAsTheErrorSays) {
  const FailureCase c = GetParam();
  const Outcome outcome = in_child([&c] {
    const Descriptors fds = next_descriptors();
    const long nr = c.call == Call::kSyncfs ? SYS_syncfs : SYS_fsync;
    const int fd = c.call == Call::kSyncfs        ? -1
                   : c.call == Call::kFolderFsync ? fds.folder
                                                  : fds.file;
    if (!filter_call(nr, fd, fail_with(c.error))) return 77;
    if (run_command("ren a c") != 0 || run_command("ren b d") != 0) return 3;
    return flush_to_disk();
  });
  if (!outcome.filtered) GTEST_SKIP() << "this kernel cannot filter calls";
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
    testing::Values(FailureCase{Call::kSyncfs, EIO, 1},
                    FailureCase{Call::kSyncfs, EINVAL, 0},
                    FailureCase{Call::kSyncfs, ENOSYS, 0},
                    FailureCase{Call::kSyncfs, ENOTSUP, 0},
                    FailureCase{Call::kFolderFsync, EIO, 1},
                    FailureCase{Call::kFolderFsync, EINVAL, 0},
                    FailureCase{Call::kFolderFsync, ENOSYS, 0},
                    FailureCase{Call::kFolderFsync, ENOTSUP, 0},
                    FailureCase{Call::kFileFsync, EIO, 1},
                    FailureCase{Call::kFileFsync, ENOSPC, 1},
                    FailureCase{Call::kFileFsync, EINVAL, 0},
                    FailureCase{Call::kFileFsync, ENOTSUP, 0}));

volatile std::sig_atomic_t calls_seen = 0;
// The trapped call returns whatever its register held, so the handler
// leaves errno saying what the program takes for "cannot flush here".
void count_call(int /*signal*/) {
  calls_seen = calls_seen + 1;
  errno = EINVAL;
}

// Traps the call instead of making it (the kernel sends SIGSYS), so that
// the child can count the calls it made.
bool count_calls(long nr, int fd) {
  struct sigaction action = {};
  action.sa_handler = count_call;
  return sigaction(SIGSYS, &action, nullptr) == 0 &&
         filter_call(nr, fd, SECCOMP_RET_TRAP);
}

// A failed syncfs at the end does not keep the folder's fsync from being
// made: on vfat only that asks the drive to write its cache.
TEST_F(FlushTest, AFailedSyncfsIsFollowedByTheFoldersFsync) {
  const Outcome outcome = in_child([] {
    const Descriptors fds = next_descriptors();
    if (!filter_call(SYS_syncfs, -1, fail_with(EIO)) ||
        !count_calls(SYS_fsync, fds.folder))
      return 77;
    if (run_command("ren a c") != 0) return 3;
    const int status = flush_to_disk();
    return status == 1 && calls_seen == 1 ? 0 : 4;
  });
  if (!outcome.filtered) GTEST_SKIP() << "this kernel cannot filter calls";
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
}

// Each renamed file is written out before the next rename, not after a
// few: the next rename's changes to the folder may reach the disk first.
TEST_F(FlushTest, EachRenameIsWrittenOutBeforeTheNext) {
  const Outcome outcome = in_child([] {
    const Descriptors fds = next_descriptors();
    if (!count_calls(SYS_fsync, fds.file)) return 77;
    if (run_command("ren a c") != 0 || calls_seen != 1) return 3;
    // A failed rename writes nothing out.
    if (run_command("ren missing e") == 0 || calls_seen != 1) return 4;
    if (run_command("ren b d") != 0 || calls_seen != 2) return 5;
    return flush_to_disk() == 0 && calls_seen == 2 ? 0 : 6;
  });
  if (!outcome.filtered) GTEST_SKIP() << "this kernel cannot filter calls";
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
}

#endif

}  // namespace
