// Hands arbitrary command lines to the interpreter inside a scratch folder
// and checks that nothing is ever lost: the folder keeps its four files and
// one subfolder, and the subfolder keeps its one file, whatever is renamed.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "interpreter.h"

namespace {

std::string scratch;

// Counts the entries of path other than . and ..; the subfolders among
// them go to *folders.
int count_entries(const char* path, int* folders) {
  DIR* dir = opendir(path);
  if (dir == nullptr) abort();
  int n = 0;
  *folders = 0;
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    ++n;
    if (entry->d_type == DT_DIR) ++*folders;
  }
  closedir(dir);
  return n;
}

void make_file(const char* name) {
  FILE* f = fopen(name, "w");
  if (f == nullptr || fputs(name, f) < 0 || fclose(f) != 0) abort();
}

// Lays the folder out afresh, so that every input meets the same files.
void reset_scratch() {
  for (const auto& entry : std::filesystem::directory_iterator("."))
    std::filesystem::remove_all(entry.path());
  for (const char* name : {"a", "b", "test1-0.in", ".1.in"}) make_file(name);
  if (mkdir("sub", 0700) != 0) abort();
  make_file("sub/x");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/testren-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) abort();
  scratch = tmpl;
  atexit([] { std::filesystem::remove_all(scratch); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_scratch();
  const std::string line(reinterpret_cast<const char*>(data), size);
  run_command(line.c_str());

  int folders = 0;
  if (count_entries(".", &folders) != 5 || folders != 1) abort();
  // Wherever the subfolder went, it still holds its file alone.
  DIR* dir = opendir(".");
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_DIR || strcmp(entry->d_name, ".") == 0 ||
        strcmp(entry->d_name, "..") == 0)
      continue;
    int inner_folders = 0;
    if (count_entries(entry->d_name, &inner_folders) != 1) abort();
  }
  closedir(dir);
  return 0;
}
