// Renames N pairs three ways in the same scratch filesystem and prints how
// long each took:
//   testren  the program, as a whole process fed its count on stdin
//   floor    a bare loop of renameat2 calls with names formed in place,
//            started as a process just as testren is (floor.cc)
//   system   every line through system(), i.e. a shell and a ren process
//            per command (at 1,000 pairs only: it is slow)
// Runs of the ways alternate, on freshly made folders, so that drift of the
// machine hits them alike; the table shows medians, and beside them two
// ratios that a slow flush at the disk, which comes to either way now and
// then, sways less: that of the fastest runs, and that of the processes'
// processor time (user and system).  Each run starts with its folder
// already on the disk, and testren and the floor both end with the same
// flush (syncfs, then the folder's fsync); the floor times its flush, and
// the table shows that cost too.
//
// With --plain-rename, for a filesystem without a no-replace rename
// (exFAT, FAT32 through fusefat): one row, 1,000 pairs unless -n says, without
// system(), against two floors:
//   plain    a loop of plain renameat calls, unsafe as they are: they
//            would replace an existing name
//   safe     a loop of an exclusive create, its close and a renameat over
//            what it made: the least a rename that never replaces costs
// -n and -r set that row's pairs and runs (fusefat, whose every new name
// costs a search of the whole folder, takes 50 pairs and 5 runs).
//
// usage: bench [--plain-rename [-n PAIRS] [-r RUNS]] TESTREN FLOOR REN_DIR
//          SCRATCH_DIR
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* testren_path;
const char* floor_path;
bool plain_rename;
fs::path scratch;

[[noreturn]] void die(const char* what) {
  perror(what);
  exit(1);
}

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A fresh folder of pairs test1-K.in/.out, each holding a line, already on
// the disk: the timed run's flush then writes what the run changed, not
// the fixture.
fs::path make_pairs(int pairs) {
  const fs::path dir = scratch / "pairs";
  fs::remove_all(dir);
  fs::create_directory(dir);
  // Names are opened relative to the folder, so the folder's own path, which
  // may be as long as the user's clone, never has to fit a buffer.
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) die(dir.c_str());
  char name[32];  // "test1-" and "out" around a 10-digit number
  for (int k = 0; k < pairs; ++k) {
    for (const char* ext : {"in", "out"}) {
      snprintf(name, sizeof name, "test1-%d.%s", k, ext);
      const int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || write(fd, "1 2\n", 4) != 4 || close(fd) != 0) die(name);
    }
  }
  if (syncfs(dir_fd) != 0) die("syncfs");
  close(dir_fd);
  return dir;
}

// Fails the benchmark unless every pair carries its new name.
void check_renamed(const fs::path& dir, int pairs) {
  for (const int k : {1, pairs}) {
    for (const char* ext : {"in", "out"}) {
      const fs::path name = dir / ("." + std::to_string(k) + "." + ext);
      if (!fs::exists(name)) {
        fprintf(stderr, "bench: %s is missing after a run\n", name.c_str());
        exit(1);
      }
    }
  }
}

struct Timing {
  double ms;
  long peak_kib;
  double flush_ms;  // the floor's own flush
  double cpu_ms;    // user and system time of the process
};

double ms_of(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// Runs program (with its arguments, up to two) in dir with stdin_fd as its
// standard input and stdout_fd, when not -1, as its standard output, and
// times it from fork to exit.  testren and the floor both go through here,
// so that they are started and waited for alike.
Timing time_process(const char* program, const char* arg, const char* arg2,
                    int stdin_fd, int stdout_fd, const fs::path& dir,
                    int pairs) {
  const double start = now_ms();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || (stdin_fd >= 0 && dup2(stdin_fd, 0) < 0) ||
        (stdout_fd >= 0 && dup2(stdout_fd, 1) < 0))
      _exit(127);
    execl(program, program, arg, arg2, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double ms = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "bench: %s failed over %d pairs\n", program, pairs);
    exit(1);
  }
  return {ms, usage.ru_maxrss, 0,
          ms_of(usage.ru_utime) + ms_of(usage.ru_stime)};
}

Timing time_testren(const fs::path& dir, int pairs) {
  int in[2];
  if (pipe(in) != 0) die("pipe");
  const std::string count = std::to_string(pairs) + "\n";
  if (write(in[1], count.data(), count.size()) < 0) die("write");
  close(in[1]);
  const Timing timing =
      time_process(testren_path, nullptr, nullptr, in[0], -1, dir, pairs);
  close(in[0]);
  return timing;
}

// Runs the floor with mode (nullptr: the no-replace rename) and reads the
// time of its flush from what it prints.
Timing run_floor(const fs::path& dir, int pairs, const char* mode) {
  const std::string count = std::to_string(pairs);
  int out[2];
  if (pipe(out) != 0) die("pipe");
  Timing timing =
      time_process(floor_path, count.c_str(), mode, -1, out[1], dir, pairs);
  close(out[1]);
  char line[32] = {};  // one number, well within the pipe's buffer
  if (read(out[0], line, sizeof line - 1) <= 0) die("reading the floor");
  close(out[0]);
  timing.flush_ms = atof(line);
  return timing;
}

Timing time_floor(const fs::path& dir, int pairs) {
  return run_floor(dir, pairs, plain_rename ? "renameat" : nullptr);
}

Timing time_safe_floor(const fs::path& dir, int pairs) {
  return run_floor(dir, pairs, "create");
}

