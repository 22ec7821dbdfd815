#ifndef TESTREN_RENAME_POSIX_H_
#define TESTREN_RENAME_POSIX_H_

#include <dirent.h>

#include <cstddef>

// Renaming without ever replacing an existing name, on every filesystem
// test data lives on.  Names are taken relative to the current directory.
// Each returns 0 on success and -1 with errno set on failure.

// Room for a name as a folder listing spells it: the spellings found
// there, and the placeholder names made from a name.
constexpr std::size_t kNameRoom = sizeof(dirent::d_name);

// Renames from to to; an existing to, of any kind, is never replaced.
// Takes the first of the ways below that the filesystem supports.  A to
// that is a second name of from itself, as a rename by link cut short
// leaves it, is the rename half done: from is removed, and it succeeds.
// So is a to that holds a placeholder of the third way, which a run
// stopped between its placeholder and its rename leaves, or which another
// run has just made: from is renamed over it.  A missing from is reported
// before an existing to, also when another run renames from meanwhile.
int rename_no_replace(const char* from, const char* to);

// The fallback for systems and filesystems without an atomic no-replace
// rename: a hard link under the new name, then the old name is removed.
// An old name gone by then (another run finished the same rename) counts
// as done.
int rename_by_link(const char* from, const char* to);

// The fallback for filesystems with neither (exFAT, FAT) and for folders,
// which cannot be linked: the new name is reserved by creating an empty
// file or folder under it exclusively, and the source is renamed over that
// placeholder.  In a folder that compares names blind to case, as FAT and
// exFAT do, the placeholder is spelled with the new name's last letter in
// the other case (.77.iN for .77.in): the same name to the filesystem, so
// it holds the new name, yet a spelling that tells a rerun the empty file
// is this program's, which no person or program spells a name with.  The
// rename over it leaves the new name as asked.  A missing source gets no
// placeholder; if the rename fails, the placeholder is removed again,
// unless the source has gone meanwhile: another run may have renamed it
// over this very placeholder.
int rename_by_placeholder(const char* from, const char* to);

// What stands under a name that a rename found taken, for the message that
// says so.
struct NameInTheWay {
  char spelling[kNameRoom];  // as the folder lists it; empty if unknown
  bool folder;
  // As empty as a placeholder for the source: an empty file, or for a
  // folder an empty folder.
  bool empty;
  bool placeholder;         // spelled as the third way spells its placeholders
  bool source_holds_bytes;  // the source is a plain file, and not empty
};

// Looks at what stands under to, which a rename of from found taken, in
// the current folder; false when nothing does (any more).  Only a
// case-blind folder is read through for the spelling.
bool look_in_the_way(const char* from, const char* to, NameInTheWay* found);

#endif  // TESTREN_RENAME_POSIX_H_
