#ifndef TESTREN_WARN_H_
#define TESTREN_WARN_H_

// Writes "testren: MESSAGE" and a line end to standard error.  Every
// message the program has goes through here, so they all look alike.
void warn(const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#endif  // TESTREN_WARN_H_
