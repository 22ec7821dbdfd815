// The name in the way of a rename, and the message that tells of it.
#include "in-the-way-posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interpreter.h"
#include "warn.h"

namespace {

// Whether the current folder is on FAT or exFAT, as the kernel's drivers
// name them, where a power cut can leave a file under both names or empty
// one of them; only there do the messages speak of it.  Elsewhere, and
// where the type cannot be told (FUSE, systems without fstatfs's type),
// a copy is just a copy.
bool on_fat() { return filesystem_kind(AT_FDCWD) != FilesystemKind::kOther; }

// Whether the current folder is on the kernel's exFAT, whose entry set a
// power cut can tear: the driver checks no checksum of a set, and lists
// the file under a name that no look-up then finds.  exfat-fuse refuses
// such a folder as a whole instead.
bool on_exfat() { return filesystem_kind(AT_FDCWD) == FilesystemKind::kExfat; }

// An empty folder: nothing in it but its own two entries.
bool empty_folder(const char* name) {
  DIR* folder = opendir(name);
  if (folder == nullptr) return false;
  int entries = 0;
  while (readdir(folder) != nullptr && entries <= 2) ++entries;
  closedir(folder);
  return entries == 2;
}

// Whether a and b are two plain files, apart, that hold the same bytes,
// and how many: what a power cut on FAT leaves of a file it caught between
// its new entry and the removal of its old one, two entries on one copy of
// the contents.  Only names looked up as plain files are opened, and so
// that a FIFO or a device put there since cannot hold the run up.
off_t same_bytes(const char* a, const char* b) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  const int fa = open(a, flags);
  if (fa < 0) return 0;
  const int fb = open(b, flags);
  off_t same = 0;
  struct stat sa;
  struct stat sb;
  if (fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 &&
      S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_size > 0 &&
      sa.st_size == sb.st_size) {
    char block_a[4096];
    char block_b[sizeof block_a];
    for (;;) {
      const ssize_t n = read(fa, block_a, sizeof block_a);
      if (n <= 0) {
        if (n == 0 && same == sa.st_size) break;
        same = 0;
        break;
      }
      if (read(fb, block_b, static_cast<size_t>(n)) != n ||
          std::memcmp(block_a, block_b, static_cast<size_t>(n)) != 0) {
        same = 0;
        break;
      }
      same += n;
    }
  }
  if (fb >= 0) close(fb);
  close(fa);
  return same;
}

}  // namespace

bool look_in_the_way(const char* from, const char* to, NameInTheWay* found) {
  struct stat st;
  struct stat source;
  found->taken = fstatat(AT_FDCWD, to, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!found->taken) return false;
  const bool source_found =
      fstatat(AT_FDCWD, from, &source, AT_SYMLINK_NOFOLLOW) == 0;
  const bool folder_source = source_found && S_ISDIR(source.st_mode);
  found->source_holds_bytes =
      source_found && S_ISREG(source.st_mode) && source.st_size > 0;
  found->folder = S_ISDIR(st.st_mode);
  found->plain = S_ISREG(st.st_mode) && source_found && S_ISREG(source.st_mode);
  found->empty = folder_source ? found->folder && empty_folder(to)
                               : S_ISREG(st.st_mode) && st.st_size == 0;
  found->spelling[0] = '\0';
  found->placeholder = false;
  // Where the other spelling finds nothing, the folder tells case apart,
  // and the name stands as it was asked for.  A folder's spelling comes
  // from the listing alone: Linux's SMB client drops the share's inode
  // numbers, which tell two names of one file, after such a look-up.
  char other[kNameRoom];
  struct stat as_other;
  if (other_case_spelling(to, other) &&
      (found->folder ||
       fstatat(AT_FDCWD, other, &as_other, AT_SYMLINK_NOFOLLOW) == 0)) {
    if (find_spelling(to, found->spelling))
      found->placeholder = strcmp(found->spelling, other) == 0;
  } else if (strlen(to) < kNameRoom) {
    memcpy(found->spelling, to, strlen(to) + 1);
  }
  return true;
}

// What stands under the name, as the folder spells it (a case-blind
// folder may hold .77.IN for .77.in), and when that is empty, that the
// source still holds the contents.  An empty file may be the only copy of
// a test file, and is never called a leftover.
void report_name_taken(const char* from, const char* to,
                       const NameInTheWay& found) {
  if (!found.taken) {
    warn("ren %s %s: %s", from, to, std::strerror(EEXIST));
    return;
  }
  const bool spelled_otherwise =
      found.spelling[0] != '\0' && std::strcmp(found.spelling, to) != 0;
  const char* as = spelled_otherwise ? " as " : "";
  const char* spelling = spelled_otherwise ? found.spelling : "";
  if (!found.empty) {
    const off_t same = found.plain ? same_bytes(from, to) : 0;
    if (same > 0 && !on_fat()) {
      warn("ren %s %s: %s%s%s (it holds the same %lld bytes as %s)", from, to,
           std::strerror(EEXIST), as, spelling, static_cast<long long>(same),
           from);
      return;
    }
    if (same > 0) {
      // Both are kept: deleting either name of such a pair on FAT would
      // free the contents under the other.
      warn(
          "ren %s %s: %s%s%s (it holds the same %lld bytes as %s, as a file "
          "that a power cut on FAT left under both names does, its one copy "
          "of the contents shared: let fsck.fat mend the drive before you "
          "remove either, then run again)",
          from, to, std::strerror(EEXIST), as, spelling,
          static_cast<long long>(same), from);
      return;
    }
    // A cut on FAT can also leave a new name over another file's stale
    // entry, its contents that file's: removing it would free them.
    const bool cut_may_share = found.plain && on_fat();
    warn("ren %s %s: %s%s%s%s", from, to, std::strerror(EEXIST), as, spelling,
         cut_may_share
             ? " (if a power cut on FAT came first, let fsck.fat mend the "
               "drive before you move it: one file's contents may stand "
               "under two names)"
             : "");
    return;
  }
  const char* what = found.placeholder ? "a placeholder that a stopped run left"
                     : found.folder    ? "an empty folder"
                                       : "an empty file";
  // What a power cut on FAT can leave: the new name made empty before the
  // rename over it, or one of a file's two names that fsck.fat emptied
  // (the new one when it comes later in the folder).
  const bool cut_may_have_left = !found.placeholder && !found.folder &&
                                 found.source_holds_bytes && on_fat();
  warn("ren %s %s: %s%s%s (%s; %s keeps its contents%s)", from, to,
       std::strerror(EEXIST), as, spelling, what, from,
       cut_may_have_left
           ? ": if a power cut on FAT left it (mid-rename, or as fsck.fat "
             "emptied one of two names), remove the empty one and run again"
           : "");
}

bool looks_renamed_already(const char* to) {
  struct stat st;
  return fstatat(AT_FDCWD, to, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

// The file's bytes stay on the drive while its entry is torn; fsck.exfat
// -y deletes the entry and frees them, and only -s keeps them, as a file
// of LOST+FOUND.
const char* advice_on_vanished_sources() {
  return on_exfat()
             ? "on exFAT a file that is listed but cannot be opened may have "
               "an entry that a power cut tore, its bytes still on the "
               "drive: before anything else, do not run fsck.exfat -y "
               "alone, which deletes it; fsck.exfat -y -s keeps its bytes in "
               "LOST+FOUND (see testren(1))"
             : nullptr;
}
