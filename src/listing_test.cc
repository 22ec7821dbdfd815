// What one listing records of the names it finds: the sources a run's
// commands will name, and nothing a command cannot name.
#include "listing.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct ListedCase {
  const char* name;
  int count;
  int number;  // the source it would be, or whose new name
  bool output;
  bool listed;
  bool new_name = false;
};

TEST(Listing, RecordsTheSourcesTheCommandsNameAndNothingElse) {
  const ListedCase cases[] = {
      {"test1-0.in", 3, 0, false, true},
      {"test1-2.out", 3, 2, true, true},
      {"test1-3.in", 3, 3, false, false},   // above the count: never named
      {"test1-01.in", 3, 1, false, false},  // not as a command writes it
      {"test1-1.txt", 3, 1, false, false},
      {"Test1-1.in", 3, 1, false, false},
      {"test1-1.in.bak", 3, 1, false, false},
      {"test1-99999.out", 100000, 99999, true, true},
      // Beyond what is recorded: still the highest, never taken as listed.
      {"test1-2147483646.in", INT_MAX, 2147483646, false, false},
      // New names, from .1 up to the count.
      {".1.in", 3, 0, false, true, true},
      {".3.out", 3, 2, true, true, true},
      {".4.in", 3, 3, false, false, true},
      {".0.in", 3, -1, false, false, true},
      {".02.in", 3, 1, false, false, true},
      {".2.IN", 3, 1, false, false, true},
      {"..2.in", 3, 1, false, false, true},
  };
  for (const ListedCase& c : cases) {
    TestFiles found;
    note_test_file(c.name, c.count, &found);
    const auto listed = c.new_name ? new_name_was_listed : was_listed;
    const auto other = c.new_name ? was_listed : new_name_was_listed;
    EXPECT_EQ(listed(found, c.number, c.output), c.listed) << c.name;
    // Only that one name: not its pair's other file, a neighbour, or the
    // other kind.
    EXPECT_FALSE(listed(found, c.number, !c.output)) << c.name;
    EXPECT_FALSE(listed(found, c.number + 1, c.output)) << c.name;
    EXPECT_FALSE(listed(found, c.number - 1, c.output)) << c.name;
    EXPECT_FALSE(other(found, c.number, c.output)) << c.name;
    // A new name is no test file, for the highest or above the count.
    if (c.new_name) {
      EXPECT_EQ(found.highest, -1) << c.name;
      EXPECT_EQ(found.above, 0) << c.name;
    }
  }
}

// Names come in the folder's order, not the commands': what was recorded
// stays recorded as the record grows for a higher number.
TEST(Listing, KeepsEarlierNamesAsHigherOnesComeInAnyOrder) {
  TestFiles found;
  const int numbers[] = {40, 3, 5000, 0, 63, 64, 1};
  for (const int k : numbers)
    note_test_file(("test1-" + std::to_string(k) + ".out").c_str(), 10000,
                   &found);
  EXPECT_EQ(found.highest, 5000);
  for (int k = 0; k <= 5001; ++k) {
    bool expected = false;
    for (const int listed : numbers) expected = expected || listed == k;
    EXPECT_EQ(was_listed(found, k, true), expected) << k;
    EXPECT_FALSE(was_listed(found, k, false)) << k;
  }
  EXPECT_FALSE(was_listed(found, -1, true));
}

// The record is the latest listing's: a new listing holds none of the
// names an earlier one held.
TEST(Listing, ANewListingStartsItsOwnRecord) {
  TestFiles earlier;
  note_test_file("test1-7.in", 100, &earlier);
  note_test_file(".9.out", 100, &earlier);
  TestFiles later;
  EXPECT_FALSE(was_listed(later, 7, false));
  note_test_file("test1-8.in", 100, &later);
  EXPECT_TRUE(was_listed(later, 8, false));
  EXPECT_FALSE(was_listed(later, 7, false));
  EXPECT_FALSE(new_name_was_listed(later, 8, true));
}

}  // namespace
