#ifndef TESTREN_CALL_FILTER_H_
#define TESTREN_CALL_FILTER_H_

// Makes the kernel answer some system calls of this process and its
// children otherwise than it would, from now on: the failures a test
// cannot get from a real filesystem (Linux's seccomp).

#include <initializer_list>

// The calls a test can filter, by what they do; each stands for every
// system call that does it here (mknod and mknodat, say).
enum class Call {
  kMknod,
  kLink,
  kRename,           // rename, renameat and renameat2 with or without flags
  kRenameWithFlags,  // renameat2 with flags, as a no-replace rename makes it
  kFsync,
  kSyncfs,
  kOpenFolder,  // an open with O_DIRECTORY, as of "." or by opendir
};

// What a filtered call gets.
struct Answer {
  enum Kind { kError, kTrap } kind;
  int error;  // for kError
};
inline Answer fail_with(int error) { return {Answer::kError, error}; }
// The call is not made, and the process gets SIGSYS, whose handler may
// count it; the call then returns whatever its register held.
inline Answer trap() { return {Answer::kTrap, 0}; }

struct Rule {
  Call call;
  Answer answer;
  int fd = -1;  // only a call on this descriptor, or any when -1
};

// Installs the rules; every other call goes through.  False where this
// system or kernel cannot filter calls; a test then says it is skipped.
bool filter_calls(std::initializer_list<Rule> rules);

#endif  // TESTREN_CALL_FILTER_H_
