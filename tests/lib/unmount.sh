# shellcheck shell=bash
# Sourced by the tests that mount a filesystem of their own: unmount MNT
# takes it away whatever it is (a FUSE driver's mount or the kernel's),
# trying again while it is busy for a while, and lazily at last, so that a
# test never leaves a mount behind.
unmount() {  # MNT
  local tries
  for ((tries = 0; tries < 40; tries++)); do
    mountpoint -q "$1" || return 0
    fusermount -u "$1" 2>/dev/null || umount "$1" 2>/dev/null
    sleep 0.25
  done
  mountpoint -q "$1" && umount -l "$1"
  return 0
}
