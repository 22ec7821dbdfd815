#!/usr/bin/env bash
# Makes a small filesystem image, attaches it to a loop device, mounts it
# and runs COMMAND with the mount point (or, for the case-folded kinds, an
# empty case-folded folder in it) as its last argument.  Whatever happens,
# also on failure or an interrupt, the filesystem is then unmounted and the
# loop device detached.
#
# usage: with_fs_image.sh SKIP_STATUS KIND COMMAND [ARG...]
#
# KIND is what USB sticks and SD cards carry, or NTFS, the filesystem of
# Windows disks, mounted with its FUSE driver from Debian, as on this build
# machine, whose kernel lacks their drivers:
#   exfat, fat32, ntfs
# or a filesystem mounted with the kernel's own driver (its module loaded):
#   ext4, ext4-casefold, kernel-exfat, kernel-fat32, f2fs-casefold
#
# Exits with COMMAND's status; with SKIP_STATUS, after saying why, where
# the machine cannot mount the image (no root, no /dev/fuse, no loop
# device, a tool missing); with 1 if the cleanup went wrong.  With
# TESTREN_FS_IMAGES=required in the environment (CI sets it), a machine
# that cannot mount the image fails instead of skipping.
set -u
skip_status=$1 kind=$2
shift 2

# shellcheck source=tests/lib/skip.sh
source "$(dirname "$0")/../lib/skip.sh"
problem() {
  echo "with_fs_image.sh: $*" >&2
  cleanup_failed=1
}

# What makes the filesystem, and the type it is mounted as.
fuse=
case $kind in
  exfat) tools=(mkfs.exfat mount.exfat-fuse) packages="exfatprogs exfat-fuse" fstype=fuseblk fuse=1 ;;
  fat32) tools=(mkfs.vfat fusefat) packages="dosfstools fusefat" fstype=fuse.fusefat fuse=1 ;;
  ntfs) tools=(mkfs.ntfs ntfs-3g) packages=ntfs-3g fstype=fuseblk fuse=1 ;;
  ext4) tools=(mkfs.ext4) packages=e2fsprogs fstype=ext4 ;;
  ext4-casefold) tools=(mkfs.ext4 chattr) packages=e2fsprogs fstype=ext4 ;;
  kernel-exfat) tools=(mkfs.exfat) packages=exfatprogs fstype=exfat ;;
  kernel-fat32) tools=(mkfs.vfat) packages=dosfstools fstype=vfat ;;
  f2fs-casefold) tools=(mkfs.f2fs chattr) packages="f2fs-tools e2fsprogs" fstype=f2fs ;;
  *) echo "usage: with_fs_image.sh SKIP_STATUS KIND COMMAND [ARG...]" >&2; exit 2 ;;
esac
[[ $(uname -s) == Linux ]] ||
  skip "the images are mounted with Linux's loop devices and drivers; this is $(uname -s)"
[[ $(id -u) == 0 ]] || skip "attaching a loop device and mounting $kind needs root"
if [[ -n $fuse ]]; then
  [[ -c /dev/fuse ]] || skip "no /dev/fuse on this machine"
  tools+=(fusermount) packages+=" fuse3"
fi
[[ -e /dev/loop-control ]] || skip "no loop devices on this machine"
for tool in "${tools[@]}" losetup findmnt mountpoint; do
  command -v "$tool" >/dev/null ||
    skip "$tool is missing (Debian packages: $packages mount util-linux)"
done

work=$(mktemp -d)
image=$work/$kind.img
mnt=$work/mnt
log=$work/driver.log
loop=
cleanup_failed=0

# Unmounts, retrying for a while when the mount is busy; a lazy unmount is
# the last resort, so that nothing is ever left mounted.
unmount() {
  local tries
  for ((tries = 0; tries < 40; tries++)); do
    mountpoint -q "$mnt" || return 0
    if [[ -n $fuse ]]; then
      fusermount -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null
    else
      umount "$mnt" 2>/dev/null
    fi
    mountpoint -q "$mnt" || return 0
    sleep 0.25
  done
  problem "$mnt stayed busy; unmounting it lazily"
  umount -l "$mnt"
}
# The driver holds the loop device until it has exited after the unmount,
# and the kernel detaches it only then.  Wait for that, with a bound.
detach() {
  local tries
  losetup -d "$loop" 2>/dev/null
  for ((tries = 0; tries < 40; tries++)); do
    [[ -z $(losetup -j "$image") ]] && return 0
    sleep 0.25
  done
  problem "$loop is still attached to $image"
}
cleanup() {
  local status=$?
  [[ -d $mnt ]] && unmount
  [[ -n $loop ]] && detach
  # Never remove a folder that still has a filesystem mounted inside.
  if mountpoint -q "$mnt"; then
    problem "$mnt is still mounted; $work is left in place"
  else
    rm -rf "$work"
  fi
  ((cleanup_failed)) && exit 1
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

mounted() { [[ $(findmnt -n -o FSTYPE --mountpoint "$mnt") == "$fstype" ]]; }

truncate -s 64M "$image" || skip "cannot make an image in $work"
case $kind in
  exfat | kernel-exfat) mkfs.exfat "$image" ;;
  fat32 | kernel-fat32) mkfs.vfat -F 32 "$image" ;;
  ntfs) mkfs.ntfs -F -Q "$image" ;;
  ext4) mkfs.ext4 -q "$image" ;;
  ext4-casefold) mkfs.ext4 -q -O casefold -E encoding=utf8 "$image" ;;
  f2fs-casefold) mkfs.f2fs -O extra_attr,inode_checksum,sb_checksum,casefold -C utf8 "$image" ;;
esac >"$log" 2>&1 || { cat "$log"; echo "cannot make the $kind filesystem"; exit 1; }
loop=$(losetup -f --show "$image") || skip "no free loop device"
mkdir "$mnt"
case $kind in
  exfat) mount.exfat-fuse "$loop" "$mnt" ;;
  fat32) fusefat -o rw+ "$loop" "$mnt" ;;
  ntfs) ntfs-3g "$loop" "$mnt" ;;
  *) mount -t "$fstype" "$loop" "$mnt" ;;
esac >"$log" 2>&1 || { cat "$log"; echo "cannot mount $loop"; exit 1; }
# The driver may answer only a moment after it has returned.
for ((tries = 0; tries < 40; tries++)); do
  mounted && break
  sleep 0.25
done
mounted || { cat "$log"; echo "$mnt did not appear as $fstype"; exit 1; }
echo "$kind image on $loop, mounted at $mnt ($fstype)"

# Case folding is a property of a folder, set while it is still empty.
dir=$mnt
if [[ $kind == *-casefold ]]; then
  dir=$mnt/folded
  mkdir "$dir" && chattr +F "$dir" || { echo "cannot make $dir case-folded"; exit 1; }
fi
"$@" "$dir"
