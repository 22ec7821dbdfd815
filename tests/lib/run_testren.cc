#include "run_testren.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

pid_t start_testren(const ScratchDir& dir, int stdin_fd, const ScratchDir& io,
                    const std::vector<std::string>& args, int stderr_fd,
                    int ignored_signal) {
  const std::string out = (io.path() / "out").string();
  const std::string err = (io.path() / "err").string();
  std::vector<char*> argv = {const_cast<char*>(TESTREN_BINARY)};
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    if (stdin_fd < 0)
      close(0);
    else if (dup2(stdin_fd, 0) < 0)
      _exit(127);
    if (chdir(dir.path().c_str()) != 0 ||
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1) < 0 ||
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2) < 0 ||
        (stderr_fd >= 0 && dup2(stderr_fd, 2) < 0))
      _exit(127);
    // As a shell would start it, whatever the test runner did with these
    // (a script's background job, say, ignores SIGINT).
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
      (void)signal(sig, SIG_DFL);
    if (ignored_signal != 0) (void)signal(ignored_signal, SIG_IGN);
    execv(argv[0], argv.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0) << "fork failed";
  return pid;
}

Outcome finish_testren(pid_t pid, const ScratchDir& io, int seconds) {
  int wstatus = 0;
  const timespec pause = {0, 1000000};
  for (int waited_ms = 0; waitpid(pid, &wstatus, WNOHANG) == 0; ++waited_ms) {
    if (waited_ms == seconds * 1000) {
      ADD_FAILURE() << "testren still running after " << seconds << " s";
      kill(pid, SIGKILL);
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
  const int in = open((io.path() / "in").c_str(), O_RDONLY);
  const pid_t pid = start_testren(dir, in, io, args);
  close(in);
  return finish_testren(pid, io);
}
