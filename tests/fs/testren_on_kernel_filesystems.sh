#!/usr/bin/env bash
# Runs the cases of testren_fs_test.sh with the built testren on the
# filesystems most machines mount with the kernel's own drivers, which
# this build machine's kernel lacks: in one boot of the emulated machine
# (tests/emulated/qemu-machine.sh, Debian's stock kernel), each on a fresh
# image made by this machine's mkfs tools, on a loop device there. Each
# rename must take the first way, an atomic no-replace rename.
#
# usage: testren_on_kernel_filesystems.sh TESTREN CACHE_DIR
#
# Exits 77, after saying why, where the emulated machine or a tool cannot
# be had; with TESTREN_FS_IMAGES=required (CI sets it) it fails instead.
set -u
here=$(cd "$(dirname "$0")" && pwd)

# KIND (see with_fs_image.sh), then the options of testren_fs_test.sh.
filesystems=(
  "ext4 -w 1"
  "ext4-casefold -b -w 1"
  "kernel-exfat -b -F -w 1"
  "kernel-fat32 -b -f -w e"
  "f2fs-casefold -b -w 1"
)
# vfat's default character set is ascii, besides the code page and utf8.
modules=(loop ext4 exfat vfat nls_cp437 nls_ascii nls_utf8 f2fs)

if [[ ${1-} == --in-machine ]]; then
  testren=$2 failures=0
  for row in "${filesystems[@]}"; do
    read -r kind options <<<"$row"
    # shellcheck disable=SC2086  # the options are words
    bash "$here/with_fs_image.sh" 1 "$kind" \
      bash "$here/testren_fs_test.sh" $options "$testren" "$kind" ||
      failures=$((failures + 1))
  done
  exit $((failures != 0))
fi

mkdir -p "$2" && cache=$(realpath "$2") testren=$(realpath "$1") || exit 1
# shellcheck source=tests/lib/skip.sh
source "$here/../lib/skip.sh"
# The machine runs this machine's own tools.
for tool in mkfs.ext4:e2fsprogs chattr:e2fsprogs mkfs.exfat:exfatprogs \
  mkfs.vfat:dosfstools mkfs.f2fs:f2fs-tools strace:strace losetup:mount \
  findmnt:util-linux; do
  PATH=$PATH:/usr/sbin:/sbin command -v "${tool%%:*}" >/dev/null ||
    skip "${tool%%:*} is missing (Debian package: ${tool#*:})"
done

share=$(mktemp -d)
trap 'rm -rf "$share"' EXIT
module_options=()
for m in "${modules[@]}"; do module_options+=(-m "$m"); done
# Bounded well inside CTest's timeout, so that the harness is still there
# to stop the machine: a kernel to fetch and unpack the first time, then
# one boot of two minutes, up to eight on a machine busy with other work.
(cd "$share" &&
  timeout -k 10 1380 bash "$here/../emulated/qemu-machine.sh" -t 1200 \
    "${module_options[@]}" "$cache" "$share" \
    bash "$here/testren_on_kernel_filesystems.sh" --in-machine "$testren")
machine_status $? "testren failed a check on the kernel's filesystems"
echo "testren passed every check on the kernel's filesystems"
