#!/usr/bin/env bash
# Runs the built testren on a real exFAT, FAT32 or NTFS filesystem, mounted
# with its FUSE driver by with_fs_image.sh.  None has a no-replace rename.
# exFAT and FAT32 have no hard links either, and ignore case; NTFS through
# ntfs-3g has hard links, and as mounted here tells names apart by case.
#
# usage: with_fs_image.sh 77 KIND bash testren_fs_test.sh TESTREN KIND
#        (which runs: testren_fs_test.sh TESTREN exfat|fat32|ntfs MOUNT_POINT)
set -u
export LC_ALL=C  # the order of ls, and the messages
testren=$(realpath "$1") kind=$2 mnt=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case_root=$mnt
# shellcheck source=tests/lib/test_cases.sh
source "$(dirname "$0")/../lib/test_cases.sh"
status=
# A driver that hangs must not hold the test past CTest's timeout, which
# would kill with_fs_image.sh before it could unmount.
run_testren() {  # COUNT
  (cd "$case_dir" && echo "$1" | timeout 20 "$testren" >"$work/out" 2>"$work/err")
  status=$?
  expect_eq "standard output of testren" "$(cat "$work/out")" ""
}
names() { (cd "$case_dir" && ls -A | tr '\n' ' '); }
contents() { cat "$case_dir/$1" 2>/dev/null; }
errors() { cat "$work/err"; }

new_case pairs 4
run_testren 3
expect_eq "status after renaming three pairs" "$status" 0
expect_eq "messages after renaming three pairs" "$(errors)" ""
expect_eq "names after renaming three pairs" "$(names)" \
  ".1.in .1.out .2.in .2.out .3.in .3.out test1-3.in test1-3.out "
for k in 0 1 2; do
  expect_eq "contents of .$((k + 1)).in" "$(contents .$((k + 1)).in)" "test1-$k.in"
  expect_eq "contents of .$((k + 1)).out" "$(contents .$((k + 1)).out)" "test1-$k.out"
done

# An existing target, and on a case-blind filesystem a name that differs
# from the target only in case, are kept, and so is the source.
for existing in .2.out .2.OUT; do
  new_case "existing-$([[ $existing == .2.out ]] && echo lower || echo upper)" 3
  printf keep >"$case_dir/$existing"
  run_testren 3
  if [[ $kind == ntfs && $existing == .2.OUT ]]; then
    # Another name to ntfs-3g: both files are there afterwards.
    expect_eq "status with $existing existing" "$status" 0
    expect_eq "messages with $existing existing" "$(errors)" ""
    expect_eq "names with $existing existing" "$(names)" \
      ".1.in .1.out .2.OUT .2.in .2.out .3.in .3.out "
    expect_eq "contents of .2.out" "$(contents .2.out)" test1-1.out
  else
    expect_eq "status with $existing existing" "$status" 1
    expect_eq "messages with $existing existing" "$(errors)" \
      "testren: ren test1-1.out .2.out: File exists"
    expect_eq "names with $existing existing" "$(names)" \
      "$(printf '%s\n' .1.in .1.out .2.in "$existing" .3.in .3.out test1-1.out |
        LC_ALL=C sort | tr '\n' ' ')"
    expect_eq "contents of test1-1.out" "$(contents test1-1.out)" test1-1.out
  fi
  expect_eq "contents of $existing" "$(contents "$existing")" keep
done

# A folder as a source: exFAT and NTFS move it with what it holds; fusefat
# refuses to move a folder over the empty one reserved for it, and the
# folder stays.
new_case folder 3
rm "$case_dir/test1-1.in"
mkdir "$case_dir/test1-1.in"
printf inside >"$case_dir/test1-1.in/file"
run_testren 3
if [[ $kind != fat32 ]]; then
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

# A rename by link that a kill cut short leaves one file under both names;
# a run finishes it.  Only NTFS has the links to make one.
if [[ $kind == ntfs ]]; then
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

((failures == 0)) || exit 1
echo "testren passed every check on $kind"
