#!/usr/bin/env bash
# The cases the Windows build must pass under Wine, whose command
# interpreter is a real cmd with a real ren: each in a fresh scratch folder
# under DIR. The caller sets up Wine (WINEPREFIX and so on).
#
# usage: testren_wine_cases.sh DIR WINE TESTREN.EXE
set -u
dir=$1 wine=$2 exe=$3
export LC_ALL=C
case_root=$dir
# shellcheck source=tests/lib/test_cases.sh
source "$(dirname "$0")/../lib/test_cases.sh"
status=
run_testren() {  # INPUT [ARGUMENT...]
  local input=$1
  shift
  (cd "$case_dir" && printf '%s' "$input" | "$wine" "$exe" "$@" >"$dir/out" 2>"$dir/err")
  status=$?
}
out() { tr -d '\r' <"$dir/out"; }
names() { (cd "$case_dir" && ls -A | tr '\n' ' '); }
contents() { cat "$case_dir/$1"; }

new_case pairs 4
printf notes >"$case_dir/notes.txt"
run_testren "3"
expect_eq "status after renaming three pairs" "$status" 0
expect_eq "names after renaming three pairs" "$(names)" \
  ".1.in .1.out .2.in .2.out .3.in .3.out notes.txt test1-3.in test1-3.out "
for k in 0 1 2; do
  expect_eq "contents of .$((k + 1)).in" "$(contents .$((k + 1)).in)" "test1-$k.in"
  expect_eq "contents of .$((k + 1)).out" "$(contents .$((k + 1)).out)" "test1-$k.out"
done
expect_eq "contents of notes.txt" "$(contents notes.txt)" notes

new_case existing-target 3
printf keep >"$case_dir/.2.in"
run_testren "3"
[[ $status != 0 ]] || fail "status 0 although .2.in could not be replaced"
expect_eq "an existing target" "$(contents .2.in)" keep
expect_eq "the source that could not move" "$(contents test1-1.in)" test1-1.in
expect_eq "names beside an existing target" "$(names)" \
  ".1.in .1.out .2.in .2.out .3.in .3.out test1-1.in "

new_case missing-file 3
rm "$case_dir/test1-1.out"
run_testren "3"
expect_eq "names with test1-1.out missing" "$(names)" ".1.in .1.out .2.in .3.in .3.out "
echo "note: a missing source gave status $status; interpreter said: $(cat "$dir/out" "$dir/err" | tr '\n' ' ')"

two_pairs="test1-0.in test1-0.out test1-1.in test1-1.out "
for input in 0 -3; do
  new_case "count$input" 2
  run_testren "$input"
  expect_eq "status for the count $input" "$status" 0
  expect_eq "names for the count $input" "$(names)" "$two_pairs"
done

new_case bad-input 2
run_testren "abc"
expect_eq "status for a count that cannot be read" "$status" 2
expect_eq "names for a count that cannot be read" "$(names)" "$two_pairs"

# The options, read before standard input: what they print, their status,
# and nothing renamed.
new_case options 2
run_testren "2" --help
expect_eq "status of --help" "$status" 0
expect_eq "first line of --help" "$(out | head -1)" "usage: testren [-n | --dry-run]"
# No process substitution: the emulated machine's /dev has no /dev/fd.
[[ $(out) == *'echo 20 | testren'* ]] || fail "--help shows no example"
run_testren "2" -V
expect_eq "status of -V" "$status" 0
version=$(out)
[[ $version =~ ^testren\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "-V printed: $version"
run_testren "2" --version
expect_eq "--version" "$(out)" "$version"
run_testren "2" -n
expect_eq "status of -n" "$status" 0
expect_eq "lines of -n" "$(out)" "ren test1-0.in .1.in
ren  test1-0.out .1.out
ren test1-1.in .2.in
ren  test1-1.out .2.out"
run_testren "2" --bogus
expect_eq "status of an unknown option" "$status" 2
expect_eq "standard output of an unknown option" "$(out)" ""
grep -q '^testren: unknown argument: --bogus' "$dir/err" || fail "an unknown option said: $(cat "$dir/err")"
expect_eq "names after the options" "$(names)" "$two_pairs"

# A failed ren: cmd's own message, and testren's counts as the last line.
# (Wine's cmd gives status 0 for a missing source, but not for a taken
# name.)
new_case counts 2
printf keep >"$case_dir/.2.in"
run_testren "2"
expect_eq "status with .2.in taken" "$status" 1
expect_eq "testren's last line with .2.in taken" \
  "$(tr -d '\r' <"$dir/err" | tail -1)" "testren: 3 renamed, 1 failed"

exit $((failures != 0))
