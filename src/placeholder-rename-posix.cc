// The placeholder way.
#include "placeholder-rename-posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "probe-posix.h"
#include "reserve-posix.h"

namespace {

// Reserves to under the placeholder's name and renames from over it.  A
// rename that fails because the source has gone leaves a placeholder of
// the other spelling alone: another run renames the source over this
// very placeholder when it finishes the rename, and the name then holds
// that run's file, empty as a test file can be.
int rename_over_placeholder(Folder& folder, const char* from, const char* to,
                            const char* placeholder, bool as_folder) {
  if (reserve(folder, placeholder, as_folder) != 0) return -1;
  // Replaces nothing but the empty placeholder just made.
  if (renameat(AT_FDCWD, from, AT_FDCWD, to) == 0) return 0;
  const int saved = errno;
  if (saved != ENOENT || placeholder == to) remove_placeholder(placeholder);
  errno = saved;
  return -1;
}

}  // namespace

int rename_by_placeholder(Folder& folder, const char* from, const char* to) {
  // A missing source is reported before an existing new name, as the
  // atomic rename reports it, and gets no placeholder.
  struct stat source;
  if (fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // The other spelling only where the probe has shown the folder blind to
  // case: elsewhere a rename over it would replace the name asked for.
  probe_folder(folder);
  char other[kNameRoom];
  const char* placeholder =
      folder.case_blind == Known::kYes && other_case_spelling(to, other) ? other
                                                                         : to;
  return rename_over_placeholder(folder, from, to, placeholder,
                                 S_ISDIR(source.st_mode));
}
