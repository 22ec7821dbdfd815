// The run's failures as a person can take them in: a rerun or a count far
// too high fails by the thousand, and one line of each kind says more than
// thousands of copies.
#include "tally.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "interpreter.h"
#include "listing.h"
#include "warn.h"

namespace {

// The file a command of index i names: its input file or its output file;
// for a failure, with what its message tells besides.
struct File {
  int i;
  bool output;
  const char* there = nullptr;  // what stands under the new name, if told
  int error = 0;                // the error of a failed rename
};

const char* extension(File f) { return f.output ? ".out" : ".in"; }

// A kind of failure that comes by the thousand, in a rerun or after a count
// too high: the first few are named as they come, the rest are told at the
// end as their number and the range they lie in.
struct Folded {
  long long count = 0;
  long long held = 0;  // those not named one by one
  File first = {};     // the first and the last of those held
  File last = {};
};

constexpr long long kNamedOneByOne = 5;

// What became of the commands of the run.
struct Tally {
  long long renamed = 0;
  Folded missing;
  // Missing, their number above the highest the folder held at the start:
  // a count too high.  None is named one by one.
  Folded beyond;
  Folded already_renamed;
  // Missing, though the listing at the start held them, or held their new
  // names and the rename found nothing under those: taken away since, or,
  // on some drives, a file whose entry a power cut left listed, under
  // either name, but beyond any look-up.  Either way not a file that was
  // never there.
  Folded vanished;
  Folded vanished_new_name;
  long long in_the_way = 0;
  long long failed = 0;  // for any other reason
  // Renames that failed with one error each, as a read-only folder fails
  // them all; one more error is named one by one.
  struct FailedWith {
    int error = 0;
    Folded folded;
  } failed_with[4];
  const TestFiles* listing = nullptr;  // what the folder held at the start
  int highest_present = INT_MAX;
};

// The run's own: start_tally makes a new one.
Tally& this_run() {
  static Tally tally;
  return tally;
}

void warn_missing(File f) {
  if (f.there != nullptr) {
    warn("ren test1-%d%s .%d%s: %s (.%d%s is %s)", f.i - 1, extension(f), f.i,
         extension(f), std::strerror(ENOENT), f.i, extension(f), f.there);
    return;
  }
  warn("ren test1-%d%s .%d%s: %s", f.i - 1, extension(f), f.i, extension(f),
       std::strerror(ENOENT));
}

void warn_failed(File f) {
  warn("ren test1-%d%s .%d%s: %s", f.i - 1, extension(f), f.i, extension(f),
       std::strerror(f.error));
}

void warn_already_renamed(File f) {
  warn("ren test1-%d%s .%d%s: %s (.%d%s is there: it looks already renamed)",
       f.i - 1, extension(f), f.i, extension(f), std::strerror(ENOENT), f.i,
       extension(f));
}

void warn_vanished(File f) {
  warn("ren test1-%d%s .%d%s: listed at the start but not found when renamed",
       f.i - 1, extension(f), f.i, extension(f));
}

void warn_vanished_new_name(File f) {
  warn(
      "ren test1-%d%s .%d%s: neither is found, though .%d%s was listed at the "
      "start",
      f.i - 1, extension(f), f.i, extension(f), f.i, extension(f));
}

void fold(Folded& kind, File f, void (*name)(File), long long named) {
  if (++kind.count <= named) {
    name(f);
    return;
  }
  if (kind.held++ == 0) kind.first = f;
  kind.last = f;
}

// What stands under the new name of a source found missing, as result
// tells it; nullptr for nothing, or for a plain file.
const char* what_is_there(int result) {
  switch (result) {
    case kSourceMissingFolderThere:
      return "a folder";
    case kSourceMissingLinkThere:
      return "a symbolic link";
    case kSourceMissingFifoThere:
      return "a FIFO";
    case kSourceMissingSpecialThere:
      return "a device or a socket";
    default:
      return nullptr;
  }
}

void tally_failure(Tally& tally, File f) {
  ++tally.failed;
  for (Tally::FailedWith& kind : tally.failed_with) {
    if (kind.error == 0) kind.error = f.error;
    if (kind.error == f.error) {
      fold(kind.folded, f, warn_failed, kNamedOneByOne);
      return;
    }
  }
  warn_failed(f);
}

}  // namespace

