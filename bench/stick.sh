#!/usr/bin/env bash
# What a run costs on a USB stick's filesystems as Linux's own drivers keep
# them, FAT32 (vfat) and exFAT (exfat), with the stick's writes and flushes
# priced: in the emulated machine (tests/emulated/qemu-machine.sh), each
# filesystem on a disk under the kernel's dm-delay, which holds each write
# and each flush for a set time (whole milliseconds; Debian 12's kernel
# counts in ticks of 4 ms, so each delay rounds up to one). Three models of
# a stick:
#   A  no write cache (the disk says "write through", so the kernel sends
#      no flush), a write 8 ms;
#   B  a write cache, a flush 20 ms, a write free;
#   C  a write cache, a flush 8 ms, a write free.
# Each run renames PAIRS pairs that are already on the disk, in a folder of
# their own, and counts what the disk was asked to do from
# /sys/block/vdX/stat: its writes of data and its flushes apart (the kernel
# sends each flush as an empty write that asks for a flush first, and
# counts it among the writes as well: the writes of data are the writes
# less the flushes). Three ways take turns, RUNS runs each:
#   testren;
#   fsync-each, the floor's write-out of one fsync per renamed file
#      (bench/floor.cc), the least a rename made durable on its own costs;
#   durable, the floor's bare renames and one flush at the end, the least
#      the same renames on the disk cost.
# With -b, another build of testren takes its turns too, as "before".
# Then, per model and filesystem, each way's medians a rename, testren's
# ratios to the two floors, and the seconds 1,100 pairs would take at that
# rate. Run by hand, on a quiet machine.
#
# usage: stick.sh [-n PAIRS] [-r RUNS] [-m MODELS] [-f FILESYSTEMS]
#          [-b TESTREN_BEFORE] TESTREN FLOOR CACHE_DIR
#   MODELS: some of A, B and C, as ABC (the default); FILESYSTEMS: fat32,
#   exfat or both, as "fat32 exfat" (the default)
set -u
export LC_ALL=C
kinds=(fat32 exfat)
ways=(testren fsync-each durable)

# model_table MODEL: its write-cache setting, then its write and flush
# delays in milliseconds.
model_table() {
  case $1 in
    A) echo "write through" 8 0 ;;
    B) echo "write back" 0 20 ;;
    C) echo "write back" 0 8 ;;
  esac
}

# --- in the machine: --in-machine PAIRS RUNS MODELS KINDS TESTREN FLOOR [BEFORE]
if [[ ${1-} == --in-machine ]]; then
  pairs=$2 runs=$3 models=$4 testren=$6 floor=$7 before=${8-}
  read -r -a kinds <<<"$5"
  [[ -n $before ]] && ways+=(before)
  # stat fields: 5 write requests, 16 flush requests.
  counts() { awk '{print $5 - $16, $16}' "/sys/block/$1/stat"; }
  ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
  for ((m = 0; m < ${#models}; m++)); do
    model=${models:m:1}
    read -r cache_mode write_ms flush_ms <<<"$(model_table "$model" | sed 's/write \(through\|back\)/write_\1/')"
    disk=0
    for kind in "${kinds[@]}"; do
      dev=vd$(printf "\\x$(printf %x $((97 + disk)))")
      disk=$((disk + 1))
      # The write cache first: dm-delay takes the disk's at its making.
      echo "${cache_mode/_/ }" >"/sys/block/$dev/queue/write_cache" || exit 1
      size=$(blockdev --getsz "/dev/$dev")
      # No udev in the machine: the node is made here.
      dmsetup create --noudevsync stick --table \
        "0 $size delay /dev/$dev 0 0 /dev/$dev 0 $write_ms /dev/$dev 0 $flush_ms" &&
        dmsetup mknodes stick || exit 1
      type=$kind
      [[ $kind == fat32 ]] && type=vfat
      mnt=/mnt/$kind
      mkdir -p "$mnt"
      for ((run = 1; run <= runs; run++)); do
        # Turns: each way leads a run in turn.
        turn=$((run % ${#ways[@]}))
        order=("${ways[@]:turn}" "${ways[@]:0:turn}")
        for way in "${order[@]}"; do
          folder=$mnt/$model-$way-$run
          mount -t "$type" /dev/mapper/stick "$mnt" && mkdir "$folder" || exit 1
          for ((k = 0; k < pairs; k++)); do
            printf 'test1-%d.in\n' $k >"$folder/test1-$k.in"
            printf 'test1-%d.out\n' $k >"$folder/test1-$k.out"
          done
          { umount "$mnt" && mount -t "$type" /dev/mapper/stick "$mnt"; } || exit 1
          read -r writes flushes <<<"$(counts "$dev")"
          start=$(date +%s%N)
          case $way in
            testren) (cd "$folder" && echo "$pairs" | "$testren") ;;
            before) (cd "$folder" && echo "$pairs" | "$before") ;;
            fsync-each) (cd "$folder" && "$floor" "$pairs" fsync-each >/dev/null) ;;
            durable) (cd "$folder" && "$floor" "$pairs" >/dev/null) ;;
          esac || exit 1
          took=$(ms "$start")
          read -r writes_after flushes_after <<<"$(counts "$dev")"
          echo "$model $kind $way $run $took $((writes_after - writes)) $((flushes_after - flushes))"
          umount "$mnt" || exit 1
        done
      done
      dmsetup remove --noudevsync stick || exit 1
    done
  done
  exit 0
fi

pairs=100 runs=3 models=ABC before=
while getopts n:r:m:f:b: option; do
  case $option in
    n) pairs=$OPTARG ;;
    r) runs=$OPTARG ;;
    m) [[ $OPTARG =~ ^[ABC]+$ ]] || exit 2; models=$OPTARG ;;
    f) read -r -a kinds <<<"$OPTARG" ;;
    b) before=$(realpath "$OPTARG") ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
