#include "count.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

// The bytes of the input as the count takes them, one at a time, read so
// that the next reader of the same input gets all that the count did not
// take.  A byte read from a pipe cannot be given back, and the number's
// end is known only once the byte after it has been read: a pipe, a socket
// or a device is read a byte at a time, and that byte is taken too.  A
// file is read in blocks, which costs one read for a count, and what was
// read past that byte is given back by moving the offset back.  A read of
// a terminal returns one line, which the user typed as a whole: the rest
// of the count's line is taken with it, since the shell would otherwise
// read it as a command.
class Input {
 public:
  explicit Input(int fd) : fd_(fd) {
#if defined(_WIN32)
    // Windows reads in text mode and turns CR LF into LF, so the bytes a
    // read returned do not say how far back to move: a file too is read a
    // byte at a time, a few reads for a count.
    chunk_ = isatty(fd) ? sizeof buffer_ : 1;
#else
    struct stat st;
    give_back_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    chunk_ = give_back_ || isatty(fd) ? sizeof buffer_ : 1;
#endif
  }
  // Gives back to a file what was read past the last byte taken.  It is
  // called, not left to a destructor, which would bring in the C++
  // runtime's unwinder that the program otherwise does without.
  void give_back_the_rest() {
    if (give_back_ && used_ < got_)
      (void)lseek(fd_, -static_cast<off_t>(got_ - used_), SEEK_CUR);
    give_back_ = false;
  }

  // The next byte, or EOF once the input has ended or cannot be read.
  int next() {
    if (used_ == got_ && !fill()) return EOF;
    return static_cast<unsigned char>(buffer_[used_++]);
  }

 private:
  bool fill() {
    if (ended_) return false;
    used_ = got_ = 0;
    for (;;) {
      const auto n = read(fd_, buffer_, static_cast<unsigned>(chunk_));
      if (n > 0) {
        got_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      ended_ = true;
      return false;
    }
  }

  int fd_;
  bool give_back_ = false;
  std::size_t chunk_ = 1;
  char buffer_[4096];
  std::size_t got_ = 0;
  std::size_t used_ = 0;
  bool ended_ = false;
};

CountStatus parse_count(Input& in, int* count, int* ended_by) {
  int c = in.next();
  while (c != EOF && std::isspace(c)) c = in.next();

  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = in.next();
  }
  if (c == EOF || !std::isdigit(c)) return CountStatus::kMissing;

  // The magnitude is kept in 64 bits so that -2147483648 fits, and checked
  // after every digit so that an endless run of digits is refused early.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  for (; c != EOF && std::isdigit(c); c = in.next()) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) return CountStatus::kOutOfRange;
  }
  *count = static_cast<int>(negative ? -magnitude : magnitude);
  *ended_by = c;
  return CountStatus::kRead;
}

}  // namespace

CountStatus read_count(int fd, int* count, int* ended_by) {
  Input in(fd);
  int end = EOF;
  const CountStatus status = parse_count(in, count, &end);
  if (ended_by != nullptr) *ended_by = end;
  in.give_back_the_rest();
  return status;
}
