/*
 * Answers both questions with direct POSIX calls, keeping no state.
 */
#include <time.h>
#include <unistd.h>

#include "terminal.h"

bool error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

long long monotonic_milliseconds() {
  timespec now = {};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  // Widened first: times 1000, a 32-bit time_t would overflow past 2147483 seconds.
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
