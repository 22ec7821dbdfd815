// Three ways to rename without replacing, from the cheapest and safest to
// the one that works everywhere.  Each is taken only when the filesystem
// refuses the one before it for want of support; any other error is the
// rename's own and is reported as it is.
#include "rename-posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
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

// Stores in spelling the name with its last ASCII letter in the other
// case, the spelling of the third way's placeholders in a folder that
// compares names blind to case; false when the name has no such letter
// or is too long for the room.
bool other_case_spelling(const char* name, char (&spelling)[kNameRoom]) {
  const size_t length = strlen(name);
  if (length >= kNameRoom) return false;
  memcpy(spelling, name, length + 1);
  for (size_t i = length; i-- > 0;) {
    const char c = spelling[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      spelling[i] = static_cast<char>(c ^ 0x20);  // ASCII's case bit
      return true;
    }
  }
  return false;
}

// Reads the current folder through for an entry named name but for the
// case of ASCII letters and stores its spelling; the name itself, when
// it is listed so, comes first.  False when none is listed.  A FAT or
// exFAT folder keeps each name as it was made, and only its listing
// tells the spelling: a look-up finds the entry under any spelling.
bool find_spelling(const char* name, char (&spelling)[kNameRoom]) {
  const size_t length = strlen(name);
  if (length >= kNameRoom) return false;
  DIR* folder = opendir(".");
  if (folder == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(folder)) {
    if (strcasecmp(entry->d_name, name) != 0) continue;
    memcpy(spelling, entry->d_name, length + 1);
    found = true;
    if (strcmp(entry->d_name, name) == 0) break;
  }
  closedir(folder);
  return found;
}

// Whether the current folder compares names blind to case, found out on
// the first rename by placeholder from the source's name in the other
// case: a name that is not there, unless the folder takes it for the
// source.  A run never leaves its folder.
enum class CaseBlind { kUnknown, kYes, kNo };
CaseBlind case_blind = CaseBlind::kUnknown;

