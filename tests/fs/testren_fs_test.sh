#!/usr/bin/env bash
# Runs the built testren on a real filesystem, in scratch folders under
# DIR: a folder of a freshly made image that with_fs_image.sh has mounted.
#
# usage: testren_fs_test.sh [-b] [-c PAIRS] [-f] [-F] [-k PAIRS] [-l] [-n] [-r] [-s PAIRS] [-w WAY] TESTREN NAME DIR
#   -b      the folder is case-blind: a name that differs from the target
#           only in case stands in the target's way
#   -c PAIRS  the two runs at once rename PAIRS pairs of empty files (100
#           unless told)
#   -f      with -w: the filesystem's renames leave the file's own record
#           to a later write (the kernel's vfat), and testren fsyncs the
#           folder before each rename and the renamed file after it;
#           elsewhere it flushes only once, at the end
#   -F      with -w: a cut can tear the filesystem's entries (the kernel's
#           exFAT), and testren fsyncs the folder's parent right after each
#           rename, whose entries the rename leaves unchanged, and writes
#           the filesystem out once more, at the first rename
#   -k PAIRS  8 runs of PAIRS pairs are killed by SIGKILL at random moments,
#           and a rerun must finish each batch
#   -l      the filesystem has hard links, and renames by link and unlink
#           (ntfs-3g): a rename of that way cut short is finished by a run
#   -n      with links, the filesystem cannot tell two names of one file
#           (sshfs): of two runs at once, one may find the other's rename
#           half done, and say the name is taken
#   -r      the driver refuses to move a folder over the empty one reserved
#           for it (fusefat): such a folder stays under its old name
#   -s PAIRS  the runs stopped part-way rename PAIRS pairs (500 unless
#           told): enough to stop one in the middle, few enough for a slow
#           driver; twice as many, twice, where a run ended first
#   -w WAY  every rename of three pairs, and of a folder among them, takes
#           WAY (1 no-replace rename, 2 link and unlink, 3 placeholder, e
#           the new entry first: a placeholder spelled as asked for each
#           file, the no-replace rename for a folder), as strace counts the
#           calls; with 2 the folder takes a placeholder
# NAME names the filesystem in the messages.
set -u
export LC_ALL=C  # the order of ls, and the messages
case_blind='' flush_during_run='' links='' folder_refused='' way='' stop_pairs=500
concurrent_pairs=100 kill_pairs='' two_names_unknown=''
while getopts bc:fFk:lnrs:w: option; do
  case $option in
    b) case_blind=1 ;;
    c) concurrent_pairs=$OPTARG ;;
    f) flush_during_run=entry ;;
    F) flush_during_run=after ;;
    k) kill_pairs=$OPTARG ;;
    l) links=1 ;;
    n) two_names_unknown=1 ;;
    r) folder_refused=1 ;;
    s) stop_pairs=$OPTARG ;;
    w) way=$OPTARG ;;
    *) echo "usage: testren_fs_test.sh [-b] [-c PAIRS] [-f] [-F] [-k PAIRS] [-l] [-n] [-r] [-s PAIRS] [-w WAY] TESTREN NAME DIR" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
testren=$(realpath "$1") name=$2 dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case_root=$dir
# shellcheck source=tests/lib/test_cases.sh
source "$(dirname "$0")/../lib/test_cases.sh"
status=
tracer=()
# A driver that hangs must not hold the test past CTest's timeout, which
# would kill with_fs_image.sh before it could unmount.
run_testren() {  # COUNT
  (cd "$case_dir" &&
    echo "$1" | timeout 20 ${tracer[@]+"${tracer[@]}"} "$testren" >"$work/out" 2>"$work/err")
  status=$?
  expect_eq "standard output of testren" "$(cat "$work/out")" ""
}
names() { (cd "$case_dir" && ls -A | tr '\n' ' '); }
contents() { cat "$case_dir/$1" 2>/dev/null; }
# The messages of the run but its last line of counts, which summary gives.
errors() { grep -v '^testren: [0-9]* renamed' "$work/err"; }
summary() { sed -n -E 's/^testren: ([0-9]+ renamed)/\1/p' "$work/err"; }
# What a rerun after a run stopped part-way reports beside the files it
# renamed, given how many the stopped run renamed: each such file is found
# already renamed, and nothing else is reported.
expect_rerun_found() {  # WHAT STOPPED
  local other
  other=$(errors | grep -Evc ': it looks already renamed\)$| more files that look already renamed, from ')
  expect_eq "$1" "$other other, $(summary | sed -E 's/^[0-9]+ renamed(, )?//')" \
    "0 other, $( (($2)) && echo "$2 already renamed")"
}
sorted() { printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' '; }

