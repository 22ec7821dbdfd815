// The link way, and how a file under two names is told.
#include "link-rename-posix.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include "atomic-rename-posix.h"

// The look-ups that decide whether two names hold one file ask the file's
// server, not a network client's cache: after a rename by link cut short
// by a kill, an NFS client's cache can still say the file has one name.
// On Linux statx does that with AT_STATX_FORCE_SYNC, through the C library
// or the system call, as configure has found (cmake/posix_checks.cmake).
// Elsewhere it is the plain look-up.
#if defined(TESTREN_FRESH_LOOKUP_STATX) || defined(TESTREN_FRESH_LOOKUP_SYSCALL)
#include <sys/sysmacros.h>
#if defined(TESTREN_FRESH_LOOKUP_SYSCALL)
#include <linux/stat.h>
#include <sys/syscall.h>
#endif
namespace {
int look_up_afresh(const char* name, struct stat* st) {
  struct statx found;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC;
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK;
#if defined(TESTREN_FRESH_LOOKUP_STATX)
  const int result = statx(AT_FDCWD, name, flags, mask, &found);
#else
  const int result =
      static_cast<int>(syscall(SYS_statx, AT_FDCWD, name, flags, mask, &found));
#endif
  // A kernel before statx (Linux 4.11).
  if (result != 0 && errno == ENOSYS)
    return fstatat(AT_FDCWD, name, st, AT_SYMLINK_NOFOLLOW);
  if (result != 0) return -1;
  *st = {};
  st->st_mode = found.stx_mode;
  st->st_ino = found.stx_ino;
  st->st_nlink = found.stx_nlink;
  st->st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
  return 0;
}
}  // namespace
#else
namespace {
int look_up_afresh(const char* name, struct stat* st) {
  return fstatat(AT_FDCWD, name, st, AT_SYMLINK_NOFOLLOW);
}
}  // namespace
#endif

bool no_hard_link(int error) {
  return error == EPERM || not_supported(error) || error == EMLINK;
}

// Linux's fs.protected_hardlinks refuses to link a file whose owner the
// user is not, unless the user may read and write it and it is neither
// set-user-ID nor an executable set-group-ID file.
bool link_may_be_withheld(const char* name, const struct stat& st) {
  if (st.st_uid == geteuid()) return false;
  if ((st.st_mode & S_ISUID) != 0 ||
      (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
    return true;
  return faccessat(AT_FDCWD, name, R_OK | W_OK, AT_EACCESS) != 0;
}

// A folder has only one name.  On a case-blind filesystem two spellings
// that differ only in case are one name, and so is a name and itself.
bool two_names_of_one_file(const char* a, const char* b) {
  struct stat st_a;
  struct stat st_b;
  return strcasecmp(a, b) != 0 && look_up_afresh(a, &st_a) == 0 &&
         look_up_afresh(b, &st_b) == 0 && !S_ISDIR(st_a.st_mode) &&
         st_a.st_dev == st_b.st_dev && st_a.st_ino == st_b.st_ino &&
         st_a.st_nlink >= 2;
}

int rename_by_link(const char* from, const char* to) {
  if (linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0) return -1;
  if (unlinkat(AT_FDCWD, from, 0) == 0) return 0;
  // Another run over the same folder has finished this very rename.
  if (errno == ENOENT) return 0;
  // Take the new name away again so that the failure leaves the file as
  // it was, under its old name alone; but only while the old name still
  // holds it, so that the undo never removes the file's last name.
  const int saved = errno;
  if (two_names_of_one_file(from, to)) unlinkat(AT_FDCWD, to, 0);
  errno = saved;
  return -1;
}
