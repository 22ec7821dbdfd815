#ifndef TESTREN_INTERPRETER_H_
#define TESTREN_INTERPRETER_H_

// Hands one command line to the command interpreter and returns once the
// command has finished: 0 when it succeeded, non-zero when it failed.  It
// has the shape of system(); on Windows it is system(), elsewhere the
// program carries its own interpreter for the commands it uses.
int run_command(const char* line);

// Called once after the last command.  Returns once what the commands have
// changed is on the disk, so that it survives the drive being pulled or the
// power failing the moment the program ends: 0 when it is (or nothing
// changed), non-zero after a message when it may not be.
int flush_to_disk();

#endif  // TESTREN_INTERPRETER_H_
