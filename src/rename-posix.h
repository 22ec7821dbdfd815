#ifndef TESTREN_RENAME_POSIX_H_
#define TESTREN_RENAME_POSIX_H_

#include "folder-posix.h"

// Renaming without ever replacing an existing name, on every filesystem
// test data lives on.  Names are taken relative to the current directory.
// Each returns 0 on success and -1 with errno set on failure.

// Renames from to to; an existing to, of any kind, is never replaced.
// Takes the first of the ways that the filesystem supports: the atomic
// rename, the link way, the placeholder way.  A to that is a second name
// of from itself, as a rename by link cut short leaves it, is the rename
// half done: from is removed, and it succeeds.  So is a to that holds a
// placeholder, which a run stopped between its placeholder and its rename
// leaves, or which another run has just made: from is renamed over it.  A
// missing from is reported before an existing to, also when another run
// renames from meanwhile.  What it finds the folder lacks goes into folder.
int rename_no_replace(Folder& folder, const char* from, const char* to);

// The same, with the run's own Folder.
int rename_no_replace(const char* from, const char* to);

#endif  // TESTREN_RENAME_POSIX_H_