# With -w, testren runs under strace; what each of the six renames took is
# told by the calls that succeeded.
trace() {
  if [[ -n $way ]]; then
    tracer=(strace -f -o "$work/trace" -e "trace=renameat2,linkat,openat,mknodat,mkdirat")
  fi
}
# A folder cannot be linked: with way 2 it goes by placeholder.
expect_way() {  # WHAT [FOLDERS]
  [[ -n $way ]] || return 0
  local folders=${2:-0}
  tracer=()
  local no_replace links placeholders
  # The probe's own file and the run's mark, once a run, are no rename's
  # way.
  grep -v -e '"\.testren-probe-' -e '"\.testren-run"' "$work/trace" >"$work/ways"
  no_replace=$(grep -Ec 'renameat2\(.*RENAME_NOREPLACE\) += 0' "$work/ways")
  links=$(grep -Ec '(^|[^n])linkat\(.*\) += 0' "$work/ways")
  placeholders=$(grep -Ec '(openat\(.*O_EXCL.*\) += [0-9]|(mknodat|mkdirat)\(.*\) += 0)' "$work/ways")
  echo "$name, $1: $no_replace no-replace renames, $links links, $placeholders placeholders for 6 renames"
  case $way in
    1) expect_eq "way on $name, $1" "$no_replace $links $placeholders" "6 0 0" ;;
    2)
      expect_eq "links on $name, $1" "$links" $((6 - folders))
      ((folders)) || expect_eq "placeholders on $name, $1" "$placeholders" 0
      ;;
    3) expect_eq "way on $name, $1" "$placeholders" 6 ;;
    e) expect_eq "way on $name, $1" "$no_replace $links $placeholders" \
      "$folders 0 $((6 - folders))" ;;
    *) fail "unknown way $way" ;;
  esac
}

new_case pairs 4
trace
run_testren 3
expect_way "three pairs"
expect_eq "status after renaming three pairs" "$status" 0
expect_eq "messages after renaming three pairs" "$(errors)" \
  "testren: note: the count 3 leaves 2 files above it, from test1-3.in"
expect_eq "names after renaming three pairs" "$(names)" \
  ".1.in .1.out .2.in .2.out .3.in .3.out test1-3.in test1-3.out "
for k in 0 1 2; do
  expect_eq "contents of .$((k + 1)).in" "$(contents .$((k + 1)).in)" "test1-$k.in"
  expect_eq "contents of .$((k + 1)).out" "$(contents .$((k + 1)).out)" "test1-$k.out"
done

# With -w: the flush. 40 pairs end in one syncfs and one fsync of the
# folder, after the last rename; where the filesystem needs it, each
# renamed file is fsynced too, right after its rename and before the next
# (-f), or the folder's parent is (-F).
if [[ -n $way ]]; then
  new_case flush 40
  tracer=(strace -y -o "$work/trace" -e trace=renameat2,renameat,linkat,unlinkat,syncfs,fsync)
  run_testren 40
  tracer=()
  expect_eq "status after renaming 40 pairs" "$status" 0
  syncs=$(grep -c '^syncfs(.*= 0' "$work/trace")
  echo "$name, 40 pairs: $syncs syncfs calls"
  expect_eq "names after renaming 40 pairs" "$(names | wc -w)" 80
  expect_eq "old names left after renaming 40 pairs" "$(names | grep -c 'test1-')" 0
  expect_eq "the last calls on $name" \
    "$(grep -v '^+++' "$work/trace" | tail -2 | sed 's/(.*= / = /' | tr '\n' ' ')" \
    "syncfs = 0 fsync = 0 "
  expect_eq "syncfs calls over 80 renames on $name" "$syncs" \
    "$([[ $flush_during_run == after ]] && echo 2 || echo 1)"
  # Each rename's new name, and each fsync's file, in the order of the
  # calls: with -f the folder for the run's mark, then for each the folder
  # and the new name twice in a row; with -F every new name, then the
  # folder's parent; at the end the folder.
  order=$(grep -v '^+++' "$work/trace" | sed -n \
    -e 's#^\(renameat2\|renameat\|linkat\)([^,]*, "[^"]*", [^,]*, "\([^"]*\)".*= 0$#\2#p' \
    -e 's#^fsync([0-9]*<\(.*\)>) *= 0$#\1#p' | sed 's#.*/##' | tr '\n' ' ')
  expected=
  [[ $flush_during_run == entry ]] && expected="${case_dir##*/} "
  for ((k = 1; k <= 40; k++)); do
    for ext in in out; do
      [[ $flush_during_run == entry ]] && expected+="${case_dir##*/} .$k.$ext "
      expected+=".$k.$ext "
      [[ $flush_during_run == after ]] && expected+="$(basename "$(dirname "$case_dir")") "
    done
  done
  expect_eq "the renames and the fsyncs on $name, in order" "$order" "$expected${case_dir##*/} "
