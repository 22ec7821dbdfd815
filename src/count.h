#ifndef TESTREN_COUNT_H_
#define TESTREN_COUNT_H_

enum class CountStatus {
  kRead,        // *count holds the number
  kMissing,     // input ended, or no digit followed the blanks and the sign
  kOutOfRange,  // the number does not fit a signed 32-bit integer
};

// Reads a decimal integer from the descriptor fd the way scanf("%d")
// does: leading white space is skipped, one sign is allowed, and the
// number ends at the first character that cannot continue it.  Unlike
// scanf it never overflows: it stops reading as soon as the digits so far
// leave the int range.  It takes from fd the number and the one character
// that ended it, and leaves what follows to the next reader of fd; from a
// terminal it takes the whole line the number ends in.
// When ended_by is given and the number was read, *ended_by is the
// character that ended it, or EOF.
CountStatus read_count(int fd, int* count, int* ended_by = nullptr);

#endif  // TESTREN_COUNT_H_
