# What this POSIX system offers the interpreter, found by compiling the
# very calls the program makes: first, the first way it renames, an atomic
# rename that never replaces the new name, in whatever form this system's
# C library offers it; then the placeholder's mknodat, the look-ups that
# ask a server, and the calls that get the renames onto the disk.  The checks compile the very call the program makes, so no
# system is recognised by its name.  TESTREN_ATOMIC_RENAME chooses:
#   ON            the first of the ways below that compiles here;
#   OFF           none, so files go by link and unlink, folders by placeholder
#                 (the way of the BSDs and illumos);
#   renameat2, syscall or renameatx_np
#                 that way, or configure fails where it does not compile.
# The choice reaches src/atomic-rename-posix.cc as one definition,
# TESTREN_FIRST_WAY_<WAY>, in TESTREN_POSIX_DEFINITIONS with the other
# findings below, for every target that compiles the renames and the
# flush (TESTREN_POSIX_SOURCES, src/CMakeLists.txt).
include(CheckCXXSourceCompiles)

set(TESTREN_ATOMIC_RENAME ON CACHE STRING
    "The first way of renaming: ON (found by checks), OFF, renameat2, syscall or renameatx_np")
set_property(CACHE TESTREN_ATOMIC_RENAME PROPERTY STRINGS
             ON OFF renameat2 syscall renameatx_np)

# glibc 2.28 and later.
set(first_way_renameat2 [[
  #include <fcntl.h>
  #include <stdio.h>
  int main() { return renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE); }
]])
# Linux with a C library that lacks the wrapper: musl, glibc before 2.28.
set(first_way_syscall [[
  #include <fcntl.h>
  #include <linux/fs.h>
  #include <sys/syscall.h>
  #include <unistd.h>
  int main() {
    return static_cast<int>(
        syscall(SYS_renameat2, AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE));
  }
]])
# macOS 10.12 and later.
set(first_way_renameatx_np [[
  #include <fcntl.h>
  #include <stdio.h>
  int main() { return renameatx_np(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_EXCL); }
]])
set(first_way_description_renameat2 "renameat2 with RENAME_NOREPLACE")
set(first_way_description_syscall
    "the renameat2 system call with RENAME_NOREPLACE from <linux/fs.h>")
set(first_way_description_renameatx_np "renameatx_np with RENAME_EXCL")

set(ways renameat2 syscall renameatx_np)
if(NOT TESTREN_ATOMIC_RENAME)
  set(ways)
elseif(NOT TESTREN_ATOMIC_RENAME STREQUAL "ON")
  if(NOT TESTREN_ATOMIC_RENAME IN_LIST ways)
    message(FATAL_ERROR "TESTREN_ATOMIC_RENAME=${TESTREN_ATOMIC_RENAME}: "
            "say ON, OFF, renameat2, syscall or renameatx_np")
  endif()
  set(ways ${TESTREN_ATOMIC_RENAME})
endif()

set(TESTREN_FIRST_WAY none)
set(CMAKE_REQUIRED_QUIET ON)
foreach(way ${ways})
  check_cxx_source_compiles("${first_way_${way}}" TESTREN_HAS_${way})
  if(TESTREN_HAS_${way})
    set(TESTREN_FIRST_WAY ${way})
    break()
  endif()
endforeach()
unset(CMAKE_REQUIRED_QUIET)

if(TESTREN_FIRST_WAY STREQUAL "none")
  if(ways AND NOT TESTREN_ATOMIC_RENAME STREQUAL "ON")
    unset(TESTREN_HAS_${ways} CACHE)  # look again next time
    message(FATAL_ERROR "TESTREN_ATOMIC_RENAME=${TESTREN_ATOMIC_RENAME}: "
            "${first_way_description_${TESTREN_ATOMIC_RENAME}} does not "
            "compile here")
  endif()
  message(STATUS "First way of renaming: none; files go by link and unlink, "
          "folders by placeholder")
else()
  message(STATUS "First way of renaming: "
          "${first_way_description_${TESTREN_FIRST_WAY}}")
endif()
string(TOUPPER ${TESTREN_FIRST_WAY} way)
set(TESTREN_POSIX_DEFINITIONS TESTREN_FIRST_WAY_${way})

# The placeholder of the placeholder way is made with mknodat where the C library
# declares it (not macOS before 13, whose SDKs lack it); elsewhere, and
# where a filesystem refuses it, with an exclusive open.
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
  #include <fcntl.h>
  #include <sys/stat.h>
  int main() { return mknodat(AT_FDCWD, "a", S_IFREG | 0600, 0); }
]] TESTREN_HAS_MKNODAT)
unset(CMAKE_REQUIRED_QUIET)
if(TESTREN_HAS_MKNODAT)
  list(APPEND TESTREN_POSIX_DEFINITIONS TESTREN_HAS_MKNODAT)
endif()