fi

# An existing target is kept, and so is the source. On a case-blind
# filesystem a name that differs from the target only in case is in the
# way just the same; elsewhere it is another name and the rename goes on.
# A user's own file in the way gets the plain line, on FAT and exFAT too.
for existing in .2.out .2.OUT; do
  new_case "existing-$([[ $existing == .2.out ]] && echo lower || echo upper)" 3
  printf keep >"$case_dir/$existing"
  run_testren 3
  expect_eq "contents of $existing" "$(contents "$existing")" keep
  if [[ $existing == .2.OUT && -z $case_blind ]]; then
    expect_eq "status with $existing existing" "$status" 0
    expect_eq "messages with $existing existing" "$(errors)" ""
    expect_eq "names with $existing existing" "$(names)" \
      "$(sorted .1.in .1.out .2.in .2.out "$existing" .3.in .3.out)"
    continue
  fi
  expect_eq "status with $existing existing" "$status" 1
  expect_eq "messages with $existing existing" "$(errors)" \
    "testren: ren test1-1.out .2.out: File exists$([[ $existing == .2.OUT ]] && echo " as .2.OUT")"
  expect_eq "counts with $existing existing" "$(summary)" "5 renamed, 1 in the way"
  expect_eq "names with $existing existing" "$(names)" \
    "$(sorted .1.in .1.out .2.in "$existing" .3.in .3.out test1-1.out)"
  expect_eq "contents of test1-1.out" "$(contents test1-1.out)" test1-1.out
done

# A copy of the source in the way is told as a copy.  On FAT and exFAT,
# whose drivers here cannot say where a file's contents lie (no FIEMAP), a
# copy changed in the same second as the source, as the two names of one
# file that a cut left are, brings in that filesystem's own checker.
for copy in newer at-once; do
  new_case "copy-$copy" 3
  cp "$case_dir/test1-1.out" "$case_dir/.2.out"
  touch -d '2001-02-03 04:05:06' "$case_dir/test1-1.out"
  if [[ $copy == newer ]]; then
    touch -d '2001-02-03 04:05:10' "$case_dir/.2.out"
  else
    touch -r "$case_dir/test1-1.out" "$case_dir/.2.out"
  fi
  run_testren 3
  copy_says="it holds the same 11 bytes as test1-1.out"
  case $copy:$(stat -f -c %T "$dir") in
    at-once:msdos | at-once:vfat) copy_says+=", as a file that a power cut on FAT left under both names does, its one copy of the contents shared: let fsck.fat mend the drive before you remove either, then run again" ;;
    at-once:exfat) copy_says+=", as a file that a power cut on exFAT left under both names does, its one copy of the contents shared: let fsck.exfat mend the drive before you remove either, then run again" ;;
  esac
  expect_eq "status with a copy in the way ($copy)" "$status" 1
  expect_eq "messages with a copy in the way ($copy)" "$(errors)" \
    "testren: ren test1-1.out .2.out: File exists ($copy_says)"
  expect_eq "contents of the copy ($copy)" "$(contents .2.out)" test1-1.out
  expect_eq "contents of test1-1.out ($copy)" "$(contents test1-1.out)" test1-1.out
done

# A folder as a source moves with what it holds; fusefat refuses to move a
# folder over the empty one reserved for it, and the folder stays.
new_case folder-source 3
rm "$case_dir/test1-1.in"
mkdir "$case_dir/test1-1.in"
printf inside >"$case_dir/test1-1.in/file"
trace
run_testren 3
expect_way "a folder as a source" 1
if [[ -z $folder_refused ]]; then
  expect_eq "status with a folder as a source" "$status" 0
  expect_eq "messages with a folder as a source" "$(errors)" ""
  expect_eq "names with a folder as a source" "$(names)" \
    ".1.in .1.out .2.in .2.out .3.in .3.out "
  expect_eq "the folder's file" "$(contents .2.in/file)" inside
