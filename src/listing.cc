#include "listing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kBitsPerWord = 64;
constexpr int kWords = 2 * kListedNumbers / kBitsPerWord;

// The record of the names listed: test1-K.in at bit 2K of sources and
// test1-K.out at 2K + 1, their new names likewise in new_names.  Static,
// as the program allocates no memory of its own; words_in_use bounds
// what the last listing set, so that the next one clears only that.
std::uint64_t sources[kWords];
std::uint64_t new_names[kWords];
int words_in_use = 0;

void note_listed(int number, bool output, std::uint64_t* bits,
                 TestFiles* found) {
  if (!found->records_names) {
    std::fill(sources, sources + words_in_use, 0);
    std::fill(new_names, new_names + words_in_use, 0);
    words_in_use = 0;
    found->records_names = true;
  }
  if (number >= kListedNumbers) return;
  const int bit = 2 * number + (output ? 1 : 0);
  const int word = bit / kBitsPerWord;
  words_in_use = std::max(words_in_use, word + 1);
  bits[word] |= std::uint64_t{1} << (bit % kBitsPerWord);
}

bool is_listed(int number, bool output, const std::uint64_t* bits,
               const TestFiles& found) {
  if (!found.records_names || number < 0 || number >= kListedNumbers)
    return false;
  const int bit = 2 * number + (output ? 1 : 0);
  return (bits[bit / kBitsPerWord] >> (bit % kBitsPerWord) & 1) != 0;
}

// Reads at p a number as the commands write it (no sign, no leading zero),
// up to max, followed by .in or .out; false for anything else.
bool read_name_end(const char* p, long long max, int* number, bool* output) {
  if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9'))
    return false;
  long long k = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    k = k * 10 + (*p - '0');
    if (k > max) return false;
  }
  *output = std::strcmp(p, ".out") == 0;
  if (!*output && std::strcmp(p, ".in") != 0) return false;
  *number = static_cast<int>(k);
  return true;
}

}  // namespace

void note_test_file(const char* name, int count, TestFiles* found) {
  int number = 0;
  bool output = false;
  // A new name, .(K+1).in or .out, of a pair the run renames.
  if (name[0] == '.') {
    if (read_name_end(name + 1, 2147483647, &number, &output) && number >= 1 &&
        number <= count)
      note_listed(number - 1, output, new_names, found);
    return;
  }
  // The source numbers of the commands go up to 2147483646.
  if (std::strncmp(name, "test1-", 6) != 0 ||
      !read_name_end(name + 6, 2147483646, &number, &output))
    return;
  if (number > found->highest) found->highest = number;
  if (number < count) {
    note_listed(number, output, sources, found);
    return;
  }
  if (found->above++ == 0 || number < found->first_above ||
      (number == found->first_above && !output)) {
    found->first_above = number;
    found->first_above_output = output;
  }
}

bool was_listed(const TestFiles& found, int number, bool output) {
  return is_listed(number, output, sources, found);
}

bool new_name_was_listed(const TestFiles& found, int number, bool output) {
  return is_listed(number, output, new_names, found);
}
