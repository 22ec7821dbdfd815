// Reads a count from arbitrary bytes, as a file and through a pipe, and
// checks it against a plain re-reading of the same bytes: the status, the
// number and where reading stopped, which is where the next reader starts.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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

// Reads the count from the bytes as a file and returns the offset where
// reading stopped, or -1.
long read_from_file(const uint8_t* data, size_t size, CountStatus* status,
                    int* count) {
  static FILE* file = tmpfile();
  if (file == nullptr) abort();
  const int fd = fileno(file);
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      lseek(fd, 0, SEEK_SET) != 0)
    abort();
  *status = read_count(fd, count);
  return lseek(fd, 0, SEEK_CUR);
}

// The same through a pipe: how many bytes the reader left in it.
long read_from_pipe(const uint8_t* data, size_t size, CountStatus* status,
                    int* count) {
  int fds[2];
  if (pipe(fds) != 0) abort();
  if (write(fds[1], data, size) != static_cast<ssize_t>(size)) abort();
  close(fds[1]);
  *status = read_count(fds[0], count);
  long left = 0;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) left += n;
  close(fds[0]);
  return static_cast<long>(size) - left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Expected expected = reread(data, size);
  // A pipe holds 64 KiB on Linux; a larger input would wait for a reader.
  const bool through_pipe = size <= 65536;
  for (const bool pipe : {false, true}) {
    if (pipe && !through_pipe) continue;
    int count = 0;
    CountStatus status = CountStatus::kMissing;
    const long end = pipe ? read_from_pipe(data, size, &status, &count)
                          : read_from_file(data, size, &status, &count);
    if (status != expected.status) abort();
    if (status == CountStatus::kRead &&
        (count != expected.value || end != static_cast<long>(expected.end)))
      abort();
  }
  return 0;
}
