#ifndef TESTREN_WARN_H_
#define TESTREN_WARN_H_

// Writes "testren: MESSAGE" and a line end to standard error.  Every
// message the program has goes through here, so they all look alike.  A
// progress line on the screen is cleared first.
void warn(const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Writes "testren: TEXT" to standard error over the progress line before
// it, with no line end: for a terminal alone.
void show_progress(const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Blanks the progress line, if there is one, and leaves the cursor at the
// start of it.
void clear_progress();

#endif  // TESTREN_WARN_H_
