#include "count.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <climits>
#include <string>

namespace {

struct CountCase {
  const char* input;
  CountStatus status;
  int count;  // meaningful when status is kRead
};

void PrintTo(const CountCase& c, std::ostream* os) {
  *os << '"' << c.input << '"';
}

class ReadCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(ReadCountTest, ReadsLikeScanfWithoutOverflow) {
  const CountCase& c = GetParam();
  std::string input = c.input;
  FILE* in = fmemopen(input.data(), input.size(), "r");
  ASSERT_NE(in, nullptr);
  int count = -12345;
  EXPECT_EQ(read_count(in, &count), c.status) << "input: '" << c.input << "'";
  if (c.status == CountStatus::kRead)
    EXPECT_EQ(count, c.count) << "input: '" << c.input << "'";
  else
    EXPECT_EQ(count, -12345) << "a refused count must not be stored";
  EXPECT_EQ(fclose(in), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ReadCountTest,
    testing::Values(
        CountCase{"20", CountStatus::kRead, 20},
        CountCase{"20\n", CountStatus::kRead, 20},
        CountCase{" \t\n\r\v\f7", CountStatus::kRead, 7},
        CountCase{"+2", CountStatus::kRead, 2},
        CountCase{"-3", CountStatus::kRead, -3},
        CountCase{"0", CountStatus::kRead, 0},
        CountCase{"-0", CountStatus::kRead, 0},
        CountCase{"007", CountStatus::kRead, 7},
        CountCase{"2 9", CountStatus::kRead, 2},
        CountCase{"2abc", CountStatus::kRead, 2},
        CountCase{"2.5", CountStatus::kRead, 2},
        CountCase{"0x10", CountStatus::kRead, 0},
        CountCase{"2147483647", CountStatus::kRead, INT_MAX},
        CountCase{"-2147483648", CountStatus::kRead, INT_MIN},
        CountCase{"000000000000000002147483647", CountStatus::kRead, INT_MAX},
        CountCase{"", CountStatus::kMissing, 0},
        CountCase{" \n\t ", CountStatus::kMissing, 0},
        CountCase{"abc", CountStatus::kMissing, 0},
        CountCase{"-", CountStatus::kMissing, 0},
        CountCase{"+", CountStatus::kMissing, 0},
        CountCase{"+-2", CountStatus::kMissing, 0},
        CountCase{"- 2", CountStatus::kMissing, 0},
        CountCase{"2147483648", CountStatus::kOutOfRange, 0},
        CountCase{"-2147483649", CountStatus::kOutOfRange, 0},
        CountCase{"99999999999999999999999999", CountStatus::kOutOfRange, 0}));

// Standard input may go on without end (yes 3 | testren); the reader must
// stop right after the number, and refuse an endless number early.
TEST(ReadCountTest, ReadsNoFurtherThanItMust) {
  std::string input = "12 34 56";
  FILE* in = fmemopen(input.data(), input.size(), "r");
  int count = 0;
  ASSERT_EQ(read_count(in, &count), CountStatus::kRead);
  EXPECT_EQ(count, 12);
  EXPECT_EQ(ftell(in), 3) << "read past the character that ends the number";
  EXPECT_EQ(fclose(in), 0);

  std::string digits(100000, '9');
  in = fmemopen(digits.data(), digits.size(), "r");
  ASSERT_EQ(read_count(in, &count), CountStatus::kOutOfRange);
  EXPECT_LE(ftell(in), 11) << "read on after the number left the range";
  EXPECT_EQ(fclose(in), 0);
}

}  // namespace
