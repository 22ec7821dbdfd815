#ifndef TESTREN_RENAME_POSIX_H_
#define TESTREN_RENAME_POSIX_H_

// Renaming without ever replacing an existing name, on every filesystem
// test data lives on.  Names are taken relative to the current directory.
// Each returns 0 on success and -1 with errno set on failure.

// What rename_no_replace returns, with errno EEXIST, when an empty plain
// file holds the new name: what a run killed between the reservation of
// the third way and its rename leaves, on this system or on another.  It
// may as well be an empty file of the user's, so it is kept like any other.
constexpr int kEmptyFileInTheWay = -2;

// Renames from to to; an existing to, of any kind, is never replaced.
// Takes the first of the ways below that the filesystem supports.  A to
// that is a second name of from itself, as a rename by link cut short
// leaves it, is the rename half done: from is removed, and it succeeds.
// An empty plain file in the way costs one look-up after the failure, and
// it returns kEmptyFileInTheWay.
int rename_no_replace(const char* from, const char* to);

// The fallback for systems and filesystems without an atomic no-replace
// rename: a hard link under the new name, then the old name is removed.
// An old name gone by then (another run finished the same rename) counts
// as done.
int rename_by_link(const char* from, const char* to);

// The fallback for filesystems with neither (exFAT, FAT) and for folders,
// which cannot be linked: the new name is reserved by creating an empty
// file or folder under it exclusively, and the source is renamed over that
// placeholder.  If the rename fails, the placeholder is removed again.
int rename_by_placeholder(const char* from, const char* to);

#endif  // TESTREN_RENAME_POSIX_H_