(($# == 3)) || { echo "usage: stick.sh [-n PAIRS] [-r RUNS] [-m MODELS] [-f FILESYSTEMS] [-b TESTREN_BEFORE] TESTREN FLOOR CACHE_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
testren=$(realpath "$1") floor=$(realpath "$2")
mkdir -p "$3" && cache=$(realpath "$3") || exit 1
share=$(mktemp -d)
trap 'rm -rf "$share"' EXIT
disks=()
for kind in "${kinds[@]}"; do
  image=$share/$kind.img
  truncate -s 256M "$image"
  case $kind in
    fat32) PATH=$PATH:/sbin:/usr/sbin mkfs.vfat -F 32 "$image" ;;
    exfat) PATH=$PATH:/sbin:/usr/sbin mkfs.exfat "$image" ;;
  esac >/dev/null || { echo "the rows on a stick are skipped: mkfs.vfat (dosfstools) and mkfs.exfat (exfatprogs) are needed"; exit 0; }
  disks+=(-d "$image")
done
command -v dmsetup >/dev/null || PATH=$PATH:/sbin:/usr/sbin
command -v dmsetup >/dev/null || { echo "the rows on a stick are skipped: dmsetup (dmsetup) is needed"; exit 0; }
(cd "$share" && bash "$here/../tests/emulated/qemu-machine.sh" -t 3600 \
  -m virtio_blk -m dm_delay -m vfat -m nls_cp437 -m nls_ascii -m nls_utf8 -m exfat \
  "${disks[@]}" "$cache" "$share" \
  bash "$here/stick.sh" --in-machine "$pairs" "$runs" "$models" "${kinds[*]}" \
  "$testren" "$floor" ${before:+"$before"}) \
  >"$share/rows"
case $? in
  0) ;;
  125) echo "the rows on a stick are skipped: the emulated machine cannot be had here"; exit 0 ;;
  *) cat "$share/rows"; exit 1 ;;
esac

renames=$((2 * pairs))
echo "$pairs pairs ($renames renames), medians of $runs runs, the ways taking turns; a rename's ms, writes and flushes"
echo "A: no write cache, a write 8 ms; B: a write cache, a flush 20 ms; C: a write cache, a flush 8 ms"
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# medians WAY...: for $model and $kind, each way's median ms, writes and
# flushes, in one line.
medians() {
  local way rows column line=
  for way; do
    rows=$(awk -v m="$model" -v k="$kind" -v w="$way" '$1 == m && $2 == k && $3 == w' "$share/rows")
    for column in 5 6 7; do
      line+=" $(echo "$rows" | awk -v c=$column '{print $c}' | median)"
    done
  done
  echo "$line"
}
printf '%-5s %-6s | %-21s | %-21s | %-21s | %-17s | %s\n' model fs \
  "testren ms wr fl" "fsync-each ms wr fl" "durable ms wr fl" "testren/fsync-each" "testren/durable  s for 1,100 pairs: testren fsync-each durable"
for ((m = 0; m < ${#models}; m++)); do
  model=${models:m:1}
  for kind in "${kinds[@]}"; do
    line=$(medians "${ways[@]}")
    awk -v m="$model" -v k="$kind" -v n="$renames" -v l="$line" 'BEGIN {
      split(l, v); for (i = 1; i <= 9; i++) v[i] /= n
      printf "%-5s %-6s | %6.1f %5.2f %5.2f    | %6.1f %5.2f %5.2f    | %6.1f %5.2f %5.2f    | %5.2f             | %6.1f           %6.1f %6.1f %6.1f\n",
        m, k, v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
        v[1] / v[4], v[1] / v[7], v[1] * 2.2, v[4] * 2.2, v[7] * 2.2
    }'
  done
done
if [[ -n $before ]]; then
  echo "against the build before ($before), a rename's ms, writes and flushes:"
  for ((m = 0; m < ${#models}; m++)); do
    model=${models:m:1}
    for kind in "${kinds[@]}"; do
      line=$(medians testren before)
      awk -v m="$model" -v k="$kind" -v n="$renames" -v l="$line" 'BEGIN {
        split(l, v); for (i = 1; i <= 6; i++) v[i] /= n
        printf "%-5s %-6s | testren %6.1f %5.2f %5.2f | before %6.1f %5.2f %5.2f | testren/before %5.2f\n",
          m, k, v[1], v[2], v[3], v[4], v[5], v[6], v[1] / v[4]
      }'
    done
  done
fi
echo "each run: model fs way run ms writes flushes"
cat "$share/rows"
