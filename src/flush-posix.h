#ifndef TESTREN_FLUSH_POSIX_H_
#define TESTREN_FLUSH_POSIX_H_

// Getting the renames in the current folder onto the disk; flush_to_disk
// (interpreter.h) ends the run's.

// Called after each rename that has succeeded, with the new name.  On a
// filesystem whose rename leaves the renamed file's own record (where its
// contents lie, and how long it is) to a later write, Linux's vfat, it
// writes that record into the new entry and the drive's cache out, before
// the next rename: so that a cut at any moment leaves every file under one
// of its names with its contents.  Elsewhere it only takes note.  A failure
// is reported by flush_to_disk.
void note_rename(const char* to);

#endif  // TESTREN_FLUSH_POSIX_H_
