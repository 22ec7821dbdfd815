#ifndef TESTREN_FOLDER_POSIX_H_
#define TESTREN_FOLDER_POSIX_H_

#include <cstddef>

#include "testren.h"

// What the current folder's filesystem offers the renames, and how it
// spells names.

// Room for every name a command can hand the interpreter, each line being
// formed in tp, and for the spellings and the probe's names made from one:
// a listing's own room may be one byte (illumos declares d_name[1]).
constexpr std::size_t kNameRoom = sizeof tp;

enum class Known : unsigned char { kUnknown, kYes, kNo };

// What a run has found out about its folder.  A run never leaves its
// folder, so what one rename found holds for the next.  One value for the
// run; a test makes its own.
struct Folder {
  // Seen refused for want of support: later renames go straight on.
  bool lacks_atomic_rename = false;
  bool lacks_hard_links = false;
  bool lacks_mknod_files = false;
  Known case_blind = Known::kUnknown;
  // What the probe found links do on a file of the run's own.
  Known hard_links = Known::kUnknown;
  bool probed = false;
};

// The filesystems whose renames need more care than the rest's: the
// kernel's vfat and exFAT drivers.
enum class FilesystemKind : unsigned char { kOther, kVfat, kExfat };

// The kind of filesystem fd lies on, the current folder's for AT_FDCWD;
// kOther where it cannot be told (FUSE, systems without statfs's type).
FilesystemKind filesystem_kind(int fd);

// Stores in spelling the name with its last ASCII letter in the other
// case, the spelling of the placeholders in a folder that compares names
// blind to case; false when the name has no such letter or is too long
// for the room.
bool other_case_spelling(const char* name, char (&spelling)[kNameRoom]);

// Reads the current folder through for an entry named name but for the
// case of ASCII letters and stores its spelling; the name itself, when it
// is listed so, comes first.  False when none is listed, or the folder
// cannot be read.
bool find_spelling(const char* name, char (&spelling)[kNameRoom]);

#endif  // TESTREN_FOLDER_POSIX_H_
