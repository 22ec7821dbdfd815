#!/usr/bin/env bash
# Cuts the power the moment testren has exited 0, as a user does who pulls
# the USB stick as soon as the prompt comes back, and checks that every
# rename is on the disk. In one boot of the emulated machine
# (tests/emulated/qemu-machine.sh, Debian's stock kernel and its own
# drivers), a FAT32, an exFAT and an ext4 image, made here and kept here,
# each on a loop device there that writes straight through to the image
# file; testren renames 200 pairs on each, and then sysrq resets the
# machine: no sync, no unmount. This machine then reads the images: mtools
# for FAT32, exfat-fuse for exFAT, and the kernel for ext4, which replays
# the journal.
#
# usage: testren_power_cut.sh TESTREN CACHE_DIR
#
# Exits 77, after saying why, where the emulated machine or a tool cannot
# be had; with TESTREN_FS_IMAGES=required (CI sets it) it fails instead.
set -u
export LC_ALL=C
pairs=200
kinds=(fat32 exfat ext4)  # ext4 last: its journal commits every 5 seconds

# In the machine: every image on its loop device, 200 pairs made and the
# filesystem mounted afresh, then testren on each in turn and the cut.
if [[ ${1-} == --in-machine ]]; then
  testren=$2 images=$3
  fail() {
    echo "FAIL: $*"
    exit 1
  }
  for kind in "${kinds[@]}"; do
    loop=$(losetup --direct-io=on -f --show "$images/$kind.img") ||
      fail "cannot attach $kind.img to a loop device"
    # Without direct I/O the image's blocks would wait in this machine's
    # page cache, and the cut would lose them whatever testren did.
    [[ $(cat "/sys/block/${loop#/dev/}/loop/dio") == 1 ]] ||
      fail "$loop does not write straight through to $kind.img"
    mnt=/mnt/$kind
    mkdir -p "$mnt"
    type=$kind
    [[ $kind == fat32 ]] && type=vfat
    mount -t "$type" "$loop" "$mnt" || fail "cannot mount $kind"
    for ((k = 0; k < pairs; k++)); do
      printf 'test1-%d.in' $k >"$mnt/test1-$k.in"
      printf 'test1-%d.out' $k >"$mnt/test1-$k.out"
    done
    # The pairs reach the image; the run then starts on a filesystem just
    # mounted, as a stick just plugged in.
    { umount "$mnt" && mount -t "$type" "$loop" "$mnt"; } || fail "cannot mount $kind again"
  done
  for kind in "${kinds[@]}"; do
    (cd "/mnt/$kind" && echo $pairs | "$testren") 2>&1 ||
      fail "testren exited $? on $kind"
  done
  # The status must reach the host before the cut; it goes at once.
  echo 0 >"$MACHINE_STATUS"
  echo b >/proc/sysrq-trigger
  sleep 10
  fail "the machine did not reset"
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/skip.sh
source "$here/../lib/skip.sh"
# shellcheck source=tests/lib/unmount.sh
source "$here/../lib/unmount.sh"
[[ $(id -u) == 0 ]] || skip "mounting the images afterwards needs root"
[[ -c /dev/fuse ]] || skip "no /dev/fuse on this machine: exFAT is read with exfat-fuse"
[[ -e /dev/loop-control ]] || skip "no loop devices on this machine"
for tool in mkfs.ext4:e2fsprogs mkfs.exfat:exfatprogs mkfs.vfat:dosfstools \
  mdir:mtools mount.exfat-fuse:exfat-fuse fusermount:fuse3 losetup:mount \
  mountpoint:util-linux; do
  PATH=$PATH:/usr/sbin:/sbin command -v "${tool%%:*}" >/dev/null ||
    skip "${tool%%:*} is missing (Debian package: ${tool#*:})"
done
mkdir -p "$2" && cache=$(realpath "$2") testren=$(realpath "$1") || exit 1

share=$(mktemp -d)
mnt=$share/mnt
loop=
# The images are read here on a loop device and a mount of their own,
# which go away again whatever happens.
cleanup() {
  local status=$? tries
  unmount "$mnt"
  [[ -n $loop ]] && losetup -d "$loop"
  # The FUSE driver lets go of the loop device only once it has exited.
  for ((tries = 0; tries < 40; tries++)); do
    [[ -z $(losetup -j "$share/exfat.img") && -z $(losetup -j "$share/ext4.img") ]] && break
    sleep 0.25
  done
  mountpoint -q "$mnt" || rm -rf "$share"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

for kind in "${kinds[@]}"; do
  truncate -s 64M "$share/$kind.img"
  case $kind in
    fat32) PATH=$PATH:/sbin mkfs.vfat -F 32 "$share/$kind.img" ;;
    exfat) PATH=$PATH:/sbin mkfs.exfat "$share/$kind.img" ;;
    ext4) PATH=$PATH:/sbin mkfs.ext4 -q "$share/$kind.img" ;;
  esac >/dev/null || { echo "FAIL: cannot make the $kind image"; exit 1; }
done

# Bounded well inside CTest's timeout, so that the harness is still there
# to stop the machine: a kernel to fetch and unpack the first time, then
# one boot of about a minute.
(cd "$share" &&
  timeout -k 10 780 bash "$here/../emulated/qemu-machine.sh" -t 600 \
    -m loop -m vfat -m nls_cp437 -m nls_ascii -m nls_utf8 -m exfat -m ext4 \
    "$cache" "$share" bash "$here/testren_power_cut.sh" --in-machine "$testren" "$share")
machine_status $? "the runs before the cut did not all succeed"

failures=0
# Counts, in the names given on standard input, the pairs' new names and
# the old names left over; every file must be there under one of them.
check() {  # KIND
  local names new=0 old=0 k ext
  names=$(cat)
  for ((k = 0; k < pairs; k++)); do
    for ext in in out; do
      grep -qxF ".$((k + 1)).$ext" <<<"$names" && new=$((new + 1))
      grep -qxF "test1-$k.$ext" <<<"$names" && old=$((old + 1))
    done
  done
  echo "$1: $new of $((2 * pairs)) renames on the image after the cut" \
    "($old files still under their old names)"
  if ((new != 2 * pairs || old != 0)); then
    echo "FAIL: $1 lost renames that testren reported done"
    failures=$((failures + 1))
  fi
}
# mdir names a file by its long name last; -b gives bare paths.
check fat32 < <(MTOOLS_SKIP_CHECK=1 mdir -a -b -i "$share/fat32.img" ::/ | sed 's|^::/||')
mkdir "$mnt"
for kind in exfat ext4; do
  loop=$(losetup -f --show "$share/$kind.img") || { echo "FAIL: no loop device"; exit 1; }
  if [[ $kind == exfat ]]; then
    mount.exfat-fuse -o ro "$loop" "$mnt" >/dev/null 2>&1
  else
    mount -t ext4 "$loop" "$mnt"  # read-write: the journal is replayed
  fi || { echo "FAIL: cannot mount the $kind image after the cut"; exit 1; }
  check $kind < <(ls -A "$mnt")
  fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
  losetup -d "$loop"
  loop=
done
((failures == 0)) || exit 1
echo "every rename testren reported done survived the power cut"
