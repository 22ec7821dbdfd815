#!/usr/bin/env bash
# Mounts a scratch folder of this machine with sshfs and runs COMMAND with
# the mount point as its last argument.  sshfs talks to OpenSSH's
# sftp-server started as its "ssh command": no sshd, no network.  Whatever
# happens, also on failure or an interrupt, the folder is then unmounted.
#
# usage: with_sshfs.sh SKIP_STATUS COMMAND [ARG...]
#
# Exits with COMMAND's status; with SKIP_STATUS, after saying why, where
# the machine cannot mount it (no root, no /dev/fuse, a tool missing); with
# 1 if the cleanup went wrong.  With TESTREN_FS_IMAGES=required in the
# environment (CI sets it), a machine that cannot mount it fails instead.
set -u
skip_status=$1
shift
sftp_server=/usr/lib/openssh/sftp-server

# shellcheck source=tests/lib/skip.sh
source "$(dirname "$0")/../lib/skip.sh"
[[ $(uname -s) == Linux ]] || skip "the folder is mounted with Linux's FUSE; this is $(uname -s)"
[[ $(id -u) == 0 ]] || skip "mounting with sshfs here needs root"
[[ -c /dev/fuse ]] || skip "no /dev/fuse on this machine"
[[ -x $sftp_server ]] || skip "$sftp_server is missing (Debian package: openssh-sftp-server)"
for tool in sshfs fusermount findmnt mountpoint; do
  command -v "$tool" >/dev/null ||
    skip "$tool is missing (Debian packages: sshfs fuse3 util-linux)"
done

work=$(mktemp -d)
served=$work/served
mnt=$work/mnt
cleanup_failed=0
problem() {
  echo "with_sshfs.sh: $*" >&2
  cleanup_failed=1
}
cleanup() {
  local status=$? tries
  for ((tries = 0; tries < 40; tries++)); do
    mountpoint -q "$mnt" || break
    fusermount -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null
    mountpoint -q "$mnt" || break
    sleep 0.25
  done
  if mountpoint -q "$mnt"; then
    problem "$mnt stayed busy; unmounting it lazily"
    umount -l "$mnt"
  fi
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

mkdir "$served" "$mnt"
# sshfs hands its "ssh command" the arguments meant for ssh; sftp-server
# needs none of them.
printf '#!/bin/sh\nexec %s\n' "$sftp_server" >"$work/sftp"
chmod +x "$work/sftp"
sshfs -o ssh_command="$work/sftp" "dummy:$served" "$mnt" >"$work/log" 2>&1 ||
  { cat "$work/log"; echo "cannot mount $served with sshfs"; exit 1; }
[[ $(findmnt -n -o FSTYPE --mountpoint "$mnt") == fuse.sshfs ]] ||
  { cat "$work/log"; echo "$mnt did not appear as fuse.sshfs"; exit 1; }
echo "$served mounted with sshfs at $mnt"
"$@" "$mnt"
