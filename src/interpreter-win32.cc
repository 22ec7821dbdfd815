// On Windows the real command interpreter and its ren do the work.
#include <cstdlib>

#include "interpreter.h"

int run_command(const char* line) { return std::system(line); }
