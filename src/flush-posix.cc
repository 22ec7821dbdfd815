// Getting a run's renames onto the disk, with what this system offers for
// it, as configure has found it (cmake/posix_checks.cmake).
//
// A rename changes the folder's entries; on Linux's vfat it also leaves the
// renamed file's own record (where its contents lie, how long it is) to a
// later write.  The new entry is made empty (its long-name slots and its
// short entry, which may fall in two blocks), the old one is marked
// deleted, and the file's record is written into the short entry only when
// the file itself is written out.  An fsync of the renamed file writes
// just the short entry's block, whole, and flushes the drive's cache; that
// block often holds the old entry's removal too, while the long-name slots
// in the block before are still unwritten, and a cut then leaves the file
// under its short name alone.  So on vfat the new name is first made as an
// empty file and the folder fsynced, which puts the whole entry on the
// disk; the rename over it keeps that entry and gives it the file, and the
// file's fsync writes the short entry's block with the record: two writes
// and two flushes of the drive's cache a rename.
//
// exFAT rewrites a file's entries in place, as one set under a checksum; a
// set that straddles two blocks goes out as two writes, and a cut between
// them shows the file under neither name.  No order of calls avoids that,
// but an fsync of the renamed file right after the rename writes the set's
// blocks back to back and flushes at once, so that at most one file at a
// time is exposed, for one write: one write (two for such a set) and one
// flush a rename.  The other filesystems keep a rename whole by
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
#ifndef EXFAT_SUPER_MAGIC  // headers before Linux 5.7
#define EXFAT_SUPER_MAGIC 0x2011BAB0
#endif
#endif

namespace {

// The current folder, opened at the first rename of a run.  A run never
// leaves its folder.
int folder = -1;
// The folder itself is open, not a renamed file in it.
bool folder_is_open = false;
// "." has been tried: a folder that cannot be opened stays so for the run.
bool folder_tried = false;
// The run has changed the folder: a rename, or a new entry written.
bool changed = false;
// vfat's write-out: the new name first, then the file (see above).
bool entry_first = false;
bool write_out_each_rename = false;
// The rename has written out its file through the descriptor it held.
bool renamed_file_written = false;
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

// How a rename on the folder's filesystem is to be written out: on vfat,
// which leaves the renamed file's record for a later write, the new entry
// first and then the file; on exFAT, whose entry sets a cut can tear, the
// file at once.  The tests take vfat's branch on any filesystem.
void find_write_out(int fd) {
#if defined(TESTREN_WRITE_OUT_EACH_RENAME)
  (void)fd;
  entry_first = write_out_each_rename = true;
#elif defined(TESTREN_HAS_FILESYSTEM_TYPE)
  struct statfs found;
  if (fstatfs(fd, &found) != 0) return;
  entry_first = found.f_type == MSDOS_SUPER_MAGIC;
  write_out_each_rename = entry_first || found.f_type == EXFAT_SUPER_MAGIC;
#else
  (void)fd;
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
  // ENOSYS is no volume's answer here: the call exists on every macOS.
  if ((!cannot_flush(errno) || errno == ENOSYS) && errno != ENOTTY) {
    keep_error(errno);
    return;
  }
#endif
  if (fsync(fd) != 0 && !cannot_flush(errno)) keep_error(errno);
}

// Opens the folder at the first rename, and finds out how its filesystem
// writes a rename.  A folder the user may change but not read: a renamed
// plain file, once there is one, reaches the same filesystem.
void take_note_of_folder(const char* renamed_to) {
  if (folder >= 0) return;
  if (!folder_tried) {
    folder_tried = true;
    folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) open_error = errno;
    folder_is_open = folder >= 0;
  }
  struct stat st;
  if (folder < 0 && renamed_to != nullptr &&
      fstatat(AT_FDCWD, renamed_to, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    folder = open(renamed_to, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (folder < 0) open_error = errno;
  }
  if (folder >= 0) find_write_out(folder);
}

// Writes the file open as fd out: on vfat its record into its entry, and
// the drive's cache.
void write_file(int fd) {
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
  write_file(fd);
  close(fd);
}

// Leaves nothing of this run to the next in the same process.
void forget_the_run() {
  if (folder >= 0) close(folder);
  folder = -1;
  first_error = open_error = 0;
  folder_is_open = folder_tried = changed = entry_first =
      write_out_each_rename = renamed_file_written = false;
}

}  // namespace

// Only the folder's own fsync writes the new entry: a folder that cannot
// be opened leaves the renames to the file's fsync after each.
bool new_entry_first() {
  take_note_of_folder(nullptr);
  return entry_first && folder_is_open;
}

void write_new_entry() {
  changed = true;
  if (folder >= 0) flush_folder(folder);
}

void write_renamed_file(int held) {
  write_file(held);
  renamed_file_written = true;
}

void note_rename(const char* to) {
  take_note_of_folder(to);
  changed = true;
  if (write_out_each_rename && !renamed_file_written)
    write_out_renamed_file(to);
  renamed_file_written = false;
}

int flush_to_disk() {
  // Nothing to flush: whatever failed was the renames' own, and reported.
  if (!changed) {
    forget_the_run();
    return 0;
  }
  if (folder >= 0) {
    // Both are tried whatever the first says: on vfat only the folder's
    // fsync asks the drive to write its cache.
    write_filesystem(folder);
    flush_folder(folder);
  } else {
    keep_error(open_error);
  }
  const int error = first_error;
  forget_the_run();
  if (error == 0) return 0;
  warn("cannot flush the folder to disk: %s", std::strerror(error));
  return 1;
}