else
  expect_eq "status with a folder as a source" "$status" 1
  expect_eq "messages with a folder as a source" "$(errors)" \
    "testren: ren test1-1.in .2.in: Operation not permitted"
  expect_eq "names with a folder as a source" "$(names)" \
    ".1.in .1.out .2.out .3.in .3.out test1-1.in "
  expect_eq "the folder's file" "$(contents test1-1.in/file)" inside
fi

# A folder as the target is kept with what it holds, and so is the source.
new_case folder-target 3
mkdir "$case_dir/.2.in"
printf inside >"$case_dir/.2.in/file"
run_testren 3
expect_eq "status with a folder as the target" "$status" 1
expect_eq "messages with a folder as the target" "$(errors)" \
  "testren: ren test1-1.in .2.in: File exists"
expect_eq "names with a folder as the target" "$(names)" \
  ".1.in .1.out .2.in .2.out .3.in .3.out test1-1.in "
expect_eq "the target folder's file" "$(contents .2.in/file)" inside
expect_eq "contents of test1-1.in" "$(contents test1-1.in)" test1-1.in

# A rename by link that a kill cut short leaves one file under both names;
# a run finishes it.
if [[ -n $links ]]; then
  new_case half-done 3
  ln "$case_dir/test1-1.in" "$case_dir/.2.in"
  run_testren 3
  expect_eq "status with a rename cut short" "$status" 0
  expect_eq "messages with a rename cut short" "$(errors)" ""
  expect_eq "names with a rename cut short" "$(names)" \
    ".1.in .1.out .2.in .2.out .3.in .3.out "
  expect_eq "contents of .2.in" "$(contents .2.in)" test1-1.in
  expect_eq "names of .2.in" "$(stat -c %h "$case_dir/.2.in")" 1
fi

# An empty file under the new name, spelled as asked: it may be the only
# copy of a test file, or a placeholder where placeholders cannot be told
# apart.  It is kept, and the message says where the contents are.
new_case empty-in-the-way 3
: >"$case_dir/.2.out"
run_testren 3
expect_eq "status with an empty file in the way" "$status" 1
# Only on FAT and exFAT, as the kernel names them, does the message speak
# of what a stopped run can leave there, and what to check.
fsck_hint=
case $(stat -f -c %T "$case_dir") in
  msdos | vfat | exfat) fsck_hint=": if the empty one is no file of yours, a stopped run left it: remove it and run again" ;;
esac
expect_eq "messages with an empty file in the way" "$(errors)" \
  "testren: ren test1-1.out .2.out: File exists (an empty file; test1-1.out keeps its contents$fsck_hint)"
expect_eq "names with an empty file in the way" "$(names)" \
  ".1.in .1.out .2.in .2.out .3.in .3.out test1-1.out "
expect_eq "size of the empty file" "$(stat -c %s "$case_dir/.2.out")" 0
expect_eq "contents of test1-1.out" "$(contents test1-1.out)" test1-1.out

# Checks that each file of the first PAIRS pairs of the case is under one
# name alone, its old or its new one, with its contents, and that nothing
# else is there; sets renamed to how many are under their new name.
expect_each_file_under_one_name() {  # WHAT PAIRS
  local -A present=() contents=()
  local name text k ext old new listing
  for name in $(names); do present[$name]=1; done
  # One awk for all the files; the emulated machine's chroot has no
  # /dev/fd for a process substitution.
  listing=$(cd "$case_dir" && ls -A | xargs awk 'FNR == 1 { print FILENAME "\t" $0 }')
  while IFS=$'\t' read -r name text; do
    contents[$name]=$text
  done <<<"$listing"
  expect_eq "number of names $1" "${#present[@]}" $((2 * $2))
  renamed=0
  for ((k = 0; k < $2; k++)); do
    for ext in in out; do
      old=test1-$k.$ext new=.$((k + 1)).$ext
      if [[ -n ${present[$new]-} ]]; then
        [[ -z ${present[$old]-} ]] || fail "$old is under two names $1"
        renamed=$((renamed + 1))
        expect_eq "contents of $new $1" "${contents[$new]-}" "$old"
      else
        [[ -n ${present[$old]-} ]] || fail "$old is under no name $1"
        expect_eq "contents of $old $1" "${contents[$old]-}" "$old"
      fi
    done
  done
}

