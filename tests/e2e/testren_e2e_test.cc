// Runs the built program in scratch folders of real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_testren.h"
#include "scratch_dir.h"

namespace {

using Names = std::vector<std::string>;

// What every run must leave: each file under exactly one name, holding
// what it held before.
void expect_contents_follow(const ScratchDir& dir, int pairs) {
  for (int k = 0; k < pairs; ++k) {
    for (const std::string ext : {".in", ".out"}) {
      EXPECT_EQ(dir.read("." + std::to_string(k + 1) + ext),
                "test1-" + std::to_string(k) + ext);
    }
  }
}

TEST(EndToEnd, RenamesEveryPairAndNothingElse) {
  ScratchDir dir;
  dir.write_pairs(4);
  for (const char* other : {"notes.txt", "test1-0.txt", "test2-0.in"})
    dir.write(other, other);

  const Outcome run = run_testren(dir, "3\n", {"7", "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(dir.names(), (Names{".1.in", ".1.out", ".2.in", ".2.out", ".3.in",
                                ".3.out", "notes.txt", "test1-0.txt",
                                "test1-3.in", "test1-3.out", "test2-0.in"}));
  expect_contents_follow(dir, 3);
  EXPECT_EQ(dir.read("test1-3.in"), "test1-3.in");
  EXPECT_EQ(dir.read("notes.txt"), "notes.txt");
}

TEST(EndToEnd, AMissingFileIsReportedAndTheRestStillRenamed) {
  ScratchDir dir;
  dir.write_pairs(3);
  std::filesystem::remove(dir.path() / "test1-1.out");

  const Outcome run = run_testren(dir, "3");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.errors,
            "testren: ren test1-1.out .2.out: No such file or directory\n");
  EXPECT_EQ(dir.names(),
            (Names{".1.in", ".1.out", ".2.in", ".3.in", ".3.out"}));
}

TEST(EndToEnd, ASecondRunFindsNothingToRenameAndSaysSo) {
  ScratchDir dir;
  dir.write_pairs(2);
  ASSERT_EQ(run_testren(dir, "2").status, 0);

  const Outcome run = run_testren(dir, "2");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors,
            "testren: ren test1-0.in .1.in: No such file or directory\n"
            "testren: ren test1-0.out .1.out: No such file or directory\n"
            "testren: ren test1-1.in .2.in: No such file or directory\n"
            "testren: ren test1-1.out .2.out: No such file or directory\n");
  EXPECT_EQ(dir.names(), (Names{".1.in", ".1.out", ".2.in", ".2.out"}));
  expect_contents_follow(dir, 2);
}

TEST(EndToEnd, AnExistingTargetIsKeptAndTheFailureReported) {
  ScratchDir dir;
  dir.write_pairs(3);
  dir.write(".2.in", "already here");

  const Outcome run = run_testren(dir, "3");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errors, "testren: ren test1-1.in .2.in: File exists\n");
  EXPECT_EQ(dir.read(".2.in"), "already here");
  EXPECT_EQ(dir.read("test1-1.in"), "test1-1.in");
  EXPECT_EQ(dir.read(".2.out"), "test1-1.out");
  EXPECT_EQ(dir.read(".3.in"), "test1-2.in");
}

struct LeftAloneCase {
  const char* input;
  int status;
};

void PrintTo(const LeftAloneCase& c, std::ostream* os) {
  *os << '"' << c.input << '"';
}

class LeftAloneTest : public testing::TestWithParam<LeftAloneCase> {};

TEST_P(LeftAloneTest, TheFolderIsUntouched) {
  ScratchDir dir;
  dir.write_pairs(2);
  const Names before = dir.names();

  const Outcome run = run_testren(dir, GetParam().input);
  EXPECT_EQ(run.status, GetParam().status);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.errors.empty(), GetParam().status == 0) << run.errors;
  EXPECT_EQ(dir.names(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LeftAloneTest,
    testing::Values(LeftAloneCase{"0", 0}, LeftAloneCase{"-3\n", 0},
                    LeftAloneCase{"", 2}, LeftAloneCase{"twenty", 2},
                    LeftAloneCase{"-", 2}, LeftAloneCase{"2147483648", 2}));

}  // namespace
