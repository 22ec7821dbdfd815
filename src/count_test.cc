/*
 * Puts read_count to the same texts from a temporary file and from a pipe, and checks the status,
 * the number stored and the bytes left for the next reader. An Input is built around the text,
 * read_count takes what it needs from its descriptor, and only then does rest() drain the
 * remainder. Two further tests cover a very long run of digits and a pseudo-terminal, where the
 * rest of the line goes with the number.
 */
#include "count.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>

namespace {

// Standard input as a file, or as a pipe whose writer has written it all
// and gone; the rest of it, after the count, as the next reader gets it.
enum class Source { kFile, kPipe };

// Owns the descriptor and, for a pipe, the thread that fills it. Reading moves the one shared
// position, so rest() gives its text only once.
class Input {
 public:
  Input(Source source, const std::string& text) {
    if (source == Source::kFile) {
      file_ = std::tmpfile();
      EXPECT_NE(file_, nullptr);
      fd_ = fileno(file_);
      EXPECT_EQ(write(fd_, text.data(), text.size()),
                static_cast<ssize_t>(text.size()));
      // The write left the offset at the end of the text; without going back, read_count would
      // meet an empty input.
      EXPECT_EQ(lseek(fd_, 0, SEEK_SET), 0);
      return;
    }
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fd_ = fds[0];
    // A text larger than the pipe holds waits for its reader.
    writer_ = std::thread([text, out = fds[1]] {
      // The thread works on its own copy of text, since the caller's string may be a temporary
      // gone once the constructor returns. A write may take only part of it, hence the loop.
      for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(out, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // The reader sees the end of input only once the writing end is closed; rest() would
      // otherwise wait forever.
      close(out);
    });
  }
  ~Input() {
    (void)rest();  // lets the writer finish
    // Joined before the reading end is closed, or a writer still at work could be killed by
    // SIGPIPE.
    if (writer_.joinable()) writer_.join();
    // fclose also closes fd_, which belongs to the stream; only a pipe's descriptor is closed
    // directly.
    if (file_ != nullptr)
      EXPECT_EQ(std::fclose(file_), 0);
    else
      close(fd_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  int fd() const { return fd_; }
  std::string rest() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  std::FILE* file_ = nullptr;
  int fd_ = -1;
  std::thread writer_;
};

struct CountCase {
  const char* input;
  CountStatus status;
  int count;         // meaningful when status is kRead
  const char* rest;  // what the next reader gets
};

// GoogleTest calls this to show a failing case by its input.
void PrintTo(const CountCase& c, std::ostream* os) {
  *os << '"' << c.input << '"';
}

class ReadCountTest
    : public testing::TestWithParam<std::tuple<CountCase, Source>> {};

TEST_P(ReadCountTest, ReadsLikeScanfWithoutOverflowAndLeavesTheRest) {
  const CountCase& c = std::get<0>(GetParam());
  Input in(std::get<1>(GetParam()), c.input);
  // A value that no case expects, so that a wrongly stored or a missing number shows.
  int count = -12345;
  EXPECT_EQ(read_count(in.fd(), &count), c.status);
  if (c.status == CountStatus::kRead)
    EXPECT_EQ(count, c.count);
  else
    EXPECT_EQ(count, -12345) << "a refused count must not be stored";
  EXPECT_EQ(in.rest(), c.rest);
}

// The character that ends or refuses the number is gone from the rest: "2abc" gives 2 and leaves
// "bc", "+-2" is refused at the minus and leaves "2".
INSTANTIATE_TEST_SUITE_P(
    Inputs, ReadCountTest,
    testing::Combine(
        testing::Values(
            CountCase{"20", CountStatus::kRead, 20, ""},
            CountCase{"20\n", CountStatus::kRead, 20, ""},
            CountCase{"1\nsecond line\n", CountStatus::kRead, 1,
                      "second line\n"},
            CountCase{"3\r\nnext", CountStatus::kRead, 3, "\nnext"},
            CountCase{" \t\n\r\v\f7", CountStatus::kRead, 7, ""},
            CountCase{"+2", CountStatus::kRead, 2, ""},
            CountCase{"-3", CountStatus::kRead, -3, ""},
            CountCase{"0", CountStatus::kRead, 0, ""},
            CountCase{"-0", CountStatus::kRead, 0, ""},
            CountCase{"007", CountStatus::kRead, 7, ""},
            CountCase{"2 9", CountStatus::kRead, 2, "9"},
            CountCase{"2abc", CountStatus::kRead, 2, "bc"},
            CountCase{"2.5", CountStatus::kRead, 2, "5"},
            CountCase{"0x10", CountStatus::kRead, 0, "10"},
            CountCase{"2147483647", CountStatus::kRead, INT_MAX, ""},
            CountCase{"-2147483648", CountStatus::kRead, INT_MIN, ""},
            CountCase{"000000000000000002147483647", CountStatus::kRead,
                      INT_MAX, ""},
            CountCase{"", CountStatus::kMissing, 0, ""},
            CountCase{" \n\t ", CountStatus::kMissing, 0, ""},
            CountCase{"abc", CountStatus::kMissing, 0, "bc"},
            CountCase{"-", CountStatus::kMissing, 0, ""},
            CountCase{"+", CountStatus::kMissing, 0, ""},
            CountCase{"+-2", CountStatus::kMissing, 0, "2"},
            CountCase{"- 2", CountStatus::kMissing, 0, "2"},
            CountCase{"2147483648", CountStatus::kOutOfRange, 0, ""},
            CountCase{"-2147483649", CountStatus::kOutOfRange, 0, ""},
            CountCase{"99999999999999999999999999", CountStatus::kOutOfRange, 0,
                      "9999999999999999"}),
        testing::Values(Source::kFile, Source::kPipe)));

// Standard input may go on without end (yes 3 | testren); the reader must
// stop right after the number, and refuse an endless number early.
TEST(ReadCountTest, ReadsNoFurtherThanItMust) {
  for (const Source source : {Source::kFile, Source::kPipe}) {
    const std::string digits(100000, '9');
    Input in(source, digits);
    int count = 0;
    ASSERT_EQ(read_count(in.fd(), &count), CountStatus::kOutOfRange);
    // Nine nines, 999999999, still fit; the tenth makes 9999999999, above 2147483647, so ten
    // digits are taken and 99990 remain.
    EXPECT_EQ(in.rest().size(), digits.size() - 10)
        << "read on after the number left the range";
  }
}

// A terminal gives the line the user typed as a whole; what follows the
// number on it is taken with it, and the next line left to the shell.
TEST(ReadCountTest, TakesTheCountsLineFromATerminal) {
  // O_NOCTTY keeps the terminal from becoming the test process's controlling one.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const char* name = ptsname(terminal);
  ASSERT_NE(name, nullptr);
  const int user_side = open(name, O_RDWR | O_NOCTTY);
  ASSERT_GE(user_side, 0);
  const std::string typed = "  3 pairs\nls\n";
  ASSERT_EQ(write(terminal, typed.data(), typed.size()),
            static_cast<ssize_t>(typed.size()));

  int count = 0;
  EXPECT_EQ(read_count(user_side, &count), CountStatus::kRead);
  EXPECT_EQ(count, 3);
  // Waits at most five seconds, so that a lost second line fails the test instead of blocking the
  // read below.
  pollfd ready = {user_side, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1) << "the next line was taken too";
  char next[64];
  const ssize_t n = read(user_side, next, sizeof next);
  EXPECT_EQ(std::string(next, n > 0 ? static_cast<size_t>(n) : 0), "ls\n");
  close(user_side);
  close(terminal);
}

}  // namespace
