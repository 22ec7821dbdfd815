#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "in_child.h"
#include "interpreter.h"
#include "read_only_folder.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

struct Result {
  int status;
  std::string errors;
};

Result run(const std::string& line) {
  testing::internal::CaptureStderr();
  const int status = run_command(line.c_str());
  return {status, testing::internal::GetCapturedStderr()};
}

Result run_then_flush(const std::string& line) {
  testing::internal::CaptureStderr();
  (void)run_command(line.c_str());
  const int status = flush_to_disk();
  return {status, testing::internal::GetCapturedStderr()};
}

// Makes a folder one whose names can be changed but which cannot be opened,
// for as long as it lives: write and search rights without read.  Root
// ignores such rights, so root takes on another user's for the time.
class UnopenableFolder {
 public:
  explicit UnopenableFolder(const fs::path& path) : path_(path) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::owner_exec |
                              fs::perms::group_write | fs::perms::group_exec |
                              fs::perms::others_write | fs::perms::others_exec);
    if (geteuid() == 0) as_other_user_ = seteuid(65534) == 0;
  }
  ~UnopenableFolder() {
    if (as_other_user_) {
      EXPECT_EQ(seteuid(0), 0);
    }
    fs::permissions(path_, fs::perms::owner_all);
  }
  UnopenableFolder(const UnopenableFolder&) = delete;
  UnopenableFolder& operator=(const UnopenableFolder&) = delete;

 private:
  fs::path path_;
  bool as_other_user_ = false;
};

class InterpreterTest : public testing::Test {
 protected:
  void SetUp() override {
    dir().write("a", "contents of a");
    dir().write("b", "contents of b");
    fs::create_directory(dir().path() / "sub");
  }
  ScratchDir& dir() { return scratch_.dir(); }

  InScratchDir scratch_;
};

class AcceptedLineTest : public InterpreterTest,
                         public testing::WithParamInterface<const char*> {};

TEST_P(AcceptedLineTest, RenamesTheFile) {
  const Result result = run(GetParam());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(dir().names(), (std::vector<std::string>{"b", "c", "sub"}));
  EXPECT_EQ(dir().read("c"), "contents of a");
}

INSTANTIATE_TEST_SUITE_P(Lines, AcceptedLineTest,
                         testing::Values("ren a c", "REN a c", "Ren  a   c",
                                         "ren\ta\tc", "  ren a c  "));

class RefusedLineTest : public InterpreterTest,
                        public testing::WithParamInterface<const char*> {};

TEST_P(RefusedLineTest, RenamesNothingAndSaysWhy) {
  const Result result = run(GetParam());
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(result.errors.rfind("testren: ", 0), 0u) << result.errors;
  EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1)
      << "one line expected: " << result.errors;
  EXPECT_EQ(dir().names(), (std::vector<std::string>{"a", "b", "sub"}));
  EXPECT_EQ(fs::directory_iterator(dir().path() / "sub"),
            fs::directory_iterator());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedLineTest,
    testing::Values("", "   ", "copy a c", "rename a c", "rn a c", "renx a c",
                    "ren", "ren a", "ren a c d", "ren a sub/c", "ren sub/x c",
                    "ren a sub\\c", "ren ../a c", "ren a ..", "ren a .",
                    "ren . c", "ren c:a d", "ren a* c", "ren a? c",
                    "ren \"a\" c", "ren a c>d", "ren a c|d", "ren a c&d",
                    "ren a %c%", "ren a c^"));

// The caller names these, folded when they come by the thousand.
TEST_F(InterpreterTest, AMissingSourceIsLeftToTheCallerWithItsKind) {
  const Result missing = run("ren  missing c");
  EXPECT_EQ(missing.status, kSourceMissing);
  EXPECT_EQ(missing.errors, "");
  EXPECT_EQ(run("ren a c").status, 0);
  const Result renamed = run("ren a c");
  EXPECT_EQ(renamed.status, kAlreadyRenamed);
  EXPECT_EQ(renamed.errors, "");
  // Only a file under the new name looks like one renamed; anything else
  // there is told as what it is.
  fs::create_directory(dir().path() / "sub2");
  fs::create_symlink("c", dir().path() / "link");
  ASSERT_EQ(mkfifo((dir().path() / "fifo").c_str(), 0600), 0);
  for (const auto& [to, kind] : {std::pair{"sub2", kSourceMissingFolderThere},
                                 {"link", kSourceMissingLinkThere},
                                 {"fifo", kSourceMissingFifoThere}}) {
    const Result there = run(std::string("ren a ") + to);
    EXPECT_EQ(there.status, kind) << to;
    EXPECT_EQ(there.errors, "") << to;
  }
  EXPECT_EQ(dir().read("c"), "contents of a");
}

// A rename that fails for another reason is left to the caller with its
// error, which folds it with the others of that error.
TEST_F(InterpreterTest, AFailedRenameIsLeftToTheCallerWithItsError) {
  const ChildOutcome outcome = in_child([] {
    if (!make_this_folder_read_only()) return kCannotRunHere;
    return run_command("ren a c") == rename_failed(EROFS) ? 0 : 1;
  });
  if (!outcome.ran) GTEST_SKIP() << "cannot make a folder read-only here";
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.errors, "");
  EXPECT_EQ(dir().names(), (std::vector<std::string>{"a", "b", "sub"}));
}

