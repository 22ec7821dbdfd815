#ifndef TESTREN_LISTING_H_
#define TESTREN_LISTING_H_

// What the current folder holds of the test files, found by one listing
// before the first rename: which commands of a count too high can only
// find their source missing, and what a count too low leaves behind.

struct TestFiles {
  // The highest K of any test1-K.in or test1-K.out; -1 when there is none.
  int highest = -1;
  // The files numbered from the count up, which the run leaves alone, and
  // the first of them in the order of the commands.
  long long above = 0;
  int first_above = 0;
  bool first_above_output = false;
};

// Lists the current folder into *found for a run with the given count;
// false when it cannot be listed (a folder that may be entered but not
// read), and *found is then as it was.  One file per system.
bool list_test_files(int count, TestFiles* found);

// Adds name, one name the listing found, to *found.  Only the names the
// commands use count: test1-, the number as the commands write it (no sign,
// no leading zero), .in or .out.
void note_test_file(const char* name, int count, TestFiles* found);

#endif  // TESTREN_LISTING_H_
