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

# The name's characters as UTF-16 bytes in hex, padded with zeros to
# length characters.
utf16() {
  local name=$1 length=$2 i
  for ((i = 0; i < length; i++)); do
    if ((i < ${#name})); then
      printf '%02x 00 ' "'${name:i:1}"
    else
      printf '00 00 '
    fi
  done
}

# The line numbers in root_entries of the name entry and the stream
# extension before it of the file named name (one name entry).
find_set() {
  local device=$1 name=$2 name_line pattern
  pattern=$(utf16 "$name" "${#name}")
  name_line=$(root_entries "$device" | grep -n "^ *[0-9]* c1 00 ${pattern% }" |
    cut -d: -f1)
  [[ -n $name_line ]] &&
    root_entries "$device" | sed -n "$((name_line - 1))p" | grep -q ' c0 ' &&
    echo "$((name_line - 1)) $name_line"
}

# The byte offset on the device of the entry at line of root_entries.
entry_offset() {
  local offset
  read -r offset _ <<<"$(root_entries "$1" | sed -n "$2p")"
  [[ $offset =~ ^[0-9]+$ ]] && echo "$((10#$offset))"
}

# Tears the set of the file named old as a cut in its rename in place to
# new can, where the set straddles two sectors. With stream: the stream
# extension's sector written (new's length and hash), the name entry's
# not; with name: the other way round.
tear() {
  local device=$1 half=$2 old=$3 new=$4 lines stream name
  lines=$(find_set "$device" "$old") || return 1
  read -r stream name <<<"$lines"
  local at
  if [[ $half == stream ]]; then
    local hash
    hash=$(name_hash "$new")
    at=$(entry_offset "$device" "$stream") || return 1
    # shellcheck disable=SC2046  # the bytes are words
    poke "$device" $((at + 3)) \
      $(printf '%02x %02x %02x' "${#new}" $((hash & 0xff)) $((hash >> 8)))
  else
    at=$(entry_offset "$device" "$name") || return 1
    # shellcheck disable=SC2046  # the bytes are words
    poke "$device" $((at + 2)) $(utf16 "$new" 15)
  fi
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
  tear "$device" stream test1-2.in .3.in || {
    echo "FAIL: no entry set of test1-2.in found to tear"
    exit 1
  }
  tear "$device" name test1-3.in .4.in || {
    echo "FAIL: no entry set of test1-3.in found to tear"
    exit 1
  }
  mount -t exfat "$device" "$mount_point"
  failures=0
  fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
  }
  listed=$(ls -A "$mount_point")
  for name in test1-2.in .4.in; do
    grep -qx -- "$name" <<<"$listed" ||
      fail "the torn $name is not listed: $listed"
  done
  for name in test1-2.in .3.in test1-3.in .4.in; do
    ! test -e "$mount_point/$name" ||
      fail "$name can be looked up: its set was not torn"
  done
  set +e
  (cd "$mount_point" && echo 5 | "$testren") 2>"$PWD/rerun.err"
  status=$?
  set -e
  echo "the rerun over a torn set exited $status and said:"
  sed 's/^/  /' "$PWD/rerun.err"
  [[ $status == 1 ]] || fail "the rerun exited $status, not 1"
  expected="testren: ren test1-2.in .3.in: listed at the start but not found \
when renamed
testren: ren test1-3.in .4.in: neither is found, though .4.in was listed at \
the start
testren: on exFAT a file that is listed but cannot be opened may have an \
entry that a power cut tore, its bytes still on the drive: before anything \
else, do not run fsck.exfat -y alone, which deletes it; fsck.exfat -y -s \
keeps its bytes in LOST+FOUND (see testren(1))
testren: 8 renamed, 2 listed but not found"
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
  kept=$(for f in "$mount_point"/LOST+FOUND/*.CHK; do
    tr -d '\000' <"$f"
  done | sort | tr '\n' ' ')
  [[ $kept == "test1-2.in test1-3.in " ]] ||
    fail "LOST+FOUND does not keep the torn files' bytes: '$kept'"
  for k in 0 1 2 3 4; do
    for ext in in out; do
      [[ $k.$ext == [23].in ]] && continue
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
