// Three ways to rename without replacing, from the cheapest and safest to
// the one that works everywhere.  Each is taken only when the filesystem
// refuses the one before it for want of support; any other error is the
// rename's own and is reported as it is.
#include "rename-posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// The first way, an atomic rename that never replaces the new name, as
// this system offers it: configure has found which of these compiles here
// (cmake/posix_checks.cmake), and this is the one place that chooses.
#if defined(TESTREN_FIRST_WAY_SYSCALL)
#include <linux/fs.h>
#include <sys/syscall.h>
#endif

// The look-ups that decide whether two names hold one file ask the file's
// server, not a network client's cache: after a rename by link cut short
// by a kill, an NFS client's cache can still say the file has one name.
// On Linux statx does that with AT_STATX_FORCE_SYNC, through the C library
// or the system call, as configure has found (cmake/posix_checks.cmake).  It
// costs a round trip to the server and is made only once a rename has
// failed.  Elsewhere it is the plain look-up.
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

#if defined(TESTREN_HAS_MKNODAT)
// An empty plain file under name, made in one call and left with no
// descriptor.
int make_empty_file(const char* name) {
  return mknodat(AT_FDCWD, name, S_IFREG | 0600, 0);
}
#else
// No mknodat here: the first placeholder finds so, and the run goes on
// with the exclusive open.
int make_empty_file(const char* /*name*/) {
  errno = ENOSYS;
  return -1;
}
#endif

// What the filesystem of the current folder has been seen to lack.  A run
// never leaves its folder, so once a way has been refused for want of
// support, later renames go straight to the next: on exFAT that spares two
// calls that can only fail.
bool lacks_atomic_rename = false;
bool lacks_hard_links = false;

// The filesystem has no hard links (exFAT, FAT), or the source is a folder,
// which no filesystem links (EPERM, not supported), or the system withholds
// a link to this one file (EPERM), or the source has as many links as it
// may (EMLINK).
bool no_hard_link(int error) {
  return error == EPERM || not_supported(error) || error == EMLINK;
}

// Whether an EPERM for a link to the plain file st under name may be a
// refusal of that one file rather than of links on the filesystem: Linux's
// fs.protected_hardlinks refuses to link a file whose owner the user is
// not, unless the user may read and write it and it is neither set-user-ID
// nor an executable set-group-ID file.  Such a refusal stays that rename's
// own failure, and the rest of the run keeps the link way, by which a kill
// never leaves an empty file behind.
bool link_may_be_withheld(const char* name, const struct stat& st) {
  if (st.st_uid == geteuid()) return false;
  if ((st.st_mode & S_ISUID) != 0 ||
      (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
    return true;
  return faccessat(AT_FDCWD, name, R_OK | W_OK, AT_EACCESS) != 0;
}

// Whether a and b are two names of one file, so that removing either
// leaves the file under the other.  A folder has only one name.  On a
// case-blind filesystem two spellings that differ only in case are one
// name, and so is a name and itself.  Only a rename that has failed asks,
// so both names are looked up afresh.
bool two_names_of_one_file(const char* a, const char* b) {
  struct stat st_a;
  struct stat st_b;
  return strcasecmp(a, b) != 0 && look_up_afresh(a, &st_a) == 0 &&
         look_up_afresh(b, &st_b) == 0 && !S_ISDIR(st_a.st_mode) &&
         st_a.st_dev == st_b.st_dev && st_a.st_ino == st_b.st_ino &&
         st_a.st_nlink >= 2;
}

// The size of name when it is a plain file (a link is not followed), or -1.
off_t plain_file_size(const char* name) {
  struct stat st;
  return fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISREG(st.st_mode)
             ? st.st_size
             : -1;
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
    if (make_empty_file(name) == 0)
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

namespace {

int rename_by_first_supported_way(const char* from, const char* to) {
  if (!lacks_atomic_rename) {
    if (rename_atomically(from, to) == 0) return 0;
    // A plain rename would overwrite; a link cannot.
    if (!cannot_rename_atomically(errno)) return -1;
    lacks_atomic_rename = true;
  }
  if (!lacks_hard_links) {
    if (rename_by_link(from, to) == 0) return 0;
    const int error = errno;
    if (!no_hard_link(error)) return -1;
    // Any folder gets EPERM, and a file with too many links EMLINK: they
    // go by placeholder, and the run keeps the link way.
    struct stat source;
    if (error == EMLINK ||
        fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(source.st_mode))
      return rename_by_placeholder(from, to);
    if (error == EPERM && link_may_be_withheld(from, source)) {
      errno = error;
      return -1;
    }
    // A plain file refused shows that the filesystem has no links at all,
    // once the placeholder way has renamed it: a file that is immutable or
    // append-only refuses a link and a rename alike.
    if (rename_by_placeholder(from, to) != 0) return -1;
    lacks_hard_links = true;
    return 0;
  }
  return rename_by_placeholder(from, to);
}

}  // namespace

int rename_no_replace(const char* from, const char* to) {
  if (rename_by_first_supported_way(from, to) == 0) return 0;
  // The new name already holds the very file: a rename by link that was
  // cut short between the link and the removal of the old name, by a kill
  // or by another run in the same folder.  Whichever way refused the name,
  // finishing it is all that is left to do.
  const int error = errno;
  if (error == EEXIST && two_names_of_one_file(from, to))
    return unlinkat(AT_FDCWD, from, 0) == 0 || errno == ENOENT ? 0 : -1;
  // An empty file in the way is told apart whichever way met it: the run
  // after a kill meets the leftover before any rename has shown it the way
  // (on a FUSE filesystem the kernel itself refuses a no-replace rename
  // over an existing name, before it asks the driver whether it has such a
  // rename at all), and a run on another system may have left it.
  const bool empty_file_in_the_way =
      error == EEXIST && plain_file_size(to) == 0;
  errno = error;
  return empty_file_in_the_way ? kEmptyFileInTheWay : -1;
}
