// The fallback ways, called directly: they work on any filesystem, so they
// are tested here too and not only where a filesystem forces them.
#include "rename-posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "call_filter.h"
#include "in-the-way-posix.h"
#include "in_child.h"
#include "link-rename-posix.h"
#include "placeholder-rename-posix.h"
#include "probe-posix.h"
#include "read_only_folder.h"
#include "scratch_dir.h"
#include "stopped-run-posix.h"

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
  Folder folder_;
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
  EXPECT_EQ(rename_no_replace(folder_, "a", "c"), 0);
  EXPECT_EQ(rename_no_replace(folder_, "dangling", "link"), 0);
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
    EXPECT_EQ(rename_no_replace(folder_, name, name), -1) << name;
    EXPECT_EQ(errno, EEXIST) << name;
  }
  errno = 0;
  EXPECT_EQ(rename_no_replace(folder_, "a", "b"), -1);
  EXPECT_EQ(errno, EEXIST);
  fs::remove(dir().path() / "folder/a");
  expect_untouched();
}

TEST_F(RenameTest, RenameByPlaceholderMovesFilesFoldersAndLinks) {
  EXPECT_EQ(rename_by_placeholder(folder_, "a", "c"), 0);
  EXPECT_EQ(rename_by_placeholder(folder_, "sub", "moved"), 0);
  EXPECT_EQ(rename_by_placeholder(folder_, "dangling", "link"), 0);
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
      EXPECT_EQ(rename_by_placeholder(folder_, from, to), -1)
          << from << " to " << to;
      EXPECT_EQ(errno, EEXIST) << from << " to " << to;
    }
  }
  expect_untouched();
}

// An empty file or folder under the new name may be a test file, or a
// placeholder that a run stopped part-way left in a folder that tells case
// apart: it is kept, by whichever way meets it, and so is anything else.
TEST_F(RenameTest, AnEmptyFileInTheWayIsKept) {
  dir().write("empty", "");
  fs::create_symlink("empty", dir().path() / "link");
  fs::create_directory(dir().path() / "empty-folder");
  for (const char* from : {"a", "sub"}) {
    for (const char* to : {"empty", "b", "link", "empty-folder"}) {
      errno = 0;
      EXPECT_EQ(rename_no_replace(folder_, from, to), -1)
          << from << " to " << to;
      EXPECT_EQ(errno, EEXIST) << from << " to " << to;
    }
  }
  EXPECT_EQ(dir().read("empty"), "");
  EXPECT_EQ(dir().read("a"), "contents of a");
  EXPECT_EQ(dir().read("sub/inner"), "inside");
}

void write_nothing() {}
void write_no_file(int /*held*/) {}

