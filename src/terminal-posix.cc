#include <unistd.h>

#include "terminal.h"

bool error_is_terminal() { return isatty(STDERR_FILENO) == 1; }
