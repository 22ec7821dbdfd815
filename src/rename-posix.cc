// Which way a rename takes, from the cheapest and safest to the one that
// works everywhere: each is taken only when the filesystem refuses the one
// before it for want of support; any other error is the rename's own and
// is reported as it is.  And what is done about a new name found taken.
#include "rename-posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atomic-rename-posix.h"
#include "flush-posix.h"
#include "in-the-way-posix.h"
#include "interpreter.h"
#include "link-rename-posix.h"
#include "placeholder-rename-posix.h"
#include "probe-posix.h"
#include "reserve-posix.h"
#include "stop.h"
#include "stopped-run-posix.h"
#include "warn.h"

namespace {

int rename_by_supported_way(Folder& folder, const char* from, const char* to) {
  if (!folder.lacks_atomic_rename) {
    if (rename_atomically(from, to) == 0) return 0;
    // A plain rename would overwrite; a link cannot.
    if (!cannot_rename_atomically(errno)) return -1;
    folder.lacks_atomic_rename = true;
  }
  if (!folder.lacks_hard_links) {
    if (rename_by_link(from, to) == 0) return 0;
    const int error = errno;
    if (!no_hard_link(error)) return -1;
    // Any folder gets EPERM, and a file with too many links EMLINK: they
    // go by placeholder, and the run keeps the link way.
    struct stat source;
    if (error == EMLINK ||
        fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(source.st_mode))
      return rename_by_placeholder(folder, from, to);
    // A refusal of links on the filesystem, or of this one file (Linux's
    // fs.protected_hardlinks): a link of the run's own file tells them
    // apart.  A refusal of the file stays that rename's own failure, and
    // the rest of the run keeps the link way, by which a kill never leaves
    // an empty file.
    probe_folder(folder);
    if (folder.hard_links == Known::kYes ||
        (folder.hard_links == Known::kUnknown && error == EPERM &&
         link_may_be_withheld(from, source))) {
      errno = error;
      return -1;
    }
    // A plain file refused shows that the filesystem has no links at all,
    // once the placeholder way has renamed it: a file that is immutable or
    // append-only refuses a link and a rename alike.
    if (rename_by_placeholder(folder, from, to) != 0) return -1;
    folder.lacks_hard_links = true;
    return 0;
  }
  return rename_by_placeholder(folder, from, to);
}

// Finishes a rename over a placeholder in the way: one that a run stopped
// between its placeholder and its rename left, or that another run has
// just made and is about to rename over.  The source goes over it, as the
// placeholder way's own rename does, rather than the placeholder being
// removed first: should the other run rename the source in between, its
// file stands there, maybe as empty, and this rename then finds no source
// and takes nothing away.  That is done only where the filesystem lacks
// the atomic rename, where the placeholder way's drivers leave the new
// name as asked; a rerun may meet the placeholder before any rename has
// shown the way, since the kernel answers a no-replace rename over an
// existing name itself (Linux for FUSE, and macOS), and then asks.  On a
// filesystem with the atomic rename the placeholder comes from another
// system, and a plain rename over it may keep its spelling (Linux's vfat
// does): there it is kept and reported, with the file that holds the
// contents.
int finish_over_placeholder(Folder& folder, const char* from, const char* to) {
  probe_folder(folder);
  if (!folder.lacks_atomic_rename) {
    errno = EEXIST;
    return -1;
  }
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

}  // namespace

int rename_no_replace(Folder& folder, const char* from, const char* to,
                      NameInTheWay* in_the_way) {
  NameInTheWay looked;
  NameInTheWay& found = in_the_way != nullptr ? *in_the_way : looked;
  found.taken = false;
  if (rename_by_supported_way(folder, from, to) == 0) return 0;
  const int error = errno;
  if (error != EEXIST) return -1;
  // The new name already holds the very file: a rename by link that was
  // cut short between the link and the removal of the old name, by a kill
  // or by another run in the same folder.  Whichever way refused the name,
  // finishing it is all that is left to do.
  if (two_names_of_one_file(from, to))
    return unlinkat(AT_FDCWD, from, 0) == 0 || errno == ENOENT ? 0 : -1;
  const bool taken = look_in_the_way(from, to, &found);
  if (taken && found.placeholder && found.empty) {
    if (finish_over_placeholder(folder, from, to) == 0) return 0;
    // A folder in the way that is not empty after all.
    if (errno == ENOTEMPTY) {
      found.empty = false;
      errno = EEXIST;
    }
    return -1;
  }
  // Another run in the same folder has renamed the source meanwhile, over
  // its own placeholder or not: the file is where it belongs, and the
  // source is what is missing.  Looked up after all the look in the way
  // has read, the listing too, so that a rename in the midst of it shows.
  struct stat source;
  if (fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  errno = EEXIST;
  return -1;
}

namespace {

// Takes the lock on the source that another run over the same folder
// holds for as long as its rename of it lasts, or any other program for
// as long as it likes: false, with nothing taken, once a stop is asked
// for meanwhile.  The wait is in short sleeps, which a signal cuts short
// whatever the handler says, since a blocking flock would be restarted.
// A filesystem that takes no locks leaves the source unlocked.
bool lock_source(int held) {
  const timespec pause = {0, 10000000};  // 10 ms
  while (flock(held, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (stop_request() != 0) {
      errno = EINTR;
      return false;
    }
    (void)nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace

int rename_over_written_entry(Folder& folder, const char* from, const char* to,
                              void (*write_entry)(),
                              void (*write_file)(int held),
                              NameInTheWay* in_the_way) {
  if (in_the_way != nullptr) in_the_way->taken = false;
  // The source held open and locked from before its new name is made
  // until it is renamed and written out: another run over the same folder
  // waits here, and then finds the source gone rather than take this
  // run's empty new name for a file in the way.  Opened first and looked
  // at through the descriptor; FAT holds files and folders alone, so the
  // open reaches no device.  A source that cannot be opened goes
  // unlocked, and a missing one gets no entry.
  const int held =
      openat(AT_FDCWD, from,
             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  struct stat source;
  if (held >= 0 ? fstat(held, &source) != 0
                : errno == ENOENT || fstatat(AT_FDCWD, from, &source,
                                             AT_SYMLINK_NOFOLLOW) != 0) {
    if (held >= 0) close(held);
    return -1;
  }
  // A folder, whose record is its own entry's as much, goes the usual way.
  if (!S_ISREG(source.st_mode)) {
    if (held >= 0) close(held);
    const int renamed = rename_no_replace(folder, from, to, in_the_way);
    if (renamed == 0) note_renamed();
    return renamed;
  }
  int result = -1;
  if (held >= 0 && !lock_source(held)) {
    // Stopped while another program held the source: nothing was made.
  } else if (reserve(folder, to, false) != 0) {
    if (errno != EEXIST) {
    } else if (reserved_by_stopped_run(to)) {
      // Its entry on the disk before the rename over it, as for one made
      // here; a kill may have left it unwritten.
      write_entry();
      result = renameat(AT_FDCWD, from, AT_FDCWD, to);
      if (result == 0 && held >= 0) write_file(held);
    } else {
      result = rename_no_replace(folder, from, to, in_the_way);
    }
  } else {
    write_entry();
    // Replaces nothing but the empty file just made.
    result = renameat(AT_FDCWD, from, AT_FDCWD, to);
    if (result != 0) {
      const int saved = errno;
      remove_placeholder(to);
      errno = saved;
    } else if (held >= 0) {
      write_file(held);
    }
  }
  if (held >= 0) {
    const int saved = errno;
    close(held);
    errno = saved;
  }
  if (result == 0) note_renamed();
  return result;
}

namespace {
Folder& this_run() {
  static Folder folder;
  return folder;
}
}  // namespace

int rename_no_replace(const char* from, const char* to,
                      NameInTheWay* in_the_way) {
  if (!new_entry_first())
    return rename_no_replace(this_run(), from, to, in_the_way);
  mark_the_run(write_new_entry);
  return rename_over_written_entry(this_run(), from, to, write_new_entry,
                                   write_renamed_file, in_the_way);
}

int preview_rename(const char* from, const char* to) {
  struct stat source;
  if (fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return source_missing(to);
    return rename_failed(errno);
  }
  NameInTheWay found;
  if (!look_in_the_way(from, to, &found) || two_names_of_one_file(from, to) ||
      (found.placeholder && found.empty)) {
    note_renamed();
    return 0;
  }
  if (found.plain && found.empty && new_entry_first()) {
    mark_the_run(nullptr);
    if (reserved_by_stopped_run(to)) return 0;
  }
  report_name_taken(from, to, found);
  return kNameInTheWay;
}
