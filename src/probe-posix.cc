// The probe of a folder, with a file of the run's own.
#include "probe-posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "atomic-rename-posix.h"
#include "link-rename-posix.h"
#include "reserve-posix.h"

namespace {

// The probe's names, this process's own, so that two runs at once in one
// folder never meet each other's.
struct Names {
  char made[kNameRoom];
  char other_case[kNameRoom];
  char moved[kNameRoom];
  char linked[kNameRoom];
};

bool make_names(Names& names) {
  const long pid = static_cast<long>(getpid());
  return snprintf(names.made, sizeof names.made, ".testren-probe-%ld", pid) >
             0 &&
         other_case_spelling(names.made, names.other_case) &&
         snprintf(names.moved, sizeof names.moved, "%s-moved", names.made) >
             0 &&
         snprintf(names.linked, sizeof names.linked, "%s-linked", names.made) >
             0;
}

}  // namespace

void probe_folder(Folder& folder) {
  if (folder.probed) return;
  folder.probed = true;
  Names names;
  if (!make_names(names) || reserve(folder, names.made, false) != 0) return;
  // Absent before the file was made exclusively, and there after it.
  struct stat st;
  if (fstatat(AT_FDCWD, names.other_case, &st, AT_SYMLINK_NOFOLLOW) == 0)
    folder.case_blind = Known::kYes;
  else if (errno == ENOENT)
    folder.case_blind = Known::kNo;
  const char* now = names.made;
  if (!folder.lacks_atomic_rename) {
    if (rename_atomically(names.made, names.moved) == 0)
      now = names.moved;
    else if (cannot_rename_atomically(errno))
      folder.lacks_atomic_rename = true;
  }
  if (linkat(AT_FDCWD, now, AT_FDCWD, names.linked, 0) == 0) {
    folder.hard_links = Known::kYes;
    unlinkat(AT_FDCWD, names.linked, 0);
  } else if (no_hard_link(errno)) {
    folder.hard_links = Known::kNo;
  }
  unlinkat(AT_FDCWD, now, 0);
}
