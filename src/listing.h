#ifndef TESTREN_LISTING_H_
#define TESTREN_LISTING_H_

// What the current folder holds of the test files, found by one listing
// before the first rename: which commands of a count too high can only
// find their source missing, what a count too low leaves behind, and which
// of the names the commands use were there.

struct TestFiles {
  // The highest K of any test1-K.in or test1-K.out; -1 when there is none.
  int highest = -1;
  // The files numbered from the count up, which the run leaves alone, and
  // the first of them in the order of the commands.
  long long above = 0;
  int first_above = 0;
  bool first_above_output = false;
  // Whether this listing has begun to record which names the commands use
  // it held (was_listed, new_name_was_listed).  The record is one, in
  // static storage, and belongs to the listing that began it last.
  bool records_names = false;
};

// The pair numbers whose names the record holds, two bits a pair for each
// kind: 256 KiB of static storage each, of which a folder's names touch
// only the pages up to its highest number.  A name above goes unrecorded,
// and is then taken as never listed.
constexpr int kListedNumbers = 1 << 20;

// Lists the current folder into *found for a run with the given count;
// false when it cannot be listed (a folder that may be entered but not
// read), and *found is then as it was.  One file per system.
bool list_test_files(int count, TestFiles* found);

// Adds name, one name the listing found, to *found.  Only the names the
// commands use count: test1-, or . for a new name, the number as the
// commands write it (no sign, no leading zero), .in or .out.
void note_test_file(const char* name, int count, TestFiles* found);

// Whether the listing held test1-NUMBER.in, or with output test1-NUMBER.out.
bool was_listed(const TestFiles& found, int number, bool output);

// Whether it held the new name of that file, .(NUMBER+1).in or .out.
bool new_name_was_listed(const TestFiles& found, int number, bool output);

#endif  // TESTREN_LISTING_H_
