#ifndef TESTREN_SCRATCH_DIR_H_
#define TESTREN_SCRATCH_DIR_H_

// A fresh folder for one test, removed again when the test ends.

#include <filesystem>
#include <string>
#include <vector>

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Creates the file name with content as its contents.
  void write(const std::string& name, const std::string& content) const;
  // The contents of the file name; fails the test when it cannot be read.
  std::string read(const std::string& name) const;
  // The names in the folder, sorted.
  std::vector<std::string> names() const;
  // Writes test1-K.in and test1-K.out for K below pairs, each holding its
  // own name, so that a content shows where a file came from.
  void write_pairs(int pairs) const;

 private:
  std::filesystem::path path_;
};

// Makes a ScratchDir the current directory for as long as it lives.
class InScratchDir {
 public:
  InScratchDir();
  ~InScratchDir();
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;

  ScratchDir& dir() { return dir_; }

 private:
  ScratchDir dir_;
  std::filesystem::path previous_;
};

#endif  // TESTREN_SCRATCH_DIR_H_
