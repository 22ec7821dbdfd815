// On Windows a Ctrl-C reaches the command interpreter running the one
// call of a ren as well as the program, and ends both as it always has:
// nothing is caught.
#include "stop.h"

void catch_stop_requests() {}

int stop_request() { return 0; }
