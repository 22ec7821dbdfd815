// On Windows the real command interpreter and its ren do the work.
#include <cstdlib>

#include "interpreter.h"

int run_command(const char* line) { return std::system(line); }

// Windows sets removable drives for quick removal by default and writes
// their changes through: a ren is on the stick once it has returned.
int flush_to_disk() { return 0; }
