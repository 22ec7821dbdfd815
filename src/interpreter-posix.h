#ifndef TESTREN_INTERPRETER_POSIX_H_
#define TESTREN_INTERPRETER_POSIX_H_

// The pieces of the POSIX interpreter that its tests reach for directly.
// Each returns 0 on success and -1 with errno set on failure.

// Renames from to to in the current directory; an existing to, of any
// kind, is never replaced.
int rename_no_replace(const char* from, const char* to);

// The fallback for filesystems that refuse an atomic no-replace rename:
// a hard link under the new name, then the old name is removed.
int rename_by_link(const char* from, const char* to);

#endif  // TESTREN_INTERPRETER_POSIX_H_
