#ifndef TESTREN_STOPPED_RUN_POSIX_H_
#define TESTREN_STOPPED_RUN_POSIX_H_

// Where a rename reserves its new name with an empty file first (Linux's
// vfat, rename_over_written_entry), a run killed or cut between the two
// leaves that empty file beside its source.  A run marks the folder with a
// file of its own, kRunMark, made and written out before its first new
// name and removed when it has run every command.  A later run that finds
// the mark takes for a stopped run's an empty file under a new name that
// is spelled as asked and was made after the mark, by the filesystem's
// birth time, and not after the present moment: one such file a run.  An
// empty file older than the mark, or found without one, is a user's, and
// kept.  See docs/filesystems.md.

// The mark's name, one no user chooses.
constexpr char kRunMark[] = ".testren-run";

// Called before a run's first reserved name: makes the mark and calls
// write_entry to put it on the disk before any name reserved after it, or
// finds the mark of a run stopped before (or under way beside this one)
// and keeps it.  With no write_entry (the preview) it only looks.
void mark_the_run(void (*write_entry)());

// Whether to, found taken by an empty file when a plain source was to be
// renamed onto it, is the new name a stopped run reserved and never
// renamed over: then the caller renames the source over it.  Asked with
// the source locked, as every run holds it from its reservation to its
// rename, so that a run under way beside this one is never taken for a
// stopped one.  Counts the one it may say yes to.
bool reserved_by_stopped_run(const char* to);

// Called after each rename of the run (and, previewing, each that would
// succeed): a name reserved by a stopped run comes before them all, and
// one found after them is a user's.
void note_renamed();

// Called at the end of a run, which leaves no reserved name of its own:
// removes the mark the run made, or the one it found where it ran every
// command, and forgets the run.
void unmark_the_run(bool ran_every_command);

#endif  // TESTREN_STOPPED_RUN_POSIX_H_
