// The floor the benchmark holds testren against: the same renames as a
// bare loop of renameat2 calls with the names formed in place, nothing
// else.  A program of its own, so that it is started just as testren is.
// With "renameat", plain renames that would replace an existing name: the
// only floor on a filesystem without a no-replace rename (exFAT, FAT).
// With "create", each new name is first made by an exclusive create that
// is closed at once, then renamed over: the least a rename that never
// replaces costs on such a filesystem.  With "fsync-each", each renamed
// file is opened and fsynced before the next rename: the write-out that
// testren makes on Linux's exFAT.  With "entry-first", the write-out that
// testren makes on Linux's vfat: each new name made as an empty file by
// mknod, the folder fsynced, the file renamed over it and fsynced.
// With "fsync-folder", "fdatasync-each" or "syncfs-each", the folder
// fsynced, the renamed file fdatasynced, or its filesystem synced, after
// each rename; with "fsync-parent", the folder's parent fsynced (the
// folder itself where it is the filesystem's root): other write-outs for
// exFAT, priced beside testren's.
// Then, as testren does on Linux, one flush to the disk: syncfs on the
// folder's filesystem, then the folder's fsync; it prints how many
// milliseconds that flush took, for the benchmark's table.
//
// usage: floor PAIRS [renameat|create|fsync-each|entry-first]
//                  |fsync-folder|fdatasync-each|syncfs-each|fsync-parent]
//   (in the folder of pairs)
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

bool plain;
bool create;
bool entry_first;
enum class After {
  nothing,
  file_fsync,
  folder_fsync,
  file_fdatasync,
  filesystem_sync,
  parent_fsync
};
After after = After::nothing;
int folder = -1;
int parent = -1;

int fsync_file(const char* name) {
  const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = after == After::file_fdatasync ? fdatasync(fd) : fsync(fd);
  close(fd);
  return result;
}

int rename_one(const char* from, const char* to) {
  if (entry_first) {
    if (mknodat(AT_FDCWD, to, S_IFREG | 0600, 0) != 0 || fsync(folder) != 0 ||
        renameat(AT_FDCWD, from, AT_FDCWD, to) != 0)
      return -1;
    return fsync_file(to);
  }
  if (create) {
    const int fd = openat(AT_FDCWD, to, O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0 || close(fd) != 0) return -1;
  }
  if (plain || create) return renameat(AT_FDCWD, from, AT_FDCWD, to);
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) return -1;
  switch (after) {
    case After::nothing:
      return 0;
    case After::folder_fsync:
      return fsync(folder);
    case After::filesystem_sync:
      return syncfs(folder);
    case After::parent_fsync:
      return fsync(parent);
    default:
      return fsync_file(to);
  }
}

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// As testren: a driver that cannot flush is no failure.
bool failed(int result) {
  return result != 0 && errno != EINVAL && errno != ENOTSUP &&
         errno != EOPNOTSUPP;
}

int flush_folder() {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  const int result = failed(syncfs(fd)) || failed(fsync(fd));
  close(fd);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  const int pairs = atoi(argv[1]);
  plain = argc == 3 && strcmp(argv[2], "renameat") == 0;
  create = argc == 3 && strcmp(argv[2], "create") == 0;
  const char* mode = argc == 3 ? argv[2] : "";
  if (strcmp(mode, "fsync-each") == 0) after = After::file_fsync;
  if (strcmp(mode, "fsync-folder") == 0) after = After::folder_fsync;
  if (strcmp(mode, "fdatasync-each") == 0) after = After::file_fdatasync;
  if (strcmp(mode, "syncfs-each") == 0) after = After::filesystem_sync;
  if (strcmp(mode, "fsync-parent") == 0) after = After::parent_fsync;
  entry_first = argc == 3 && strcmp(argv[2], "entry-first") == 0;
  folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 1;
  parent = open("..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat here, above;
  if (parent < 0 || fstat(folder, &here) != 0 || fstat(parent, &above) != 0 ||
      here.st_dev != above.st_dev)
    parent = folder;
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
  const double start = now_ms();
  if (flush_folder() != 0) return 1;
  printf("%.3f\n", now_ms() - start);
  return 0;
}
