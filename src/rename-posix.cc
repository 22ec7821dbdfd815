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

// The first way, an atomic rename that never replaces the new name, as
// this system offers it: configure has found which of these compiles here
// (cmake/first_way.cmake), and this is the one place that chooses.
#if defined(TESTREN_FIRST_WAY_SYSCALL)
#include <linux/fs.h>
#include <sys/syscall.h>
#endif

namespace {

// "Not supported" under either of its names: one number on Linux, two on
// macOS.
bool not_supported(int error) {
  return error == ENOTSUP ||
         error == EOPNOTSUPP;  // NOLINT(misc-redundant-expression)
}

#if defined(TESTREN_FIRST_WAY_RENAMEAT2)
int rename_atomically(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
// The filesystem does not know the flag (EINVAL), or the kernel predates
// the call (ENOSYS).
bool cannot_rename_atomically(int error) {
  return error == EINVAL || error == ENOSYS;
}
#elif defined(TESTREN_FIRST_WAY_SYSCALL)
// The same call as renameat2, for C libraries that do not wrap it.
int rename_atomically(const char* from, const char* to) {
  return static_cast<int>(
      syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}
bool cannot_rename_atomically(int error) {
  return error == EINVAL || error == ENOSYS;
}
#elif defined(TESTREN_FIRST_WAY_RENAMEATX_NP)
int rename_atomically(const char* from, const char* to) {
  return renameatx_np(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCL);
}
// A volume without the flag (FAT, exFAT, some network volumes) says it is
// not supported; EINVAL: a flag the driver does not know.
bool cannot_rename_atomically(int error) {
  return not_supported(error) || error == EINVAL;
}
#else
// No atomic no-replace rename on this system.  The first rename finds so,
// as on a kernel without the call, and the run goes on by the other ways.
int rename_atomically(const char* /*from*/, const char* /*to*/) {
  errno = ENOSYS;
  return -1;
}
bool cannot_rename_atomically(int error) { return error == ENOSYS; }
#endif

// What the filesystem of the current folder has been seen to lack.  A run
// never leaves its folder, so once a way has been refused for want of
// support, later renames go straight to the next: on exFAT that spares two
// calls that can only fail.
bool lacks_atomic_rename = false;
bool lacks_hard_links = false;

// The filesystem has no hard links (exFAT, FAT), or the source is a folder,
// which no filesystem links (EPERM, not supported), or the source has as
// many links as it may (EMLINK).
bool no_hard_link(int error) {
  return error == EPERM || not_supported(error) || error == EMLINK;
}

bool is_plain_file(const char* name) {
  struct stat st;
  return fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

// Makes the empty file or folder that reserves name and stores what it is
// in *made.  A file is closed at once: a descriptor kept open would make
// some FUSE drivers keep a hidden copy of it across the rename.
int reserve(const char* name, bool folder, struct stat* made) {
  if (folder) {
    if (mkdirat(AT_FDCWD, name, 0700) != 0) return -1;
    return fstatat(AT_FDCWD, name, made, AT_SYMLINK_NOFOLLOW);
  }
  const int fd =
      openat(AT_FDCWD, name,
             O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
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
  struct stat source;
  if (fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // An existing name, a dangling link, or on a case-blind filesystem a
  // name that differs only in case: all make this fail with EEXIST.
  struct stat placeholder;
  if (reserve(to, S_ISDIR(source.st_mode), &placeholder) != 0) return -1;
  // Replaces nothing but the empty placeholder just made.
  if (renameat(AT_FDCWD, from, AT_FDCWD, to) == 0) return 0;
  const int saved = errno;
  remove_placeholder(to, placeholder);
  errno = saved;
  return -1;
}

int rename_no_replace(const char* from, const char* to) {
  if (!lacks_atomic_rename) {
    if (rename_atomically(from, to) == 0) return 0;
    // A plain rename would overwrite; a link cannot.
    if (!cannot_rename_atomically(errno)) return -1;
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
