// Replays the writes that a dm-log-writes target logged onto the device as
// it was before them and reads every state a power cut can leave on the
// disk with the kernel's own driver, in three models of the drive:
//   prefix  a cut right after each write, in the order the drive completed
//           them;
//   epoch   for the writes between two flushes of the drive's cache (an
//           epoch), every subset of them put on the disk over the state the
//           epoch began from, as a drive's cache may write them in any
//           order: all of them up to --bound writes; beyond, a fixed sample
//           of --sample and each write alone left out.  A write the drive
//           was told to make at once (FUA) is there in every subset with a
//           later write;
//   torn    each write of several sectors cut at each sector boundary (at
//           --bound of them, spread evenly, in a longer write), its first
//           sectors written and not the rest, and the rest and not the
//           first.
// The log holds three marks: "run" where the way under test starts, "exit"
// the moment it has exited, and "end" after the drive's cache was flushed
// once more, so that the writes between "exit" and "end" are those the
// drive had only in its cache at exit.
//
// The log, as the target writes it (numbers little-endian, sectors of 512
// bytes): sector 0 holds the magic 0x6a736677736872, the version 1, the
// number of entries and the sector size.  The entries follow from sector 1,
// each a sector that begins with the sector written, the number of
// sectors, the flags (1 flush, 2 FUA, 4 discard, 8 mark) and the length of
// the mark's text, which follows in that sector; the data of a write fills
// the sectors right after it.
//
// usage: replay_log [--journal COW] [--keep-both FILE] [--keep-reserved FILE]
//          [--details FILE] [--checker-log FILE] [--checker-benign ERE]
//          [--whole IMAGE] [--bound N] [--sample M] [--last E]
//          [--mounter COMMAND] [--repair COW --repairer COMMAND]
//          [--keep-lost FILE] LOG DEVICE TYPE FOLDER REFERENCE CHECKER
//          [ARG...]
//
// DEVICE holds the filesystem as it was when the log began, and is made
// into each state in turn.  Each state is mounted with TYPE, read-only; or
// with --journal, for a filesystem whose mount replays a journal, mounted
// for writing, as a user's machine mounts it, on a throwaway snapshot of
// DEVICE whose changes go to the device COW.  FOLDER is where the pairs are
// in the filesystem; REFERENCE a folder that holds them as written, under
// their old names.  CHECKER, given the device (the snapshot, after the
// mount) as its last word, checks the filesystem without changing it; it
// finds a fault when it exits other than 0.  Its output then goes to
// --checker-log, and each line of it must be one that every state of a
// mounted filesystem shows (--checker-benign) or one the state explains:
// on FAT (vfat) two entries of one file sharing clusters, the first of
// them one of its names (both names, or one beside an entry the cut left
// half made or half removed), the long name of a new entry whose short
// entry is not yet written, and a long name's slots of a run's name whose
// short entry is not, or no longer, on the disk;
// on exFAT an entry set whose checksum is wrong, which the cut tore.  An
// empty checker's output, or a checker that a signal ends, explains
// nothing.
//
// Each file is sought by its own bytes: under its old name, its new one
// (in any case where TYPE is vfat or exfat, which are case-blind), both,
// only under some other name (a FAT short name whose long name was lost),
// or nowhere.  A file under neither of its names is lost, unless the
// checker found its own entry set, or its folder's, torn on exFAT (which
// explains the loss; it still counts).  A folder that cannot be
// read, or a filesystem that cannot be mounted, loses every file.
// --details gets a line for each state; --keep-both a copy of DEVICE at
// the first state with a file under both names, --keep-reserved at the
// first with a file under its old name beside an empty new one.  With --last,
// only the states of the last E epochs are read.  With --whole, the rest of the
// log is replayed too, and DEVICE must then hold what IMAGE holds, the device
// the log was taken of.
//
// --mounter mounts each state with a FUSE driver instead, a command given
// the device and the mount point (its options read-only).  --repair runs
// --repairer, given the device, on a snapshot of each state that loses a
// file or that the checker finds at fault, whose changes go to the device
// COW, and reads what it leaves.  --keep-lost gets a copy of DEVICE at the
// first state that loses a file.
//
// The summary goes to standard output: a line of counts, then a line for
// each model, then the windows of each file over the drive's own order of
// writes: from the state that first loses it to the one that holds it
// again, the longest in states (one a write) and the most flushes of the
// drive in one; and with --repair, what the repairer left.  Exit status: 0 when
// no state of the prefix and epoch models loses a file or shows a fault that
// nothing explains (nor of the torn model on FAT, where the filesystem writes
// what the way asks for sector by sector), and the state at exit holds every
// file under its new name alone; 1 when not; 2 when the replay cannot be
// done or cannot be trusted: the state at "run" must hold every file under
// its old name alone.
#include <dirent.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr uint64_t kLogMagic = 0x6a736677736872ULL;
constexpr uint64_t kSector = 512;
constexpr uint64_t kFlush = 1;
constexpr uint64_t kDiscard = 4;
constexpr uint64_t kMark = 8;

[[noreturn]] void give_up(const std::string& why) {
  (void)fprintf(stderr, "replay_log: %s\n", why.c_str());
  exit(2);
}

std::string error_text() { return strerror(errno); }

// --- the log ----------------------------------------------------------------

struct Entry {
  uint64_t sector = 0;
  uint64_t sectors = 0;
  uint64_t flags = 0;
  uint64_t data_offset = 0;  // in the log
  std::string mark;
  bool writes() const { return (flags & kMark) == 0 && sectors > 0; }
};

uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void read_at(int fd, void* buffer, size_t size, uint64_t offset,
             const char* what) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) give_up(std::string("cannot read ") + what);
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void write_at(int fd, const void* buffer, size_t size, uint64_t offset) {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) give_up("cannot write: " + error_text());
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

