#!/usr/bin/env bash
# A rerun of the built testren over what a power cut mid-rename can leave
# on exFAT with the kernel's own driver: a file whose entry set is torn,
# the stream extension already the new name's (its length and hash), the
# name entry still the old. The driver checks no set checksum: it lists
# the file under its old name, and no look-up finds it. The rerun must
# tell it apart from a file that was never there, with the advice for
# exFAT, and `fsck.exfat -y -s` must then keep its bytes in LOST+FOUND, as
# the guide says. In one boot of the emulated machine
# (tests/emulated/qemu-machine.sh, Debian's stock kernel).
#
# usage: testren_on_torn_exfat.sh TESTREN CACHE_DIR
#
# Exits 77, after saying why, where the emulated machine or a tool cannot
# be had; with TESTREN_FS_IMAGES=required (CI sets it) it fails instead.
set -u
here=$(cd "$(dirname "$0")" && pwd)

# The 32-byte directory entries of the folder that starts at cluster 2 of
# device, one a line in hex, with their byte offsets on the device.
root_entries() {
  local device=$1 sector_shift cluster_shift heap root
  sector_shift=$(od -An -tu1 -j108 -N1 "$device")
  cluster_shift=$(od -An -tu1 -j109 -N1 "$device")
  heap=$(od -An -tu4 -j88 -N4 "$device")
  root=$(od -An -tu4 -j96 -N4 "$device")
  local start=$(((heap + ((root - 2) << cluster_shift)) << sector_shift))
  od -Ad -v -tx1 -w32 -j "$start" -N $((1 << (sector_shift + cluster_shift))) \
    "$device"
}

# exFAT's hash of a name of ASCII letters, up-cased, over its UTF-16 bytes.
name_hash() {
  local name=${1^^} hash=0 i c byte
  for ((i = 0; i < ${#name}; i++)); do
    printf -v c '%d' "'${name:i:1}"
    for byte in "$c" 0; do
      hash=$(((((hash & 1) << 15) + (hash >> 1) + byte) & 0xffff))
    done
  done
  echo "$hash"
}

# Writes the bytes given in hex at offset of device.
poke() {
  local device=$1 offset=$2 bytes='' b
  shift 2
  for b in "$@"; do bytes+="\\x$b"; done
  # shellcheck disable=SC2059  # the escapes are the data
  printf "$bytes" | dd of="$device" bs=1 seek="$offset" conv=notrunc \
    status=none
  sync "$device"
}

# Tears the set of the file named old as a cut in its rename in place to
# new can: new's length and hash in the stream extension, old's name kept.
tear() {
  local device=$1 old=$2 new=$3 pattern='' i
  for ((i = 0; i < ${#old}; i++)); do
    printf -v pattern '%s %02x 00' "$pattern" "'${old:i:1}"
  done
  local name_line
  name_line=$(root_entries "$device" | grep -n "^ *[0-9]* c1 00$pattern" |
    cut -d: -f1)
  [[ -n $name_line ]] || return 1
  local stream offset
  stream=$(root_entries "$device" | sed -n "$((name_line - 1))p")
  read -r offset _ <<<"$stream"
  [[ $stream == *" c0 "* ]] || return 1
  local hash
  hash=$(name_hash "$new")
  poke "$device" $((offset + 3)) "$(printf '%02x' "${#new}")" \
    "$(printf '%02x' $((hash & 0xff)))" "$(printf '%02x' $((hash >> 8)))"
}

if [[ ${1-} == --in-machine ]]; then
  testren=$2
  set -e
  image=$PWD/torn.img mount_point=$PWD/mnt
  truncate -s 16M "$image"
  mkfs.exfat "$image" >/dev/null
  device=$(losetup -f --show "$image")
  mkdir "$mount_point"
  mount -t exfat "$device" "$mount_point"
  for k in 0 1 2 3 4; do
    for ext in in out; do
      printf 'test1-%d.%s\n' "$k" "$ext" >"$mount_point/test1-$k.$ext"
    done
  done
  umount "$mount_point"
  tear "$device" test1-2.in .3.in
  mount -t exfat "$device" "$mount_point"
  failures=0
  fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
  }
  listed=$(ls "$mount_point")
  [[ $listed == *test1-2.in* ]] || fail "the torn file is not listed: $listed"
  ! test -e "$mount_point/test1-2.in" ||
    fail "the torn file can be looked up: the set was not torn"
  set +e
  (cd "$mount_point" && echo 5 | "$testren") 2>"$PWD/rerun.err"
  status=$?
  set -e
  echo "the rerun over a torn set exited $status and said:"
  sed 's/^/  /' "$PWD/rerun.err"
  [[ $status == 1 ]] || fail "the rerun exited $status, not 1"
  expected="testren: ren test1-2.in .3.in: listed at the start but not found \
when renamed
testren: on exFAT a file that is listed but cannot be opened may have an \
entry that a power cut tore, its bytes still on the drive: before anything \
else, do not run fsck.exfat -y alone, which deletes it; fsck.exfat -y -s \
keeps its bytes in LOST+FOUND (see testren(1))
testren: 9 renamed, 1 listed but not found"
  [[ $(cat "$PWD/rerun.err") == "$expected" ]] ||
    fail "the rerun did not say what was expected"
  umount "$mount_point"
  # What the advice says: -y -s keeps the torn file's bytes.
  set +e
  fsck.exfat -y -s "$device" >"$PWD/fsck.out" 2>&1
  echo "fsck.exfat -y -s exited $? and said:"
  sed 's/^/  /' "$PWD/fsck.out"
  set -e
  mount -t exfat "$device" "$mount_point"
  kept=$(cat "$mount_point"/LOST+FOUND/*.CHK 2>/dev/null | tr -d '\000') ||
    true
  [[ $kept == test1-2.in ]] ||
    fail "LOST+FOUND does not keep the torn file's bytes: '$kept'"
  for k in 0 1 2 3 4; do
    for ext in in out; do
      [[ $k.$ext == 2.in ]] && continue
      [[ $(cat "$mount_point/.$((k + 1)).$ext") == "test1-$k.$ext" ]] ||
        fail ".$((k + 1)).$ext does not hold test1-$k.$ext"
    done
  done
  umount "$mount_point"
  losetup -d "$device"
  exit $((failures != 0))
fi

mkdir -p "$2" && cache=$(realpath "$2") testren=$(realpath "$1") || exit 1
# shellcheck source=tests/lib/skip.sh
source "$here/../lib/skip.sh"
for tool in mkfs.exfat:exfatprogs fsck.exfat:exfatprogs losetup:mount; do
  PATH=$PATH:/usr/sbin:/sbin command -v "${tool%%:*}" >/dev/null ||
    skip "${tool%%:*} is missing (Debian package: ${tool#*:})"
done

share=$(mktemp -d)
trap 'rm -rf "$share"' EXIT
# A kernel to fetch and unpack the first time, then one short boot.
(cd "$share" &&
  timeout -k 10 1380 bash "$here/../emulated/qemu-machine.sh" -t 1200 \
    -m loop -m exfat "$cache" "$share" \
    bash "$here/testren_on_torn_exfat.sh" --in-machine "$testren")
machine_status $? "the rerun over a torn exFAT entry set failed a check"
echo "the rerun over a torn exFAT entry set passed every check"
