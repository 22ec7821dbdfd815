// On Windows the real command interpreter and its ren do the work.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interpreter.h"
#include "warn.h"

namespace {

// Whether name is there, and whether as a folder.
bool exists(const char* name, bool* folder) {
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  *folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

}  // namespace

// The lines are testren's own: "ren FROM TO", with one or two blanks
// after ren and two plain names.
int preview_command(const char* line) {
  char from[100];
  char to[100];
  if (std::sscanf(line, "ren %99s %99s", from, to) != 2) {
    warn("unknown command: %s", line);
    return kCommandFailed;
  }
  bool folder = false;
  if (!exists(from, &folder)) {
    bool new_folder = false;
    return exists(to, &new_folder) && !new_folder ? kAlreadyRenamed
                                                  : kSourceMissing;
  }
  if (!exists(to, &folder)) return 0;
  warn("ren %s %s: %s is there already", from, to, to);
  return kNameInTheWay;
}

// cmd has said why a ren failed; one whose file looks already renamed, as
// in a rerun of a finished batch, is told so, and fails no batch.
int run_command(const char* line) {
  const int status = std::system(line);
  if (status == 0) return 0;
  bool folder = false;
  char from[100];
  char to[100];
  if (std::sscanf(line, "ren %99s %99s", from, to) == 2 &&
      !exists(from, &folder) && exists(to, &folder) && !folder)
    return kAlreadyRenamed;
  return status;
}

// cmd reports a missing source itself, and the run counts it as failed.
const char* advice_on_vanished_sources() { return nullptr; }

// Windows sets removable drives for quick removal by default and writes
// their changes through: a ren is on the stick once it has returned.  On
// a fixed drive, or a stick set for performance, the renames wait in the
// cache a few seconds.  FlushFileBuffers would write them out, but only on
// a handle opened for writing to each renamed file (or to the volume, which
// takes an administrator): a read-only test file, or one another program
// holds open, would fail a run whose renames all succeeded.  So nothing is
// asked for here, and the docs say what status 0 then means.
int flush_to_disk() { return 0; }
