// Reserving a name with an empty file or folder of the run's own.
#include "reserve-posix.h"

#include <fcntl.h>
#include <sys/stat.h>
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

}  // namespace

// Whatever else has come to stand there is not testren's to remove.  While
// it stands, nothing but a rename over it can take its place: the rename
// that finishes a placeholder of another run, which meets only one
// spelled in the other case, and takes away the source.
void remove_placeholder(const char* name) {
  struct stat now;
  if (fstatat(AT_FDCWD, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(now.st_mode)) {
    unlinkat(AT_FDCWD, name, AT_REMOVEDIR);  // refused unless empty
  } else if (S_ISREG(now.st_mode) && now.st_size == 0) {
    unlinkat(AT_FDCWD, name, 0);
  }
}

// mknod makes the file in one call, the fewest requests to a FUSE driver,
// and leaves no descriptor; the BSDs and macOS refuse it, and the rest of
// the run takes the exclusive open.  A file made by the open is closed at
// once: some FUSE drivers keep a hidden copy of an open file across a
// rename.
int reserve(Folder& folder, const char* name, bool as_folder) {
  if (as_folder) return mkdirat(AT_FDCWD, name, 0700);
  if (!folder.lacks_mknod_files) {
    if (make_empty_file(name) == 0) return 0;
    // The name is taken; the open would say no less.
    if (errno == EEXIST) return -1;
  }
  const int fd =
      openat(AT_FDCWD, name,
             O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  folder.lacks_mknod_files = true;
  close(fd);
  return 0;
}