std::vector<Entry> read_log(int log) {
  unsigned char sector[kSector];
  read_at(log, sector, kSector, 0, "the log's first sector");
  if (le64(sector) != kLogMagic || le64(sector + 8) != 1)
    give_up("the log does not begin with log-writes' magic and version 1");
  const uint64_t count = le64(sector + 16);
  const uint64_t sector_size = le64(sector + 24) & 0xffffffffU;
  if (sector_size != kSector)
    give_up("only logs of 512-byte sectors are read here, not " +
            std::to_string(sector_size));
  std::vector<Entry> entries;
  uint64_t offset = kSector;
  for (uint64_t i = 0; i < count; ++i) {
    read_at(log, sector, kSector, offset, "an entry of the log");
    Entry e;
    e.sector = le64(sector);
    e.sectors = le64(sector + 8);
    e.flags = le64(sector + 16);
    const uint64_t text = le64(sector + 24);
    if ((e.flags & kMark) != 0) {
      if (text > kSector - 32) give_up("a mark longer than its sector");
      e.mark.assign(reinterpret_cast<const char*>(sector) + 32, text);
    }
    offset += kSector;
    e.data_offset = offset;
    if (e.writes() && (e.flags & kDiscard) == 0) offset += e.sectors * kSector;
    entries.push_back(e);
  }
  return entries;
}

// Puts the entry's write on the device; false when that leaves every byte
// as it was, and with it the state.  A discard leaves zeros, as a loop
// device does.
bool apply(const Entry& e, int log, int device) {
  const size_t size = e.sectors * kSector;
  std::string data(size, '\0');
  if ((e.flags & kDiscard) == 0)
    read_at(log, data.data(), size, e.data_offset, "a write's data");
  std::string before(size, '\0');
  read_at(device, before.data(), size, e.sector * kSector, "the device");
  if (before == data) return false;
  write_at(device, data.data(), size, e.sector * kSector);
  return true;
}

// --- reading a state ------------------------------------------------------

// Runs words with standard input empty and standard output and error into
// the file out; its exit status, 128 and the signal's number when a signal
// ends it, or -1 when it cannot start.
int run(const std::vector<std::string>& words, const std::string& out) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& w : words)
    argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What a state shows: each name in the folder with its bytes, or with none
// when they cannot be read; or why nothing could be read.
struct Reading {
  std::string unreadable;
  std::map<std::string, std::optional<std::string>> files;
  bool failed = false;   // the checker exited other than 0
  bool crashed = false;  // a signal ended it
  std::string checker_output;
};

void read_folder(const std::string& path, Reading* r) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    r->unreadable = "cannot open the folder: " + error_text();
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* d = readdir(dir);
    if (d == nullptr) {
      if (errno != 0) r->unreadable = "cannot list the folder: " + error_text();
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    std::optional<std::string> bytes;
    const int fd =
        openat(dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st = {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      std::string content;
      char buffer[65536];
      ssize_t n = 0;
      while ((n = read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(n));
      if (n == 0) bytes = content;
    }
    if (fd >= 0) close(fd);
    if (fd < 0 || S_ISREG(st.st_mode)) r->files[name] = bytes;
  }
  closedir(dir);
}

// A device-mapper device made and removed through the kernel's own
// interface: dmsetup would cost two programs started for every state.
class Snapshot {
 public:
  Snapshot(const std::string& origin, const std::string& cow, uint64_t sectors,
           const std::string& node)
      : node_(node) {
    control_ = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (control_ < 0)
      give_up("cannot open /dev/mapper/control: " + error_text());
    command(DM_DEV_CREATE, "");
    // One target: the snapshot of origin, its changes kept in cow, in
    // chunks of 4 KiB, for this mount alone (N).
    std::string params = origin + " " + cow + " N 8";
    dm_target_spec target = {};
    target.length = sectors;
    (void)snprintf(target.target_type, sizeof target.target_type, "snapshot");
    std::string table(reinterpret_cast<const char*>(&target), sizeof target);
    table += params;
    table.resize((table.size() + 8) / 8 * 8, '\0');
    reinterpret_cast<dm_target_spec*>(table.data())->next =
        static_cast<uint32_t>(table.size());
    command(DM_TABLE_LOAD, table, 1);
    const dm_ioctl resumed = command(DM_DEV_SUSPEND, "");
    ::unlink(node_.c_str());
    if (mknod(node_.c_str(), S_IFBLK | 0600,
              makedev(major(resumed.dev), minor(resumed.dev))) != 0)
      give_up("cannot make " + node_ + ": " + error_text());
  }
  ~Snapshot() {
    ::unlink(node_.c_str());
    command(DM_DEV_REMOVE, "");
    close(control_);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

 private:
  dm_ioctl command(unsigned long request, const std::string& data,
                   uint32_t targets = 0) {
    std::string buffer(sizeof(dm_ioctl) + data.size() + 16384, '\0');
    auto* io = reinterpret_cast<dm_ioctl*>(buffer.data());
    io->version[0] = DM_VERSION_MAJOR;
    io->data_size = static_cast<uint32_t>(buffer.size());
    io->data_start = sizeof(dm_ioctl);
    io->target_count = targets;
    // One name to each replay, so that several can run at once.
    (void)snprintf(io->name, sizeof io->name, "replay-log-%d",
                   static_cast<int>(getpid()));
    data.copy(buffer.data() + sizeof(dm_ioctl), data.size());
    if (ioctl(control_, request, io) != 0)
      give_up("device-mapper refused a command on the snapshot: " +
              error_text());
    return *io;
  }
  int control_ = -1;
  std::string node_;
};

struct Options {
  std::string journal_cow, keep_both, details, checker_log, benign, whole;
  std::string keep_reserved;
  std::string mounter, repair_cow, repairer, keep_lost;
  std::string log, device, type, folder, reference;
  std::vector<std::string> checker;
  int bound = 10;    // every subset of an epoch of up to this many writes
  int sample = 256;  // else this many, chosen at random
  int last = 0;      // read only the last this many epochs; 0: all
};

class StateReader {
 public:
  StateReader(const Options& o, int device) : o_(o) {
    char tmpl[] = "/tmp/replay_log.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) give_up("cannot make a mount point");
    scratch_ = tmpl;
    if (mkdir(mountpoint().c_str(), 0700) != 0)
      give_up("cannot make a mount point");
    uint64_t bytes = 0;
    if (ioctl(device, BLKGETSIZE64, &bytes) != 0)
      give_up(o.device + " is no block device");
    sectors_ = bytes / kSector;
  }
  ~StateReader() {
    rmdir(mountpoint().c_str());
    ::unlink((scratch_ + "/out").c_str());
    rmdir(scratch_.c_str());
  }
  StateReader(const StateReader&) = delete;
  StateReader& operator=(const StateReader&) = delete;

  Reading read() {
    Reading r;
    std::optional<Snapshot> snapshot;
    std::string device = o_.device;
    if (!o_.journal_cow.empty()) {
      device = scratch_ + "/state";
      snapshot.emplace(o_.device, o_.journal_cow, sectors_, device);
    }
    read_mounted(device, snapshot ? 0 : MS_RDONLY, &r);
    std::vector<std::string> checker = o_.checker;
    checker.push_back(device);
    const std::string out = scratch_ + "/out";
    const int status = run(checker, out);
    if (status < 0) give_up("cannot run " + o_.checker[0] + ": " + slurp(out));
    if (status != 0) {
      r.checker_output = slurp(out);
      r.failed = true;
      r.crashed = status > 128;
    }
    return r;
  }

  // The state as the repairer leaves it, on a throwaway snapshot.
  Reading read_repaired() {
    Reading r;
    const std::string device = scratch_ + "/repaired";
    const Snapshot snapshot(o_.device, o_.repair_cow, sectors_, device);
    std::vector<std::string> repairer = words(o_.repairer);
    repairer.push_back(device);
    const int status = run(repairer, scratch_ + "/out");
    if (status < 0 || status > 128)
      give_up("cannot run " + o_.repairer + ": " + slurp(scratch_ + "/out"));
    read_mounted(device, MS_RDONLY, &r);
    return r;
  }

 private:
  static std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    return w;
  }

  // Mounts device with the kernel's driver, or with --mounter (a FUSE
  // driver, given the device and the mount point), and reads the folder.
  void read_mounted(const std::string& device, unsigned long flags,
                    Reading* r) {
    if (o_.mounter.empty()) {
      if (mount(device.c_str(), mountpoint().c_str(), o_.type.c_str(), flags,
                nullptr) != 0) {
        r->unreadable = "cannot mount: " + error_text();
        return;
      }
    } else {
      std::vector<std::string> mounter = words(o_.mounter);
      mounter.push_back(device);
      mounter.push_back(mountpoint());
      const int status = run(mounter, scratch_ + "/out");
      if (status != 0) {
        r->unreadable = "cannot mount: " + o_.mounter + " exited " +
                        std::to_string(status) + ": " +
                        slurp(scratch_ + "/out");
        std::replace(r->unreadable.begin(), r->unreadable.end(), '\n', ' ');
        return;
      }
    }
    read_folder(mountpoint() + "/" + o_.folder, r);
    // A mount just left can stay busy a moment on a loaded machine, as
    // tests/lib/unmount.sh finds too.
    for (int tries = 1; umount(mountpoint().c_str()) != 0; ++tries) {
      if (errno != EBUSY || tries == 100)
        give_up("cannot unmount " + mountpoint() + ": " + error_text());
      usleep(100000);
    }
    if (!o_.mounter.empty()) wait_released(device);
  }

  // A FUSE driver goes on holding the device for a while after the
  // unmount; the next state must not be written under it.
  static void wait_released(const std::string& device) {
    for (int tries = 0; tries < 3000; ++tries) {
      const int fd = open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        return;
      }
      usleep(10000);
    }
    give_up("the driver still holds " + device + " 30 s after the unmount");
  }

  std::string mountpoint() const { return scratch_ + "/mnt"; }
  const Options& o_;
  std::string scratch_;
  uint64_t sectors_ = 0;
};

