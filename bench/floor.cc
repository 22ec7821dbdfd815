// The floor the benchmark holds testren against: the same renames as a
// bare loop of renameat2 calls with the names formed in place, nothing
// else.  A program of its own, so that it is started just as testren is.
//
// usage: floor PAIRS   (in the folder of pairs)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int pairs = atoi(argv[1]);
  char from[32];
  char to[32];
  for (int i = 1; i <= pairs; ++i) {
    (void)snprintf(from, sizeof from, "test1-%d.in", i - 1);
    (void)snprintf(to, sizeof to, ".%d.in", i);
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0)
      return 1;
    (void)snprintf(from, sizeof from, "test1-%d.out", i - 1);
    (void)snprintf(to, sizeof to, ".%d.out", i);
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0)
      return 1;
  }
  return 0;
}