TEST_F(InterpreterTest, AnExistingTargetIsNeverReplaced) {
  fs::create_symlink("nowhere", dir().path() / "dangling");
  for (const char* target : {"b", "sub", "dangling"}) {
    const Result result = run(std::string("ren a ") + target);
    EXPECT_EQ(result.status, kNameInTheWay) << target;
    EXPECT_EQ(result.errors,
              std::string("testren: ren a ") + target + ": File exists\n");
  }
  EXPECT_EQ(dir().read("a"), "contents of a");
  EXPECT_EQ(dir().read("b"), "contents of b");
  EXPECT_EQ(fs::read_symlink(dir().path() / "dangling"), "nowhere");
}

// A copy of the source in the way is kept, and said to be one; only on FAT,
// where a power cut leaves a file under both names so, does the message
// speak of power cuts (tests/fs/testren_fs_test.sh).  A file that only
// begins like the source, or is as long, is just in the way.
TEST_F(InterpreterTest, AFileWithTheSameBytesInTheWayIsKeptAndExplained) {
  const std::string contents(10000, 'x');
  dir().write("a", contents);
  dir().write("copy", contents);
  dir().write("longer", contents + "y");
  dir().write("aslong", contents.substr(1) + "y");
  const Result result = run("ren a copy");
  EXPECT_EQ(result.status, kNameInTheWay);
  EXPECT_EQ(result.errors,
            "testren: ren a copy: File exists (it holds the same 10000 bytes "
            "as a)\n");
  for (const char* other : {"longer", "aslong"}) {
    const std::string line = std::string("ren a ") + other;
    EXPECT_EQ(run(line).errors, "testren: " + line + ": File exists\n");
  }
  EXPECT_EQ(dir().read("a"), contents);
  EXPECT_EQ(dir().read("copy"), contents);
}

// An empty file or folder under the new name may be a test file, the only
// copy of it, or what a run stopped part-way left where placeholders
// cannot be told apart: kept, never called a leftover, and the message
// says where the contents are.
TEST_F(InterpreterTest, AnEmptyFileInTheWayIsKeptAndTheContentsAreNamed) {
  dir().write("empty", "");
  const Result file = run("ren a empty");
  EXPECT_EQ(file.status, kNameInTheWay);
  EXPECT_EQ(file.errors,
            "testren: ren a empty: File exists (an empty file; a keeps its "
            "contents)\n");
  fs::create_directory(dir().path() / "folder");
  dir().write("folder/inner", "inside");
  const Result folder = run("ren folder sub");
  EXPECT_EQ(folder.status, kNameInTheWay);
  EXPECT_EQ(folder.errors,
            "testren: ren folder sub: File exists (an empty folder; folder "
            "keeps its contents)\n");
  EXPECT_EQ(dir().read("empty"), "");
  EXPECT_TRUE(fs::is_empty(dir().path() / "sub"));
  EXPECT_EQ(dir().read("a"), "contents of a");
  EXPECT_EQ(dir().read("folder/inner"), "inside");
}

TEST_F(InterpreterTest, ASymlinkIsRenamedAsALink) {
  fs::create_symlink("a", dir().path() / "link");
  EXPECT_EQ(run("ren link moved").status, 0);
  EXPECT_EQ(fs::read_symlink(dir().path() / "moved"), "a");
  EXPECT_EQ(dir().read("a"), "contents of a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir().path() / "link")));
}

TEST_F(InterpreterTest, AFolderIsRenamedWithWhatItHolds) {
  dir().write("sub/inner", "inside");
  EXPECT_EQ(run("ren sub moved").status, 0);
  EXPECT_EQ(dir().read("moved/inner"), "inside");
}

TEST_F(InterpreterTest, TheFolderIsFlushedOnceARenameHasSucceeded) {
  // Whatever earlier renames left unflushed goes out now.
  EXPECT_EQ(flush_to_disk(), 0);
  // Root renames as
  // another user there, who may link a file he may read and write.
  fs::permissions(dir().path() / "a",
                  fs::perms::group_read | fs::perms::group_write |
                      fs::perms::others_read | fs::perms::others_write,
                  fs::perm_options::add);
  UnopenableFolder unopenable(dir().path());
  const Result after_failure = run_then_flush("ren missing c");
  EXPECT_EQ(after_failure.status, 0);
  EXPECT_EQ(after_failure.errors, "");
  // The folder cannot be opened, and is flushed through the renamed file
  // (flush-posix_test.cc counts the calls).
  const Result after_rename = run_then_flush("ren a c");
  EXPECT_EQ(after_rename.status, 0);
  EXPECT_EQ(after_rename.errors, "");
  // Where nothing renamed is a plain file, nothing can be opened.
  const Result folder_only = run_then_flush("ren sub moved");
  EXPECT_EQ(folder_only.status, 1);
  EXPECT_EQ(folder_only.errors,
            "testren: cannot flush the folder to disk: Permission denied\n");
}

TEST_F(InterpreterTest, ANameTooLongIsReported) {
  const std::string long_name(300, 'x');
  const Result result = run("ren a " + long_name);
  EXPECT_EQ(result.status, 1);
  // In the C library's own words: "File name too long" in glibc,
  // "Filename too long" in musl.
  EXPECT_EQ(result.errors, "testren: ren a " + long_name + ": " +
                               std::strerror(ENAMETOOLONG) + "\n");
  EXPECT_EQ(dir().read("a"), "contents of a");
}

}  // namespace
