#ifndef TESTREN_RESERVE_POSIX_H_
#define TESTREN_RESERVE_POSIX_H_

#include "folder-posix.h"

// A name held by an empty file or folder of the run's own, made
// exclusively: the placeholder way's, the probe's and vfat's new entry.

// Makes the empty file, or the empty folder, that reserves name.  0, or
// -1 with errno set.
int reserve(Folder& folder, const char* name, bool as_folder);

// Removes the placeholder under name while it is still empty.
void remove_placeholder(const char* name);

#endif  // TESTREN_RESERVE_POSIX_H_
