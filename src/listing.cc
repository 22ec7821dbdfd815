#include "listing.h"

#include <cstring>
#include <new>

namespace {

constexpr int kBitsPerWord = 64;

// Records the file of pair number in bits; a name it finds no memory for
// goes unrecorded, as the run needs it only to tell a vanished file apart.
void note_listed(int number, bool output, std::vector<std::uint64_t>& bits) {
  if (number >= kListedNumbers) return;
  const long long bit = 2LL * number + (output ? 1 : 0);
  const auto word = static_cast<std::size_t>(bit / kBitsPerWord);
  try {
    if (word >= bits.size()) bits.resize(word + 1);
  } catch (const std::bad_alloc&) {
    return;
  }
  bits[word] |= std::uint64_t{1} << (bit % kBitsPerWord);
}

bool is_listed(int number, bool output,
               const std::vector<std::uint64_t>& bits) {
  if (number < 0 || number >= kListedNumbers) return false;
  const long long bit = 2LL * number + (output ? 1 : 0);
  const auto word = static_cast<std::size_t>(bit / kBitsPerWord);
  return word < bits.size() && (bits[word] >> (bit % kBitsPerWord) & 1) != 0;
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
      note_listed(number - 1, output, found->new_names);
    return;
  }
  // The source numbers of the commands go up to 2147483646.
  if (std::strncmp(name, "test1-", 6) != 0 ||
      !read_name_end(name + 6, 2147483646, &number, &output))
    return;
  if (number > found->highest) found->highest = number;
  if (number < count) {
    note_listed(number, output, found->sources);
    return;
  }
  if (found->above++ == 0 || number < found->first_above ||
      (number == found->first_above && !output)) {
    found->first_above = number;
    found->first_above_output = output;
  }
}

bool was_listed(const TestFiles& found, int number, bool output) {
  return is_listed(number, output, found.sources);
}

bool new_name_was_listed(const TestFiles& found, int number, bool output) {
  return is_listed(number, output, found.new_names);
}