// --- what a state holds -----------------------------------------------------

// The pairs as written: each old name with its bytes.
std::map<std::string, std::string> read_reference(const std::string& folder) {
  Reading r;
  read_folder(folder, &r);
  std::map<std::string, std::string> files;
  for (const auto& [name, bytes] : r.files) {
    if (!bytes) give_up("cannot read " + name);
    files[name] = *bytes;
  }
  if (!r.unreadable.empty() || files.empty())
    give_up(folder + " holds no pairs");
  return files;
}

// test1-K.EXT becomes .(K+1).EXT.
std::string new_name(const std::string& old) {
  const long k = strtol(old.c_str() + 6, nullptr, 10);
  return "." + std::to_string(k + 1) + old.substr(old.rfind('.'));
}

struct Tally {
  int old_only = 0, new_only = 0, both = 0, elsewhere = 0, gone = 0;
  // Under the old name alone, an empty file under the new one: a rename
  // that reserves its new name first, cut before the rename over it.
  int reserved = 0;
  std::vector<std::string> names;  // every file's old name
  std::string lost, both_names;    // the files by their old names
  std::vector<std::string> lost_files;
  int lost_count() const { return elsewhere + gone; }
};

std::string lower_case(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// In a case-blind folder (FAT, exFAT) a name in any case is that name: a
// FAT short entry whose long name is gone shows TEST1-1.IN, and a rerun
// finds test1-1.in there.
Tally classify(const Reading& r,
               const std::map<std::string, std::string>& reference,
               bool case_blind) {
  std::map<std::string, std::string> holder;  // bytes: a name holding them
  std::multimap<std::string, const std::optional<std::string>*> by_name;
  if (r.unreadable.empty())
    for (const auto& [name, bytes] : r.files) {
      if (bytes) holder[*bytes] = name;
      by_name.emplace(case_blind ? lower_case(name) : name, &bytes);
    }
  const auto holds = [&](const std::string& name, const std::string& bytes) {
    const auto [from, to] =
        by_name.equal_range(case_blind ? lower_case(name) : name);
    for (auto it = from; it != to; ++it)
      if (*it->second && **it->second == bytes) return true;
    return false;
  };
  Tally t;
  for (const auto& [old, bytes] : reference) {
    t.names.push_back(old);
    const bool at_old = holds(old, bytes);
    const bool at_new = holds(new_name(old), bytes);
    const auto other = holder.find(bytes);
    if (at_old && at_new) {
      ++t.both;
      t.both_names += " " + old;
    } else if (at_old) {
      ++t.old_only;
      if (holds(new_name(old), "")) ++t.reserved;
    } else if (at_new) {
      ++t.new_only;
    } else if (other != holder.end()) {
      ++t.elsewhere;
      t.lost += " " + old + " (as " + other->second + ")";
      t.lost_files.push_back(old);
    } else {
      ++t.gone;
      t.lost += " " + old;
      t.lost_files.push_back(old);
    }
  }
  return t;
}

void copy_device(int device, const std::string& to) {
  const int out =
      open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) give_up("cannot write " + to);
  std::string buffer(1 << 20, '\0');
  for (uint64_t offset = 0;; offset += buffer.size()) {
    const ssize_t n =
        pread(device, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) give_up("cannot read the device");
    if (n == 0) break;
    write_at(out, buffer.data(), static_cast<size_t>(n), offset);
  }
  if (close(out) != 0) give_up("cannot write " + to);
}

