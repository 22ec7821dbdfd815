// The floor the benchmark holds testren against: the same renames as a
// bare loop of renameat2 calls with the names formed in place, nothing
// else.  A program of its own, so that it is started just as testren is.
// With "renameat", plain renames that would replace an existing name: the
// only floor on a filesystem without a no-replace rename (exFAT, FAT).
// With "create", each new name is first made by an exclusive create that
// is closed at once, then renamed over: the least a rename that never
// replaces costs on such a filesystem.
//
// usage: floor PAIRS [renameat|create]   (in the folder of pairs)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool plain;
bool create;

int rename_one(const char* from, const char* to) {
  if (create) {
    const int fd = openat(AT_FDCWD, to, O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0 || close(fd) != 0) return -1;
  }
  if (plain || create) return renameat(AT_FDCWD, from, AT_FDCWD, to);
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  const int pairs = atoi(argv[1]);
  plain = argc == 3 && strcmp(argv[2], "renameat") == 0;
  create = argc == 3 && strcmp(argv[2], "create") == 0;
  char from[32];
  char to[32];
  for (int i = 1; i <= pairs; ++i) {
    (void)snprintf(from, sizeof from, "test1-%d.in", i - 1);
    (void)snprintf(to, sizeof to, ".%d.in", i);
    if (rename_one(from, to) != 0) return 1;
    (void)snprintf(from, sizeof from, "test1-%d.out", i - 1);
    (void)snprintf(to, sizeof to, ".%d.out", i);
    if (rename_one(from, to) != 0) return 1;
  }
  return 0;
}
