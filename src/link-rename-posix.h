#ifndef TESTREN_LINK_RENAME_POSIX_H_
#define TESTREN_LINK_RENAME_POSIX_H_

#include <sys/stat.h>

// The link way, for systems and filesystems without an atomic no-replace
// rename: a hard link under the new name, then the old name is removed.

// Renames from to to so; an old name gone by then (another run finished
// the same rename) counts as done.  0, or -1 with errno set.
int rename_by_link(const char* from, const char* to);

// Whether error, from a link, may say that no link can be made here: the
// filesystem has none (exFAT, FAT), the source is a folder, the system
// withholds a link to this one file (EPERM), or the source has as many
// links as it may (EMLINK).
bool no_hard_link(int error);

// Whether an EPERM for a link to the plain file st under name may be a
// refusal of that one file rather than of links on the filesystem.
bool link_may_be_withheld(const char* name, const struct stat& st);

// Whether a and b are two names of one file, so that removing either
// leaves the file under the other, looked up afresh from the server.
bool two_names_of_one_file(const char* a, const char* b);

#endif  // TESTREN_LINK_RENAME_POSIX_H_
