// The program's own command interpreter for systems without the Windows
// one.  It runs in-process and understands just the command the program
// sends it: "ren FROM TO", the command word in any case, one or more blanks
// between words, and two bare names in the current directory.  Any other
// line is refused and nothing is renamed.
#include "interpreter-posix.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "interpreter.h"
#include "warn.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits line into at most max_words words and returns how many there
// are; a return of max_words + 1 means there are more.
int split_words(const char* line, std::string_view* words, int max_words) {
  int n = 0;
  const char* p = line;
  for (;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') return n;
    if (n == max_words) return n + 1;
    const char* start = p;
    while (*p != '\0' && !is_blank(*p)) ++p;
    words[n++] = std::string_view(start, p - start);
  }
}

// The characters that give a word a meaning beyond a plain file name in the
// current directory, to Windows or to this system: paths, drives,
// wildcards, quoting and redirection.
struct SpecialChars {
  bool table[256] = {};
  constexpr SpecialChars() {
    for (const char* p = "/\\:*?\"<>|&^%"; *p != '\0'; ++p)
      table[static_cast<unsigned char>(*p)] = true;
  }
};
constexpr SpecialChars kSpecial;

// A name the Windows interpreter would take as a plain file name in the
// current directory, and this one can hand to the system unchanged.
bool is_plain_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  for (const char c : name)
    if (kSpecial.table[static_cast<unsigned char>(c)]) return false;
  return true;
}

// Copies name into buffer as a C string; false when it does not fit.
bool copy_name(std::string_view name, char (&buffer)[NAME_MAX + 1]) {
  if (name.size() > NAME_MAX) return false;
  name.copy(buffer, name.size());
  buffer[name.size()] = '\0';
  return true;
}

int ren(std::string_view from_word, std::string_view to_word) {
  char from[NAME_MAX + 1];
  char to[NAME_MAX + 1];
  const int from_len = static_cast<int>(from_word.size());
  const int to_len = static_cast<int>(to_word.size());
  if (!copy_name(from_word, from) || !copy_name(to_word, to)) {
    warn("ren %.*s %.*s: %s", from_len, from_word.data(), to_len,
         to_word.data(), std::strerror(ENAMETOOLONG));
    return 1;
  }
  if (rename_no_replace(from, to) != 0) {
    warn("ren %s %s: %s", from, to, std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int rename_by_link(const char* from, const char* to) {
  if (linkat(AT_FDCWD, from, AT_FDCWD, to, 0) != 0) return -1;
  if (unlinkat(AT_FDCWD, from, 0) != 0) {
    // Take the new name away again so that the failure leaves the file as
    // it was, under its old name alone.
    const int saved = errno;
    unlinkat(AT_FDCWD, to, 0);
    errno = saved;
    return -1;
  }
  return 0;
}

int rename_no_replace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL (or ENOSYS on old kernels) means the filesystem does not know
  // the flag; a plain rename would overwrite, a link cannot.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return rename_by_link(from, to);
}

int run_command(const char* line) {
  std::string_view words[3];
  const int n = split_words(line, words, 3);
  if (n == 0 || words[0].size() != 3 ||
      strncasecmp(words[0].data(), "ren", 3) != 0) {
    warn("unknown command: %s", line);
    return 1;
  }
  if (n != 3) {
    warn("ren takes two file names: %s", line);
    return 1;
  }
  for (int i = 1; i < 3; ++i) {
    if (!is_plain_name(words[i])) {
      warn("ren takes names in the current folder, not '%.*s': %s",
           static_cast<int>(words[i].size()), words[i].data(), line);
      return 1;
    }
  }
  return ren(words[1], words[2]);
}
