// Three ways to rename without replacing, from the cheapest and safest to
// the one that works everywhere.  Each is taken only when the filesystem
// refuses the one before it for want of support; any other error is the
// rename's own and is reported as it is.
#include "rename-posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// What the filesystem of the current folder has been seen to lack.  A run
// never leaves its folder, so once a way has been refused for want of
// support, later renames go straight to the next: on exFAT that spares two
// calls that can only fail.
bool lacks_atomic_rename = false;
bool lacks_hard_links = false;

// The filesystem does not know the RENAME_NOREPLACE flag (EINVAL, or
// ENOSYS on old kernels).
bool no_atomic_rename(int error) { return error == EINVAL || error == ENOSYS; }

// The filesystem has no hard links (exFAT, FAT), or the source is a folder,
// which no filesystem links (EPERM, EOPNOTSUPP), or the source has as many
// links as it may (EMLINK).
bool no_hard_link(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == EMLINK;
}

bool is_plain_file(const char* name) {
  struct stat st;
  return fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

// mknod makes a plain file on Linux; the BSDs and macOS refuse it.  Once
// the exclusive open has done what mknod could not, the rest of the run
// goes straight to the open.
bool lacks_mknod_files = false;

// Makes the empty file or folder that reserves name and stores what it is
// in *made.  mknod makes the file in one call, which through FUSE is one
// request to the driver where an open file costs three (create, flush and
// release on close); its type and owner are what the open would give.  It
// leaves no descriptor, so what it made is known by the stat that follows
// at once.  That stat could see another's file only if that program had
// taken away the placeholder and put its own there in between, and then
// the rename, had it gone through, would have replaced that file anyway.
// A file made by the open is closed at once: a descriptor kept open would
// make some FUSE drivers keep a hidden copy of it across the rename.
int reserve(const char* name, bool folder, struct stat* made) {
  if (folder) {
    if (mkdirat(AT_FDCWD, name, 0700) != 0) return -1;
    return fstatat(AT_FDCWD, name, made, AT_SYMLINK_NOFOLLOW);
  }
  if (!lacks_mknod_files) {
    if (mknodat(AT_FDCWD, name, S_IFREG | 0600, 0) == 0)
      return fstatat(AT_FDCWD, name, made, AT_SYMLINK_NOFOLLOW);
    // The name is taken; the open would say no less.
    if (errno == EEXIST) return -1;
  }
  const int fd =
      openat(AT_FDCWD, name,
             O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  lacks_mknod_files = true;
  const int stat_result = fstat(fd, made);
  close(fd);
  return stat_result;
}

// Removes the placeholder under name, but only while it is still the one
// reserve() made, and still empty: whatever else has come to stand there
// is not testren's to remove.
void remove_placeholder(const char* name, const struct stat& made) {
  struct stat now;
  if (fstatat(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != made.st_dev || now.st_ino != made.st_ino)
    return;
  if (S_ISDIR(now.st_mode)) {
    unlinkat(AT_FDCWD, name, AT_REMOVEDIR);  // refused unless empty
  } else if (S_ISREG(now.st_mode) && now.st_size == 0) {
    unlinkat(AT_FDCWD, name, 0);
  }
}

// An existing name, a dangling link, or on a case-blind filesystem a name
// that differs only in case: all make the reservation fail with EEXIST.
int rename_over_placeholder(const char* from, const char* to, bool folder) {
  struct stat placeholder;
  if (reserve(to, folder, &placeholder) != 0) return -1;
  // Replaces nothing but the empty placeholder just made.
  if (renameat(AT_FDCWD, from, AT_FDCWD, to) == 0) return 0;
  const int saved = errno;
  remove_placeholder(to, placeholder);
  errno = saved;
  return -1;
}

}  // namespace

int rename_by_link(const char* from, const char* to) {
  if (linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0) return -1;
  if (unlinkat(AT_FDCWD, from, 0) != 0) {
    // Take the new name away again so that the failure leaves the file as
    // it was, under its old name alone.
    const int saved = errno;
    unlinkat(AT_FDCWD, to, 0);
    errno = saved;
    return -1;
  }
  return 0;
}

int rename_by_placeholder(const char* from, const char* to) {
  // The source is taken for a file, as nearly every source is, so that its
  // type need not be looked up on every call.  A folder cannot be renamed
  // over a file (ENOTDIR), and gets a folder placeholder then.
  if (rename_over_placeholder(from, to, false) == 0) return 0;
  const int error = errno;
  // A missing source is reported before an existing new name, as the
  // first way reports it.
  struct stat source;
  if (fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (error == ENOTDIR && S_ISDIR(source.st_mode))
    return rename_over_placeholder(from, to, true);
  errno = error;
  return -1;
}

int rename_no_replace(const char* from, const char* to) {
  if (!lacks_atomic_rename) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
      return 0;
    // A plain rename would overwrite; a link cannot.
    if (!no_atomic_rename(errno)) return -1;
    lacks_atomic_rename = true;
  }
  if (!lacks_hard_links) {
    if (rename_by_link(from, to) == 0) return 0;
    if (!no_hard_link(errno)) return -1;
    // Any folder gets EPERM, and a file with too many links EMLINK: only
    // a plain file refused shows that the filesystem has no links at all.
    lacks_hard_links = errno != EMLINK && is_plain_file(from);
  }
  return rename_by_placeholder(from, to);
}
