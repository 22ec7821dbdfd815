#ifndef TESTREN_READ_ONLY_FOLDER_H_
#define TESTREN_READ_ONLY_FOLDER_H_

// Makes the current folder read-only for this process and its children
// alone, as a read-only mount makes it, whoever they are (root ignores a
// folder's modes): the folder bound over itself read-only in a mount
// namespace of their own (Linux, as root or in a user namespace of their
// own).  For a child process (in_child, or start_testren's prepare), as
// the namespace stays the process's.  False where it cannot be done; a
// test then says it is skipped.
bool make_this_folder_read_only();

#endif  // TESTREN_READ_ONLY_FOLDER_H_
