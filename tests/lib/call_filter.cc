/*
 * Builds a BPF program from the rules and installs it as a seccomp filter on the calling process.
 * filter_calls turns each rule into one block per system call that numbers lists for it, and ends
 * with a return that allows the call. A return ends the program, so the first matching rule
 * decides: kRename placed before kRenameWithFlags leaves the latter nothing to match.
 */
#include "call_filter.h"

#if __has_include(<linux/seccomp.h>)
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <vector>

namespace {

// The low 32 bits of the call's argument i, which a BPF word load reads.
constexpr unsigned argument(int i) {
  // args starts at byte 16, so argument(1) is 24, or 28 on a big-endian machine, where the low
  // half comes last.
  return static_cast<unsigned>(offsetof(seccomp_data, args) +
                               sizeof(__u64) * static_cast<unsigned>(i)
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                               + 4
#endif
  );
}

// kFolderFlag: O_DIRECTORY among the flags, the call's argument flags_at.
enum class Match { kAny, kFdEquals, kFlagsSet, kFolderFlag };

struct Number {
  long nr;
  Match match;
  int flags_at = 0;
};

// The system calls that do what call does on this machine.
std::vector<Number> numbers(Call call, int fd) {
  // Used for kFsync and kSyncfs alone; the other calls ignore fd.
  const Match on_fd = fd < 0 ? Match::kAny : Match::kFdEquals;
  switch (call) {
    case Call::kMknod:
      return {
#ifdef SYS_mknod
          {SYS_mknod, Match::kAny},
#endif
          {SYS_mknodat, Match::kAny}};
    case Call::kLink:
      return {
#ifdef SYS_link
          {SYS_link, Match::kAny},
#endif
          {SYS_linkat, Match::kAny}};
    case Call::kRename:
      return {
#ifdef SYS_rename
          {SYS_rename, Match::kAny},
#endif
#ifdef SYS_renameat
          {SYS_renameat, Match::kAny},
#endif
          {SYS_renameat2, Match::kAny}};
    case Call::kRenameWithFlags:
      return {{SYS_renameat2, Match::kFlagsSet}};
    case Call::kFsync:
      return {{SYS_fsync, on_fd}};
    case Call::kSyncfs:
      return {{SYS_syncfs, on_fd}};
    // open takes its flags after the path, openat after a descriptor and the path, hence 1 and 2.
    case Call::kOpenFolder:
      return {
#ifdef SYS_open
          {SYS_open, Match::kFolderFlag, 1},
#endif
          {SYS_openat, Match::kFolderFlag, 2}};
  }
  return {};
}

unsigned action(const Answer& answer) {
  if (answer.kind == Answer::kTrap) return SECCOMP_RET_TRAP;
  // The kernel takes the errno from the low 16 bits, so the mask keeps error out of the action
  // bits above.
  return SECCOMP_RET_ERRNO | (static_cast<unsigned>(answer.error) & 0xffff);
}

}  // namespace

bool filter_calls(std::initializer_list<Rule> rules) {
  std::vector<sock_filter> program;
  for (const Rule& rule : rules) {
    for (const Number& number : numbers(rule.call, rule.fd)) {
      // Each rule: the number, then its argument, then the answer; a
      // mismatch jumps past the rest of the rule.
      const bool argument_checked = number.match != Match::kAny;
      // A jump counts the instructions after itself: load, test and return make 3, a lone return
      // 1. A longer block needs a larger number here.
      const unsigned char rest = argument_checked ? 3 : 1;
      program.push_back(
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                 static_cast<unsigned>(number.nr), 0, rest));
      if (number.match == Match::kFdEquals) {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(0)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                   static_cast<unsigned>(rule.fd), 0, 1));
      } else if (number.match == Match::kFlagsSet) {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(4)));
        // The targets are reversed here: flags equal to 0 skip the return, anything else falls
        // into it.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
      } else if (number.match == Match::kFolderFlag) {
        program.push_back(
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(number.flags_at)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K,
                                   static_cast<unsigned>(O_DIRECTORY), 0, 1));
      }
      program.push_back(BPF_STMT(BPF_RET | BPF_K, action(rule.answer)));
    }
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog = {static_cast<unsigned short>(program.size()),
                      program.data()};
  // This must come first, as an unprivileged process may not install a filter without it; it stays
  // set even if the filter is then refused.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

#else

bool filter_calls(std::initializer_list<Rule> /*rules*/) { return false; }

#endif
