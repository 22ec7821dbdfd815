# shellcheck shell=bash
# Sourced by the shell tests: failures counted as they come, and scratch
# folders of pairs under $case_root, which the test sets first.
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

expect_eq() {  # what, got, wanted
  [[ $2 == "$3" ]] || fail "$1: got '$2', wanted '$3'"
}

case_dir=
# new_case NAME PAIRS: a fresh folder $case_root/NAME holding test1-K.in and
# test1-K.out for K < PAIRS, each holding its own name.
new_case() {
  case_dir=$case_root/$1
  mkdir "$case_dir"
  local k
  for ((k = 0; k < $2; k++)); do
    printf 'test1-%d.in' $k >"$case_dir/test1-$k.in"
    printf 'test1-%d.out' $k >"$case_dir/test1-$k.out"
  done
}

# renames_two_of_three PROGRAM WHAT: the program as a user got it (WHAT:
# unpacked, installed) renames two of three pairs in a fresh folder
# $case_root/pairs, and leaves the third.
renames_two_of_three() {
  new_case pairs 3
  (cd "$case_dir" && echo 2 | "$1")
  expect_eq "status of the $2 testren" $? 0
  expect_eq "names after it ran" "$(cd "$case_dir" && ls -A | tr '\n' ' ')" \
    ".1.in .1.out .2.in .2.out test1-2.in test1-2.out "
  expect_eq "contents of .2.out" "$(cat "$case_dir/.2.out")" test1-1.out
}
