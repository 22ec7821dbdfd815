// The flush of a run, with what this system offers for it, as configure
// has found it (cmake/posix_checks.cmake).  A rename changes the folder's
// entries; on some filesystems it also leaves the renamed file's own
// record to be written later.  The folder's fsync alone writes the first:
// on Linux's vfat that put the new names on the disk with no contents.
// syncfs writes both, and whatever else the filesystem holds unwritten,
// such as test files a generator has only just made.
#include "flush-posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#if defined(TESTREN_HAS_FILESYSTEM_TYPE)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

// How many renames may wait, on a filesystem that needs it, for the write
// of the files' own records.  Each such write costs about as much as a
// rename there; see docs/filesystems.md for the measurements.
constexpr int kRenamesBetweenFlushes = 16;

// The current folder, opened at the first rename after a flush.  A run
// never leaves its folder.
int folder = -1;
int open_error = 0;
bool renamed = false;
bool flush_during_run = false;
int renames_waiting = 0;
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

// Writes out everything the folder's filesystem holds unwritten; where
// there is no syncfs, nothing.
int write_filesystem(int fd) {
#if defined(TESTREN_HAS_SYNCFS)
  if (syncfs(fd) != 0 && !cannot_flush(errno)) return -1;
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
  }
  if (!flush_during_run || ++renames_waiting < kRenamesBetweenFlushes) return;
  renames_waiting = 0;
  if (write_filesystem(folder) != 0 && failure_during_run == 0)
    failure_during_run = errno;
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
