#ifndef TESTREN_INTERPRETER_H_
#define TESTREN_INTERPRETER_H_

// Hands one command line to the command interpreter and returns once the
// command has finished: 0 when it succeeded, non-zero when it failed.  It
// has the shape of system(); on Windows it is system(), elsewhere the
// program carries its own interpreter for the commands it uses.
int run_command(const char* line);

#endif  // TESTREN_INTERPRETER_H_
