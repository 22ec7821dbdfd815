#ifndef TESTREN_ATOMIC_RENAME_POSIX_H_
#define TESTREN_ATOMIC_RENAME_POSIX_H_

// The atomic rename that never replaces the new name, in the form this
// system offers it, as configure has found (cmake/posix_checks.cmake).

// Renames from to to in the current folder unless to exists; 0, or -1
// with errno set.
int rename_atomically(const char* from, const char* to);

// Whether error, from rename_atomically, says the system or the
// filesystem does not have it.
bool cannot_rename_atomically(int error);

// "Not supported" under either of its names: one number on Linux, two on
// macOS.
bool not_supported(int error);

#endif  // TESTREN_ATOMIC_RENAME_POSIX_H_
