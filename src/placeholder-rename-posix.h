#ifndef TESTREN_PLACEHOLDER_RENAME_POSIX_H_
#define TESTREN_PLACEHOLDER_RENAME_POSIX_H_

#include "folder-posix.h"

// The placeholder way, for filesystems with neither an atomic no-replace
// rename nor links (exFAT, FAT) and for folders, which cannot be linked:
// the new name is reserved by creating an empty file or folder under it
// exclusively, and the source is renamed over that placeholder.  In a
// folder that compares names blind to case the placeholder is spelled with
// the new name's last letter in the other case (.77.iN for .77.in): the
// same name to the filesystem, so it holds the new name, yet a spelling
// that tells a rerun the empty file is this program's.  The rename over it
// leaves the new name as asked.  A missing source gets no placeholder; if
// the rename fails, the placeholder is removed again, unless the source
// has gone meanwhile: another run may have renamed it over this very
// placeholder.  0, or -1 with errno set.
int rename_by_placeholder(Folder& folder, const char* from, const char* to);

#endif  // TESTREN_PLACEHOLDER_RENAME_POSIX_H_
