#ifndef TESTREN_IN_CHILD_H_
#define TESTREN_IN_CHILD_H_

// Runs a piece of a test in a child process of its own, so that what it
// does to the process (a filter of its calls, another user) ends with it.

#include <functional>
#include <string>

// The status a body returns when it cannot do what the test needs here.
constexpr int kCannotRunHere = 77;

struct ChildOutcome {
  bool ran;            // false when the body returned kCannotRunHere
  int status;          // the body's return value
  std::string errors;  // what it wrote to standard error
};

// Forks, runs body in the child with its standard error caught, and ends
// the child with body's return value; waits for it.
ChildOutcome in_child(const std::function<int()>& body);

#endif  // TESTREN_IN_CHILD_H_
