#include "warn.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

int progress_width = 0;  // of the progress line on the screen, 0 for none

}  // namespace

// printf-style rather than a parameter pack so that the compiler checks
// every format against its arguments.
void warn(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  clear_progress();
  va_list args;
  va_start(args, format);
  // A message that cannot be written has nowhere else to go.
  (void)fputs("testren: ", stderr);
  (void)vfprintf(stderr, format, args);
  (void)fputc('\n', stderr);
  va_end(args);
}

void show_progress(const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  char text[128];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) return;
  const int width = 9 + (length < static_cast<int>(sizeof text)
                             ? length
                             : static_cast<int>(sizeof text) - 1);
  // A shorter line than the one before is padded over it.
  (void)fprintf(stderr, "\rtestren: %s%*s", text,
                progress_width > width ? progress_width - width : 0, "");
  (void)fflush(stderr);
  if (width > progress_width) progress_width = width;
}

void clear_progress() {
  if (progress_width == 0) return;
  (void)fprintf(stderr, "\r%*s\r", progress_width, "");
  (void)fflush(stderr);
  progress_width = 0;
}