// Lets the clock move on past the birth time of what was made last.
void let_time_pass() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// On vfat's way: an empty new name made after the mark of a run that did
// not end, as a killed run leaves its reserved name, is renamed over, one
// a run and before any other rename; an empty file older than the mark,
// met after a rename, or met by the run that made the mark, is a user's,
// and kept.  A run that ran every command removes
// the mark, one stopped keeps it.
TEST_F(RenameTest, OnlyAStoppedRunsReservedNameIsRenamedOver) {
  // A stopped run's mark, then its reserved name, and a user's file after.
  dir().write(kRunMark, "");
  let_time_pass();
  dir().write("c", "");
  dir().write("d", "");
  mark_the_run(write_nothing);
  if (!reserved_by_stopped_run("c")) {
    unmark_the_run(false);
    GTEST_SKIP() << "no birth time here";
  }
  unmark_the_run(false);
  mark_the_run(write_nothing);
  EXPECT_EQ(rename_over_written_entry(folder_, "a", "c", write_nothing,
                                      write_no_file),
            0);
  EXPECT_EQ(dir().read("c"), "contents of a");
  errno = 0;
  EXPECT_EQ(rename_over_written_entry(folder_, "b", "d", write_nothing,
                                      write_no_file),
            -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(dir().read("d"), "");
  EXPECT_EQ(dir().read("b"), "contents of b");
  unmark_the_run(true);
  EXPECT_FALSE(fs::exists(dir().path() / kRunMark));

  // A user's empty file, then the mark of a run stopped after it.
  dir().write("a", "contents of a");
  dir().write("e", "");
  let_time_pass();
  dir().write(kRunMark, "");
  mark_the_run(write_nothing);
  EXPECT_EQ(rename_over_written_entry(folder_, "a", "e", write_nothing,
                                      write_no_file),
            -1);
  EXPECT_EQ(dir().read("e"), "");
  unmark_the_run(false);
  EXPECT_TRUE(fs::exists(dir().path() / kRunMark));
  fs::remove(dir().path() / kRunMark);

  // A stopped run's mark, and an empty file made after it that the run
  // had not reached: met after this run has renamed a file, it lies past
  // where the stopped run was, and is a user's.
  dir().write(kRunMark, "");
  let_time_pass();
  dir().write("g", "");
  dir().write("b", "contents of b");
  mark_the_run(write_nothing);
  EXPECT_EQ(rename_over_written_entry(folder_, "b", "h", write_nothing,
                                      write_no_file),
            0);
  EXPECT_EQ(rename_over_written_entry(folder_, "a", "g", write_nothing,
                                      write_no_file),
            -1);
  EXPECT_EQ(dir().read("g"), "");
  EXPECT_EQ(dir().read("a"), "contents of a");
  unmark_the_run(false);
  fs::remove(dir().path() / kRunMark);

  // The run's own mark vouches for nothing it meets.
  mark_the_run(write_nothing);
  EXPECT_TRUE(fs::exists(dir().path() / kRunMark));
  let_time_pass();
  dir().write("f", "");
  EXPECT_EQ(rename_over_written_entry(folder_, "a", "f", write_nothing,
                                      write_no_file),
            -1);
  EXPECT_EQ(dir().read("f"), "");
  EXPECT_EQ(dir().read("a"), "contents of a");
  unmark_the_run(true);
  EXPECT_FALSE(fs::exists(dir().path() / kRunMark));

  // A run stopped between two renames leaves no reserved name, and takes
  // its own mark away too.
  mark_the_run(write_nothing);
  EXPECT_TRUE(fs::exists(dir().path() / kRunMark));
  unmark_the_run(false);
  EXPECT_FALSE(fs::exists(dir().path() / kRunMark));
}

// In a folder that tells case apart, a name spelled as a placeholder would
// be (the last letter in the other case) is a name of its own: it holds
// nothing back, and nothing takes it for a placeholder.
TEST_F(RenameTest, ANameSpelledAsAPlaceholderIsAnotherNameWhereCaseCounts) {
  dir().write("C", "");
  dir().write("D", "");
  dir().write("d", "contents of d");
  EXPECT_EQ(rename_by_placeholder(folder_, "a", "c"), 0);
  errno = 0;
  EXPECT_EQ(rename_no_replace(folder_, "b", "d"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(dir().read("c"), "contents of a");
  EXPECT_EQ(dir().read("C"), "");
  EXPECT_EQ(dir().read("D"), "");
  EXPECT_EQ(dir().read("d"), "contents of d");
  EXPECT_EQ(dir().read("b"), "contents of b");
}

// What the message of a taken name tells of it: empty is what a
// placeholder for the source would be.
TEST_F(RenameTest, WhatStandsInTheWayIsToldAsItIs) {
  dir().write("empty", "");
  fs::create_directory(dir().path() / "empty-folder");
  dir().write("C", "");
  struct Case {
    const char* from;
    const char* to;
    bool folder;
    bool empty;
  };
  for (const Case& c :
       {Case{"b", "a", false, false}, Case{"b", "empty", false, true},
        Case{"sub", "empty", false, false}, Case{"b", "sub", true, false},
        Case{"b", "empty-folder", true, false},
        Case{"sub", "empty-folder", true, true},
        Case{"b", "dangling", false, false}, Case{"b", "C", false, true}}) {
    NameInTheWay found{};
    ASSERT_TRUE(look_in_the_way(c.from, c.to, &found)) << c.to;
    EXPECT_STREQ(found.spelling, c.to);
    EXPECT_EQ(found.folder, c.folder) << c.from << " to " << c.to;
    EXPECT_EQ(found.empty, c.empty) << c.from << " to " << c.to;
    EXPECT_FALSE(found.placeholder) << c.to;
  }
  NameInTheWay found{};
  EXPECT_FALSE(look_in_the_way("a", "missing", &found));
}

// Two names of one file share its place on the disk, and a copy does not;
// the files are written out first, so that their places are known.
TEST_F(RenameTest, TwoNamesOfOneFileShareTheirContentsOnTheDiskAndACopyNot) {
  dir().write("copy", "contents of a");
  fs::create_hard_link(dir().path() / "a", dir().path() / "second");
  for (const char* name : {"a", "b", "copy"}) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(fsync(fd), 0) << name;
    close(fd);
  }
  if (share_contents("a", "second") == Sharing::kUnknown)
    GTEST_SKIP() << "this filesystem does not say where a file lies";
  EXPECT_EQ(share_contents("a", "second"), Sharing::kShared);
  EXPECT_EQ(share_contents("a", "copy"), Sharing::kApart);
  EXPECT_EQ(share_contents("a", "b"), Sharing::kApart);
  EXPECT_EQ(share_contents("a", "missing"), Sharing::kUnknown);
}

// The placeholder way in a folder that compares names blind to case, as
// the probe finds exFAT: the placeholder is spelled with the last letter
// in the other case, which this folder, telling case apart, keeps as a
// name of its own beside the new name.  A rename that fails takes its
// placeholder back; one whose source has gone keeps it, as another run
// may have renamed the source over it, which only the other spelling
// allows.  In a folder that tells case apart nothing is kept.
TEST_F(RenameTest, WhereCaseIsBlindThePlaceholderHasTheOtherSpelling) {
  struct stat st;
  if (lstat("A", &st) == 0)
    GTEST_SKIP() << "this scratch folder is itself blind to case";
  for (const Known case_blind : {Known::kYes, Known::kNo}) {
    const bool blind = case_blind == Known::kYes;
    const ChildOutcome outcome = in_child([case_blind] {
      Folder folder;
      folder.lacks_atomic_rename = folder.lacks_hard_links = true;
      folder.case_blind = case_blind;
      folder.probed = true;
      if (rename_by_placeholder(folder, "a", "c") != 0) return 1;
      errno = 0;
      if (rename_by_placeholder(folder, "missing", "d") != -1 ||
          errno != ENOENT)
        return 2;
      errno = 0;
      if (rename_by_placeholder(folder, "sub", "sub/inside") != -1 ||
          errno != EINVAL)
        return 3;
      // The source gone between its look-up and its rename.
      if (!filter_calls({{Call::kRename, fail_with(ENOENT)}}))
        return kCannotRunHere;
      errno = 0;
      if (rename_by_placeholder(folder, "b", "e") != -1 || errno != ENOENT)
        return 4;
      return 0;
    });
    if (!outcome.ran) GTEST_SKIP() << "this system cannot refuse rename";
    EXPECT_EQ(outcome.status, 0) << "case-blind " << blind;
    EXPECT_EQ(dir().read("c"), "contents of a");
    EXPECT_EQ(dir().read("b"), "contents of b");
    EXPECT_EQ(dir().read("sub/inner"), "inside");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir().path() / "sub"),
                            fs::directory_iterator()),
              1);
    const std::vector<std::string> left =
        blind ? std::vector<std::string>{"C",        "E",      "b",  "c",
                                         "dangling", "folder", "sub"}
              : std::vector<std::string>{"b", "c", "dangling", "folder", "sub"};
    EXPECT_EQ(dir().names(), left) << "case-blind " << blind;
    if (blind) {
      EXPECT_EQ(dir().read("C"), "");
      EXPECT_EQ(dir().read("E"), "");
    }
    // The next case starts from the same folder.
    fs::rename(dir().path() / "c", dir().path() / "a");
    for (const char* placeholder : {"C", "E"})
      fs::remove(dir().path() / placeholder);
  }
}

