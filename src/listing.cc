#include "listing.h"

#include <cstring>

void note_test_file(const char* name, int count, TestFiles* found) {
  if (std::strncmp(name, "test1-", 6) != 0) return;
  const char* p = name + 6;
  if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9')) return;
  // The source numbers of the commands go up to 2147483646.
  long long k = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    k = k * 10 + (*p - '0');
    if (k > 2147483646) return;
  }
  const bool output = std::strcmp(p, ".out") == 0;
  if (!output && std::strcmp(p, ".in") != 0) return;
  const int number = static_cast<int>(k);
  if (number > found->highest) found->highest = number;
  if (number < count) return;
  if (found->above++ == 0 || number < found->first_above ||
      (number == found->first_above && !output)) {
    found->first_above = number;
    found->first_above_output = output;
  }
}
