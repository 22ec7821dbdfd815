#ifndef TESTREN_FLUSH_POSIX_H_
#define TESTREN_FLUSH_POSIX_H_

// Getting the renames in the current folder onto the disk; flush_to_disk
// (interpreter.h) ends the run's.

// Called before each rename: true on a filesystem whose rename leaves the
// renamed file's own record (where its contents lie, and how long it is)
// to a later write and writes the new entry in pieces, Linux's vfat.
// There the rename must reserve the new name with an empty file, have
// write_new_entry put that entry on the disk, and rename over it.
bool new_entry_first();

// Puts the folder's entries, a reserved name's among them, on the disk,
// and the drive's cache out.  A failure is reported by flush_to_disk.
void write_new_entry();

// Called by the rename of new_entry_first's way right after it, with the
// renamed file open: writes the file's record into the new entry and the
// drive's cache out, which note_rename then need not do again.
void write_renamed_file(int held);

// Called after each rename that has succeeded, with the new name.  Where
// new_entry_first is true it writes the renamed file's record into the
// new entry and the drive's cache out, before the next rename: so that a
// cut at any moment leaves every file under one of its names with its
// contents.  On Linux's exFAT it writes the renamed file's entries and the
// drive's cache out the same way, so that a cut can tear only the one
// file's entries being written.  Elsewhere it only takes note.  A failure
// is reported by flush_to_disk.
void note_rename(const char* to);

#endif  // TESTREN_FLUSH_POSIX_H_
