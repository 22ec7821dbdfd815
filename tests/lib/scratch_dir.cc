/*
 * Creates a uniquely named folder under the system's temporary one and removes it with all it
 * holds on destruction. InScratchDir also moves the whole process into its folder, so nested ones
 * must end in reverse order.
 */
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "testren-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr)
    throw fs::filesystem_error("mkdtemp", tmpl,
                               std::error_code(errno, std::generic_category()));
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal instead of throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name,
                       const std::string& content) const {
  std::ofstream out(path_ / name, std::ios::binary);
  out << content;
  // ASSERT_TRUE returns from write alone; the caller goes on after a failure.
  ASSERT_TRUE(out.good()) << "cannot write " << name;
}

std::string ScratchDir::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << name;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> ScratchDir::names() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  // directory_iterator promises no order.
  std::sort(names.begin(), names.end());
  return names;
}

void ScratchDir::write_pairs(int pairs) const {
  for (int k = 0; k < pairs; ++k) {
    for (const char* ext : {".in", ".out"}) {
      const std::string name = "test1-" + std::to_string(k) + ext;
      write(name, name);
    }
  }
}

InScratchDir::InScratchDir() : previous_(fs::current_path()) {
  fs::current_path(dir_.path());
}

// Leaves the folder before dir_, destroyed after this body, removes it.
InScratchDir::~InScratchDir() { fs::current_path(previous_); }
