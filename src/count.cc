#include "count.h"

#include <cctype>
#include <cstdint>

CountStatus read_count(std::FILE* in, int* count) {
  int c = std::getc(in);
  while (c != EOF && std::isspace(c)) c = std::getc(in);

  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = std::getc(in);
  }
  if (c == EOF || !std::isdigit(c)) return CountStatus::kMissing;

  // The magnitude is kept in 64 bits so that -2147483648 fits, and checked
  // after every digit so that an endless run of digits is refused early.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  for (; c != EOF && std::isdigit(c); c = std::getc(in)) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return CountStatus::kOutOfRange;
  }
  *count = static_cast<int>(negative ? -magnitude : magnitude);
  return CountStatus::kRead;
}
