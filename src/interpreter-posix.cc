// The program's own command interpreter for systems without the Windows
// one.  It runs in-process and understands just the command the program
// sends it: "ren FROM TO", the command word in any case, one or more blanks
// between words, and two bare names in the current directory.  Any other
// line is refused and nothing is renamed.
#include <cerrno>
#include <cstring>
#include <string_view>

#include "flush-posix.h"
#include "in-the-way-posix.h"
#include "interpreter.h"
#include "rename-posix.h"
#include "warn.h"

namespace {

// How the interpreter sees each character of a line.  Special characters
// give a word a meaning beyond a plain file name in the current directory,
// to Windows or to this system: paths, drives, wildcards, quoting and
// redirection.
enum CharClass : unsigned char { kNameChar, kBlank, kSpecialChar, kEnd };

struct CharClasses {
  CharClass of[256] = {};
  constexpr CharClasses() {
    of[0] = kEnd;
    of[static_cast<unsigned char>(' ')] = kBlank;
    of[static_cast<unsigned char>('\t')] = kBlank;
    for (const char* p = "/\\:*?\"<>|&^%"; *p != '\0'; ++p)
      of[static_cast<unsigned char>(*p)] = kSpecialChar;
  }
  CharClass operator[](char c) const {
    return of[static_cast<unsigned char>(c)];
  }
};
constexpr CharClasses kClasses;

struct Word {
  std::string_view text;
  bool plain;  // a file name the system can be handed unchanged
};

// Splits line into at most max_words words and returns how many there
// are; a return of max_words + 1 means there are more.  One pass, since it
// runs for every command.
int split_words(const char* line, Word* words, int max_words) {
  int n = 0;
  const char* p = line;
  for (;;) {
    while (kClasses[*p] == kBlank) ++p;
    if (*p == '\0') return n;
    if (n == max_words) return n + 1;
    const char* start = p;
    bool plain = true;
    for (CharClass c; (c = kClasses[*p]) == kNameChar || c == kSpecialChar; ++p)
      plain = plain && c == kNameChar;
    const std::string_view text(start, p - start);
    words[n++] = {text, plain && text != "." && text != ".."};
  }
}

// The command word, in any case.
bool is_ren(std::string_view word) {
  return word.size() == 3 && (word[0] | 0x20) == 'r' &&
         (word[1] | 0x20) == 'e' && (word[2] | 0x20) == 'n';
}

// A name as long as a whole line: every line testren runs is formed in
// tp, and its names, 20 bytes at most, are far shorter.
using NameBuffer = char[kNameRoom];

// Copies name into buffer as a C string; false when it does not fit.
bool copy_name(std::string_view name, NameBuffer& buffer) {
  if (name.size() >= sizeof buffer) return false;
  name.copy(buffer, name.size());
  buffer[name.size()] = '\0';
  return true;
}

// Reads line as a ren of two plain names into from and to; false after a
// message for any other line.
bool read_ren(const char* line, NameBuffer& from, NameBuffer& to) {
  Word words[3];
  const int n = split_words(line, words, 3);
  if (n == 0 || !is_ren(words[0].text)) {
    warn("unknown command: %s", line);
    return false;
  }
  if (n != 3) {
    warn("ren takes two file names: %s", line);
    return false;
  }
  for (int i = 1; i < 3; ++i) {
    if (!words[i].plain) {
      warn("ren takes names in the current folder, not '%.*s': %s",
           static_cast<int>(words[i].text.size()), words[i].text.data(), line);
      return false;
    }
  }
  if (!copy_name(words[1].text, from) || !copy_name(words[2].text, to)) {
    warn("ren %.*s %.*s: %s", static_cast<int>(words[1].text.size()),
         words[1].text.data(), static_cast<int>(words[2].text.size()),
         words[2].text.data(), std::strerror(ENAMETOOLONG));
    return false;
  }
  return true;
}

int ren(const char* from, const char* to) {
  NameInTheWay in_the_way;
  if (rename_no_replace(from, to, &in_the_way) != 0) {
    const int error = errno;
    // Left to the caller, which folds them; what stands under the new
    // name of a missing source says whether it looks renamed already.
    if (error == ENOENT) return source_missing(to);
    if (error != EEXIST) return rename_failed(error);
    report_name_taken(from, to, in_the_way);
    return kNameInTheWay;
  }
  note_rename(to);
  return 0;
}

}  // namespace

int run_command(const char* line) {
  NameBuffer from;
  NameBuffer to;
  return read_ren(line, from, to) ? ren(from, to) : kCommandFailed;
}

int preview_command(const char* line) {
  NameBuffer from;
  NameBuffer to;
  if (!read_ren(line, from, to)) return kCommandFailed;
  return preview_rename(from, to);
}
