#ifndef TESTREN_IN_CHILD_H_
#define TESTREN_IN_CHILD_H_

// Runs a piece of a test in a child process of its own, so that what it
// does to the process (a filter of its calls, another user, a signal's
// handler, a signal that ends it) ends with it.

#include <functional>
#include <string>

// The status a body returns when it cannot do what the test needs here.
constexpr int kCannotRunHere = 77;

struct ChildOutcome {
  bool ran;            // false when the body returned kCannotRunHere
  int status;          // the body's return value, -1 when a signal ended it
  int signal;          // the signal that ended the child, 0 when it exited
  std::string errors;  // what it wrote to standard error
};

// Forks, runs body in the child with its standard error caught, and ends
// the child with body's return value; waits for it.  A body that ends by
// a signal is told so in signal, which a test that expects none need not
// check: its status then matches no return value.
ChildOutcome in_child(const std::function<int()>& body);

#endif  // TESTREN_IN_CHILD_H_
