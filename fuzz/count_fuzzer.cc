// Reads a count from arbitrary bytes and checks it against a plain
// re-reading of the same bytes: the status, the number and where reading
// stopped.
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "count.h"

namespace {

struct Expected {
  CountStatus status;
  long long value;
  size_t end;  // offset just past the last character the reader may take
};

Expected reread(const uint8_t* data, size_t size) {
  size_t i = 0;
  while (i < size && std::isspace(data[i])) ++i;
  bool negative = false;
  if (i < size && (data[i] == '+' || data[i] == '-'))
    negative = data[i++] == '-';
  const size_t digits = i;
  while (i < size && std::isdigit(data[i])) ++i;
  if (i == digits) return {CountStatus::kMissing, 0, 0};
  std::string number(reinterpret_cast<const char*>(data) + digits, i - digits);
  number.erase(0, number.find_first_not_of('0'));
  if (number.size() > 10) return {CountStatus::kOutOfRange, 0, 0};
  long long value = number.empty() ? 0 : std::stoll(number);
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX)
    return {CountStatus::kOutOfRange, 0, 0};
  return {CountStatus::kRead, value, i < size ? i + 1 : size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FILE* in = fmemopen(bytes.data(), size, "r");
  if (in == nullptr) return 0;  // fmemopen refuses an empty buffer
  int count = 0;
  const CountStatus status = read_count(in, &count);
  const long end = ftell(in);
  fclose(in);

  const Expected expected = reread(data, size);
  if (status != expected.status) abort();
  if (status == CountStatus::kRead &&
      (count != expected.value || end != static_cast<long>(expected.end)))
    abort();
  return 0;
}
