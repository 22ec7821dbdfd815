#!/usr/bin/env bash
# Cuts the power the moment testren has exited 0, as a user does who pulls
# the USB stick as soon as the prompt comes back, and checks that every
# file is on the disk under its new name with its own contents.
#
# Nine filesystems, each on an image made here and kept here: FAT32, FAT16,
# exFAT, ext4, f2fs, xfs and btrfs with the kernel's drivers, NTFS through
# ntfs-3g and exFAT through exfat-fuse. In one boot of the emulated machine
# (tests/emulated/qemu-machine.sh, Debian's stock kernel), each image on a
# loop device there that writes straight through to the image file, and
# with the machine's own writeback turned off, so that only what testren
# flushes can reach the images. On each, two folders of 200 pairs of
# 40-line files:
#   a/  written, then the filesystem unmounted and mounted again, so that
#       the files are on the image before the run, as on a stick just
#       plugged in;
#   b/  written just before the run with no sync between, as a generator
#       followed by testren leaves them.
# testren renames a/, then b/ is written and renamed; then a file in b/ is
# renamed with a plain mv, which nothing flushes. The power is cut (sysrq)
# after the last run: no sync, no unmount. A second boot mounts each image
# again with the same driver (the journals are replayed) and reads every
# file's checksum. Every file must be under its new name with its contents,
# and the mv must be lost by the cut on every filesystem: that shows the
# cut took what nobody flushed.
#
# usage: testren_power_cut.sh TESTREN CACHE_DIR
#
# Exits 77, after saying why, where the emulated machine or a tool cannot
# be had; with TESTREN_FS_IMAGES=required (CI sets it) it fails instead.
set -u
export LC_ALL=C
pairs=200
# KIND SIZE: what the image holds and how large it is, in MiB.
filesystems=(
  "fat32 64" "fat16 64" "exfat 64" "ext4 64" "f2fs 128" "xfs 320"
  "btrfs 256" "ntfs 64" "exfat-fuse 64"
)
modules=(loop vfat nls_cp437 nls_ascii nls_utf8 exfat ext4 f2fs xfs btrfs fuse)

# make_pairs DIR: 200 pairs, each file 40 lines that name it, and the file
# the plain mv renames.
make_pairs() {
  local k ext
  for ((k = 0; k < pairs; k++)); do
    for ext in in out; do
      printf "test1-$k.$ext line %d\n" {1..40} >"$1/test1-$k.$ext"
    done
  done
  echo "renamed by mv after testren" >"$1/mv-before"
}

# mount_image KIND LOOP MNT [OPTION]: as a user's machine mounts it, with
# the machine's own flushes put off for as long as they go.
mount_image() {
  local options=${4-}
  case $1 in
    fat32 | fat16) mount -t vfat ${options:+-o "$options"} "$2" "$3" ;;
    ext4 | btrfs) mount -t "$1" -o "commit=3600${options:+,$options}" "$2" "$3" ;;
    f2fs) mount -t f2fs -o "background_gc=off${options:+,$options}" "$2" "$3" &&
      if [[ -z $options ]]; then
        echo 3600 >"/sys/fs/f2fs/${2#/dev/}/cp_interval"
      fi ;;
    ntfs) ntfs-3g ${options:+-o "$options"} "$2" "$3" ;;
    exfat-fuse) mount.exfat-fuse ${options:+-o "$options"} "$2" "$3" >/dev/null ;;
    *) mount -t "$1" ${options:+-o "$options"} "$2" "$3" ;;
  esac
}

# --- in the machine, first boot: the runs and the cut ----------------------
if [[ ${1-} == --run ]]; then
  testren=$2 images=$3
  fail() {
    echo "FAIL: $*"
    exit 1
  }
  sysctl -q -w vm.dirty_writeback_centisecs=0 vm.dirty_expire_centisecs=8640000 \
    fs.xfs.xfssyncd_centisecs=720000 || fail "cannot turn the writeback off"
  for row in "${filesystems[@]}"; do
    read -r kind _ <<<"$row"
    loop=$(losetup --direct-io=on -f --show "$images/$kind.img") ||
      fail "cannot attach $kind.img to a loop device"
    # Without direct I/O the image's blocks would wait in this machine's
    # page cache, and the cut would lose them whatever testren did.
    [[ $(cat "/sys/block/${loop#/dev/}/loop/dio") == 1 ]] ||
      fail "$loop does not write straight through to $kind.img"
    mnt=/mnt/$kind
    mkdir -p "$mnt"
    mount_image "$kind" "$loop" "$mnt" || fail "cannot mount $kind"
    mkdir "$mnt/a" "$mnt/b" && make_pairs "$mnt/a" || fail "cannot write to $kind"
    umount "$mnt" && mount_image "$kind" "$loop" "$mnt" ||
      fail "cannot mount $kind again"
    echo "$loop" >"/tmp/$kind.loop"
  done
  for row in "${filesystems[@]}"; do
    read -r kind _ <<<"$row"
    mnt=/mnt/$kind
    (cd "$mnt/a" && echo $pairs | "$testren") 2>&1 || fail "testren exited $? on $kind in a/"
    make_pairs "$mnt/b"
    (cd "$mnt/b" && echo $pairs | "$testren") 2>&1 || fail "testren exited $? on $kind in b/"
    mv "$mnt/b/mv-before" "$mnt/b/mv-after" || fail "mv failed on $kind"
  done
  # The status must reach the host before the cut; it goes at once.
  echo 0 >"$MACHINE_STATUS"
  echo b >/proc/sysrq-trigger
  sleep 10
  fail "the machine did not reset"
fi

