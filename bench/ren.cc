// A ren command of its own, for measuring the design that starts a shell
// and a command for every line: renames argv[1] to argv[2] without
// replacing anything.
#include <fcntl.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: ren FROM TO\n", stderr);
    return 2;
  }
  if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_NOREPLACE) != 0) {
    perror("ren");
    return 1;
  }
  return 0;
}
