// On Windows the real command interpreter and its ren do the work.
#include <cstdlib>

#include "interpreter.h"

int run_command(const char* line) { return std::system(line); }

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
