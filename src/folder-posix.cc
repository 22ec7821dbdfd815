// A folder's case and spellings.  A FAT or exFAT folder keeps each name
// as it was made, and only its listing tells the spelling: a look-up
// finds the entry under any spelling.
#include "folder-posix.h"

#include <dirent.h>
#include <string.h>
#include <strings.h>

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