// The rest of the log replayed, the device must hold what the device under
// log-writes held when the log ended: else the replay is wrong.
void compare_whole(const std::vector<Entry>& entries, size_t from, int log,
                   int device, const std::string& image) {
  for (size_t i = from; i < entries.size(); ++i)
    if (entries[i].writes()) apply(entries[i], log, device);
  const int whole = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (whole < 0) give_up("cannot open " + image);
  std::string mine(1 << 20, '\0');
  std::string theirs(1 << 20, '\0');
  for (uint64_t offset = 0;; offset += mine.size()) {
    const ssize_t n =
        pread(device, mine.data(), mine.size(), static_cast<off_t>(offset));
    const ssize_t m =
        pread(whole, theirs.data(), theirs.size(), static_cast<off_t>(offset));
    if (n < 0 || m < 0) give_up("cannot read the device or " + image);
    if (n != m || mine.compare(0, static_cast<size_t>(n), theirs, 0,
                               static_cast<size_t>(m)) != 0)
      give_up("the whole log replayed leaves the device unlike " + image +
              " in the MiB at " + std::to_string(offset) +
              ": the replay is wrong");
    if (n == 0) break;
  }
  close(whole);
}

Options parse(int argc, char** argv) {
  Options o;
  const std::map<std::string, std::string*> flags = {
      {"--journal", &o.journal_cow},
      {"--keep-both", &o.keep_both},
      {"--details", &o.details},
      {"--checker-log", &o.checker_log},
      {"--checker-benign", &o.benign},
      {"--whole", &o.whole},
      {"--mounter", &o.mounter},
      {"--repair", &o.repair_cow},
      {"--repairer", &o.repairer},
      {"--keep-lost", &o.keep_lost},
      {"--keep-reserved", &o.keep_reserved}};
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bound" || flag == "--sample" || flag == "--last") {
      char* end = nullptr;
      const long n = strtol(argv[i + 1], &end, 10);
      if (*end != '\0' || n < 1 || n > (flag == "--bound" ? 30 : 1 << 20))
        give_up(flag + " takes a number from 1, the bound up to 30");
      (flag == "--bound"  ? o.bound
       : flag == "--last" ? o.last
                          : o.sample) = static_cast<int>(n);
      continue;
    }
    if (flags.count(flag) == 0) break;
    *flags.at(flag) = argv[i + 1];
  }
  if (argc - i < 6)
    give_up(
        "usage: replay_log [--journal COW] [--keep-both FILE] [--keep-reserved "
        "FILE] [--details FILE] [--checker-log FILE] [--checker-benign ERE] "
        "[--whole IMAGE] [--bound N] [--sample M] [--last E] [--mounter "
        "COMMAND] [--repair COW --repairer COMMAND] [--keep-lost FILE] LOG "
        "DEVICE TYPE FOLDER REFERENCE CHECKER [ARG...]");
  o.log = argv[i];
  o.device = argv[i + 1];
  o.type = argv[i + 2];
  o.folder = argv[i + 3];
  o.reference = argv[i + 4];
  o.checker.assign(argv + i + 5, argv + argc);
  return o;
}

FILE* open_or_null(const std::string& path) {
  if (path.empty()) return nullptr;
  FILE* f = fopen(path.c_str(), "we");
  if (f == nullptr) give_up("cannot write " + path);
  return f;
}

// --- what the checker finds, and what a state explains of it ---------------

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name an exFAT name entry at offset holds, for names of one entry
// (15 characters, all ASCII here); empty when no name entry is there.
std::string exfat_name_at(int device, uint64_t offset) {
  unsigned char entry[32];
  read_at(device, entry, sizeof entry, offset, "the device");
  if ((entry[0] & 0x7f) != 0x41) return "";
  std::string name;
  for (int i = 2; i + 1 < 32 && (entry[i] != 0 || entry[i + 1] != 0); i += 2)
    name += static_cast<char>(entry[i]);
  return name;
}

// What the checker's findings on a state come to.  On FAT two entries
// that share clusters are one file under two entries, each read with the
// file's bytes, and the size fsck.fat would then take from the second is
// the same file's; on exFAT an entry set whose checksum is wrong, with the
// entries that follow it, is a set the cut tore, and the name entry tells
// whose.  Every other line must be one that every state of a mounted
// filesystem shows (--checker-benign); anything else is a fault no state
// explains.
struct Judgement {
  std::string unexplained;        // the first line no state explains
  std::vector<std::string> torn;  // exFAT: the names of the sets torn
};

