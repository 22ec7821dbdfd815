#ifndef TESTREN_IN_THE_WAY_POSIX_H_
#define TESTREN_IN_THE_WAY_POSIX_H_

#include "folder-posix.h"

// What stands under a new name that a rename found taken: whether it is
// a placeholder to finish, and what the message that says so tells.

struct NameInTheWay {
  bool taken;  // something stood under the name when it was looked at
  char spelling[kNameRoom];  // as the folder lists it; empty if unknown
  bool folder;
  bool plain;  // a plain file, and so is the source
  // As empty as a placeholder for the source: an empty file, or for a
  // folder an empty folder.
  bool empty;
  // Spelled as the placeholder way spells them in a case-blind folder,
  // which lists no entry spelled as asked.
  bool placeholder;
  bool source_holds_bytes;  // the source is a plain file, and not empty
};

// Looks at what stands under to, which a rename of from found taken, in
// the current folder; false when nothing does (any more).  Only a
// case-blind folder is read through for the spelling.
bool look_in_the_way(const char* from, const char* to, NameInTheWay* found);

// Says, with warn(), why the rename of from failed for a new name to that
// is taken, from what the rename found there (look_in_the_way).
void report_name_taken(const char* from, const char* to,
                       const NameInTheWay& found);

// Whether the plain files a and b in the current folder have any of their
// contents at one place on the disk, as a file that a power cut on FAT
// left under two names has; kUnknown where the filesystem cannot say.
enum class Sharing { kUnknown, kApart, kShared };
Sharing share_contents(const char* a, const char* b);

// What a ren of a source found missing returns (interpreter.h), from what
// stands under to, its new name: a plain file looks renamed already.
int source_missing(const char* to);

#endif  // TESTREN_IN_THE_WAY_POSIX_H_
