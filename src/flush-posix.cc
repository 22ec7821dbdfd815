// Getting a run's renames onto the disk, with what this system offers for
// it (cmake/posix_checks.cmake).  Linux's vfat writes a new entry in
// pieces and a renamed file's record later: the new name is made empty and
// the folder fsynced before the rename, and the file fsynced after it, so
// that a cut leaves the file under one whole name.  exFAT rewrites a file's
// entries as one set that a cut can tear: a flush right after each rename
// exposes at most one file at a time, and one that sends the set's
// neighbouring blocks as one request, which a drive completes whole,
// leaves only a set split between two clusters apart.  The others keep a
// rename whole by themselves and get one flush at the end.  See
// docs/filesystems.md.
#include "flush-posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "folder-posix.h"
#include "interpreter.h"
#include "stop.h"
#include "stopped-run-posix.h"
#include "warn.h"

#if defined(TESTREN_HAS_SYNCFS_SYSCALL)
#include <sys/syscall.h>
#endif

namespace {

// The filesystem or its driver says it cannot flush: nothing more can be
// done there, and it is no reason to fail the run.  ENOSYS: a kernel
// before syncfs (Linux 2.6.39).
bool cannot_flush(int error) {
#if EOPNOTSUPP != ENOTSUP  // one number on Linux, two on macOS and OpenBSD
  if (error == EOPNOTSUPP) return true;
#endif
  return error == EINVAL || error == ENOTSUP || error == ENOSYS;
}

// Writes out everything the folder's filesystem holds unwritten; where
// there is no syncfs, nothing.  0, or the error that the flush cannot
// pass over.
int write_filesystem(int fd) {
#if defined(TESTREN_HAS_SYNCFS)
  if (syncfs(fd) != 0 && !cannot_flush(errno)) return errno;
#elif defined(TESTREN_HAS_SYNCFS_SYSCALL)
  // The same call, for C libraries that do not wrap it.
  if (syscall(SYS_syncfs, fd) != 0 && !cannot_flush(errno)) return errno;
#else
  (void)fd;
#endif
  return 0;
}

// Writes out the folder's entries and asks the drive to write its cache.
// On macOS fsync does not ask the drive; F_FULLFSYNC does.  Where the
// volume refuses it for want of support (some network and FAT volumes),
// fsync is what is left; any other failure is the flush's own.
int flush_folder(int fd) {
#if defined(TESTREN_HAS_F_FULLFSYNC)
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // ENOSYS is no volume's answer here: the call exists on every macOS.
  if ((!cannot_flush(errno) || errno == ENOSYS) && errno != ENOTTY)
    return errno;
#endif
  return fsync(fd) != 0 && !cannot_flush(errno) ? errno : 0;
}

}  // namespace

void RunFlush::keep_error(int error) {
  if (first_error_ == 0) first_error_ = error;
}

