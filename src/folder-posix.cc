// A folder's case and spellings.  A FAT or exFAT folder keeps each name
// as it was made, and only its listing tells the spelling: a look-up
// finds the entry under any spelling.
#include "folder-posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>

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

void find_out_whether_case_blind(Folder& folder, const char* existing) {
  char other[kNameRoom];
  struct stat as_named;
  struct stat as_other;
  // A folder is not looked up under a second spelling (in-the-way-posix.cc);
  // the next file asks.
  if (!other_case_spelling(existing, other) ||
      fstatat(AT_FDCWD, existing, &as_named, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(as_named.st_mode))
    return;
  if (fstatat(AT_FDCWD, other, &as_other, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) folder.case_blind = Known::kNo;
    return;
  }
  if (as_named.st_dev == as_other.st_dev &&
      as_named.st_ino == as_other.st_ino) {
    folder.case_blind = Known::kYes;
    return;
  }
  // Through FUSE each spelling looked up gets an inode number of its own;
  // the listing tells whether two files are there.
  char listed[kNameRoom];
  folder.case_blind = find_spelling(other, listed) && strcmp(listed, other) == 0
                          ? Known::kNo
                          : Known::kYes;
}
