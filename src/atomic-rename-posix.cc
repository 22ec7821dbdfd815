// The one place that chooses among the forms of the atomic no-replace
// rename that configure found.
#include "atomic-rename-posix.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#if defined(TESTREN_FIRST_WAY_SYSCALL)
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

bool not_supported(int error) {
  return error == ENOTSUP ||
         error == EOPNOTSUPP;  // NOLINT(misc-redundant-expression)
}

#if defined(TESTREN_FIRST_WAY_RENAMEAT2)
int rename_atomically(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
// The filesystem does not know the flag (EINVAL), or the kernel predates
// the call (ENOSYS).
bool cannot_rename_atomically(int error) {
  return error == EINVAL || error == ENOSYS;
}
#elif defined(TESTREN_FIRST_WAY_SYSCALL)
// The same call as renameat2, for C libraries that do not wrap it.
int rename_atomically(const char* from, const char* to) {
  return static_cast<int>(
      syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}
bool cannot_rename_atomically(int error) {
  return error == EINVAL || error == ENOSYS;
}
#elif defined(TESTREN_FIRST_WAY_RENAMEATX_NP)
int rename_atomically(const char* from, const char* to) {
  return renameatx_np(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCL);
}
// A volume without the flag (FAT, exFAT, some network volumes) says it is
// not supported; EINVAL: a flag the driver does not know.
bool cannot_rename_atomically(int error) {
  return not_supported(error) || error == EINVAL;
}
#else
// No atomic no-replace rename on this system.  The first rename finds so,
// as on a kernel without the call, and the run goes on by the other ways.
int rename_atomically(const char* /*from*/, const char* /*to*/) {
  errno = ENOSYS;
  return -1;
}
bool cannot_rename_atomically(int error) { return error == ENOSYS; }
#endif
