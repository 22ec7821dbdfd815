// Stop requests on POSIX systems: a handler that only notes the signal.
// The program's loop reads the note between commands, flushes the folder
// and ends by the same signal, so that a shell or a script sees it killed
// by it.
#include <signal.h>

#include "stop.h"

namespace {

volatile sig_atomic_t requested = 0;

extern "C" void note_request(int sig) {
  // The first request decides how the run ends.
  if (requested == 0) requested = sig;
}

}  // namespace

void catch_stop_requests() {
  struct sigaction action = {};
  action.sa_handler = note_request;
  // The calls in progress complete rather than fail with EINTR, and a
  // second request waits for the handler of the first.
  action.sa_flags = SA_RESTART;
  (void)sigemptyset(&action.sa_mask);
  const int stops[] = {SIGINT, SIGTERM, SIGHUP};
  for (const int sig : stops) (void)sigaddset(&action.sa_mask, sig);
  for (const int sig : stops) {
    // A signal ignored from the start stays ignored: nohup's hangup, or
    // the Ctrl-C of a terminal that a background job must not see.
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
      continue;
    (void)sigaction(sig, &action, nullptr);
  }
}

int stop_request() { return requested; }
