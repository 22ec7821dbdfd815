// A folder's case and spellings.  A FAT or exFAT folder keeps each name
// as it was made, and only its listing tells the spelling: a look-up
// finds the entry under any spelling.
#include "folder-posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>

#if defined(TESTREN_HAS_FILESYSTEM_TYPE)
#include <linux/magic.h>
#include <sys/vfs.h>
#ifndef EXFAT_SUPER_MAGIC  // headers before Linux 5.7
#define EXFAT_SUPER_MAGIC 0x2011BAB0
#endif
#endif

FilesystemKind filesystem_kind(int fd) {
#if defined(TESTREN_HAS_FILESYSTEM_TYPE)
  struct statfs found;
  if ((fd == AT_FDCWD ? statfs(".", &found) : fstatfs(fd, &found)) != 0)
    return FilesystemKind::kOther;
  if (found.f_type == MSDOS_SUPER_MAGIC) return FilesystemKind::kVfat;
  if (found.f_type == EXFAT_SUPER_MAGIC) return FilesystemKind::kExfat;
#else
  (void)fd;
#endif
  return FilesystemKind::kOther;
}

bool other_case_spelling(const char* name, char (&spelling)[kNameRoom]) {
  const size_t length = strlen(name);
  if (length >= kNameRoom) return false;
  memcpy(spelling, name, length + 1);
  for (size_t i = length; i-- > 0;) {
    const char c = spelling[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      spelling[i] = static_cast<char>(c ^ 0x20);  // ASCII's case bit
      return true;
    }
  }
  return false;
}

bool find_spelling(const char* name, char (&spelling)[kNameRoom]) {
  const size_t length = strlen(name);
  if (length >= kNameRoom) return false;
  DIR* folder = opendir(".");
  if (folder == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(folder)) {
    // Equal but for ASCII case, so as long as name.
    if (strcasecmp(entry->d_name, name) != 0) continue;
    memcpy(spelling, entry->d_name, length + 1);
    found = true;
    if (strcmp(entry->d_name, name) == 0) break;
  }
  closedir(folder);
  return found;
}
