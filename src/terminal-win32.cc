// The console, not a file or a pipe that standard error was sent to.
#include <io.h>
#include <stdio.h>

#include "terminal.h"

bool error_is_terminal() { return _isatty(_fileno(stderr)) != 0; }
