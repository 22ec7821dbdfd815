#ifndef TESTREN_TALLY_H_
#define TESTREN_TALLY_H_

// What became of the commands of a run, and the messages that tell it.
// Missing sources, those that look already renamed and those the listing
// at the start held (or held their new names) are named five of a kind as
// they come, and the rest told at the end, and so are the renames that
// failed with one error; so are the sources missing above the highest
// test file the folder held, none named.

struct TestFiles;

// Starts the tally of a run; listed is what the folder held at the start,
// kept until the tally is told, or nullptr when it could not be listed.
void start_tally(const TestFiles* listed);

// Takes the result of the command of index i for its input file or its
// output file: what run_command returned (see interpreter.h).
void tally_result(int i, bool output, int result);

// When any command failed: what was held back, and a last line with the
// counts (renamed, already renamed, missing, in the way, failed).
void tell_the_tally();

#endif  // TESTREN_TALLY_H_