void find_out_whether_case_blind(const char* existing) {
  char other[kNameRoom];
  struct stat as_named;
  struct stat as_other;
  // A folder is not looked up under a second spelling (see
  // placeholder_in_the_way); the next file asks.
  if (!other_case_spelling(existing, other) ||
      fstatat(AT_FDCWD, existing, &as_named, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(as_named.st_mode))
    return;
  if (fstatat(AT_FDCWD, other, &as_other, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) case_blind = CaseBlind::kNo;
    return;
  }
  if (as_named.st_dev == as_other.st_dev &&
      as_named.st_ino == as_other.st_ino) {
    case_blind = CaseBlind::kYes;
    return;
  }
  // Through FUSE each spelling looked up gets an inode number of its own;
  // the listing tells whether two files are there.
  char listed[kNameRoom];
  case_blind = find_spelling(other, listed) && strcmp(listed, other) == 0
                   ? CaseBlind::kNo
                   : CaseBlind::kYes;
}

// Reserves to under the placeholder's name and renames from over it.  A
// rename that fails because the source has gone leaves a placeholder of
// the other spelling alone: another run renames the source over this
// very placeholder when it finishes the rename, and the name then holds
// that run's file, which a stat through FUSE may still take for the
// placeholder, empty as a test file can be.  What it leaves behind when
// the source went otherwise is finished once a source comes back.
int rename_over_placeholder(const char* from, const char* to,
                            const char* placeholder, bool folder) {
  struct stat made;
  if (reserve(placeholder, folder, &made) != 0) return -1;
  // Replaces nothing but the empty placeholder just made.
  if (renameat(AT_FDCWD, from, AT_FDCWD, to) == 0) return 0;
  const int saved = errno;
  if (saved != ENOENT || placeholder == to)
    remove_placeholder(placeholder, made);
  errno = saved;
  return -1;
}

// Whether what stands under to, which a rename found taken, is a
// placeholder of the third way fit for from: spelled as the third way
// spells them where both spellings are one name, and the folder lists no
// entry spelled as to itself, so that the folder is case-blind; an empty
// plain file for a source that is not a folder, or a folder for one that
// is.  Stores the placeholder's name.  A folder that tells case apart and
// holds no such file answers at the look-up of the other spelling; a
// folder in the way is never looked up under a second spelling, which
// makes Linux's SMB client give up the server's inode numbers for the
// whole share, and with them the test for two names of one file.
bool placeholder_in_the_way(const char* from, const char* to,
                            char (&placeholder)[kNameRoom]) {
  struct stat in_the_way;
  struct stat source;
  struct stat as_other;
  if (!other_case_spelling(to, placeholder) ||
      fstatat(AT_FDCWD, to, &in_the_way, AT_SYMLINK_NOFOLLOW) != 0 ||
      fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  const bool fits = S_ISDIR(source.st_mode) ? S_ISDIR(in_the_way.st_mode)
                                            : S_ISREG(in_the_way.st_mode) &&
                                                  in_the_way.st_size == 0;
  if (!fits ||
      (!S_ISDIR(in_the_way.st_mode) &&
       fstatat(AT_FDCWD, placeholder, &as_other, AT_SYMLINK_NOFOLLOW) != 0))
    return false;
  char spelling[kNameRoom];
  return find_spelling(to, spelling) && strcmp(spelling, placeholder) == 0;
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
  // A missing source is reported before an existing new name, as the
  // first way reports it, and gets no placeholder.  Through FUSE this
  // look-up is the one the rename would make.
  struct stat source;
  if (fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (case_blind == CaseBlind::kUnknown) find_out_whether_case_blind(from);
  char other[kNameRoom];
  const char* placeholder =
      case_blind == CaseBlind::kYes && other_case_spelling(to, other) ? other
                                                                      : to;
  return rename_over_placeholder(from, to, placeholder,
                                 S_ISDIR(source.st_mode));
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

// Whether the current folder's filesystem has the first way, asked of an
// empty file of this program's own, made for the question under a name of
// its own (the new name with "~" after it) and renamed to another ("~~"):
// the rename moves nothing but it.  False where the filesystem refuses the
// first way, which is then known for the run, and where the question
// cannot be put; true where it has it, or may.
bool has_first_way(const char* to) {
  char asked[kNameRoom];
  char moved[kNameRoom];
  const size_t length = strlen(to);
  if (length + 3 > kNameRoom) return true;
  memcpy(asked, to, length);
  memcpy(asked + length, "~", 2);
  memcpy(moved, to, length);
  memcpy(moved + length, "~~", 3);
  struct stat made;
  if (reserve(asked, false, &made) != 0) return true;
  if (rename_atomically(asked, moved) == 0) {
    unlinkat(AT_FDCWD, moved, 0);
    return true;
  }
  const bool refused = cannot_rename_atomically(errno);
  remove_placeholder(asked, made);
  if (refused) lacks_atomic_rename = true;
  return !refused;
}

// Finishes a rename over a placeholder in the way: one that a run stopped
// between its placeholder and its rename left, or that another run has
// just made and is about to rename over.  The source goes over it, as the
// third way's own rename does, rather than the placeholder being removed
// first: should the other run rename the source in between, its file
// stands there, maybe as empty, and this rename then finds no source and
// takes nothing away.  That is done only where the filesystem lacks the
// first way, where the third way's drivers leave the new name as asked;
// a rerun may meet the placeholder before any rename has shown the way,
// since the kernel answers a no-replace rename over an existing name
// itself (Linux for FUSE, and macOS), and then asks.  On a filesystem
// with the first way the placeholder comes from another system, and a
// plain rename over it may keep its spelling (Linux's vfat does): there
// it is kept and reported, with the file that holds the contents.
int finish_over_placeholder(const char* from, const char* to) {
  if (!lacks_atomic_rename && has_first_way(to)) {
    errno = EEXIST;
    return -1;
  }
  if (renameat(AT_FDCWD, from, AT_FDCWD, to) == 0) return 0;
  // A folder in the way that is not empty after all.
  if (errno == ENOTEMPTY) errno = EEXIST;
  return -1;
}

// An empty folder: nothing in it but its own two entries.
bool empty_folder(const char* name) {
  DIR* folder = opendir(name);
  if (folder == nullptr) return false;
  int entries = 0;
  while (readdir(folder) != nullptr && entries <= 2) ++entries;
  closedir(folder);
  return entries == 2;
}

}  // namespace

int rename_no_replace(const char* from, const char* to) {
  if (rename_by_first_supported_way(from, to) == 0) return 0;
  const int error = errno;
  if (error != EEXIST) return -1;
  // The new name already holds the very file: a rename by link that was
  // cut short between the link and the removal of the old name, by a kill
  // or by another run in the same folder.  Whichever way refused the name,
  // finishing it is all that is left to do.
  if (two_names_of_one_file(from, to))
    return unlinkat(AT_FDCWD, from, 0) == 0 || errno == ENOENT ? 0 : -1;
  char placeholder[kNameRoom];
  if (placeholder_in_the_way(from, to, placeholder))
    return finish_over_placeholder(from, to);
  // Another run in the same folder has renamed the source meanwhile: the
  // file is where it belongs, and the source is what is missing.
  struct stat source;
  if (fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  errno = EEXIST;
  return -1;
}

bool look_in_the_way(const char* from, const char* to, NameInTheWay* found) {
  struct stat st;
  struct stat source;
  if (fstatat(AT_FDCWD, to, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const bool source_found =
      fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) == 0;
  const bool folder_source = source_found && S_ISDIR(source.st_mode);
  found->source_holds_bytes =
      source_found && S_ISREG(source.st_mode) && source.st_size > 0;
  found->folder = S_ISDIR(st.st_mode);
  found->empty = folder_source ? found->folder && empty_folder(to)
                               : S_ISREG(st.st_mode) && st.st_size == 0;
  found->spelling[0] = '\0';
  found->placeholder = false;
  // Where the other spelling finds nothing, the folder tells case apart,
  // and the name stands as it was asked for.  A folder is not looked up
  // under a second spelling (see placeholder_in_the_way), and the listing
  // tells its spelling at once.
  char other[kNameRoom];
  struct stat as_other;
  if (other_case_spelling(to, other) &&
      (found->folder ||
       fstatat(AT_FDCWD, other, &as_other, AT_SYMLINK_NOFOLLOW) == 0)) {
    if (find_spelling(to, found->spelling))
      found->placeholder = strcmp(found->spelling, other) == 0;
  } else if (strlen(to) < kNameRoom) {
    memcpy(found->spelling, to, strlen(to) + 1);
  }
  return true;
}
