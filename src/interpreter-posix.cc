// The program's own command interpreter for systems without the Windows
// one.  It runs in-process and understands just the command the program
// sends it: "ren FROM TO", the command word in any case, one or more blanks
// between words, and two bare names in the current directory.  Any other
// line is refused and nothing is renamed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "flush-posix.h"
#include "interpreter.h"
#include "rename-posix.h"
#include "testren.h"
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
using NameBuffer = char[sizeof tp];

// Copies name into buffer as a C string; false when it does not fit.
bool copy_name(std::string_view name, NameBuffer& buffer) {
  if (name.size() >= sizeof buffer) return false;
  name.copy(buffer, name.size());
  buffer[name.size()] = '\0';
  return true;
}

// Whether a and b are two plain files, apart, that hold the same bytes,
// and how many: what a power cut on FAT leaves of a file it caught between
// its new entry and the removal of its old one, two entries on one copy of
// the contents.  Only a rename refused for an existing name asks.
off_t same_bytes(const char* a, const char* b) {
  const int fa = open(a, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fa < 0) return 0;
  const int fb = open(b, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  off_t same = 0;
  struct stat sa;
  struct stat sb;
  if (fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 &&
      S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_size > 0 &&
      sa.st_size == sb.st_size) {
    char block_a[4096];
    char block_b[sizeof block_a];
    for (;;) {
      const ssize_t n = read(fa, block_a, sizeof block_a);
      if (n <= 0) {
        if (n == 0 && same == sa.st_size) break;
        same = 0;
        break;
      }
      if (read(fb, block_b, static_cast<size_t>(n)) != n ||
          std::memcmp(block_a, block_b, static_cast<size_t>(n)) != 0) {
        same = 0;
        break;
      }
      same += n;
    }
  }
  if (fb >= 0) close(fb);
  close(fa);
  return same;
}

// Says why a rename failed for a new name that is taken: what stands
// under it, as the folder spells it (a case-blind folder may hold .77.IN
// for .77.in), and when that is empty, that the source still holds the
// contents.  An empty file may be the only copy of a test file, and is
// never called a leftover.
void report_name_taken(const char* from, const char* to) {
  NameInTheWay found;
  if (!look_in_the_way(from, to, &found)) {
    warn("ren %s %s: %s", from, to, std::strerror(EEXIST));
    return;
  }
  const bool spelled_otherwise =
      found.spelling[0] != '\0' && std::strcmp(found.spelling, to) != 0;
  const char* as = spelled_otherwise ? " as " : "";
  const char* spelling = spelled_otherwise ? found.spelling : "";
  if (!found.empty) {
    const off_t same = same_bytes(from, to);
    if (same > 0) {
      // Both are kept: deleting either name of such a pair on FAT would
      // free the contents under the other.
      warn(
          "ren %s %s: %s%s%s (it holds the same %lld bytes as %s, as a file "
          "that a power cut on FAT left under both names does, its one copy "
          "of the contents shared: let fsck.fat mend the drive before you "
          "remove either, then run again)",
          from, to, std::strerror(EEXIST), as, spelling,
          static_cast<long long>(same), from);
      return;
    }
    warn("ren %s %s: %s%s%s", from, to, std::strerror(EEXIST), as, spelling);
    return;
  }
  const char* what = found.placeholder ? "a placeholder that a stopped run left"
                     : found.folder    ? "an empty folder"
                                       : "an empty file";
  // What fsck.fat makes of a file under both names: it empties one of
  // them, the new one when it comes later in the folder.
  const bool fsck_may_have_emptied =
      !found.placeholder && !found.folder && found.source_holds_bytes;
  warn("ren %s %s: %s%s%s (%s; %s keeps its contents%s)", from, to,
       std::strerror(EEXIST), as, spelling, what, from,
       fsck_may_have_emptied
           ? ": if fsck.fat emptied it after a power cut left the file under "
             "both names, remove the empty one and run again"
           : "");
}

// Says why ren from to failed, error being what the rename set errno to.
void report_failure(const char* from, const char* to, int error) {
  if (error == EEXIST) {
    report_name_taken(from, to);
    return;
  }
  warn("ren %s %s: %s", from, to, std::strerror(error));
}

int ren(std::string_view from_word, std::string_view to_word) {
  NameBuffer from;
  NameBuffer to;
  if (!copy_name(from_word, from) || !copy_name(to_word, to)) {
    warn("ren %.*s %.*s: %s", static_cast<int>(from_word.size()),
         from_word.data(), static_cast<int>(to_word.size()), to_word.data(),
         std::strerror(ENAMETOOLONG));
    return 1;
  }
  if (rename_no_replace(from, to) != 0) {
    const int error = errno;
    if (error == ENOENT) {
      // Left to the caller, which folds them; a file under the new name
      // says which of the two it is.
      struct stat st;
      return fstatat(AT_FDCWD, to, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(st.st_mode)
                 ? kAlreadyRenamed
                 : kSourceMissing;
    }
    report_failure(from, to, error);
    return error == EEXIST ? kNameInTheWay : kCommandFailed;
  }
  note_rename(to);
  return 0;
}

}  // namespace

int run_command(const char* line) {
  Word words[3];
  const int n = split_words(line, words, 3);
  if (n == 0 || !is_ren(words[0].text)) {
    warn("unknown command: %s", line);
    return 1;
  }
  if (n != 3) {
    warn("ren takes two file names: %s", line);
    return 1;
  }
  for (int i = 1; i < 3; ++i) {
    if (!words[i].plain) {
      warn("ren takes names in the current folder, not '%.*s': %s",
           static_cast<int>(words[i].text.size()), words[i].text.data(), line);
      return 1;
    }
  }
  return ren(words[1].text, words[2].text);
}
