#ifndef TESTREN_STOP_H_
#define TESTREN_STOP_H_

// A request to stop the run, such as Ctrl-C, that waits for the command at
// hand.  A command cut short in the middle can leave a file in a state the
// next run cannot finish; one that has finished leaves every file under
// one name.

// From this call on, the requests to stop that the system sends a program
// (on POSIX systems SIGINT, SIGTERM and SIGHUP, each unless it is ignored)
// are noted instead of ending the program at once.  Called once the count
// has been read: until then a request ends the program at once, as nothing
// has been renamed.  Where nothing is caught (Windows), the requests end
// the program at once.
void catch_stop_requests();

// The signal that asked the run to stop, or 0 while none has.  Read
// between commands: it makes no system call.
int stop_request();

#endif  // TESTREN_STOP_H_