# Whether two names hold one file is decided, once a rename has failed, by
# look-ups that ask a network filesystem's server rather than the client's
# cache: statx with AT_STATX_FORCE_SYNC, through the C library (glibc 2.28
# and later) or else as the system call (musl, older glibc).  Elsewhere the
# plain look-up.  The choice reaches src/link-rename-posix.cc as one definition,
# TESTREN_FRESH_LOOKUP_<WAY>.
set(fresh_lookup_statx [[
  #include <fcntl.h>
  #include <sys/stat.h>
  #include <sys/sysmacros.h>
  int main() {
    struct statx found;
    return statx(AT_FDCWD, "a", AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                 STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK, &found) +
           static_cast<int>(makedev(found.stx_dev_major, found.stx_dev_minor));
  }
]])
set(fresh_lookup_syscall [[
  #include <fcntl.h>
  #include <linux/stat.h>
  #include <sys/stat.h>
  #include <sys/syscall.h>
  #include <sys/sysmacros.h>
  #include <unistd.h>
  int main() {
    struct statx found;
    return static_cast<int>(
        syscall(SYS_statx, AT_FDCWD, "a", AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_NLINK, &found) +
        makedev(found.stx_dev_major, found.stx_dev_minor));
  }
]])
set(TESTREN_FRESH_LOOKUP none)
set(CMAKE_REQUIRED_QUIET ON)
foreach(way statx syscall)
  check_cxx_source_compiles("${fresh_lookup_${way}}" TESTREN_HAS_FRESH_LOOKUP_${way})
  if(TESTREN_HAS_FRESH_LOOKUP_${way})
    set(TESTREN_FRESH_LOOKUP ${way})
    string(TOUPPER ${way} way)
    list(APPEND TESTREN_POSIX_DEFINITIONS TESTREN_FRESH_LOOKUP_${way})
    break()
  endif()
endforeach()
unset(CMAKE_REQUIRED_QUIET)
message(STATUS "Look-ups that ask the server: ${TESTREN_FRESH_LOOKUP}")
# A file's birth time, which tells a stopped run's reserved name on vfat
# (src/stopped-run-posix.cc), comes by the same statx.
if(NOT TESTREN_FRESH_LOOKUP STREQUAL "none")
  string(TOUPPER ${TESTREN_FRESH_LOOKUP} way)
  list(APPEND TESTREN_POSIX_DEFINITIONS TESTREN_BIRTH_TIME_${way})
endif()

# The flush at the end of a run (src/flush-posix.cc).  syncfs writes out
# everything the folder's filesystem holds unwritten, the renamed files' own
# records among them: through the C library (glibc 2.14 and later, musl),
# or else as the system call.
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
  #include <unistd.h>
  int main() { return syncfs(0); }
]] TESTREN_HAS_SYNCFS)
if(NOT TESTREN_HAS_SYNCFS)
  check_cxx_source_compiles([[
    #include <sys/syscall.h>
    #include <unistd.h>
    int main() { return static_cast<int>(syscall(SYS_syncfs, 0)); }
  ]] TESTREN_HAS_SYNCFS_SYSCALL)
endif()
# The filesystem's type, for the filesystems whose rename leaves the file's
# own record to a later write (Linux's vfat), where each renamed file is
# written out before the next rename.
check_cxx_source_compiles([[
  #include <linux/magic.h>
  #include <sys/vfs.h>
  int main() {
    struct statfs found;
    return fstatfs(0, &found) + (found.f_type == MSDOS_SUPER_MAGIC);
  }
]] TESTREN_HAS_FILESYSTEM_TYPE)
# Linux: where a file's contents lie on the disk, asked without privilege,
# so that a name in the way that shares them with the source is told.
check_cxx_source_compiles([[
  #include <linux/fiemap.h>
  #include <linux/fs.h>
  #include <sys/ioctl.h>
  int main() {
    struct fiemap map = {};
    return ioctl(0, FS_IOC_FIEMAP, &map);
  }
]] TESTREN_HAS_FIEMAP)
# macOS: fsync leaves the data in the drive's cache; F_FULLFSYNC asks the
# drive to write it.
check_cxx_source_compiles([[
  #include <fcntl.h>
  int main() { return fcntl(0, F_FULLFSYNC); }
]] TESTREN_HAS_F_FULLFSYNC)
unset(CMAKE_REQUIRED_QUIET)
set(flush "fsync on the folder")
if(TESTREN_HAS_F_FULLFSYNC)
  set(flush "F_FULLFSYNC on the folder, else fsync")
endif()
foreach(finding SYNCFS SYNCFS_SYSCALL FILESYSTEM_TYPE FIEMAP F_FULLFSYNC)
  if(TESTREN_HAS_${finding})
    list(APPEND TESTREN_POSIX_DEFINITIONS TESTREN_HAS_${finding})
  endif()
endforeach()
if(TESTREN_HAS_SYNCFS)
  set(flush "syncfs, then ${flush}")
elseif(TESTREN_HAS_SYNCFS_SYSCALL)
  set(flush "the syncfs system call, then ${flush}")
endif()
if(TESTREN_HAS_FILESYSTEM_TYPE)
  set(flush "${flush}; on vfat, fsync of each renamed file")
endif()
message(STATUS "Flush to the disk: ${flush}")
