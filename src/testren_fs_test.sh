#!/usr/bin/env bash
# Runs the built testren on a real exFAT or FAT32 filesystem, the kind USB
# sticks and SD cards carry: a small image on a loop device, mounted with
# its FUSE driver from Debian.  Neither has hard links nor a no-replace
# rename, and both ignore case.
#
# usage: testren_fs_test.sh TESTREN exfat|fat32
#
# Exits 77 (skipped, with the reason) where the machine cannot mount one:
# no root, no /dev/fuse, no loop device or a tool missing.  Whatever
# happens, the filesystem is unmounted and the loop device detached.
set -u
testren=$(realpath "$1") kind=$2
failures=0

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_eq() {  # what, got, wanted
  [[ $2 == "$3" ]] || fail "$1: got '$2', wanted '$3'"
}

case $kind in
  exfat) tools=(mkfs.exfat mount.exfat-fuse) packages="exfatprogs exfat-fuse" fstype=fuseblk ;;
  fat32) tools=(mkfs.vfat fusefat) packages="dosfstools fusefat" fstype=fuse.fusefat ;;
  *) echo "usage: testren_fs_test.sh TESTREN exfat|fat32" >&2; exit 2 ;;
esac
[[ $(id -u) == 0 ]] || skip "attaching a loop device and mounting $kind needs root"
[[ -c /dev/fuse ]] || skip "no /dev/fuse on this machine"
[[ -e /dev/loop-control ]] || skip "no loop devices on this machine"
for tool in "${tools[@]}" losetup fusermount findmnt mountpoint; do
  command -v "$tool" >/dev/null ||
    skip "$tool is missing (Debian packages: $packages fuse3 util-linux)"
done

work=$(mktemp -d)
image=$work/$kind.img
mnt=$work/mnt
loop=
log=$work/driver.log

# Unmounts, retrying while the mount is busy; a lazy unmount is the last
# resort, so that nothing is ever left mounted, and it fails the test.
unmount() {
  local tries
  for ((tries = 0; tries < 40; tries++)); do
    mountpoint -q "$mnt" || return 0
    fusermount -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null
    mountpoint -q "$mnt" || return 0
    sleep 0.25
  done
  fail "$mnt stayed busy; unmounting it lazily"
  umount -l "$mnt"
}
# The driver keeps the loop device open until it has exited after the
# unmount; the kernel then detaches it.  Wait for that, with a bound.
detach() {
  local tries
  losetup -d "$loop" 2>/dev/null
  for ((tries = 0; tries < 40; tries++)); do
    [[ -z $(losetup -j "$image") ]] && return 0
    sleep 0.25
  done
  fail "$loop is still attached to $image"
}
cleanup() {
  [[ -d $mnt ]] && unmount
  [[ -n $loop ]] && detach
  # Never remove a folder that still has a filesystem mounted inside.
  if mountpoint -q "$mnt"; then
    echo "FAIL: $mnt is still mounted; $work is left in place"
    exit 1
  fi
  rm -rf "$work"
  ((failures == 0)) || exit 1
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

truncate -s 64M "$image" || skip "cannot make an image in $work"
case $kind in
  exfat) mkfs.exfat "$image" >"$log" 2>&1 ;;
  fat32) mkfs.vfat -F 32 "$image" >"$log" 2>&1 ;;
esac || { cat "$log"; fail "cannot make the $kind filesystem"; exit 1; }
loop=$(losetup -f --show "$image") || skip "no free loop device"
mkdir "$mnt"
case $kind in
  exfat) mount.exfat-fuse "$loop" "$mnt" >"$log" 2>&1 ;;
  fat32) fusefat -o rw+ "$loop" "$mnt" >"$log" 2>&1 ;;
esac || { cat "$log"; fail "cannot mount $loop"; exit 1; }
# The driver may answer only a moment after it has returned.
for ((tries = 0; tries < 40; tries++)); do
  [[ $(findmnt -n -o FSTYPE --mountpoint "$mnt") == "$fstype" ]] && break
  sleep 0.25
done
[[ $(findmnt -n -o FSTYPE --mountpoint "$mnt") == "$fstype" ]] ||
  { cat "$log"; fail "$mnt did not appear as $fstype"; exit 1; }
echo "testren on $kind: $loop mounted at $mnt as $fstype"

case_dir=
status=
# new_case NAME PAIRS: a fresh folder on the filesystem holding test1-K.in
# and test1-K.out for K < PAIRS, each holding its own name.
new_case() {
  case_dir=$mnt/$1
  mkdir "$case_dir"
  local k
  for ((k = 0; k < $2; k++)); do
    printf 'test1-%d.in' $k >"$case_dir/test1-$k.in"
    printf 'test1-%d.out' $k >"$case_dir/test1-$k.out"
  done
}
run_testren() {  # COUNT
  (cd "$case_dir" && echo "$1" | timeout 60 "$testren" >"$work/out" 2>"$work/err")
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
  expect_eq "status with $existing existing" "$status" 1
  expect_eq "messages with $existing existing" "$(errors)" \
    "testren: ren test1-1.out .2.out: File exists"
  expect_eq "names with $existing existing" "$(names)" \
    "$(printf '%s\n' .1.in .1.out .2.in "$existing" .3.in .3.out test1-1.out |
      LC_ALL=C sort | tr '\n' ' ')"
  expect_eq "contents of $existing" "$(contents "$existing")" keep
  expect_eq "contents of test1-1.out" "$(contents test1-1.out)" test1-1.out
done

# A folder as a source: exFAT moves it with what it holds; fusefat refuses
# to move a folder over the empty one reserved for it, and the folder stays.
new_case folder 3
rm "$case_dir/test1-1.in"
mkdir "$case_dir/test1-1.in"
printf inside >"$case_dir/test1-1.in/file"
run_testren 3
if [[ $kind == exfat ]]; then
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

((failures == 0)) && echo "testren passed every check on $kind"
