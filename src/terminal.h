#ifndef TESTREN_TERMINAL_H_
#define TESTREN_TERMINAL_H_

// Whether standard error is a terminal that a person watches, where a line
// updated in place can show how far a long run has come.  A pipe or a file
// gets none of it.  One file per system.
bool error_is_terminal();

// Milliseconds on a clock that only goes forward, for the pace of that
// line; 0 where there is none.
long long monotonic_milliseconds();

#endif  // TESTREN_TERMINAL_H_
