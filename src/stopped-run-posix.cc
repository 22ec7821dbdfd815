// The run's mark in a folder whose renames reserve their new names first,
// and the empty new name that a stopped run left, told from a user's.
//
// The mark is made before the run's first reserved name and written out
// before it (one write and one flush a run), so that every reserved name
// on the disk is younger than a mark there.  A user's empty file made
// before the stopped run began is older than its mark; a run's own mark
// vouches for nothing (the run itself leaves no empty name behind while it
// runs), and a run that finds none takes every empty file for a user's.
// A run killed leaves one reserved name at most, so a run takes one at
// most.  Where the birth time cannot be read, nothing is taken.
#include "stopped-run-posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "folder-posix.h"

#if defined(TESTREN_BIRTH_TIME_STATX) || defined(TESTREN_BIRTH_TIME_SYSCALL)
#if defined(TESTREN_BIRTH_TIME_SYSCALL)
#include <linux/stat.h>
#include <sys/syscall.h>
#endif
#define TESTREN_HAS_BIRTH_TIME 1
#endif

namespace {

// A moment in hundredths of a second, FAT's finest for a file's birth: a
// time read back from the disk is cut to it, one still held in memory is
// not, and the two are compared alike.
using Stamp = long long;

Stamp stamp(long long seconds, long nanoseconds) {
  return seconds * 100 + nanoseconds / 10000000;
}

Stamp now() {
  timespec t = {};
  (void)clock_gettime(CLOCK_REALTIME, &t);
  return stamp(t.tv_sec, t.tv_nsec);
}

// Waits until the clock is two hundredths past the mark's birth, so that
// every name reserved after it is born in a later hundredth: once a run.
void outlive(Stamp born) {
  while (now() < born + 2) {
    const timespec step = {0, 5000000};
    (void)nanosleep(&step, nullptr);
  }
}

// What the run knows of the mark.
struct Mark {
  bool looked = false;    // mark_the_run has been called
  bool made = false;      // this run made it
  bool found = false;     // a mark it did not make, as a plain file
  bool has_time = false;  // the found mark's birth time is known
  Stamp born = 0;
  // This run has renamed a file, or taken a stopped run's name: a stopped
  // run went in ascending order, so what it left lies before any name a
  // later run renames.
  bool renamed_one = false;
};
Mark mark;

// A plain file's birth time and size, without following a link; false
// where it cannot be read.
bool look_up(const char* name, Stamp* born, long long* size, bool* plain) {
#if defined(TESTREN_HAS_BIRTH_TIME)
  struct statx found;
  const unsigned mask = STATX_TYPE | STATX_SIZE | STATX_NLINK | STATX_BTIME;
#if defined(TESTREN_BIRTH_TIME_STATX)
  const int result = statx(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, mask, &found);
#else
  const int result = static_cast<int>(
      syscall(SYS_statx, AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, mask, &found));
#endif
  if (result != 0 || (found.stx_mask & STATX_BTIME) == 0) return false;
  *plain = S_ISREG(found.stx_mode) && found.stx_nlink == 1;
  *size = static_cast<long long>(found.stx_size);
  *born = stamp(found.stx_btime.tv_sec, found.stx_btime.tv_nsec);
  return true;
#else
  (void)name;
  (void)born;
  (void)size;
  (void)plain;
  return false;
#endif
}

}  // namespace

void mark_the_run(void (*write_entry)()) {
  if (mark.looked) return;
  mark.looked = true;
#if defined(TESTREN_HAS_BIRTH_TIME)
  const int fd =
      write_entry == nullptr
          ? (errno = EEXIST, -1)
          : openat(AT_FDCWD, kRunMark,
                   O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    mark.made = true;
    write_entry();
    Stamp born = 0;
    long long size = 0;
    bool plain = false;
    if (look_up(kRunMark, &born, &size, &plain)) outlive(born);
    return;
  }
  long long size = 0;
  bool plain = false;
  mark.found = errno == EEXIST &&
               look_up(kRunMark, &mark.born, &size, &plain) && plain &&
               size == 0;
  mark.has_time = mark.found;
#else
  (void)write_entry;
#endif
}

bool reserved_by_stopped_run(const char* to) {
  if (!mark.found || !mark.has_time || mark.renamed_one) return false;
  Stamp born = 0;
  long long size = 0;
  bool plain = false;
  if (!look_up(to, &born, &size, &plain) || !plain || size != 0) return false;
  // Born after the mark, in a later hundredth, and not in the future.
  if (born <= mark.born || born > now()) return false;
  // Spelled as the reservation spells it: a case-blind folder finds an
  // empty .5.IN of the user's under .5.in too.
  char spelling[kNameRoom];
  if (!find_spelling(to, spelling) || std::strcmp(spelling, to) != 0)
    return false;
  mark.renamed_one = true;
  return true;
}

void note_renamed() { mark.renamed_one = true; }

void unmark_the_run(bool ran_every_command) {
  // A run that ends by itself, stopped or not, has no reserved name left;
  // a mark it found may stand for a name past where it stopped.
  if (mark.made || (mark.found && ran_every_command)) {
    struct stat st;
    // Only an empty plain file: never a user's file of that name.
    if (fstatat(AT_FDCWD, kRunMark, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_size == 0)
      (void)unlinkat(AT_FDCWD, kRunMark, 0);
  }
  mark = {};
}
