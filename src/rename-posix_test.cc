// The fallback ways, called directly: they work on any filesystem, so they
// are tested here too and not only where a filesystem forces them.
#include "rename-posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

class RenameTest : public testing::Test {
 protected:
  void SetUp() override {
    dir().write("a", "contents of a");
    dir().write("b", "contents of b");
    fs::create_directory(dir().path() / "sub");
    dir().write("sub/inner", "inside");
    fs::create_directory(dir().path() / "folder");
    fs::create_symlink("nowhere", dir().path() / "dangling");
  }
  ScratchDir& dir() { return scratch_.dir(); }
  std::vector<std::string> untouched() const {
    return {"a", "b", "dangling", "folder", "sub"};
  }
  void expect_untouched() {
    EXPECT_EQ(dir().names(), untouched());
    EXPECT_EQ(dir().read("a"), "contents of a");
    EXPECT_EQ(dir().read("b"), "contents of b");
    EXPECT_EQ(dir().read("sub/inner"), "inside");
    EXPECT_EQ(fs::read_symlink(dir().path() / "dangling"), "nowhere");
    EXPECT_TRUE(fs::is_empty(dir().path() / "folder"));
  }

  InScratchDir scratch_;
};

TEST_F(RenameTest, RenameByLinkMovesButNeverReplaces) {
  EXPECT_EQ(rename_by_link("a", "c"), 0);
  EXPECT_EQ(dir().names(),
            (std::vector<std::string>{"b", "c", "dangling", "folder", "sub"}));
  EXPECT_EQ(dir().read("c"), "contents of a");

  errno = 0;
  EXPECT_EQ(rename_by_link("c", "b"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(dir().read("b"), "contents of b");
  EXPECT_EQ(dir().read("c"), "contents of a");

  errno = 0;
  EXPECT_EQ(rename_by_link("missing", "d"), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A rename by link cut short, by a kill or by another run, leaves one file
// under both names; whichever way then finds the new name taken, the
// rename is finished.
TEST_F(RenameTest, AFileUnderBothNamesEndsUnderTheNewOne) {
  fs::create_hard_link(dir().path() / "a", dir().path() / "c");
  fs::create_hard_link(dir().path() / "dangling", dir().path() / "link");
  EXPECT_EQ(rename_no_replace("a", "c"), 0);
  EXPECT_EQ(rename_no_replace("dangling", "link"), 0);
  EXPECT_EQ(dir().names(),
            (std::vector<std::string>{"b", "c", "folder", "link", "sub"}));
  EXPECT_EQ(dir().read("c"), "contents of a");
  EXPECT_EQ(fs::hard_link_count(dir().path() / "c"), 1u);
  EXPECT_EQ(fs::read_symlink(dir().path() / "link"), "nowhere");
}

// What looks like a rename cut short but is not: a file and its own name,
// and a file with a second name elsewhere that meets another file.
TEST_F(RenameTest, OnlyTheVeryFileUnderTheNewNameIsFinished) {
  fs::create_hard_link(dir().path() / "a", dir().path() / "folder/a");
  for (const char* name : {"a", "b", "folder"}) {
    errno = 0;
    EXPECT_EQ(rename_no_replace(name, name), -1) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  errno = 0;
  EXPECT_EQ(rename_no_replace("a", "b"), -1);
  EXPECT_EQ(errno, EEXIST);
  fs::remove(dir().path() / "folder/a");
  expect_untouched();
}

TEST_F(RenameTest, RenameByPlaceholderMovesFilesFoldersAndLinks) {
  EXPECT_EQ(rename_by_placeholder("a", "c"), 0);
  EXPECT_EQ(rename_by_placeholder("sub", "moved"), 0);
  EXPECT_EQ(rename_by_placeholder("dangling", "link"), 0);
  EXPECT_EQ(dir().names(),
            (std::vector<std::string>{"b", "c", "folder", "link", "moved"}));
  EXPECT_EQ(dir().read("c"), "contents of a");
  EXPECT_EQ(dir().read("moved/inner"), "inside");
  EXPECT_EQ(fs::directory_entry(dir().path() / "moved").is_directory(), true);
  EXPECT_EQ(fs::read_symlink(dir().path() / "link"), "nowhere");
}

TEST_F(RenameTest, RenameByPlaceholderNeverReplaces) {
  for (const char* from : {"a", "sub"}) {
    for (const char* to : {"b", "folder", "dangling"}) {
      errno = 0;
      EXPECT_EQ(rename_by_placeholder(from, to), -1) << from << " to " << to;
      EXPECT_EQ(errno, EEXIST) << from << " to " << to;
    }
  }
  expect_untouched();
}

TEST_F(RenameTest, RenameByPlaceholderOfAMissingSourceMakesNothing) {
  errno = 0;
  EXPECT_EQ(rename_by_placeholder("missing", "c"), -1);
  EXPECT_EQ(errno, ENOENT);
  expect_untouched();
}

// A rename that fails after the new name was reserved: a folder cannot be
// moved into itself, and no rename crosses filesystems.
TEST_F(RenameTest, RenameByPlaceholderTakesBackItsPlaceholderOnFailure) {
  errno = 0;
  EXPECT_EQ(rename_by_placeholder("sub", "sub/inside"), -1);
  EXPECT_EQ(errno, EINVAL);
  expect_untouched();
  EXPECT_EQ(fs::directory_entry(dir().path() / "sub/inner").exists(), true);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir().path() / "sub"),
                          fs::directory_iterator()),
            1);

  struct stat here;
  struct stat shm;
  if (stat(".", &here) != 0 || stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second filesystem at /dev/shm for a file's case";
  const std::string elsewhere =
      "/dev/shm/testren-placeholder-" + std::to_string(getpid());
  errno = 0;
  EXPECT_EQ(rename_by_placeholder("a", elsewhere.c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
  fs::remove(elsewhere);
  expect_untouched();
}

}  // namespace
