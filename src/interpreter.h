#ifndef TESTREN_INTERPRETER_H_
#define TESTREN_INTERPRETER_H_

// Hands one command line to the command interpreter and returns once the
// command has finished: 0 when it succeeded, non-zero when it failed.  It
// has the shape of system(); on Windows it is system(), elsewhere the
// program carries its own interpreter for the commands it uses.
int run_command(const char* line);

// What the program's own interpreter returns for a ren that failed.  The
// failures that a rerun, a count too high or a read-only folder brings by
// the thousand are left to the caller to report, which can fold them into
// a few lines; the interpreter reports the others itself.  On Windows
// run_command returns cmd's status, 1 for any ren that failed, after cmd's
// own message, or kAlreadyRenamed where the old name is gone and a file
// has the new one.
enum CommandResult : int {
  kCommandFailed = 1,  // reported
  kSourceMissing = 2,  // not reported: the old name is not there
  // Not reported: the old name is not there and a file has the new one,
  // as after a run that renamed it.
  kAlreadyRenamed = 3,
  kNameInTheWay = 4,  // reported: the new name is taken
  // Not reported: the old name is not there, and under the new one stands
  // what is not a plain file.
  kSourceMissingFolderThere = 5,
  kSourceMissingLinkThere = 6,  // a symbolic link
  kSourceMissingFifoThere = 7,
  kSourceMissingSpecialThere = 8,  // a device or a socket
  // Not reported: the rename failed for another reason, with the error
  // that errno held added (rename_failed), as a read-only folder fails
  // every rename alike.
  kRenameFailed = 0x100,
};

// The result of a ren that failed with error, a value of errno above 0.
constexpr int rename_failed(int error) { return kRenameFailed + error; }

// Tells what run_command would return for line as the folder stands now,
// and changes nothing: 0 when the command would succeed, or one of the
// results above, after the message run_command would give for those it
// reports itself.  For the preview; one look-up of the names a command.
int preview_command(const char* line);

// What the system can add about sources that were listed at the start of
// the run and then found missing by their renames: where a power cut can
// leave a file listed that no look-up finds (Linux's exFAT), what to do
// first so that its contents are kept, as one line; nullptr elsewhere.
// Asked once, at the end of a run that had such a source.
const char* advice_on_vanished_sources();

// Called once after the last command.  Returns once what the commands have
// changed is on the disk, so that it survives the drive being pulled or the
// power failing the moment the program ends: 0 when it is (or nothing
// changed), non-zero after a message when it may not be.
int flush_to_disk();

#endif  // TESTREN_INTERPRETER_H_
