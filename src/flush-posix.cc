// The flush of a run, with what this system offers for it, as configure
// has found it (cmake/posix_checks.cmake).  A rename changes the folder's
// entries; on some filesystems it also leaves the renamed file's own
// record to be written later.  The folder's fsync alone writes the first:
// on Linux's vfat that put the new names on the disk with no contents.
// syncfs writes both, and whatever else the filesystem holds unwritten,
// such as test files a generator has only just made.
#include "flush-posix.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#if defined(TESTREN_HAS_SYNCFS_SYSCALL)
#include <sys/syscall.h>
#endif
#if defined(TESTREN_HAS_FILESYSTEM_TYPE)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

// On a filesystem that needs it, the renames are written out once this
// many wait, or once this long has passed since the last write, whichever
// comes first.  The files at risk at any moment are those renamed since,
// and a cut loses one of them only if the kernel has written the folder
// in between: the fewer and the shorter, the less a cut can lose, at the
// cost of a write of the folder per flush.  Renames that are slow (a large
// FAT folder, a slow drive) are thus written out one by one, and fast ones
// in groups.  See docs/filesystems.md for the measurements.
constexpr int kRenamesBetweenFlushes = 16;
constexpr long long kNanosecondsBetweenFlushes = 10000000;  // 10 ms

// The current folder, opened at the first rename after a flush.  A run
// never leaves its folder.
int folder = -1;
int open_error = 0;
bool renamed = false;
bool flush_during_run = false;
int renames_waiting = 0;
timespec last_flush = {};
// A failure of a flush during the run, kept for the flush at the end: a
// second syncfs on the same descriptor would not report it again.
int failure_during_run = 0;

// The filesystem or its driver says it cannot flush: nothing more can be
// done there, and it is no reason to fail the run.  ENOSYS: a kernel
// before syncfs (Linux 2.6.39).
bool cannot_flush(int error) {
#if EOPNOTSUPP != ENOTSUP  // one number on Linux, two on macOS and OpenBSD
  if (error == EOPNOTSUPP) return true;
#endif
  return error == EINVAL || error == ENOTSUP || error == ENOSYS;
}

// Whether the filesystem's renames leave the file's own record for later.
bool needs_flush_during_run(int fd) {
#if defined(TESTREN_HAS_FILESYSTEM_TYPE)
  struct statfs found;
  return fstatfs(fd, &found) == 0 && found.f_type == MSDOS_SUPER_MAGIC;
#else
  (void)fd;
  return false;
#endif
}

timespec now() {
  timespec t = {};
  (void)clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// Whether the renames waiting should be written out now.
bool flush_due() {
  if (++renames_waiting >= kRenamesBetweenFlushes) return true;
  const timespec t = now();
  return static_cast<long long>(t.tv_sec - last_flush.tv_sec) * 1000000000 +
             (t.tv_nsec - last_flush.tv_nsec) >=
         kNanosecondsBetweenFlushes;
}

// Writes out everything the folder's filesystem holds unwritten; where
// there is no syncfs, nothing.
int write_filesystem(int fd) {
#if defined(TESTREN_HAS_SYNCFS)
  if (syncfs(fd) != 0 && !cannot_flush(errno)) return -1;
#elif defined(TESTREN_HAS_SYNCFS_SYSCALL)
  // The same call, for C libraries that do not wrap it.
  if (syscall(SYS_syncfs, fd) != 0 && !cannot_flush(errno)) return -1;
#else
  (void)fd;
#endif
  return 0;
}

// Writes out the folder's entries and asks the drive to write its cache.
// On macOS fsync does not ask the drive; F_FULLFSYNC does, and where the
// volume refuses it (some network and FAT volumes), fsync is what is left.
int flush_folder(int fd) {
#if defined(TESTREN_HAS_F_FULLFSYNC)
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  if (fsync(fd) != 0 && !cannot_flush(errno)) return -1;
  return 0;
}

}  // namespace

void note_rename() {
  if (!renamed) {
    renamed = true;
    folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
      open_error = errno;
      return;
    }
    flush_during_run = needs_flush_during_run(folder);
    last_flush = now();
  }
  if (!flush_during_run || !flush_due()) return;
  if (write_filesystem(folder) != 0 && failure_during_run == 0)
    failure_during_run = errno;
  renames_waiting = 0;
  last_flush = now();
}

int flush_renames() {
  if (!renamed) return 0;
  int error = open_error != 0 ? open_error : failure_during_run;
  if (folder >= 0 &&
      (write_filesystem(folder) != 0 || flush_folder(folder) != 0) &&
      error == 0)
    error = errno;
  if (folder >= 0) close(folder);
  folder = -1;
  open_error = failure_during_run = renames_waiting = 0;
  renamed = flush_during_run = false;
  if (error == 0) return 0;
  errno = error;
  return -1;
}
