// The placeholder way.
#include "placeholder-rename-posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace {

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

// Reserves to under the placeholder's name and renames from over it.  A
// rename that fails because the source has gone leaves a placeholder of
// the other spelling alone: another run renames the source over this
// very placeholder when it finishes the rename, and the name then holds
// that run's file, which a stat through FUSE may still take for the
// placeholder, empty as a test file can be.
int rename_over_placeholder(Folder& folder, const char* from, const char* to,
                            const char* placeholder, bool as_folder) {
  struct stat made;
  if (reserve(folder, placeholder, as_folder, &made) != 0) return -1;
  // Replaces nothing but the empty placeholder just made.
  if (renameat(AT_FDCWD, from, AT_FDCWD, to) == 0) return 0;
  const int saved = errno;
  if (saved != ENOENT || placeholder == to)
    remove_placeholder(placeholder, made);
  errno = saved;
  return -1;
}

}  // namespace

// mknod makes the file in one call, which through FUSE is one request to
// the driver where an open file costs three; it leaves no descriptor, so
// what it made is known by the stat that follows at once.  mknod makes a
// plain file on Linux; the BSDs and macOS refuse it, and the rest of the
// run goes straight to the exclusive open.  A file made by the open is
// closed at once: some FUSE drivers keep a hidden copy of an open file
// across a rename.
int reserve(Folder& folder, const char* name, bool as_folder,
            struct stat* made) {
  if (as_folder) {
    if (mkdirat(AT_FDCWD, name, 0700) != 0) return -1;
    return fstatat(AT_FDCWD, name, made, AT_SYMLINK_NOFOLLOW);
  }
  if (!folder.lacks_mknod_files) {
    if (make_empty_file(name) == 0)
      return fstatat(AT_FDCWD, name, made, AT_SYMLINK_NOFOLLOW);
    // The name is taken; the open would say no less.
    if (errno == EEXIST) return -1;
  }
  const int fd =
      openat(AT_FDCWD, name,
             O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  folder.lacks_mknod_files = true;
  const int stat_result = fstat(fd, made);
  close(fd);
  return stat_result;
}

// Whatever else has come to stand there is not testren's to remove.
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

int rename_by_placeholder(Folder& folder, const char* from, const char* to) {
  // A missing source is reported before an existing new name, as the
  // atomic rename reports it, and gets no placeholder.
  struct stat source;
  if (fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (folder.case_blind == Known::kUnknown)
    find_out_whether_case_blind(folder, from);
  char other[kNameRoom];
  const char* placeholder =
      folder.case_blind == Known::kYes && other_case_spelling(to, other) ? other
                                                                         : to;
  return rename_over_placeholder(folder, from, to, placeholder,
                                 S_ISDIR(source.st_mode));
}