Judgement judge(const std::string& type, const std::string& output,
                const std::regex& benign, bool has_benign, int device,
                const Reading& r,
                const std::map<std::string, std::string>& reference,
                const Tally& tally) {
  Judgement j;
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A new entry's long name written over a freed slot whose block with the
  // short entry is not yet: fsck.fat reads the long name with the short
  // entry still there, which the kernel shows under its short name.
  std::map<std::string, std::string> short_name_of;
  const auto name_of = [&](const std::string& path) {
    const std::string name = lower_case(base_name(path));
    const auto it = short_name_of.find(name);
    return it == short_name_of.end() ? name : it->second;
  };
  std::multimap<std::string, const std::optional<std::string>*> read_as;
  for (const auto& [name, bytes] : r.files)
    read_as.emplace(lower_case(name), &bytes);
  // One file under two entries: its two names, or one of them beside an
  // entry the cut left half made or half removed (the old entry's short
  // name, TEST1-~2.IN, whose long name is gone; or a stale short entry that
  // a new long name's slots now precede, shown under that long name where
  // the one-byte checksum happens to match).  fsck.fat keeps the clusters
  // for the first and empties the second, so the first must be one of the
  // file's own names: else the mend would leave it under neither.
  const auto one_file = [&](const std::string& a, const std::string& b) {
    const std::string first = name_of(a);
    const std::string second = name_of(b);
    for (const auto& [old, bytes] : reference) {
      if (first != old && first != new_name(old)) continue;
      const auto holds = [&, &bytes = bytes](const std::string& name) {
        const auto [from, to] = read_as.equal_range(name);
        for (auto it = from; it != to; ++it)
          if (*it->second && **it->second == bytes) return true;
        return false;
      };
      return holds(first) && holds(second);
    }
    return false;
  };
  // Slots of a run's name, one after another: each holds 13 of its
  // characters, the last one what is left.
  const auto part_of_a_name = [&](const std::string& part) {
    for (const auto& [old, bytes] : reference) {
      (void)bytes;
      for (const std::string& name : {old, new_name(old)})
        for (size_t at = 0; at < name.size(); at += 13)
          for (size_t length = 13; at + length < name.size() + 13; length += 13)
            if (name.compare(at, length, part) == 0) return true;
    }
    return false;
  };
  std::string truncated;  // the second of two names that share clusters
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (has_benign && std::regex_match(line, benign)) continue;
    static const std::regex shared("(/.*)  and");
    static const std::regex long_name(
        "Wrong checksum for long file name \"(.*)\"\\.");
    static const std::regex short_name(
        "  \\(Short name (.*) may have changed without updating the long "
        "name\\)");
    std::smatch m;
    std::smatch n;
    if (type == "vfat" && std::regex_match(line, m, long_name) &&
        i + 2 < lines.size() && std::regex_match(lines[i + 1], n, short_name) &&
        lines[i + 2] == "  Not auto-correcting this.") {
      const std::string new_entry = lower_case(m[1]);
      const std::string old_entry = lower_case(n[1]);
      const bool is_new = std::any_of(
          tally.names.begin(), tally.names.end(),
          [&](const std::string& old) { return new_name(old) == new_entry; });
      // The stale short entry: an old name, or an old name's lossy alias
      // (TEST1-~2.IN), as the kernel lists it.
      const bool is_listed = read_as.count(old_entry) > 0;
      if (is_new && is_listed) {
        short_name_of[new_entry] = old_entry;
        i += 2;
        continue;
      }
    }
    if (type == "vfat" && std::regex_match(line, m, shared) &&
        i + 2 < lines.size() && lines[i + 2] == "  share clusters." &&
        one_file(m[1], lines[i + 1])) {
      truncated = lines[i + 1];
      i += 2;
      if (i + 1 < lines.size() &&
          lines[i + 1] == "  Truncating second to 0 bytes.")
        ++i;
      continue;
    }
    static const std::regex chain(
        "  File size is [0-9]+ bytes, cluster chain length is 0 bytes\\.");
    if (type == "vfat" && line == truncated && i + 2 < lines.size() &&
        std::regex_match(lines[i + 1], chain) &&
        lines[i + 2] == "  Truncating file to 0 bytes.") {
      i += 2;
      continue;
    }
    // A long name's slots whose short entry is not, or no longer, on the
    // disk: an entry the cut left half made or half removed, one block of
    // it written.  fsck.fat drops them, and no file's record is in them.
    static const std::regex orphan("Orphaned long file name part \"(.*)\"");
    static const std::regex fragment(
        "Long filename fragment \"(.*)\" found outside a LFN sequence\\.");
    if (type == "vfat" && std::regex_match(line, m, orphan) &&
        i + 1 < lines.size() && lines[i + 1] == "  Auto-deleting." &&
        part_of_a_name(m[1])) {
      ++i;
      continue;
    }
    if (type == "vfat" && std::regex_match(line, m, fragment) &&
        part_of_a_name(m[1])) {
      if (i + 1 < lines.size() &&
          lines[i + 1] ==
              "  (Maybe the start bit is missing on the last fragment)")
        ++i;
      if (i + 1 < lines.size() && lines[i + 1] == "  Not auto-correcting this.")
        ++i;
      continue;
    }
    static const std::regex checksum(
        "ERROR: .*: the checksum of a file is wrong at 0x([0-9a-f]+)\\. .*");
    static const std::regex stray(
        "ERROR: .*: unknown entry type 0x(c0|c1) at [0-9a-f]+ at "
        "0x([0-9a-f]+)\\. .*");
    if (type == "exfat" && std::regex_match(line, m, checksum)) {
      // The set's other entries follow, one line each, where the checker
      // no longer takes them for the set's; else they lie right after it.
      const uint64_t at = std::stoull(m[1], nullptr, 16);
      std::string name;
      size_t k = i + 1;
      for (; k < lines.size() && std::regex_match(lines[k], m, stray); ++k)
        if (m[1] == "c1" && name.empty())
          name = exfat_name_at(device, std::stoull(m[2], nullptr, 16));
      if (name.empty()) name = exfat_name_at(device, at + 64);
      if (name.empty()) {
        j.unexplained = line + " (no name entry found for it)";
        return j;
      }
      j.torn.push_back(name);
      i = k - 1;
      continue;
    }
    j.unexplained = line;
    return j;
  }
  return j;
}

// --- the states a cut can leave --------------------------------------------

// One state of the disk, as read and judged.
struct Outcome {
  Tally tally;
  std::string unreadable;
  bool checker_failed = false;  // exited other than 0
  std::string unexplained_fault;
  int unexplained_lost = 0;  // lost and not a set the cut tore
  std::string torn;          // the torn sets' names
  int repaired_lost = 0;     // with --repair: lost after it
  std::string repaired;      // and what it left, for the details
};

// The states of one model of the drive, counted.
struct Model {
  const char* name;
  int states = 0, losing = 0, unexplained_losing = 0, most_lost = 0,
      with_both = 0, with_elsewhere = 0, checker_failed = 0, faults = 0;
  bool sampled = false;
  void count(const Outcome& o) {
    ++states;
    const int lost = o.tally.lost_count();
    losing += lost > 0;
    unexplained_losing += o.unexplained_lost > 0;
    most_lost = std::max(most_lost, lost);
    with_both += o.tally.both > 0;
    with_elsewhere += o.tally.elsewhere > 0;
    checker_failed += o.checker_failed;
    faults += !o.unexplained_fault.empty();
  }
  bool sound() const { return unexplained_losing == 0 && faults == 0; }
};

