/*
 * Drains the child's standard error before reaping it, as a child blocked on a full pipe would
 * never end.
 */
#include "in_child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

ChildOutcome in_child(const std::function<int()>& body) {
  int pipe_ends[2];
  EXPECT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    dup2(pipe_ends[1], STDERR_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    // _exit skips the exit handlers and unflushed stdio buffers inherited from the test runner.
    _exit(body());
  }
  // With this end still open here, read would never see the end of the pipe.
  close(pipe_ends[1]);
  std::string errors;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    errors.append(buffer, static_cast<size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return {code != kCannotRunHere, code, signal, errors};
}
