#ifndef TESTREN_RUN_TESTREN_H_
#define TESTREN_RUN_TESTREN_H_

// Runs the built testren as its own process, for the end-to-end tests.

#include <sys/types.h>

#include <string>
#include <vector>

#include "scratch_dir.h"

struct Outcome {
  int status;  // the exit status, or -1 when testren did not exit by itself
  std::string out;
  std::string errors;
};

// Runs testren in dir with input on its standard input and waits for it.
Outcome run_testren(const ScratchDir& dir, const std::string& input,
                    const std::vector<std::string>& args = {});

// Starts testren in dir with stdin_fd as its standard input (-1 starts it
// with standard input closed) and its output in files of io; stderr_fd,
// when not -1, takes the place of the file for standard error.  Every
// signal's action is the default, as from an interactive shell, but for
// ignored_signal, when not 0, which it starts with ignored, as from nohup.
// testren gets no descriptor but these three, so that one it leaks shows.
// prepare, when given, runs in the new process just before testren starts
// in it; when it returns false, the process ends with status 126 instead.
// binary, when given, is the testren that runs; when it cannot be started,
// the process ends with status 127.
pid_t start_testren(const ScratchDir& dir, int stdin_fd, const ScratchDir& io,
                    const std::vector<std::string>& args = {},
                    int stderr_fd = -1, int ignored_signal = 0,
                    bool (*prepare)() = nullptr,
                    const std::string& binary = {});

// A copy of the built testren that any user may run, in a folder of its
// own under the temporary folder, for a test that runs it as another user:
// the build tree may lie where only its owner can reach (a checkout under
// /root).  Whether that user can reach the copy, the test finds out from
// status 127, and says it is skipped.
class TestrenCopy {
 public:
  TestrenCopy();
  const std::string& path() const { return path_; }

 private:
  ScratchDir dir_;
  std::string path_;
};

// Waits at most seconds for pid started by start_testren; kills it and
// reports status -1 if it has not ended by then.
Outcome finish_testren(pid_t pid, const ScratchDir& io, int seconds = 30);

#endif  // TESTREN_RUN_TESTREN_H_