# Ctrl-C and kill's own signal wait for the rename at hand: the run ends by
# that signal, every file is under one name, and a rerun finishes the
# batch.
# The signal must come while the run is under way, so the watch for its
# fifth pair waits without starting a process: on a busy machine, a sleep
# started in the emulated machine (whose programs come over 9p) took a
# fifth of a second, and a run on a network share there ended unwatched.
mkfifo "$work/never" && exec {never}<>"$work/never" || fail "cannot make $work/never"
for signal in INT TERM; do
  # A run that ended before the signal came, on a busy machine, tells
  # nothing: it is tried again with twice the pairs, twice.
  pairs=$stop_pairs
  for try in 1 2 3; do
    ((try == 1)) || rm -rf "$case_dir"
    new_case "stopped-by-$signal" "$pairs"
    # A script's background job starts with SIGINT ignored, which testren
    # would keep; a shell's foreground job does not.
    (trap - INT; cd "$case_dir" &&
      exec "$testren" {never}<&- <<<"$pairs" >"$work/out" 2>"$work/err") &
    pid=$!
    for ((tries = 0; tries < 2000; tries++)); do
      [[ -e $case_dir/.5.in ]] || ! kill -0 $pid 2>/dev/null && break
      read -rt 0.01 -u "$never"
    done
    kill -s "$signal" $pid 2>/dev/null
    for ((tries = 0; tries < 2000; tries++)); do
      kill -0 $pid 2>/dev/null || break
      sleep 0.01
    done
    kill -s KILL $pid 2>/dev/null
    wait $pid
    status=$?
    expect_each_file_under_one_name "after SIG$signal" "$pairs"
    ((renamed == 2 * pairs && try < 3)) || break
    echo "$name: the run of $pairs pairs ended before SIG$signal came; again with $((2 * pairs))"
    pairs=$((2 * pairs))
  done
  expect_eq "status when stopped by SIG$signal" "$status" $((128 + $(kill -l "$signal")))
  expect_eq "messages when stopped by SIG$signal" "$(errors)" ""
  expect_eq "standard output when stopped by SIG$signal" "$(cat "$work/out")" ""
  ((renamed < 2 * pairs)) || fail "the run ended before SIG$signal came"
  stopped=$renamed
  run_testren "$pairs"
  # Every failure of the rerun is a file already renamed: the batch is
  # complete.
  expect_eq "status of the rerun after SIG$signal" "$status" 0
  expect_rerun_found "messages of the rerun after SIG$signal" "$stopped"
  expect_each_file_under_one_name "after the rerun" "$pairs"
  expect_eq "files renamed after the rerun" "$renamed" $((2 * pairs))
done

# A placeholder spelled as the third way spells them where the folder is
# case-blind (the new name's last letter in the other case), as a run
# stopped between its placeholder and its rename leaves it: the run
# renames the file over it, under the name as asked.  A file so spelled
# that holds something is the user's, and is kept.  Where the folder tells
# case apart, both are names of their own, and stay beside the new names.
# A user's file named like the new name with a tilde is the user's, and
# tells nothing of the filesystem.
new_case placeholder-in-the-way 3
: >"$case_dir/.2.ouT"
printf keep >"$case_dir/.3.iN"
printf mine >"$case_dir/.2.out~"
run_testren 3
expect_eq "contents of .3.iN" "$(contents .3.iN)" keep
expect_eq "contents of .2.out~" "$(contents .2.out~)" mine
if [[ -n $case_blind && ($way == 1 || $way == e) ]]; then
  # A filesystem with the no-replace rename never gets such a placeholder
  # from this system, and a plain rename over it might keep its spelling:
  # it is kept, and the message says where the contents are.
  expect_eq "status with a placeholder in the way" "$status" 1
  expect_eq "messages with a placeholder in the way" "$(errors)" \
    "testren: ren test1-1.out .2.out: File exists as .2.ouT (a placeholder that a stopped run left; test1-1.out keeps its contents)
testren: ren test1-2.in .3.in: File exists as .3.iN"
  expect_eq "names with a placeholder in the way" "$(names)" \
    "$(sorted .1.in .1.out .2.in .2.ouT .2.out~ .3.iN .3.out test1-1.out test1-2.in)"
  expect_eq "contents of test1-1.out" "$(contents test1-1.out)" test1-1.out
