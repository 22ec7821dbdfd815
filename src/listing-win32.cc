// The listing on Windows: FindFirstFile and FindNextFile, in the ANSI code
// page, as cmd is handed the names.
#include <windows.h>

#include "listing.h"

bool list_test_files(int count, TestFiles* found) {
  WIN32_FIND_DATAA entry;
  const HANDLE search = FindFirstFileA("*", &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  TestFiles listed;
  do {
    note_test_file(entry.cFileName, count, &listed);
  } while (FindNextFileA(search, &entry) != 0);
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  (void)FindClose(search);
  if (complete) *found = listed;
  return complete;
}
