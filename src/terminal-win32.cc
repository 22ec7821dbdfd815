// The console, not a file or a pipe that standard error was sent to.
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include "terminal.h"

bool error_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

long long monotonic_milliseconds() {
  LARGE_INTEGER count;
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency) ||
      !QueryPerformanceCounter(&count))
    return 0;
  // In two parts, so that a fast counter cannot overflow.
  const long long ticks = count.QuadPart;
  const long long hz = frequency.QuadPart;
  return ticks / hz * 1000 + ticks % hz * 1000 / hz;
}