// How long a cut can cost a file, over the drive's own order of writes: a
// window opens at the first state that loses the file and closes at the
// first that holds it again, or at the end of the log.  Its length is the
// states it spans, one for each write, and the drive's flushes in between.
class Windows {
 public:
  void see(const std::vector<std::string>& lost, int state, int flushes) {
    std::map<std::string, Opened> still;
    for (const std::string& name : lost) {
      const auto it = open_.find(name);
      still[name] = it != open_.end() ? it->second : Opened{state, flushes};
    }
    for (const auto& [name, opened] : open_)
      if (still.count(name) == 0) close(name, opened, state, flushes);
    open_.swap(still);
  }
  void end(int states, int flushes) {
    open_at_end_ = static_cast<int>(open_.size());
    for (const auto& [name, opened] : open_)
      close(name, opened, states, flushes);
    open_.clear();
  }
  std::string summary() const {
    return "windows " + std::to_string(count_) + " longest " +
           std::to_string(longest_) + " most-flushes " +
           std::to_string(most_flushes_) + " open-at-end " +
           std::to_string(open_at_end_) + " longest-is" + longest_is_ + "\n";
  }

 private:
  struct Opened {
    int state = 0, flushes = 0;
  };
  void close(const std::string& name, Opened opened, int state, int flushes) {
    ++count_;
    const int length = state - opened.state;
    if (length > longest_) {
      longest_ = length;
      longest_is_ = " " + name + " from state " + std::to_string(opened.state);
    }
    most_flushes_ = std::max(most_flushes_, flushes - opened.flushes);
  }
  std::map<std::string, Opened> open_;
  int count_ = 0, longest_ = 0, most_flushes_ = 0, open_at_end_ = 0;
  std::string longest_is_;
};

// What the repairer (--repair) left of the states in the drive's own
// order: those repaired, those that still lose a file, the most in one.
struct Repairs {
  int repaired = 0, losing = 0, most_lost = 0;
  void count(const Outcome& o) {
    if (o.repaired.empty()) return;
    ++repaired;
    losing += o.repaired_lost > 0;
    most_lost = std::max(most_lost, o.repaired_lost);
  }
};

// The device as the log's writes leave it: the sectors an epoch's writes
// touch, in memory, so that any subset of them can be put on the device
// and taken off again.
class Explorer {
 public:
  Explorer(const Options& o, const std::vector<Entry>& entries, int log,
           int device, const std::map<std::string, std::string>& reference)
      : o_(o),
        entries_(entries),
        log_(log),
        device_(device),
        reference_(reference),
        reader_(o, device) {
    if (!o.benign.empty()) benign_ = std::regex(o.benign, std::regex::extended);
    details_ = open_or_null(o.details);
    checker_log_ = open_or_null(o.checker_log);
  }
  ~Explorer() {
    if (details_ != nullptr) (void)fclose(details_);
    if (checker_log_ != nullptr) (void)fclose(checker_log_);
  }
  Explorer(const Explorer&) = delete;
  Explorer& operator=(const Explorer&) = delete;

  // Reads the device as it is now, or takes what an earlier read of the
  // same bytes found.
  const Outcome& observe(uint64_t key, bool known) {
    if (known) {
      const auto it = seen_.find(key);
      if (it != seen_.end()) return it->second;
    }
    if (fdatasync(device_) != 0) give_up("cannot flush " + o_.device);
    Outcome out;
    const Reading r = reader_.read();
    out.tally = classify(r, reference_, case_blind());
    out.unreadable = r.unreadable;
    out.checker_failed = r.failed;
    if (r.failed) {
      // A checker that crashes, or says nothing, explains nothing.
      if (r.checker_output.empty())
        out.unexplained_fault = "the checker failed and said nothing";
      else if (r.crashed)
        out.unexplained_fault = "the checker was ended by a signal";
      else {
        const Judgement j =
            judge(o_.type, r.checker_output, benign_, !o_.benign.empty(),
                  device_, r, reference_, out.tally);
        out.unexplained_fault = j.unexplained;
        for (const std::string& name : j.torn) out.torn += " " + name;
      }
    }
    // A lost file is explained only where the checker found its own entry
    // set torn, under its old name or its new one, or that of its folder.
    const std::string folder_name =
        o_.folder.substr(o_.folder.find_last_of('/') + 1);
    const bool folder_torn =
        (out.torn + " ").find(" " + folder_name + " ") != std::string::npos;
    for (const auto& [old, bytes] : reference_) {
      (void)bytes;
      const std::string lost = " " + old;
      const size_t at = out.tally.lost.find(lost + " ");
      const bool is_lost =
          at != std::string::npos ||
          (out.tally.lost.size() >= lost.size() &&
           out.tally.lost.compare(out.tally.lost.size() - lost.size(),
                                  lost.size(), lost) == 0);
      if (!is_lost || folder_torn) continue;
      const std::string torn = out.torn + " ";
      if (torn.find(" " + old + " ") == std::string::npos &&
          torn.find(" " + new_name(old) + " ") == std::string::npos)
        ++out.unexplained_lost;
    }
    if (!o_.repair_cow.empty() && (r.failed || out.tally.lost_count() > 0)) {
      const Tally after =
          classify(reader_.read_repaired(), reference_, case_blind());
      out.repaired_lost = after.lost_count();
      out.repaired =
          "; repaired: lost " + std::to_string(after.lost_count()) + after.lost;
    }
    if (checker_log_ != nullptr && r.failed)
      (void)fprintf(checker_log_, "--- state %d\n%s", read_,
                    r.checker_output.c_str());
    ++read_;
    return seen_[key] = out;
  }

  void report(Model* model, const Outcome& out, const std::string& what) {
    model->count(out);
    if (details_ == nullptr) return;
    const Tally& t = out.tally;
    (void)fprintf(
        details_,
        "%s %d, %s: old %d new %d both %d elsewhere %d gone %d%s%s%s"
        "%s%s%s%s%s%s%s%s\n",
        model->name, model->states - 1, what.c_str(), t.old_only, t.new_only,
        t.both, t.elsewhere, t.gone,
        out.unexplained_fault.empty() ? "" : "; checker: ",
        out.unexplained_fault.c_str(), out.unreadable.empty() ? "" : "; ",
        out.unreadable.c_str(), t.lost.empty() ? "" : "; lost:", t.lost.c_str(),
        out.torn.empty() ? "" : "; torn sets:", out.torn.c_str(),
        t.both_names.empty() ? "" : "; under both names:", t.both_names.c_str(),
        out.repaired.c_str());
  }

  int states_read() const { return read_; }
  bool case_blind() const { return o_.type == "vfat" || o_.type == "exfat"; }