elif [[ -n $case_blind ]]; then
  expect_eq "status with a placeholder in the way" "$status" 1
  expect_eq "messages with a placeholder in the way" "$(errors)" \
    "testren: ren test1-2.in .3.in: File exists as .3.iN"
  expect_eq "names with a placeholder in the way" "$(names)" \
    "$(sorted .1.in .1.out .2.in .2.out .2.out~ .3.iN .3.out test1-2.in)"
  expect_eq "contents of test1-2.in" "$(contents test1-2.in)" test1-2.in
  expect_eq "contents of .2.out" "$(contents .2.out)" test1-1.out
else
  expect_eq "status with a placeholder's spelling in the way" "$status" 0
  expect_eq "messages with a placeholder's spelling in the way" "$(errors)" ""
  expect_eq "names with a placeholder's spelling in the way" "$(names)" \
    "$(sorted .1.in .1.out .2.in .2.out .2.ouT .2.out~ .3.in .3.iN .3.out)"
  expect_eq "contents of .3.in" "$(contents .3.in)" test1-2.in
  expect_eq "contents of .2.out" "$(contents .2.out)" test1-1.out
fi

# A folder as the first source of a run by placeholder: its placeholder is
# spelled as a case-blind folder's are, so that a rerun after a kill
# between the placeholder and the rename finishes it.
if [[ -n $case_blind && -z $way ]] && command -v strace >/dev/null; then
  new_case folder-first 1
  rm "$case_dir/test1-0.in"
  mkdir "$case_dir/test1-0.in"
  tracer=(strace -f -o "$work/trace" -e trace=mkdirat)
  run_testren 1
  tracer=()
  expect_eq "folder placeholders spelled as a case-blind folder's" \
    "$(grep -Ec 'mkdirat\(.*"\.1\.iN".*\) += 0' "$work/trace")" 1
fi

# Two runs at once over one folder of empty test files, as empty expected
# outputs are: each file is renamed once, by one run or the other, and the
# other finds its source gone.  No message calls a file in the way a
# leftover; a renamed empty file is the only copy of a test file.
new_case concurrent "$concurrent_pairs"
for ((k = 0; k < concurrent_pairs; k++)); do
  : >"$case_dir/test1-$k.in"
  : >"$case_dir/test1-$k.out"
done
for run in 1 2; do
  (cd "$case_dir" &&
    exec timeout 60 "$testren" <<<"$concurrent_pairs" >"$work/out$run" 2>"$work/err$run") &
  pids[run]=$!
done
for run in 1 2; do
  wait "${pids[run]}"
  run_status=$?
  ((run_status == 0 || run_status == 1)) ||
    fail "status of run $run of two at once: $run_status"
  expect_eq "standard output of run $run of two at once" "$(cat "$work/out$run")" ""
  allowed=': No such file or directory$|: it looks already renamed\)$|^testren: [0-9]+ more |^testren: [0-9]+ renamed'
  [[ -n $two_names_unknown ]] &&
    allowed+='|: File exists \(an empty file; test1-[0-9]+\.(in|out) keeps its contents\)$'
  expect_eq "messages of run $run of two at once other than a missing source" \
    "$(grep -Ev "$allowed" "$work/err$run")" ""
done
echo "$name, two runs at once over $concurrent_pairs pairs of empty files:" \
  "$(sed -n 's/^testren: [0-9]* renamed, //p' "$work/err1") and" \
  "$(sed -n 's/^testren: [0-9]* renamed, //p' "$work/err2") found by the other"
expected_names=()
for ((k = 1; k <= concurrent_pairs; k++)); do expected_names+=(".$k.in" ".$k.out"); done
expect_eq "names after two runs at once" "$(names)" "$(sorted "${expected_names[@]}")"
expect_eq "files not empty after two runs at once" \
  "$(cd "$case_dir" && find . -type f -size +0 | wc -l)" 0