// The probe asks a file of its own, once, and leaves nothing behind; here
// the folder tells case apart and links.  Where the folder takes no file,
// all stays unknown, and a placeholder is spelled as asked.
TEST_F(RenameTest, TheProbeAsksAFileOfItsOwnAndLeavesNothing) {
  probe_folder(folder_);
  EXPECT_TRUE(folder_.probed);
  EXPECT_EQ(folder_.case_blind, Known::kNo);
  EXPECT_EQ(folder_.hard_links, Known::kYes);
  expect_untouched();

  // A folder that takes no file: read-only as a mount, which refuses root
  // too, or else by its modes, which refuse any other user.
  fs::create_directory(dir().path() / "locked");
  const ChildOutcome read_only = in_child([] {
    if (chdir("locked") != 0 || !make_this_folder_read_only())
      return kCannotRunHere;
    Folder refused;
    probe_folder(refused);
    return refused.probed && refused.case_blind == Known::kUnknown &&
                   refused.hard_links == Known::kUnknown
               ? 0
               : 1;
  });
  if (read_only.ran) {
    EXPECT_EQ(read_only.status, 0) << read_only.errors;
  } else if (geteuid() != 0) {
    Folder refused;
    fs::permissions(dir().path() / "locked",
                    fs::perms::owner_read | fs::perms::owner_exec);
    fs::current_path(dir().path() / "locked");
    probe_folder(refused);
    EXPECT_EQ(refused.case_blind, Known::kUnknown);
    EXPECT_EQ(refused.hard_links, Known::kUnknown);
    fs::current_path(dir().path());
    fs::permissions(dir().path() / "locked", fs::perms::owner_all);
  }
  EXPECT_TRUE(fs::is_empty(dir().path() / "locked"));
  fs::remove(dir().path() / "locked");
  if (!read_only.ran && geteuid() == 0)
    GTEST_SKIP() << "the folder that takes no file: no mount namespace here, "
                    "and root ignores a folder's modes";
}

