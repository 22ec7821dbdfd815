#ifndef TESTREN_PROBE_POSIX_H_
#define TESTREN_PROBE_POSIX_H_

#include "folder-posix.h"

// Finds out, once a run, what the current folder's filesystem does with a
// file of the run's own: whether it compares names blind to case, has the
// atomic no-replace rename, and links.  The file is made under names no
// user chooses (.testren-probe-PID and two more), and removed again a few
// calls later.  What cannot be asked stays unknown.
void probe_folder(Folder& folder);

#endif  // TESTREN_PROBE_POSIX_H_
