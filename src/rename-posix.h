#ifndef TESTREN_RENAME_POSIX_H_
#define TESTREN_RENAME_POSIX_H_

#include "folder-posix.h"
#include "in-the-way-posix.h"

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
// A to found taken (EEXIST) is told in *in_the_way, when given, for the
// message (report_name_taken), which then need not look again.
int rename_no_replace(Folder& folder, const char* from, const char* to,
                      NameInTheWay* in_the_way = nullptr);

// The same, with the run's own Folder; where the folder's filesystem
// needs a new entry on the disk before the rename (new_entry_first,
// flush-posix.h), by rename_over_written_entry.
int rename_no_replace(const char* from, const char* to,
                      NameInTheWay* in_the_way);

// The same, for a filesystem that writes a new entry in pieces and a
// renamed file's record apart from it (Linux's vfat), so that a cut can
// leave the file with neither whole entry: the new name is reserved by an
// empty file spelled as asked, write_entry puts that entry on the disk,
// from is renamed over it, which keeps the entry and its spelling, and
// write_file is handed the renamed file, open, to write its record out.
// A new name found taken, and a source that is no plain file, go as
// rename_no_replace has them; a failed rename removes the empty file while
// it is still the one made.  from is locked for the while, and a lock
// that another program holds is waited for until a stop is asked for
// (stop.h): then nothing is done, and it fails with EINTR.
int rename_over_written_entry(Folder& folder, const char* from, const char* to,
                              void (*write_entry)(),
                              void (*write_file)(int held),
                              NameInTheWay* in_the_way = nullptr);

// What ren from to would meet as the folder stands, for the preview, with
// nothing changed: 0 when the rename would succeed (a half-done rename and
// a stopped run's placeholder or new entry count, as they are finished),
// or a CommandResult (interpreter.h) after the message a run would give
// for those it reports itself.
int preview_rename(const char* from, const char* to);

#endif  // TESTREN_RENAME_POSIX_H_
