#include "warn.h"

#include <stdarg.h>
#include <stdio.h>

// printf-style rather than a parameter pack so that the compiler checks
// every format against its arguments.
void warn(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  va_list args;
  va_start(args, format);
  // A message that cannot be written has nowhere else to go.
  (void)fputs("testren: ", stderr);
  (void)vfprintf(stderr, format, args);
  (void)fputc('\n', stderr);
  va_end(args);
}
