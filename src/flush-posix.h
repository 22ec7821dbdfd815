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
// contents.  On Linux's exFAT it writes the renamed file's entries, as one
// request where they lie in neighbouring blocks, and the drive's cache out
// the same way, so that a cut can tear only the one file's entries being
// written.  Elsewhere it only takes note.  A failure
// is reported by flush_to_disk.
void note_rename(const char* to);

// A run's flushes: how its folder's filesystem writes a rename, whether
// the run has changed the folder, and the first failure, kept for the end
// (a later syncfs on the same filesystem would not report it again).  The
// members do for this value what the functions above do for the run's
// own.  One value a run, which opens the folder at its first rename;
// flush_to_disk ends the run's own and makes a new one, and a test makes
// its own.
class RunFlush {
 public:
  bool new_entry_first();
  void write_new_entry();
  void write_renamed_file(int held);
  void note_rename(const char* to);
  // Writes out what the run has changed and closes the folder: 0, or 1
  // after a message.
  int finish();

 private:
  void keep_error(int error);
  void take_note_of_folder(const char* renamed_to);
  void write_out_renamed_file(const char* name, bool first);
  void find_write_out_folder();
  void write_file(int fd);

  int folder_ = -1;              // the folder, or a renamed file in it
  bool folder_is_open_ = false;  // the folder itself, not a file in it
  // "." has been tried: a folder that cannot be opened stays so for the run.
  bool folder_tried_ = false;
  bool changed_ = false;      // a rename, or a new entry written
  bool entry_first_ = false;  // vfat's write-out: the new name first
  bool write_out_each_rename_ = false;
  // exFAT's: the folder whose fsync writes out each rename, or -1.
  int write_out_folder_ = -1;
  // The rename has written out its file through the descriptor it held.
  bool renamed_file_written_ = false;
  int first_error_ = 0;
  int open_error_ = 0;  // why neither the folder nor a renamed file opened
};

#endif  // TESTREN_FLUSH_POSIX_H_
