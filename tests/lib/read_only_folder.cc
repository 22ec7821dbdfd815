#include "read_only_folder.h"

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <utility>

namespace {

// The flags of the mount that holds path, which a remount in a user
// namespace must keep.
unsigned long mount_flags(const char* path) {
  struct statvfs st;
  if (statvfs(path, &st) != 0) return 0;
  unsigned long flags = 0;
  for (const auto& [has, flag] : {std::pair{ST_NOSUID, MS_NOSUID},
                                  {ST_NODEV, MS_NODEV},
                                  {ST_NOEXEC, MS_NOEXEC},
                                  {ST_NOATIME, MS_NOATIME},
                                  {ST_NODIRATIME, MS_NODIRATIME},
                                  {ST_RELATIME, MS_RELATIME}})
    if ((st.f_flag & has) != 0) flags |= flag;
  return flags;
}

}  // namespace

bool make_this_folder_read_only() {
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) return false;
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return false;
  const unsigned long kept = mount_flags(here);
  // The new mount is entered afresh: the old working folder lies beneath.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(here, here, nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, here, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept,
               nullptr) == 0 &&
         chdir(here) == 0;
}

#else

bool make_this_folder_read_only() { return false; }

#endif
