#include "warn.h"

#include <cstdarg>
#include <cstdio>

void warn(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("testren: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}
