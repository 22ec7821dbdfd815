#ifndef TESTREN_FLUSH_POSIX_H_
#define TESTREN_FLUSH_POSIX_H_

// Getting the renames in the current folder onto the disk.

// Called after each rename that has succeeded.  On a filesystem whose
// rename leaves the renamed file's own record (where its contents lie, and
// how long it is) to a later write, Linux's vfat, the power cut between
// the two leaves the file empty under its new name.  There the renames
// made so far are written out every few renames during the run, so that
// only a few are ever at risk.  Elsewhere it only takes note.
void note_rename();

// Writes out what the renames have changed, the folder's entries and the
// renamed files' own records with them, and asks the drive to write its
// cache; nothing when no rename has been noted since the last call.
// Returns 0 when it is done or the filesystem says it cannot flush, and -1
// with errno set when the flush, or a flush during the run, failed.
int flush_renames();

#endif  // TESTREN_FLUSH_POSIX_H_
