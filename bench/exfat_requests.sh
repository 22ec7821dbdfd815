#!/usr/bin/env bash
# How a run's renames reach the disk on Linux's exFAT, request by request:
# in the emulated machine (tests/emulated/qemu-machine.sh), on a fresh
# exFAT disk, PAIRS pairs already on it (at the root and in a subfolder),
# renamed by testren and by the floor's fsync of each renamed file
# (bench/floor.cc), with the block layer's trace of each request issued to
# the disk (tracefs, block_rq_issue), after its merges. Between two flushes
# a rename should send one write: an epoch of two writes to neighbouring
# blocks is an entry set sent in two requests, which a cut between them
# tears; two writes to blocks apart are a set that spans two clusters not
# side by side, or two sets, each its own request. Run by hand.
#
# usage: exfat_requests.sh [-n PAIRS] TESTREN FLOOR CACHE_DIR
set -u
export LC_ALL=C

if [[ ${1-} == --in-machine ]]; then
  pairs=$2 testren=$3 floor=$4
  tracing=/sys/kernel/tracing
  mount -t tracefs tracefs "$tracing" || exit 1
  mkdir -p /mnt/x
  for place in root subfolder; do
    for way in testren fsync-each; do
      mkfs.exfat /dev/vda >/dev/null && mount -t exfat /dev/vda /mnt/x || exit 1
      folder=/mnt/x
      [[ $place == subfolder ]] && folder=/mnt/x/sub && mkdir "$folder"
      for ((k = 0; k < pairs; k++)); do
        echo "in $k" >"$folder/test1-$k.in"
        echo "out $k" >"$folder/test1-$k.out"
      done
      { umount /mnt/x && mount -t exfat /dev/vda /mnt/x; } || exit 1
      echo >"$tracing/trace"
      echo 1 >"$tracing/events/block/block_rq_issue/enable"
      if [[ $way == testren ]]; then
        (cd "$folder" && echo "$pairs" | "$testren")
      else
        (cd "$folder" && "$floor" "$pairs" fsync-each >/dev/null)
      fi || exit 1
      echo 0 >"$tracing/events/block/block_rq_issue/enable"
      # Each request as: its flags, first sector, sectors; an epoch ends
      # at each flush.
      grep -o 'block_rq_issue: .*' "$tracing/trace" | awk -v place="$place" -v way="$way" '
        function epoch_end() {
          if (n == 2 && first[2] == first[1] + count[1]) split_sets++
          else if (n == 2) apart++
          else if (n > 2) more++
          n = 0
        }
        $3 ~ /F/ { flushes++; epoch_end(); next }
        $3 ~ /W/ { writes++; n++; first[n] = $6; count[n] = $8 }
        END {
          epoch_end()
          printf "%-9s %-10s writes %4d  flushes %4d  epochs: a set in two requests %3d, two writes apart %3d, more than two %d\n",
            place, way, writes, flushes, split_sets, apart, more
        }'
      umount /mnt/x || exit 1
    done
  done
  exit 0
fi

pairs=100
while getopts n: option; do
  case $option in
    n) pairs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
(($# == 3)) || { echo "usage: exfat_requests.sh [-n PAIRS] TESTREN FLOOR CACHE_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
testren=$(realpath "$1") floor=$(realpath "$2")
mkdir -p "$3" && cache=$(realpath "$3") || exit 1
share=$(mktemp -d)
trap 'rm -rf "$share"' EXIT
truncate -s 64M "$share/exfat.img"
PATH=$PATH:/sbin:/usr/sbin mkfs.exfat "$share/exfat.img" >/dev/null || { echo "mkfs.exfat (exfatprogs) is needed"; exit 1; }
echo "$pairs pairs ($((2 * pairs)) renames) on exFAT, the requests the disk was sent:"
(cd "$share" && bash "$here/../tests/emulated/qemu-machine.sh" -t 1800 -m virtio_blk -m exfat \
  -d "$share/exfat.img" "$cache" "$share" \
  bash "$here/exfat_requests.sh" --in-machine "$pairs" "$testren" "$floor")
