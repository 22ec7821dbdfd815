// The listing on POSIX systems: readdir.
#include <dirent.h>

#include <cerrno>

#include "listing.h"

// Feeds readdir's names to note_test_file, gathering into a local that is copied out only after a
// complete read.
bool list_test_files(int count, TestFiles* found) {
  DIR* folder = opendir(".");
  if (folder == nullptr) return false;
  TestFiles listed;
  for (;;) {
    // readdir returns null at the end and on error alike; only errno tells which.
    errno = 0;
    const dirent* entry = readdir(folder);
    if (entry == nullptr) break;
    note_test_file(entry->d_name, count, &listed);
  }
  // Taken before closedir, which may change errno.
  const bool complete = errno == 0;
  (void)closedir(folder);
  if (complete) *found = listed;
  return complete;
}