 private:
  const Options& o_;
  const std::vector<Entry>& entries_;
  int log_;
  int device_;
  const std::map<std::string, std::string>& reference_;
  StateReader reader_;
  std::regex benign_;
  FILE* details_ = nullptr;
  FILE* checker_log_ = nullptr;
  std::map<uint64_t, Outcome> seen_;
  int read_ = 0;
};

// The writes between two flushes of the drive's cache: the drive may have
// put any of them on the disk, in any order, by the time of a cut, except
// that a write it was told to put there at once (FUA) is there once done.
// The log holds the writes in the order they were done, and what a
// filesystem orders after a FUA write (ext4's checkpoint after its
// journal's commit) it starts only once that write is done.
struct Epoch {
  std::vector<size_t> writes;  // entries of the log, in its order
};

class EpochStates {
 public:
  EpochStates(const std::vector<Entry>& entries, const Epoch& epoch, int log,
              int device)
      : entries_(entries), epoch_(epoch), device_(device) {
    for (size_t w : epoch.writes) {
      const Entry& e = entries[w];
      std::string data(e.sectors * kSector, '\0');
      if ((e.flags & kDiscard) == 0)
        read_at(log, data.data(), data.size(), e.data_offset, "a write's data");
      data_.push_back(data);
      for (uint64_t s = 0; s < e.sectors; ++s) {
        if (start_.count(e.sector + s) != 0) continue;
        std::string sector(kSector, '\0');
        read_at(device, sector.data(), kSector, (e.sector + s) * kSector,
                "the device");
        start_[e.sector + s] = sector;
      }
    }
    current_ = start_;
  }

  size_t size() const { return epoch_.writes.size(); }
  bool fua(size_t i) const {
    return (entries_[epoch_.writes[i]].flags & 2) != 0;
  }
  uint64_t sectors(size_t i) const {
    return entries_[epoch_.writes[i]].sectors;
  }

  // Puts on the device the state in which the writes chosen, and of write
  // torn only its sectors from torn_from up to torn_to, reached the disk;
  // returns the state's key, the same for the same bytes.
  uint64_t put(const std::vector<bool>& chosen, size_t torn = SIZE_MAX,
               uint64_t torn_from = 0, uint64_t torn_to = 0) {
    std::map<uint64_t, std::string> target = start_;
    for (size_t i = 0; i < size(); ++i) {
      if (!chosen[i] && i != torn) continue;
      const Entry& e = entries_[epoch_.writes[i]];
      const uint64_t from = i == torn ? torn_from : 0;
      const uint64_t to = i == torn ? torn_to : e.sectors;
      for (uint64_t s = from; s < to; ++s)
        target[e.sector + s] = data_[i].substr(s * kSector, kSector);
    }
    std::string all;
    for (auto& [sector, bytes] : target) {
      std::string& now = current_[sector];
      if (now != bytes) {
        write_at(device_, bytes.data(), kSector, sector * kSector);
        now = bytes;
      }
      all += bytes;
    }
    return std::hash<std::string>{}(all);
  }

 private:
  const std::vector<Entry>& entries_;
  const Epoch& epoch_;
  int device_;
  std::vector<std::string> data_;
  std::map<uint64_t, std::string> start_, current_;
};

}  // namespace

