#ifndef TESTREN_TESTREN_H_
#define TESTREN_TESTREN_H_

// The buffer every command line is formed in before it is run.
extern char tp[100];

// Runs the two rename commands of every index from first to last, in
// ascending order, input file before output file.  Every command runs
// whatever failed before it; a request to stop ends the loop before the
// next command.  Returns 0 when all that ran succeeded (or none ran), or
// failed only as found already renamed, and 1 when any failed otherwise.
// first must be at least 1.
int rename_pairs(int first, int last);

// Writes to standard output, one a line, the command lines rename_pairs
// would run for the same indexes, in the same order, and runs none; what
// each would meet as the folder stands goes to the tally, told once every
// line is written, as a run's results are.  Returns what rename_pairs
// would (0 or 1), and 1 when the lines cannot all be written: after a
// message, but for a reader that has gone away, which ends the preview
// quietly.
int print_pairs(int first, int last);

#endif  // TESTREN_TESTREN_H_