void start_tally(const TestFiles* listed) {
  Tally& tally = this_run();
  tally = {};
  tally.listing = listed;
  tally.highest_present = listed != nullptr ? listed->highest : INT_MAX;
}

void tally_result(int i, bool output, int result) {
  Tally& tally = this_run();
  const TestFiles* listing = tally.listing;
  File f = {i, output};
  if (result > kRenameFailed) {
    f.error = result - kRenameFailed;
    tally_failure(tally, f);
    return;
  }
  f.there = what_is_there(result);
  switch (result) {
    case 0:
      ++tally.renamed;
      break;
    case kSourceMissing:
    case kSourceMissingFolderThere:
    case kSourceMissingLinkThere:
    case kSourceMissingFifoThere:
    case kSourceMissingSpecialThere:
      if (listing != nullptr && was_listed(*listing, f.i - 1, f.output))
        fold(tally.vanished, f, warn_vanished, kNamedOneByOne);
      else if (listing != nullptr && f.there == nullptr &&
               new_name_was_listed(*listing, f.i - 1, f.output))
        fold(tally.vanished_new_name, f, warn_vanished_new_name,
             kNamedOneByOne);
      else if (f.i - 1 > tally.highest_present)
        fold(tally.beyond, f, warn_missing, 0);
      else
        fold(tally.missing, f, warn_missing, kNamedOneByOne);
      break;
    case kAlreadyRenamed:
      fold(tally.already_renamed, f, warn_already_renamed, kNamedOneByOne);
      break;
    case kNameInTheWay:
      ++tally.in_the_way;
      break;
    default:
      ++tally.failed;
      break;
  }
}

namespace {

// Tells what was held of a kind: one file as it would have been named,
// more as their number and range.
void tell_held(const Folded& kind, void (*name)(File), const char* what) {
  if (kind.held == 1) {
    name(kind.first);
  } else if (kind.held > 1) {
    warn("%lld more %s, from test1-%d%s to test1-%d%s", kind.held, what,
         kind.first.i - 1, extension(kind.first), kind.last.i - 1,
         extension(kind.last));
  }
}

}  // namespace

void tell_the_tally() {
  const Tally& t = this_run();
  const int highest_present = t.highest_present;
  const long long missing = t.missing.count + t.beyond.count;
  const long long vanished = t.vanished.count + t.vanished_new_name.count;
  if (missing + t.already_renamed.count + vanished + t.in_the_way + t.failed ==
      0)
    return;
  tell_held(t.missing, warn_missing, "sources missing");
  const Folded& b = t.beyond;
  if (b.held == 1) {
    warn_missing(b.first);
  } else if (b.held > 1 && highest_present >= 0) {
    warn(
        "%lld sources missing above test1-%d, the highest in the folder: "
        "test1-%d%s to test1-%d%s",
        b.held, highest_present, b.first.i - 1, extension(b.first),
        b.last.i - 1, extension(b.last));
  } else if (b.held > 1) {
    warn(
        "%lld sources missing, no test file in the folder: test1-%d%s to "
        "test1-%d%s",
        b.held, b.first.i - 1, extension(b.first), b.last.i - 1,
        extension(b.last));
  }
  tell_held(t.already_renamed, warn_already_renamed,
            "files that look already renamed");
  tell_held(t.vanished, warn_vanished,
            "listed at the start but not found when renamed");
  tell_held(t.vanished_new_name, warn_vanished_new_name,
            "not found though their new names were listed at the start");
  if (vanished != 0) {
    if (const char* advice = advice_on_vanished_sources()) warn("%s", advice);
  }
  for (const Tally::FailedWith& kind : t.failed_with) {
    char what[100];
    (void)std::snprintf(what, sizeof what, "renames failed with %s",
                        std::strerror(kind.error));
    tell_held(kind.folded, warn_failed, what);
  }
  char counts[200];
  int used = std::snprintf(counts, sizeof counts, "%lld renamed", t.renamed);
  const struct {
    long long count;
    const char* what;
  } kinds[] = {{t.already_renamed.count, "already renamed"},
               {missing, "missing"},
               {vanished, "listed but not found"},
               {t.in_the_way, "in the way"},
               {t.failed, "failed"}};
  for (const auto& kind : kinds) {
    if (kind.count != 0 && used >= 0 && used < static_cast<int>(sizeof counts))
      used += std::snprintf(counts + used, sizeof counts - used, ", %lld %s",
                            kind.count, kind.what);
  }
  warn("%s", counts);
}
