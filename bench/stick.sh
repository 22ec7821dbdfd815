#!/usr/bin/env bash
# The benchmark on a USB stick's filesystems as Linux's own drivers keep
# them, FAT32 (vfat) and exFAT (exfat), at a stick's pace: in the emulated
# machine (tests/emulated/qemu-machine.sh), each on a disk with a write
# cache that QEMU holds to IOPS requests a second. QEMU's throttle paces
# reads and writes, not flushes (at 10 a second, 20 writes took 2,001 ms
# and 20 flushes 1,144 ms), so the times leave out what a flush costs a
# real stick; the rows give the flushes apart for that. Each run renames PAIRS pairs that are already on the
# disk, in a folder of their own, and counts what the disk was asked to do
# from /sys/block/vdX/stat: its writes of data and its flushes apart. The
# kernel sends each flush as an empty write that asks for a flush first,
# and counts it among the writes as well as among the flushes: the writes
# of data are the writes less the flushes. The
# floor makes the same write-out as testren with nothing else (bench/floor.cc:
# on FAT32 each new name made empty and the folder fsynced, the file renamed
# over it and fsynced; on exFAT each renamed file fsynced before the next
# rename), so testren/floor is what testren itself adds. The two
# take turns, RUNS runs each. Run by hand, on a quiet machine.
#
# usage: stick.sh [-n PAIRS] [-r RUNS] [-i IOPS] TESTREN FLOOR CACHE_DIR
set -u
export LC_ALL=C
kinds=(fat32 exfat)

# --- in the machine: --in-machine PAIRS RUNS TESTREN FLOOR -----------------
if [[ ${1-} == --in-machine ]]; then
  pairs=$2 runs=$3 testren=$4 floor=$5
  # stat fields: 5 write requests, 16 flush requests.
  counts() { awk '{print $5 - $16, $16}' "/sys/block/$1/stat"; }
  ms() { echo $((($(date +%s%N) - $1) / 1000000)); }
  disk=0
  for kind in "${kinds[@]}"; do
    dev=vd$(printf "\\x$(printf %x $((97 + disk)))")
    disk=$((disk + 1))
    type=$kind floor_mode=fsync-each
    [[ $kind == fat32 ]] && type=vfat floor_mode=entry-first
    mnt=/mnt/$kind
    mkdir -p "$mnt"
    for ((run = 1; run <= runs; run++)); do
      ways=(testren floor)
      ((run % 2 == 0)) && ways=(floor testren)
      for way in "${ways[@]}"; do
        folder=$mnt/$way-$run
        mount -t "$type" "/dev/$dev" "$mnt" && mkdir "$folder" || exit 1
        for ((k = 0; k < pairs; k++)); do
          printf 'test1-%d.in\n' $k >"$folder/test1-$k.in"
          printf 'test1-%d.out\n' $k >"$folder/test1-$k.out"
        done
        { umount "$mnt" && mount -t "$type" "/dev/$dev" "$mnt"; } || exit 1
        read -r writes flushes <<<"$(counts "$dev")"
        start=$(date +%s%N)
        if [[ $way == testren ]]; then
          (cd "$folder" && echo "$pairs" | "$testren") || exit 1
        else
          (cd "$folder" && "$floor" "$pairs" $floor_mode >/dev/null) || exit 1
        fi
        took=$(ms "$start")
        read -r writes_after flushes_after <<<"$(counts "$dev")"
        echo "$kind $way $run $took $((writes_after - writes)) $((flushes_after - flushes))"
        umount "$mnt" || exit 1
      done
    done
  done
  exit 0
fi

pairs=500 runs=3 iops=200
while getopts n:r:i: option; do
  case $option in
    n) pairs=$OPTARG ;;
    r) runs=$OPTARG ;;
    i) iops=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
(($# == 3)) || { echo "usage: stick.sh [-n PAIRS] [-r RUNS] [-i IOPS] TESTREN FLOOR CACHE_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
testren=$(realpath "$1") floor=$(realpath "$2") cache=$3
share=$(mktemp -d)
trap 'rm -rf "$share"' EXIT
disks=()
for kind in "${kinds[@]}"; do
  image=$share/$kind.img
  truncate -s 256M "$image"
  case $kind in
    fat32) PATH=$PATH:/sbin:/usr/sbin mkfs.vfat -F 32 "$image" ;;
    exfat) PATH=$PATH:/sbin:/usr/sbin mkfs.exfat "$image" ;;
  esac >/dev/null || { echo "the rows on a stick's pace are skipped: mkfs.vfat (dosfstools) and mkfs.exfat (exfatprogs) are needed"; exit 0; }
  disks+=(-d "$image:$iops")
done
(cd "$share" && bash "$here/../tests/emulated/qemu-machine.sh" -t 3000 \
  -m virtio_blk -m vfat -m nls_cp437 -m nls_ascii -m nls_utf8 -m exfat \
  "${disks[@]}" "$cache" "$share" \
  bash "$here/stick.sh" --in-machine "$pairs" "$runs" "$testren" "$floor") \
  >"$share/rows"
case $? in
  0) ;;
  125) echo "the rows on a stick's pace are skipped: the emulated machine cannot be had here"; exit 0 ;;
  *) cat "$share/rows"; exit 1 ;;
esac

echo "$pairs pairs, a disk of $iops reads and writes a second, its flushes not paced;" \
  "each way's runs, then their medians"
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for kind in "${kinds[@]}"; do
  for way in testren floor; do
    rows=$(awk -v k="$kind" -v w="$way" '$1 == k && $2 == w' "$share/rows")
    printf '%-6s %-8s ms: %s; writes: %s; flushes: %s\n' "$kind" "$way" \
      "$(echo "$rows" | awk '{printf "%s ", $4}')" \
      "$(echo "$rows" | awk '{printf "%s ", $5}')" \
      "$(echo "$rows" | awk '{printf "%s ", $6}')"
    for column in 4 5 6; do
      declare "m_${way}_$column=$(echo "$rows" | awk -v c=$column '{print $c}' | median)"
    done
  done
  awk -v k="$kind" -v t="$m_testren_4 $m_testren_5 $m_testren_6" -v f="$m_floor_4 $m_floor_5 $m_floor_6" \
    'BEGIN {split(t, a); split(f, b);
      printf "%-6s medians: testren %s ms, %s writes, %s flushes; floor %s ms, %s writes, %s flushes; testren/floor: time %.3f, writes %.3f, flushes %.3f\n",
        k, a[1], a[2], a[3], b[1], b[2], b[3], a[1] / b[1], (b[2] ? a[2] / b[2] : 0), (b[3] ? a[3] / b[3] : 0)}'
done