TEST_F(RenameTest, RenameByPlaceholderOfAMissingSourceMakesNothing) {
  errno = 0;
  EXPECT_EQ(rename_by_placeholder(folder_, "missing", "c"), -1);
  EXPECT_EQ(errno, ENOENT);
  expect_untouched();
}

// As the atomic rename does, whether or not the new name is taken.
TEST_F(RenameTest, RenameByPlaceholderReportsAMissingSourceFirst) {
  for (const char* to : {"b", "folder", "dangling"}) {
    errno = 0;
    EXPECT_EQ(rename_by_placeholder(folder_, "missing", to), -1) << to;
    EXPECT_EQ(errno, ENOENT) << to;
  }
  expect_untouched();
}

// A rename that fails after the new name was reserved: a folder cannot be
// moved into itself, and no rename crosses filesystems.
TEST_F(RenameTest, RenameByPlaceholderTakesBackItsPlaceholderOnFailure) {
  errno = 0;
  EXPECT_EQ(rename_by_placeholder(folder_, "sub", "sub/inside"), -1);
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
  EXPECT_EQ(rename_by_placeholder(folder_, "a", elsewhere.c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
  fs::remove(elsewhere);
  expect_untouched();
}

// Where mknod cannot make a plain file (the BSDs and macOS refuse it, each
// with its own error), the exclusive open takes over, and still never
// replaces.  The refusal is the kernel's own, in a child process.
TEST_F(RenameTest, RenameByPlaceholderWhereMknodIsRefused) {
  for (const int error : {EPERM, EINVAL, EOPNOTSUPP}) {
    const ChildOutcome outcome = in_child([this, error] {
      if (!filter_calls({{Call::kMknod, fail_with(error)}}))
        return kCannotRunHere;
      struct stat st;
      errno = 0;
      const bool refused =
          mknod("probe", S_IFREG | 0600, 0) != 0 && errno == error;
      errno = 0;
      const bool kept = rename_by_placeholder(folder_, "a", "b") == -1 &&
                        errno == EEXIST &&
                        rename_by_placeholder(folder_, "a", "dangling") == -1 &&
                        errno == EEXIST;
      const bool moved = rename_by_placeholder(folder_, "a", "c") == 0 &&
                         rename_by_placeholder(folder_, "c", "d") == 0 &&
                         rename_by_placeholder(folder_, "sub", "moved") == 0 &&
                         lstat("a", &st) != 0 && lstat("c", &st) != 0;
      return refused && kept && moved ? 0 : 1;
    });
    if (!outcome.ran) GTEST_SKIP() << "this system cannot refuse mknod";
    EXPECT_EQ(outcome.status, 0) << "mknod refused with " << error;
    EXPECT_EQ(dir().read("d"), "contents of a");
    EXPECT_EQ(dir().read("b"), "contents of b");
    EXPECT_EQ(dir().read("moved/inner"), "inside");
    EXPECT_EQ(dir().names(), (std::vector<std::string>{"b", "d", "dangling",
                                                       "folder", "moved"}));
    // The next case starts from the same folder.
    fs::rename(dir().path() / "d", dir().path() / "a");
    fs::rename(dir().path() / "moved", dir().path() / "sub");
  }
}

}  // namespace
