// Drives the program's own source against a recorder that stands in for
// the command interpreter, so the exact command lines, their order and the
// exit status can be checked without touching a file.
#include "testren.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "interpreter.h"
#include "scratch_dir.h"

int testren_main();  // the program's main, renamed for this test

namespace {

std::vector<std::string> recorded;
std::set<std::string> failing;  // lines the recorder reports as failed
int flushes;
size_t commands_before_flush;  // how many commands had run at the flush
int flush_result;

// The three pairs a count of 3 renames, in the order they must run.
const std::vector<std::string> kThreePairs = {
    "ren test1-0.in .1.in", "ren  test1-0.out .1.out",
    "ren test1-1.in .2.in", "ren  test1-1.out .2.out",
    "ren test1-2.in .3.in", "ren  test1-2.out .3.out",
};

std::vector<std::string> first_pairs(int pairs) {
  return {kThreePairs.begin(),
          kThreePairs.begin() + 2 * static_cast<std::ptrdiff_t>(pairs)};
}

struct MainRun {
  int status;
  std::string errors;
};

MainRun run_main(const std::string& input) {
  ScratchDir dir;
  dir.write("stdin", input);
  EXPECT_NE(freopen((dir.path() / "stdin").c_str(), "r", stdin), nullptr);
  testing::internal::CaptureStderr();
  const int status = testren_main();
  return {status, testing::internal::GetCapturedStderr()};
}

class RecorderTest : public testing::Test {
 protected:
  void SetUp() override {
    recorded.clear();
    failing.clear();
    flushes = 0;
    commands_before_flush = 0;
    flush_result = 0;
  }
};

}  // namespace

int run_command(const char* line) {
  // Every line must be run from the program's one buffer, and finished
  // before the next line is formed in it.
  EXPECT_EQ(line, tp);
  recorded.emplace_back(line);
  return failing.count(line) != 0 ? 1 : 0;
}

int flush_to_disk() {
  ++flushes;
  commands_before_flush = recorded.size();
  return flush_result;
}

namespace {

TEST_F(RecorderTest, ThreePairsRunInputBeforeOutputInAscendingOrder) {
  const MainRun run = run_main("3\n");
  EXPECT_EQ(recorded, kThreePairs);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(commands_before_flush, kThreePairs.size());
}

struct InputCase {
  const char* input;
  int pairs;  // how many pairs must be renamed
  int status;
};

void PrintTo(const InputCase& c, std::ostream* os) {
  *os << '"' << c.input << '"';
}

class InputTest : public RecorderTest,
                  public testing::WithParamInterface<InputCase> {};

TEST_P(InputTest, CountDecidesTheCommands) {
  const InputCase& c = GetParam();
  const MainRun run = run_main(c.input);
  EXPECT_EQ(recorded, first_pairs(c.pairs)) << "input: '" << c.input << "'";
  EXPECT_EQ(run.status, c.status) << "input: '" << c.input << "'";
  // A count that was read ends in one flush, after every command.
  EXPECT_EQ(flushes, c.status == 2 ? 0 : 1) << "input: '" << c.input << "'";
  EXPECT_EQ(commands_before_flush, recorded.size());
  if (c.status == 2) {
    EXPECT_NE(run.errors, "");
    EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1)
        << "one line expected: " << run.errors;
  } else {
    EXPECT_EQ(run.errors, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, InputTest,
    testing::Values(InputCase{"1", 1, 0}, InputCase{"+2", 2, 0},
                    InputCase{" \t\n 2\n", 2, 0}, InputCase{"2 9\n", 2, 0},
                    InputCase{"2abc", 2, 0}, InputCase{"02", 2, 0},
                    InputCase{"0", 0, 0}, InputCase{"-3", 0, 0},
                    InputCase{"-2147483648", 0, 0}, InputCase{"", 0, 2},
                    InputCase{"abc", 0, 2}, InputCase{"-", 0, 2},
                    InputCase{"2147483648", 0, 2},
                    InputCase{"-2147483649", 0, 2},
                    InputCase{"99999999999999999999", 0, 2}));

TEST_F(RecorderTest, AFailedCommandStopsNothingButMakesTheStatusOne) {
  for (const std::string& line :
       {kThreePairs[0], kThreePairs[3], kThreePairs[5]}) {
    SetUp();
    failing.insert(line);
    const MainRun run = run_main("3");
    EXPECT_EQ(recorded, kThreePairs) << "failing: " << line;
    EXPECT_EQ(run.status, 1) << "failing: " << line;
  }
}

TEST_F(RecorderTest, AFailedFlushMakesTheStatusOneAfterEveryCommand) {
  for (const bool rename_fails : {false, true}) {
    SetUp();
    flush_result = 1;
    if (rename_fails) failing.insert(kThreePairs[2]);
    const MainRun run = run_main("3");
    EXPECT_EQ(recorded, kThreePairs) << "a rename fails: " << rename_fails;
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(commands_before_flush, kThreePairs.size());
    EXPECT_EQ(run.status, 1) << "a rename fails: " << rename_fails;
  }
}

TEST_F(RecorderTest, TheLargestCountEndsAfterItsLastIndex) {
  EXPECT_EQ(rename_pairs(INT_MAX - 1, INT_MAX), 0);
  const std::vector<std::string> expected = {
      "ren test1-2147483645.in .2147483646.in",
      "ren  test1-2147483645.out .2147483646.out",
      "ren test1-2147483646.in .2147483647.in",
      "ren  test1-2147483646.out .2147483647.out",
  };
  EXPECT_EQ(recorded, expected);
  EXPECT_EQ(recorded.back().size(), 41u);
}

TEST_F(RecorderTest, AnEmptyRangeRunsNothing) {
  EXPECT_EQ(rename_pairs(5, 4), 0);
  EXPECT_EQ(rename_pairs(1, INT_MIN), 0);
  EXPECT_TRUE(recorded.empty());
}

}  // namespace