static int explore(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const int log = open(o.log.c_str(), O_RDONLY | O_CLOEXEC);
  if (log < 0) give_up("cannot open " + o.log);
  const int device = open(o.device.c_str(), O_RDWR | O_CLOEXEC);
  if (device < 0) give_up("cannot open " + o.device);
  const std::vector<Entry> entries = read_log(log);
  const auto mark = [&](const char* text) {
    const auto it =
        std::find_if(entries.begin(), entries.end(),
                     [&](const Entry& e) { return e.mark == text; });
    if (it == entries.end())
      give_up(std::string("no mark ") + text + " in the log");
    return static_cast<size_t>(it - entries.begin());
  };
  const size_t run_mark = mark("run");
  const size_t exit_mark = mark("exit");
  const size_t end_mark = mark("end");
  if (!(run_mark < exit_mark && exit_mark < end_mark))
    give_up("the marks run, exit and end are out of order");
  const std::map<std::string, std::string> reference =
      read_reference(o.reference);
  const int files = static_cast<int>(reference.size());

  for (size_t i = 0; i < run_mark; ++i)
    if (entries[i].writes()) apply(entries[i], log, device);

  // The run's writes, cut into epochs at each flush.
  int writes = 0, flushes = 0, unflushed = 0;
  std::vector<Epoch> epochs(1);
  for (size_t i = run_mark + 1; i < end_mark; ++i) {
    const Entry& e = entries[i];
    if ((e.flags & kFlush) != 0) {
      if (i < exit_mark) ++flushes;
      if (!epochs.back().writes.empty()) epochs.emplace_back();
    }
    if (!e.writes()) continue;
    ++(i < exit_mark ? writes : unflushed);
    epochs.back().writes.push_back(i);
  }

  Explorer explorer(o, entries, log, device, reference);
  Model prefix{"prefix"}, subsets{"epoch"}, torn{"torn"};
  const Outcome& at_run = explorer.observe(0, false);
  if (at_run.tally.old_only != files)
    give_up(
        "the state at the run mark does not hold every file under its old "
        "name alone: the replay is wrong, or the pairs were not on the "
        "disk (" +
        at_run.unreadable + at_run.tally.lost + ")");
  explorer.report(&prefix, at_run, "at the run mark");
  explorer.report(&subsets, at_run, "at the run mark");
  Tally at_exit = at_run.tally;
  bool kept_both = o.keep_both.empty();
  bool kept_reserved = o.keep_reserved.empty();
  bool kept_lost = o.keep_lost.empty();
  Windows windows;
  Repairs repairs;
  // A fixed sample, the same every time.
  std::mt19937_64 random(1);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  int sampled_epochs = 0;
  // With --last, the epochs before are put on the disk unread: a long
  // run's last pairs, whose names are longer, at the cost of a short one.
  const size_t first_read =
      o.last > 0 && epochs.size() > static_cast<size_t>(o.last)
          ? epochs.size() - static_cast<size_t>(o.last)
          : 0;
  for (size_t n = 0; n < epochs.size(); ++n) {
    const Epoch& epoch = epochs[n];
    EpochStates states(entries, epoch, log, device);
    const size_t size = states.size();
    if (n < first_read) {
      states.put(std::vector<bool>(size, true));
      continue;
    }
    std::set<uint64_t> seen;
    const auto describe = [&](const std::string& what) {
      return "epoch " + std::to_string(n) + " of " + std::to_string(size) +
             " writes, " + what;
    };
    // Each prefix: the drive's own order.
    for (size_t k = 1; k <= size; ++k) {
      std::vector<bool> chosen(size, false);
      std::fill(chosen.begin(), chosen.begin() + static_cast<long>(k), true);
      const size_t entry = epoch.writes[k - 1];
      const uint64_t key = states.put(chosen) ^ (n + 1) * 0x9e3779b97f4a7c15ULL;
      const Outcome& out = explorer.observe(key, true);
      const Entry& e = entries[entry];
      explorer.report(&prefix, out,
                      describe("after entry " + std::to_string(entry) + " (" +
                               std::to_string(e.sectors) + " sectors at " +
                               std::to_string(e.sector) + ")" +
                               (entry > exit_mark ? ", after exit" : "")));
      if (entry < exit_mark) at_exit = out.tally;
      if (seen.insert(key).second)
        explorer.report(&subsets, out,
                        describe("the first " + std::to_string(k)));
      if (out.tally.both > 0 && !kept_both) {
        copy_device(device, o.keep_both);
        kept_both = true;
      }
      if (out.tally.reserved > 0 && !kept_reserved) {
        copy_device(device, o.keep_reserved);
        kept_reserved = true;
      }
      if (out.tally.lost_count() > 0 && !kept_lost) {
        copy_device(device, o.keep_lost);
        kept_lost = true;
      }
      // Each epoch after the first began with a flush.
      windows.see(out.tally.lost_files, prefix.states - 1, static_cast<int>(n));
      repairs.count(out);
    }
    // Any other subset, all of them up to the bound; beyond it a sample,
    // then each write alone left out.
    const bool all = size <= static_cast<size_t>(o.bound);
    const uint64_t count =
        all ? (uint64_t{1} << size) : static_cast<uint64_t>(o.sample) + size;
    sampled_epochs += !all;
    for (uint64_t m = 1; m < count; ++m) {
      std::vector<bool> chosen(size, false);
      if (all || m < static_cast<uint64_t>(o.sample)) {
        for (size_t i = 0; i < size; ++i)
          chosen[i] = all ? ((m >> i) & 1) != 0 : (random() & 1) != 0;
      } else {
        chosen.assign(size, true);
        chosen[m - static_cast<uint64_t>(o.sample)] = false;
      }
      // A FUA write is on the disk once any later write is.
      bool later = false;
      for (size_t i = size; i-- > 0;) {
        if (later && states.fua(i)) chosen[i] = true;
        later = later || chosen[i];
      }
      const uint64_t key = states.put(chosen) ^ (n + 1) * 0x9e3779b97f4a7c15ULL;
      if (!seen.insert(key).second) continue;
      std::string which;
      for (size_t i = 0; i < size; ++i)
        if (chosen[i]) which += " " + std::to_string(epoch.writes[i]);
      explorer.report(&subsets, explorer.observe(key, true),
                      describe("entries" + which));
    }
    if (!all) subsets.sampled = true;
    // Each write of several sectors cut at each sector's end, written up
    // to there or only from there on; for a write of more sectors than the
    // bound, at as many ends spread evenly.
    for (size_t i = 0; i < size; ++i) {
      const uint64_t sectors = states.sectors(i);
      const uint64_t ends = sectors - 1;
      const uint64_t bound = static_cast<uint64_t>(o.bound);
      if (ends > bound) torn.sampled = true;
      for (uint64_t t = 1; t <= std::min(ends, bound); ++t) {
        const uint64_t s = ends > bound ? t * (ends + 1) / (bound + 1) : t;
        std::vector<bool> chosen(size, false);
        std::fill(chosen.begin(), chosen.begin() + static_cast<long>(i), true);
        for (const bool first : {true, false}) {
          const uint64_t key =
              states.put(chosen, i, first ? 0 : s, first ? s : sectors) ^
              (n + 1) * 0x9e3779b97f4a7c15ULL;
          explorer.report(
              &torn, explorer.observe(key, true),
              describe("entry " + std::to_string(epoch.writes[i]) +
                       (first ? " torn after " : " torn, its first ") +
                       std::to_string(s) +
                       (first ? " sectors" : " sectors unwritten")));
        }
      }
    }
    states.put(std::vector<bool>(size, true));
  }
  windows.end(prefix.states, static_cast<int>(epochs.size()));
  if (!o.whole.empty()) compare_whole(entries, end_mark, log, device, o.whole);
  const bool complete = at_exit.new_only == files;
  printf(
      "writes %d flushes %d unflushed %d epochs %zu sampled %d read %d final "
      "%s unread-epochs %zu\n",
      writes, flushes, unflushed, epochs.size(), sampled_epochs,
      explorer.states_read(), complete ? "complete" : "incomplete", first_read);
  for (const Model* m : {&prefix, &subsets, &torn})
    printf(
        "model %s states %d losing %d unexplained %d most-lost %d both %d "
        "elsewhere %d checker %d faults %d sampled %s\n",
        m->name, m->states, m->losing, m->unexplained_losing, m->most_lost,
        m->with_both, m->with_elsewhere, m->checker_failed, m->faults,
        m->sampled ? "yes" : "no");
  if (!complete)
    printf("at exit: old %d new %d both %d elsewhere %d gone %d\n",
           at_exit.old_only, at_exit.new_only, at_exit.both, at_exit.elsewhere,
           at_exit.gone);
  printf("%s", windows.summary().c_str());
  if (!o.repair_cow.empty())
    printf("repaired %d losing %d most-lost %d\n", repairs.repaired,
           repairs.losing, repairs.most_lost);
  // A torn write counts against the way only where the filesystem writes
  // what the way asks for, sector by sector (FAT); elsewhere it tears the
  // filesystem's own blocks (a journal's commit block), which no order of
  // a program's calls decides, and it is reported.
  const bool torn_counts = o.type == "vfat";
  return prefix.sound() && subsets.sound() && (torn.sound() || !torn_counts) &&
                 complete
             ? 0
             : 1;
}

int main(int argc, char** argv) {
  try {
    return explore(argc, argv);
  } catch (const std::exception& e) {
    give_up(e.what());
  }
}
