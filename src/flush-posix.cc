// Getting a run's renames onto the disk, with what this system offers for
// it, as configure has found it (cmake/posix_checks.cmake).
//
// A rename changes the folder's entries; on Linux's vfat it also leaves the
// renamed file's own record (where its contents lie, how long it is) to a
// later write.  The new entry is made empty, the old one is marked deleted,
// and the file's record is written into the new entry only when the file
// itself is written out.  Whichever of these reaches the disk first, a cut
// in between can leave the file under neither name with its contents.  An
// fsync of the renamed file writes just the block of its new entry, whole,
// and flushes the drive's cache: after it the file is under its new name
// on the disk, whatever the kernel writes of the folder later.  So on vfat
// each rename is followed by that fsync, one write and one flush of the
// drive's cache a rename; the other filesystems keep a rename whole by
// themselves, and get the one flush at the end.  See docs/filesystems.md.
#include "flush-posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interpreter.h"
#include "warn.h"

#if defined(TESTREN_HAS_SYNCFS_SYSCALL)
#include <sys/syscall.h>
#endif
#if defined(TESTREN_HAS_FILESYSTEM_TYPE)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace {

// The current folder, opened at the first rename of a run.  A run never
// leaves its folder.
int folder = -1;
bool renamed = false;
bool write_out_each_rename = false;
// The first failure of the run's flushes, reported at the end: a later
// syncfs on the same filesystem would not report it again.
int first_error = 0;
int open_error = 0;  // why neither the folder nor a renamed file opened

void keep_error(int error) {
  if (first_error == 0) first_error = error;
}

// The filesystem or its driver says it cannot flush: nothing more can be
// done there, and it is no reason to fail the run.  ENOSYS: a kernel
// before syncfs (Linux 2.6.39).
bool cannot_flush(int error) {
#if EOPNOTSUPP != ENOTSUP  // one number on Linux, two on macOS and OpenBSD
  if (error == EOPNOTSUPP) return true;
#endif
  return error == EINVAL || error == ENOTSUP || error == ENOSYS;
}

// Whether the folder's filesystem leaves a renamed file's record for a
// later write.  The tests take this branch on any filesystem.
bool leaves_record_for_later(int fd) {
#if defined(TESTREN_WRITE_OUT_EACH_RENAME)
  (void)fd;
  return true;
#elif defined(TESTREN_HAS_FILESYSTEM_TYPE)
  struct statfs found;
  return fstatfs(fd, &found) == 0 && found.f_type == MSDOS_SUPER_MAGIC;
#else
  (void)fd;
  return false;
#endif
}

// Writes out everything the folder's filesystem holds unwritten; where
// there is no syncfs, nothing.
void write_filesystem(int fd) {
#if defined(TESTREN_HAS_SYNCFS)
  if (syncfs(fd) != 0 && !cannot_flush(errno)) keep_error(errno);
#elif defined(TESTREN_HAS_SYNCFS_SYSCALL)
  // The same call, for C libraries that do not wrap it.
  if (syscall(SYS_syncfs, fd) != 0 && !cannot_flush(errno)) keep_error(errno);
#else
  (void)fd;
#endif
}

// Writes out the folder's entries and asks the drive to write its cache.
// On macOS fsync does not ask the drive; F_FULLFSYNC does.  Where the
// volume refuses it for want of support (some network and FAT volumes),
// fsync is what is left; any other failure is the flush's own.
void flush_folder(int fd) {
#if defined(TESTREN_HAS_F_FULLFSYNC)
  if (fcntl(fd, F_FULLFSYNC) == 0) return;
  if (!cannot_flush(errno) && errno != ENOTTY) {
    keep_error(errno);
    return;
  }
#endif
  if (fsync(fd) != 0 && !cannot_flush(errno)) keep_error(errno);
}

// Writes the renamed file's record into its new entry, and the drive's
// cache out.  A file that cannot be opened for reading (a mount can deny
// it) gets the filesystem's whole write-out instead, unordered but on the
// disk all the same.
void write_out_renamed_file(const char* name) {
  const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    write_filesystem(folder);
    return;
  }
  if (fsync(fd) != 0 && !cannot_flush(errno)) keep_error(errno);
  close(fd);
}

}  // namespace

void note_rename(const char* to) {
  if (folder < 0) {
    renamed = true;
    folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder the user may change but not read: a renamed plain file
    // reaches the same filesystem, and the next rename may try again.
    struct stat st;
    if (folder < 0 && fstatat(AT_FDCWD, to, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      folder = open(to, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (folder < 0) {
      open_error = errno;
      return;
    }
    write_out_each_rename = leaves_record_for_later(folder);
  }
  if (write_out_each_rename) write_out_renamed_file(to);
}

int flush_to_disk() {
  if (!renamed) return 0;
  if (folder >= 0) {
    // Both are tried whatever the first says: on vfat only the folder's
    // fsync asks the drive to write its cache.
    write_filesystem(folder);
    flush_folder(folder);
    close(folder);
  } else {
    keep_error(open_error);
  }
  const int error = first_error;
  folder = -1;
  first_error = 0;
  renamed = write_out_each_rename = false;
  if (error == 0) return 0;
  warn("cannot flush the folder to disk: %s", std::strerror(error));
  return 1;
}
