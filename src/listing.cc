#include "listing.h"

#include <cstring>
#include <new>

namespace {

constexpr int kBitsPerWord = 64;

// Records test1-NUMBER.in or .out; a name it finds no memory for goes
// unrecorded, as the run needs it only to tell a vanished source apart.
void note_listed(int number, bool output, TestFiles* found) {
  if (number >= kListedNumbers) return;
  const long long bit = 2LL * number + (output ? 1 : 0);
  const auto word = static_cast<std::size_t>(bit / kBitsPerWord);
  try {
    if (word >= found->listed.size()) found->listed.resize(word + 1);
  } catch (const std::bad_alloc&) {
    return;
  }
  found->listed[word] |= std::uint64_t{1} << (bit % kBitsPerWord);
}

}  // namespace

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
  if (number < count) {
    note_listed(number, output, found);
    return;
  }
  if (found->above++ == 0 || number < found->first_above ||
      (number == found->first_above && !output)) {
    found->first_above = number;
    found->first_above_output = output;
  }
}

bool was_listed(const TestFiles& found, int number, bool output) {
  if (number < 0 || number >= kListedNumbers) return false;
  const long long bit = 2LL * number + (output ? 1 : 0);
  const auto word = static_cast<std::size_t>(bit / kBitsPerWord);
  return word < found.listed.size() &&
         (found.listed[word] >> (bit % kBitsPerWord) & 1) != 0;
}
