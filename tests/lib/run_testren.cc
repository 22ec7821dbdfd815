/*
 * Launches the binary under test with fork and execv, its output going to the files out and err,
 * then collects its exit status and those files. run_testren joins the two halves: start_testren
 * returns the pid without waiting, and finish_testren, which needs the same io, polls until the
 * process ends or its time is up.
 */
#include "run_testren.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

// close_range, as the system call, where there is one.
#if __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#endif

namespace {

// Closes every descriptor from 3 up, which the test process may hold
// without close-on-exec (pipes, the files of other runs).
void close_the_rest() {
#if defined(SYS_close_range)
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  // Without close_range each possible number is tried, up to 1024 when sysconf gives no limit.
  const long open_max = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (open_max > 0 ? open_max : 1024); ++fd)
    (void)close(static_cast<int>(fd));
}

}  // namespace

pid_t start_testren(const ScratchDir& dir, int stdin_fd, const ScratchDir& io,
                    const std::vector<std::string>& args, int stderr_fd,
                    int ignored_signal, bool (*prepare)(),
                    const std::string& binary) {
  const std::string out = (io.path() / "out").string();
  const std::string err = (io.path() / "err").string();
  std::vector<char*> argv = {
      const_cast<char*>(binary.empty() ? TESTREN_BINARY : binary.c_str())};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    if (stdin_fd < 0)
      close(0);
    else if (dup2(stdin_fd, 0) < 0)
      _exit(127);
    // The copies dup2 makes lack O_CLOEXEC, so 1 and 2 survive the exec while the originals go.
    // This matters when standard input is closed: the first open then gets descriptor 0, which
    // close_the_rest leaves alone and only the exec closes.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    if (chdir(dir.path().c_str()) != 0 ||
        dup2(open(out.c_str(), flags, 0600), 1) < 0 ||
        dup2(open(err.c_str(), flags, 0600), 2) < 0 ||
        (stderr_fd >= 0 && dup2(stderr_fd, 2) < 0))
      _exit(127);
    close_the_rest();
    // As a shell would start it, whatever the test runner did with these
    // (a script's background job, say, ignores SIGINT).
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
      (void)signal(sig, SIG_DFL);
    if (ignored_signal != 0) (void)signal(ignored_signal, SIG_IGN);
    // Runs last, already in dir, so that a call filter it installs touches none of the set-up
    // above, only the execv and what follows.
    if (prepare != nullptr && !prepare()) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0) << "fork failed";
  return pid;
}

TestrenCopy::TestrenCopy() : path_((dir_.path() / "testren").string()) {
  namespace fs = std::filesystem;
  fs::copy_file(TESTREN_BINARY, path_);
  const fs::perms everyone = fs::perms::owner_all | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec;
  fs::permissions(path_, everyone);
  // mkdtemp makes the folder for its owner alone; other users must be able to enter it to reach
  // the copy.
  fs::permissions(dir_.path(), everyone);
}

Outcome finish_testren(pid_t pid, const ScratchDir& io, int seconds) {
  int wstatus = 0;
  const timespec pause = {0, 1000000};
  // About one poll per millisecond: 30 seconds allow 30000 of them.
  for (int waited_ms = 0; waitpid(pid, &wstatus, WNOHANG) == 0; ++waited_ms) {
    if (waited_ms == seconds * 1000) {
      ADD_FAILURE() << "testren still running after " << seconds << " s";
      kill(pid, SIGKILL);
      // Blocks until the killed process is reaped, so that it has stopped writing before its files
      // are read.
      waitpid(pid, &wstatus, 0);
      return {-1, io.read("out"), io.read("err")};
    }
    nanosleep(&pause, nullptr);
  }
  EXPECT_TRUE(WIFEXITED(wstatus))
      << "testren died of signal " << WTERMSIG(wstatus);
  const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return {status, io.read("out"), io.read("err")};
}

Outcome run_testren(const ScratchDir& dir, const std::string& input,
                    const std::vector<std::string>& args) {
  ScratchDir io;  // kept apart so that the folder under test holds no extra
  io.write("in", input);
  const int in = open((io.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const pid_t pid = start_testren(dir, in, io, args);
  // The child has held its own copy of this descriptor since the fork.
  close(in);
  return finish_testren(pid, io);
}
