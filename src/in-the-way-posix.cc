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

#if defined(TESTREN_HAS_FIEMAP)
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace {

// Whether the current folder is on FAT or exFAT, as the kernel's drivers
// name them, where a power cut can leave a file under both names or empty
// one of them; only there do the messages speak of it.  Elsewhere, and
// where the type cannot be told (FUSE, systems without fstatfs's type),
// a copy is just a copy.
bool on_fat() { return filesystem_kind(AT_FDCWD) != FilesystemKind::kOther; }

// The filesystem a power cut can leave a file under two names on, and its
// own checker, which mends that; nullptr elsewhere (see on_fat).
struct FatKind {
  const char* name;
  const char* checker;
};
const FatKind* fat_kind() {
  static const FatKind kFat = {"FAT", "fsck.fat"};
  static const FatKind kExfat = {"exFAT", "fsck.exfat"};
  switch (filesystem_kind(AT_FDCWD)) {
    case FilesystemKind::kVfat:
      return &kFat;
    case FilesystemKind::kExfat:
      return &kExfat;
    case FilesystemKind::kOther:
      break;
  }
  return nullptr;
}

#if defined(TESTREN_HAS_FIEMAP)
// Where the contents of the open file fd lie on the disk, as FIEMAP tells
// it without privilege: the first extents, and whether they are all.
struct Extents {
  alignas(struct fiemap) unsigned char room[sizeof(struct fiemap) +
                                            16 * sizeof(struct fiemap_extent)];
  struct fiemap* map() {
    return reinterpret_cast<struct fiemap*>(room);
  }
};

// False where the filesystem cannot say (no FIEMAP, as Linux 6.1's vfat
// and exFAT, and FUSE) or names no place on the disk.
bool read_extents(int fd, Extents* extents) {
  std::memset(extents->room, 0, sizeof extents->room);
  struct fiemap* map = extents->map();
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = 16;
  if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0)
    return false;
  const unsigned unplaced = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                            FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE |
                            FIEMAP_EXTENT_NOT_ALIGNED;
  for (unsigned k = 0; k < map->fm_mapped_extents; ++k)
    if ((map->fm_extents[k].fe_flags & unplaced) != 0) return false;
  return true;
}

bool complete(struct fiemap* map) {
  return (map->fm_extents[map->fm_mapped_extents - 1].fe_flags &
          FIEMAP_EXTENT_LAST) != 0;
}

// Whether the two open files have any of their contents at one place on
// the disk: a file that a power cut on FAT left under two names, each name
// an entry of its own on the one copy of the contents.
Sharing share_extents(int fa, int fb) {
  Extents a;
  Extents b;
  if (!read_extents(fa, &a) || !read_extents(fb, &b)) return Sharing::kUnknown;
  struct fiemap* ma = a.map();
  struct fiemap* mb = b.map();
  for (unsigned i = 0; i < ma->fm_mapped_extents; ++i) {
    const struct fiemap_extent& ea = ma->fm_extents[i];
    for (unsigned j = 0; j < mb->fm_mapped_extents; ++j) {
      const struct fiemap_extent& eb = mb->fm_extents[j];
      if (ea.fe_physical < eb.fe_physical + eb.fe_length &&
          eb.fe_physical < ea.fe_physical + ea.fe_length)
        return Sharing::kShared;
    }
  }
  return complete(ma) && complete(mb) ? Sharing::kApart : Sharing::kUnknown;
}
#endif

// Whether a and b were last changed in the same second, as the two entries
// of one file are, the one copied from the other by the rename that a cut
// stopped; a copy made since is newer.
bool changed_at_once(const char* a, const char* b) {
  struct stat sa;
  struct stat sb;
  return fstatat(AT_FDCWD, a, &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstatat(AT_FDCWD, b, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
         sa.st_mtime == sb.st_mtime;
}

}  // namespace

// Only names looked up as plain files are opened, and so that a FIFO or a
// device put there since cannot hold the run up.
Sharing share_contents(const char* a, const char* b) {
  Sharing sharing = Sharing::kUnknown;
#if defined(TESTREN_HAS_FIEMAP)
  const int flags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  const int fa = open(a, flags);
  if (fa < 0) return sharing;
  const int fb = open(b, flags);
  struct stat sa;
  struct stat sb;
  if (fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 &&
      S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode))
    sharing = share_extents(fa, fb);
  if (fb >= 0) close(fb);
  close(fa);
#else
  (void)a;
  (void)b;
#endif
  return sharing;
}

namespace {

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
    const FatKind* fat = found.plain ? fat_kind() : nullptr;
    // Both are kept: deleting either name of a file that a cut left under
    // both would free the contents under the other.  Where the drive
    // cannot say where they lie (FIEMAP: not on Linux 6.1's vfat and exFAT
    // drivers, nor through FUSE), the same bytes changed at once are the
    // sign.
    const Sharing sharing =
        fat != nullptr ? share_contents(from, to) : Sharing::kApart;
    if (sharing == Sharing::kShared) {
      warn(
          "ren %s %s: %s%s%s (it shares its contents on the drive with %s, "
          "as a file that a power cut on %s left under both names does: let "
          "%s mend the drive before you remove either, then run again)",
          from, to, std::strerror(EEXIST), as, spelling, from, fat->name,
          fat->checker);
      return;
    }
    if (same > 0 && sharing == Sharing::kUnknown && changed_at_once(from, to)) {
      warn(
          "ren %s %s: %s%s%s (it holds the same %lld bytes as %s, as a file "
          "that a power cut on %s left under both names does, its one copy "
          "of the contents shared: let %s mend the drive before you "
          "remove either, then run again)",
          from, to, std::strerror(EEXIST), as, spelling,
          static_cast<long long>(same), from, fat->name, fat->checker);
      return;
    }
    if (same > 0) {
      warn("ren %s %s: %s%s%s (it holds the same %lld bytes as %s)", from, to,
           std::strerror(EEXIST), as, spelling, static_cast<long long>(same),
           from);
      return;
    }
    warn("ren %s %s: %s%s%s", from, to, std::strerror(EEXIST), as, spelling);
    return;
  }
  const char* what = found.placeholder ? "a placeholder that a stopped run left"
                     : found.folder    ? "an empty folder"
                                       : "an empty file";
  // What a stopped run on FAT can leave that the rerun cannot tell for its
  // own: the new name made empty before the rename over it, the run's mark
  // gone or younger.  What to check is the user's to say.
  const bool stop_may_have_left = !found.placeholder && !found.folder &&
                                  found.source_holds_bytes && on_fat();
  warn("ren %s %s: %s%s%s (%s; %s keeps its contents%s)", from, to,
       std::strerror(EEXIST), as, spelling, what, from,
       stop_may_have_left
           ? ": if the empty one is no file of yours, a stopped run left it: "
             "remove it and run again"
           : "");
}

int source_missing(const char* to) {
  struct stat st;
  if (fstatat(AT_FDCWD, to, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return kSourceMissing;
  if (S_ISREG(st.st_mode)) return kAlreadyRenamed;
  if (S_ISDIR(st.st_mode)) return kSourceMissingFolderThere;
  if (S_ISLNK(st.st_mode)) return kSourceMissingLinkThere;
  if (S_ISFIFO(st.st_mode)) return kSourceMissingFifoThere;
  return kSourceMissingSpecialThere;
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
