#!/usr/bin/env bash
# Checks the Windows build: the .exe is a 32-bit console program that needs
# no DLL beyond the system's, and under Wine, whose command interpreter is a
# real cmd with a real ren, it renames a folder of pairs as it must.
#
# usage: testren_wine_test.sh TESTREN32.EXE OBJDUMP32 TESTREN64.EXE
#
# Wine's 32-bit side needs a machine that runs 32-bit x86 code. Where this
# one cannot, the check runs the 64-bit build of the same source instead and
# says so.
set -u
exe32=$1 objdump=$2 exe64=$3
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

expect_eq() {  # what, got, wanted
  [[ $2 == "$3" ]] || fail "$1: got '$2', wanted '$3'"
}

# --- the image -------------------------------------------------------------
headers=$("$objdump" -p "$exe32") || fail "$objdump cannot read $exe32"
grep -q 'file format pei-i386' <<<"$headers" || fail "$exe32 is not a 32-bit PE image"
grep -q 'Subsystem.*(Windows CUI)' <<<"$headers" || fail "$exe32 is not a console program"
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort | tr '\n' ' ')
expect_eq "DLLs $exe32 needs" "$dlls" "KERNEL32.dll msvcrt.dll "

# --- under Wine ------------------------------------------------------------
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
cleanup() {
  "${wineserver:-wineserver}" -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Only a program that really ran answers a count it cannot read with 2: a
# Wine without its 32-bit side (no wine32:i386) exits 0 having run nothing.
printf abc | timeout 300 wine "$exe32" >/dev/null 2>&1
if [[ $? == 2 ]]; then
  wine=wine exe=$exe32
  wineserver=wineserver
  echo "running the 32-bit testren.exe under Wine"
else
  wine=$wine64 exe=$exe64
  wineserver=$(command -v wineserver64 || echo /usr/lib/wine/wineserver64)
  echo "this machine cannot run 32-bit Wine; running the 64-bit build of the same source"
  "$wine" wineboot -i >/dev/null 2>&1
fi

case_dir=
status=
# new_case NAME PAIRS: a fresh folder holding test1-K.in/.out for K < PAIRS,
# each holding its own name.
new_case() {
  case_dir=$work/$1
  mkdir "$case_dir"
  local k
  for ((k = 0; k < $2; k++)); do
    printf 'test1-%d.in' $k >"$case_dir/test1-$k.in"
    printf 'test1-%d.out' $k >"$case_dir/test1-$k.out"
  done
}
run_testren() {  # INPUT
  (cd "$case_dir" && printf '%s' "$1" | "$wine" "$exe" >"$work/out" 2>"$work/err")
  status=$?
}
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
echo "note: a missing source gave status $status; interpreter said: $(cat "$work/out" "$work/err" | tr '\n' ' ')"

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

((failures == 0)) && echo "the Windows build passed every check"
exit $((failures != 0))