Timing time_system(const fs::path& dir, int pairs) {
  const double start = now_ms();
  if (chdir(dir.c_str()) != 0) die("chdir");
  char line[100];
  for (int i = 1; i <= pairs; ++i) {
    snprintf(line, sizeof line, "ren test1-%d.in .%d.in", i - 1, i);
    if (system(line) != 0) die(line);
    snprintf(line, sizeof line, "ren  test1-%d.out .%d.out", i - 1, i);
    if (system(line) != 0) die(line);
  }
  const double ms = now_ms() - start;
  if (chdir(scratch.c_str()) != 0) die("chdir");
  return {ms, 0, 0, 0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

using Way = Timing (*)(const fs::path&, int);

}  // namespace

int main(int argc, char** argv) {
  plain_rename = argc > 1 && strcmp(argv[1], "--plain-rename") == 0;
  int plain_pairs = 1000;
  int plain_runs = 16;
  if (plain_rename) {
    --argc;
    ++argv;
    while (argc > 2 &&
           (strcmp(argv[1], "-n") == 0 || strcmp(argv[1], "-r") == 0)) {
      (argv[1][1] == 'n' ? plain_pairs : plain_runs) = atoi(argv[2]);
      argc -= 2;
      argv += 2;
    }
  }
  if (argc != 5 || plain_pairs < 1 || plain_runs < 1) {
    fputs(
        "usage: bench [--plain-rename [-n PAIRS] [-r RUNS]] TESTREN FLOOR "
        "REN_DIR SCRATCH_DIR\n",
        stderr);
    return 2;
  }
  static const std::string testren = fs::absolute(argv[1]).string();
  static const std::string floor_program = fs::absolute(argv[2]).string();
  testren_path = testren.c_str();
  floor_path = floor_program.c_str();
  const std::string path =
      fs::absolute(argv[3]).string() + ":" + getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  scratch = fs::absolute(argv[4]);
  fs::create_directories(scratch);

  if (plain_rename) {
    printf(
        "| pairs | testren ms | µs/rename | plain floor ms | µs/rename | "
        "testren/plain floor | safe floor ms | µs/rename | "
        "testren/safe floor | flush ms |\n");
    printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  } else {
    printf(
        "| pairs | testren ms | µs/rename | floor ms | µs/rename | "
        "testren/floor | fastest | processor time | system() ms | "
        "system()/testren | flush ms |\n");
    printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  }
  long peak_at_100000 = 0;
  const std::vector<int> counts = plain_rename
                                      ? std::vector<int>{plain_pairs}
                                      : std::vector<int>{1000, 10000, 100000};
  for (const int pairs : counts) {
    const int runs = plain_rename ? plain_runs : pairs == 100000 ? 8 : 16;
    std::vector<Way> ways = {time_testren, time_floor};
    if (plain_rename) {
      ways.push_back(time_safe_floor);
    } else if (pairs == 1000) {
      ways.push_back(time_system);
    }
    std::vector<std::vector<double>> ms(ways.size()), cpu_ms(ways.size());
    std::vector<double> flush_ms;
    for (int run = 0; run < runs; ++run) {
      for (size_t w = 0; w < ways.size(); ++w) {
        // Alternate which way goes first, so that neither always follows
        // the other's folder.
        const size_t way = (w + run) % ways.size();
        // system() is slow: 3 runs do
        if (ways[way] == time_system && run >= 3) continue;
        const fs::path dir = make_pairs(pairs);
        const Timing t = ways[way](dir, pairs);
        check_renamed(dir, pairs);
        ms[way].push_back(t.ms);
        cpu_ms[way].push_back(t.cpu_ms);
        if (way == 1) flush_ms.push_back(t.flush_ms);
        if (way == 0 && pairs == 100000)
          peak_at_100000 = std::max(peak_at_100000, t.peak_kib);
      }
    }
    const double renames = 2.0 * pairs;
    const double testren = median(ms[0]), floor_ms = median(ms[1]);
    printf("| %d | %.1f | %.2f | %.1f | %.2f | %.3f |", pairs, testren,
           testren * 1e3 / renames, floor_ms, floor_ms * 1e3 / renames,
           testren / floor_ms);
    if (plain_rename) {
      const double safe = median(ms[2]);
      printf(" %.1f | %.2f | %.3f |", safe, safe * 1e3 / renames,
             testren / safe);
    } else {
      // testren/floor of the fastest runs, and of the medians of processor
      // time.
      printf(" %.3f | %.3f |",
             *std::min_element(ms[0].begin(), ms[0].end()) /
                 *std::min_element(ms[1].begin(), ms[1].end()),
             median(cpu_ms[0]) / median(cpu_ms[1]));
      if (ways.size() == 3) {
        const double sys = median(ms[2]);
        printf(" %.0f | %.0f |", sys, sys / testren);
      } else {
        printf(" | |");
      }
    }
    printf(" %.2f |\n", median(flush_ms));
    fflush(stdout);
  }
  if (plain_rename) {
    fs::remove_all(scratch / "pairs");
    return 0;
  }
  const Timing small = time_testren(make_pairs(10), 10);
  printf(
      "\ntestren peak resident memory: %ld KiB at 10 pairs, %ld KiB at "
      "100,000 pairs\n",
      small.peak_kib, peak_at_100000);
  fs::remove_all(scratch / "pairs");
  return 0;
}