# --- in the machine, second boot: what the images hold --------------------
if [[ ${1-} == --read ]]; then
  images=$3 status=0
  for row in "${filesystems[@]}"; do
    read -r kind _ <<<"$row"
    loop=$(losetup -f --show "$images/$kind.img") || exit 1
    mnt=/mnt/$kind
    mkdir -p "$mnt"
    # The journaled filesystems are mounted for writing: that replays the
    # journal, as the user's next mount does.
    case $kind in
      fat32 | fat16 | exfat | ntfs | exfat-fuse) options=ro ;;
      *) options= ;;
    esac
    if mount_image "$kind" "$loop" "$mnt" "$options"; then
      (cd "$mnt" && find a b -type f -print0 | sort -z | xargs -0 -r md5sum) \
        >"$images/$kind.sums"
      umount "$mnt"
    else
      echo "FAIL: cannot mount the $kind image after the cut"
      status=1
    fi
    losetup -d "$loop"
  done
  exit $status
fi

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/skip.sh
source "$here/../lib/skip.sh"
[[ -c /dev/fuse ]] || skip "no /dev/fuse on this machine: NTFS and exFAT run there through FUSE"
# The machine runs this machine's own tools.
for tool in mkfs.vfat:dosfstools mkfs.exfat:exfatprogs mkfs.ext4:e2fsprogs \
  mkfs.f2fs:f2fs-tools mkfs.xfs:xfsprogs mkfs.btrfs:btrfs-progs \
  mkfs.ntfs:ntfs-3g mount.exfat-fuse:exfat-fuse fusermount:fuse3 \
  losetup:mount md5sum:coreutils; do
  PATH=$PATH:/usr/sbin:/sbin command -v "${tool%%:*}" >/dev/null ||
    skip "${tool%%:*} is missing (Debian package: ${tool#*:})"
done
mkdir -p "$2" && cache=$(realpath "$2") testren=$(realpath "$1") || exit 1

share=$(mktemp -d)
trap 'rm -rf "$share"' EXIT
trap 'exit 1' HUP INT TERM

for row in "${filesystems[@]}"; do
  read -r kind size <<<"$row"
  image=$share/$kind.img
  truncate -s "${size}M" "$image"
  case $kind in
    fat32) mkfs.vfat -F 32 "$image" ;;
    fat16) mkfs.vfat -F 16 "$image" ;;
    exfat | exfat-fuse) mkfs.exfat "$image" ;;
    ext4) mkfs.ext4 -q "$image" ;;
    f2fs) mkfs.f2fs "$image" ;;
    xfs) mkfs.xfs -q "$image" ;;
    btrfs) mkfs.btrfs -q "$image" ;;
    ntfs) mkfs.ntfs -F -Q "$image" ;;
  esac >"$share/mkfs.log" 2>&1 ||
    { cat "$share/mkfs.log"; echo "FAIL: cannot make the $kind image"; exit 1; }
done

module_options=()
for m in "${modules[@]}"; do module_options+=(-m "$m"); done
# machine -t SECONDS MODE: one boot, bounded well inside CTest's timeout so
# that the harness is still there to stop the machine.
machine() {
  (cd "$share" &&
    timeout -k 10 $(($2 + 60)) bash "$here/../emulated/qemu-machine.sh" -t "$2" \
      "${module_options[@]}" "$cache" "$share" \
      bash "$here/testren_power_cut.sh" "$3" "$testren" "$share")
  machine_status $? "$4"
}
# A kernel to fetch and unpack the first time, then two boots of two
# minutes or so each, up to twice that on a machine busy with other work.
machine -t 1200 --run "the runs before the cut did not all succeed"
machine -t 600 --read "the images could not all be read after the cut"

# What every file must hold: the sums of the pairs under their new names.
expected=$share/expected
mkdir "$expected"
make_pairs "$expected"
(cd "$expected" && for ((k = 0; k < pairs; k++)); do
  for ext in in out; do mv "test1-$k.$ext" ".$((k + 1)).$ext"; done
done && md5sum .[0-9]* mv-before) >"$share/expected.sums"

failures=0
# check KIND FOLDER: counts the files under their new names with their
# contents, those still under their old names, and the lost.
check() {
  local kind=$1 folder=$2 sums=$share/$1.sums new old lost
  new=$(sed "s|  |  $folder/|" "$share/expected.sums" | grep -v 'mv-before$' |
    grep -cxFf - "$sums")
  old=$(grep -c "  $folder/test1-[0-9]*\.\(in\|out\)$" "$sums")
  lost=$((2 * pairs - new))
  printf '%-10s %s/  %3d of %d under their new names with their contents, %d under old names\n' \
    "$kind" "$folder" "$new" $((2 * pairs)) "$old"
  ((lost == 0)) || {
    echo "FAIL: $kind lost $lost files in $folder/ that testren reported renamed"
    failures=$((failures + 1))
  }
}
for row in "${filesystems[@]}"; do
  read -r kind _ <<<"$row"
  check "$kind" a
  check "$kind" b
  # The mv after the last run must be gone with the cut, and its file
  # still there under the old name, which testren's flush wrote out.
  if grep -q '  b/mv-after$' "$share/$kind.sums"; then
    echo "FAIL: the mv after the last run on $kind outlived the cut: the cut" \
      "does not show what testren's flush did"
    failures=$((failures + 1))
  elif ! grep -qxF "$(sed -n 's|  mv-before$|  b/mv-before|p' "$share/expected.sums")" \
    "$share/$kind.sums"; then
    echo "FAIL: $kind lost b/mv-before, written before testren's run in b/"
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
echo "every file testren reported renamed survived the power cut, with its contents"
