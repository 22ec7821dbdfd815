// Runs the built program in scratch folders of real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

// printf '1\nsecond line\n' | (testren; cat): what follows the count's
// line is the next reader's, from a pipe as from a file.
TEST(EndToEnd, TheRestOfStandardInputIsLeftForTheNextReader) {
  for (const bool from_pipe : {true, false}) {
    ScratchDir dir, io;
    dir.write_pairs(2);
    const std::string input = "1\nsecond line\n";
    int in = -1;
    if (from_pipe) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      ASSERT_EQ(write(fds[1], input.data(), input.size()),
                static_cast<ssize_t>(input.size()));
      close(fds[1]);
      in = fds[0];
    } else {
      io.write("in", input);
      in = open((io.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(in, 0);
    }
    const Outcome run = finish_testren(start_testren(dir, in, io), io);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(dir.names(),
              (Names{".1.in", ".1.out", "test1-1.in", "test1-1.out"}));
    std::string rest(64, '\0');
    const ssize_t n = read(in, rest.data(), rest.size());
    rest.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(rest, "second line\n")
        << (from_pipe ? "from a pipe" : "from a file");
    close(in);
  }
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