// Opens the folder at the first rename, and finds out how its filesystem
// writes a rename: on vfat the new entry first and then the file, on
// exFAT the file at once.  The tests take vfat's way on any filesystem.
// A folder the user may change but not read: a renamed plain file, once
// there is one, reaches the same filesystem.
void RunFlush::take_note_of_folder(const char* renamed_to) {
  if (folder_ >= 0) return;
  if (!folder_tried_) {
    folder_tried_ = true;
    folder_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) open_error_ = errno;
    folder_is_open_ = folder_ >= 0;
  }
  struct stat st;
  if (folder_ < 0 && renamed_to != nullptr &&
      fstatat(AT_FDCWD, renamed_to, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    folder_ = open(renamed_to, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (folder_ < 0) open_error_ = errno;
  }
  if (folder_ < 0) return;
#if defined(TESTREN_WRITE_OUT_EACH_RENAME)
  entry_first_ = write_out_each_rename_ = true;
#else
  const FilesystemKind kind = filesystem_kind(folder_);
  entry_first_ = kind == FilesystemKind::kVfat;
  write_out_each_rename_ = kind != FilesystemKind::kOther;
  if (kind == FilesystemKind::kExfat && folder_is_open_)
    find_write_out_folder();
#endif
}

// exFAT's write-out of a rename: an fsync of a folder whose own entries
// are unchanged writes the disk's dirty blocks under one plug, where a
// set's neighbouring blocks go out as one request, then flushes; the
// renamed file's own fsync writes them one by one.  The folder's parent is
// such a folder (the renames change the folder's entries in it), or, where
// the folder is the filesystem's root, the folder itself, whose entries
// are nowhere.  Found once a run; none where neither can be had.
void RunFlush::find_write_out_folder() {
  struct stat here;
  struct stat above;
  const int parent = open("..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  if (fstat(folder_, &here) == 0 && fstat(parent, &above) == 0) {
    if (here.st_dev == above.st_dev) {
      write_out_folder_ = parent;
      return;
    }
    write_out_folder_ = folder_;
  }
  close(parent);
}

// Writes the renamed file's record into its new entry, and the drive's
// cache out.  A file that cannot be opened for reading (a mount can deny
// it) gets the filesystem's whole write-out instead, unordered but on the
// disk all the same.
void RunFlush::write_out_renamed_file(const char* name, bool first) {
  if (write_out_folder_ >= 0) {
    // That fsync writes neither a file's contents nor its record, which
    // the rename carries over from the disk as it was: files made just
    // before the run get the filesystem's whole write-out first.
    if (first) keep_error(write_filesystem(folder_));
    if (fsync(write_out_folder_) != 0 && !cannot_flush(errno))
      keep_error(errno);
    return;
  }
  const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    keep_error(write_filesystem(folder_));
    return;
  }
  write_file(fd);
  close(fd);
}

// Writes the file open as fd out: on vfat its record into its entry, and
// the drive's cache.
void RunFlush::write_file(int fd) {
  if (fsync(fd) != 0 && !cannot_flush(errno)) keep_error(errno);
}

// Only the folder's own fsync writes the new entry: a folder that cannot
// be opened leaves the renames to the file's fsync after each.
bool RunFlush::new_entry_first() {
  take_note_of_folder(nullptr);
  return entry_first_ && folder_is_open_;
}

void RunFlush::write_new_entry() {
  changed_ = true;
  if (folder_ >= 0) keep_error(flush_folder(folder_));
}

void RunFlush::write_renamed_file(int held) {
  write_file(held);
  renamed_file_written_ = true;
}

void RunFlush::note_rename(const char* to) {
  take_note_of_folder(to);
  const bool first = !changed_;
  changed_ = true;
  if (write_out_each_rename_ && !renamed_file_written_)
    write_out_renamed_file(to, first);
  renamed_file_written_ = false;
}

int RunFlush::finish() {
  if (folder_ >= 0) {
    // Nothing to flush when nothing changed: whatever failed was the
    // renames' own, and reported.  Both calls are tried whatever the
    // first says: on vfat only the folder's fsync asks the drive to write
    // its cache.
    if (changed_) {
      keep_error(write_filesystem(folder_));
      keep_error(flush_folder(folder_));
    }
    if (write_out_folder_ >= 0 && write_out_folder_ != folder_)
      close(write_out_folder_);
    write_out_folder_ = -1;
    close(folder_);
    folder_ = -1;
  } else if (changed_) {
    keep_error(open_error_);
  }
  if (first_error_ == 0) return 0;
  warn("cannot flush the folder to disk: %s", std::strerror(first_error_));
  return 1;
}

namespace {

// The run's own: flush_to_disk ends it and makes a new one for the next.
RunFlush& this_run() {
  static RunFlush run;
  return run;
}

}  // namespace

bool new_entry_first() { return this_run().new_entry_first(); }

void write_new_entry() { this_run().write_new_entry(); }

void write_renamed_file(int held) { this_run().write_renamed_file(held); }

void note_rename(const char* to) { this_run().note_rename(to); }

int flush_to_disk() {
  // A run stopped part-way keeps a mark it found: what the run that made
  // it left may lie beyond.
  unmark_the_run(stop_request() == 0);
  const int status = this_run().finish();
  this_run() = RunFlush();
  return status;
}