# SIGKILL at random moments of a run: whatever a kill leaves (on the third
# way at most one placeholder, beside the file's old name; on the second a
# file under both names), a rerun finishes the batch, every file under its
# new name with its bytes.  The moments are spread over the length of a
# run not killed.
# Checks a killed run's folder: each file under its old name or its new
# one with its contents, or both (the link way's half-done rename), and
# beside them at most one empty placeholder; sets renamed to how many are
# under their new name, and half_done to how many of those under both.
expect_killed_state() {  # WHAT PAIRS
  local -A present=() contents=()
  local name text k ext old new listing extra=()
  for name in $(names); do present[$name]=1; done
  listing=$(cd "$case_dir" && ls -A | xargs awk 'FNR == 1 { print FILENAME "\t" $0 }')
  while IFS=$'\t' read -r name text; do contents[$name]=$text; done <<<"$listing"
  renamed=0 half_done=0
  for ((k = 0; k < $2; k++)); do
    for ext in in out; do
      old=test1-$k.$ext new=.$((k + 1)).$ext
      if [[ -n ${present[$new]-} ]]; then
        renamed=$((renamed + 1))
        expect_eq "contents of $new $1" "${contents[$new]-}" "$old"
        if [[ -n ${present[$old]-} ]]; then
          half_done=$((half_done + 1))
          [[ -n $links ]] || fail "$old is under two names $1"
        fi
      else
        [[ -n ${present[$old]-} ]] || fail "$old is under no name $1"
      fi
      [[ -z ${present[$old]-} ]] || expect_eq "contents of $old $1" "${contents[$old]-}" "$old"
      unset "present[$old]" "present[$new]"
    done
  done
  extra=("${!present[@]}")
  ((${#extra[@]} <= 1)) || fail "more than one name besides the test files $1: ${extra[*]}"
  for name in "${extra[@]}"; do
    [[ $name =~ ^\.[0-9]+\.(iN|ouT)$ ]] || fail "$name is no placeholder, $1"
    expect_eq "size of $name $1" "$(stat -c %s "$case_dir/$name")" 0
  done
  placeholder=${extra[*]-}
}
if [[ -n $kill_pairs ]]; then
  new_case kill-uncut "$kill_pairs"
  start=${EPOCHREALTIME/./}
  run_testren "$kill_pairs"
  length_ms=$(((${EPOCHREALTIME/./} - start) / 1000))
  expect_eq "status of a run not killed" "$status" 0
  echo "$name, $kill_pairs pairs: a run not killed takes $length_ms ms"
  # Each folder goes once checked: a small image holds few of them.
  rm -rf "$case_dir"
  completed=0
  for ((try = 1; try <= 8; try++)); do
    for ((attempt = 1; attempt <= 4; attempt++)); do
      new_case "killed-$try-$attempt" "$kill_pairs"
      # Between a twentieth and nine tenths of the length, fewer after a
      # run that ended first.
      span=$((length_ms * 17 / 20 / attempt + 1))
      delay_ms=$((length_ms / 20 + (RANDOM * 32768 + RANDOM) % span))
      (cd "$case_dir" &&
        exec "$testren" {never}<&- <<<"$kill_pairs" >"$work/out" 2>"$work/err") &
      pid=$!
      read -rt "$((delay_ms / 1000)).$(printf %03d $((delay_ms % 1000)))" -u "$never"
      kill -s KILL $pid 2>/dev/null
      { wait $pid; } 2>/dev/null
      status=$?
      ((status == 137)) && break
      echo "$name, SIGKILL $try at $delay_ms ms came after the run's end; again"
      rm -rf "$case_dir"
    done
    expect_eq "status of run $try killed by SIGKILL" "$status" 137
    expect_eq "messages of run $try killed by SIGKILL" "$(errors)" ""
    expect_killed_state "after SIGKILL $try" "$kill_pairs"
    # The rerun finishes a half-done rename without a word.
    stopped=$((renamed - half_done))
    run_testren "$kill_pairs"
    expect_rerun_found "messages of the rerun after SIGKILL $try" "$stopped"
    expect_each_file_under_one_name "after the rerun after SIGKILL $try" "$kill_pairs"
    echo "$name, SIGKILL $try at $delay_ms ms: $stopped of $((2 * kill_pairs)) files renamed${placeholder:+, placeholder $placeholder left}$( ((half_done)) && echo ", $half_done under both names"); the rerun left $renamed renamed"
    ((renamed == 2 * kill_pairs)) && completed=$((completed + 1))
    rm -rf "$case_dir"
  done
  echo "$name: $completed of 8 reruns after SIGKILL completed the batch"
  expect_eq "reruns after SIGKILL that completed the batch" "$completed" 8
fi

((failures == 0)) || exit 1
echo "testren passed every check on $name"
