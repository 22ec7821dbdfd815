#!/usr/bin/env bash
# Measures what a power cut at a moment of the clock during a run loses,
# for testren, for other builds of it and for a loop of `mv -n` over the
# same pairs, as a user who pulls the stick mid-run meets it. Each cut is
# one boot of the emulated machine (tests/emulated/qemu-machine.sh) on a
# fresh image on a loop device there that writes straight through to the
# image file: the pairs are written and the filesystem mounted afresh, so
# that they are on the image; the run starts, and the power is cut (sysrq)
# at a moment drawn uniformly from one fixed window of wall time from the
# run's start, the same window and, cut by cut, the same moment for every
# way compared. The window holds the slowest run whole (first boots
# measure each way's run uncut), so a cut may come after a run has ended:
# it counts, and should lose nothing. This machine then reads the image
# (mtools for FAT32, exfat-fuse for exFAT, the kernel for ext4, which
# replays the journal) and compares each file's bytes under both its
# names: a file under neither with its contents is lost. On exFAT,
# fsck.exfat -n also says whether a set was torn (a checksum that does not
# match), apart from exfat-fuse. The loop device writes straight through
# (--direct-io) and completes each request whole, as a stick programs a
# page at once; what a drive's cache may reorder is the crash-state
# explorer's to show (testren_crash_states.sh).
#
# usage: power_cut_mid_run.sh [-n PAIRS] [-t CUTS] [-w fast|default] \
#          [-W WINDOW_MS] [-s] [-x] TESTREN CACHE_DIR KIND WAY...
# KIND: fat32, exfat or ext4 (the kernel's drivers). WAY: testren, mv, or
# the path of another build of testren (named by its path).
# -w fast runs the machine's writeback every 0.1 s with dirty data expiring
# after 0.1 s, as a run that lasts over a minute meets it at the defaults;
# -w default leaves the kernel's own settings (every 5 s, after 30 s).
# -W fixes the window instead of measuring the runs, so that ways measured
# apart (at once, with a CACHE_DIR each) share it. -s runs in a subfolder,
# whose own entries the run rewrites in its parent (on exFAT a set across
# two blocks). -x fails (exit 1) if any cut lost a file: the check CI
# keeps.
set -u
export LC_ALL=C
# The contents of pair K's files: one line that names the file.
contents() { printf 'test1-%d.%s\n' "$1" "$2"; }

if [[ ${1-} == --in-machine ]]; then
  # shellcheck source=tests/lib/folder_across_blocks.sh
  source "$(dirname "$0")/../lib/folder_across_blocks.sh"
  testren=$2 image=$3 kind=$4 way=$5 cut_ms=$6 pairs=$7 writeback=$8 folder=$9
  loop=$(losetup --direct-io=on -f --show "$image") || exit 1
  mnt=/mnt/$kind
  mkdir -p "$mnt"
  type=$kind
  [[ $kind == fat32 ]] && type=vfat
  mount -t "$type" "$loop" "$mnt" || exit 1
  if [[ $folder != . ]]; then
    folder_across_blocks "$mnt" "$folder" || exit 1
  fi
  for ((k = 0; k < pairs; k++)); do
    contents $k in >"$mnt/$folder/test1-$k.in"
    contents $k out >"$mnt/$folder/test1-$k.out"
  done
  { umount "$mnt" && mount -t "$type" "$loop" "$mnt"; } || exit 1
  if [[ $writeback == fast ]]; then
    sysctl -q -w vm.dirty_writeback_centisecs=10 vm.dirty_expire_centisecs=10
  fi
  cd "$mnt/$folder" || exit 1
  start=$(date +%s%N)
  if [[ $way != mv ]]; then
    echo $pairs | "$testren" &
  else
    for ((k = 0; k < pairs; k++)); do
      mv -n "test1-$k.in" ".$((k + 1)).in"
      mv -n "test1-$k.out" ".$((k + 1)).out"
    done &
  fi
  if ((cut_ms == 0)); then
    wait $!
    echo "run_ms $((($(date +%s%N) - start) / 1000000))"
    cd / && umount "$mnt"
    exit 0
  fi
  sleep "$((cut_ms / 1000)).$(printf %03d $((cut_ms % 1000)))"
  kill -0 $! 2>/dev/null || echo "the run had ended before the cut" >&2
  echo 0 >"$MACHINE_STATUS"
  echo b >/proc/sysrq-trigger
  sleep 10
  exit 1
fi

pairs=1500 cuts=10 writeback=fast window_ms='' folder=. strict=''
while getopts n:t:w:W:sx option; do
  case $option in
    n) pairs=$OPTARG ;;
    t) cuts=$OPTARG ;;
    w) writeback=$OPTARG ;;
    W) window_ms=$OPTARG ;;
    s) folder=sub ;;
    x) strict=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
(($# >= 4)) || { echo "usage: power_cut_mid_run.sh [-n PAIRS] [-t CUTS] [-w fast|default] [-W WINDOW_MS] [-s] [-x] TESTREN CACHE_DIR KIND WAY..." >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/skip.sh
source "$here/../lib/skip.sh"
mkdir -p "$2" && testren=$(realpath "$1") cache=$(realpath "$2") || exit 1
kind=$3
shift 3
ways=("$@")
case $kind in
  fat32) tools="mkfs.vfat:dosfstools mcopy:mtools" ;;
  exfat) tools="mkfs.exfat:exfatprogs fsck.exfat:exfatprogs mount.exfat-fuse:exfat-fuse fusermount:fuse3" ;;
  ext4) tools="mkfs.ext4:e2fsprogs" ;;
  *) echo "KIND: fat32, exfat or ext4" >&2; exit 2 ;;
esac
for tool in $tools losetup:mount md5sum:coreutils; do
  PATH=$PATH:/usr/sbin:/sbin command -v "${tool%%:*}" >/dev/null ||
    skip "${tool%%:*} is missing (Debian package: ${tool#*:})"
done
share=$(mktemp -d)
mnt=$share/mnt
mkdir "$mnt"
loop=
cleanup() {
  mountpoint -q "$mnt" && { fusermount -u "$mnt" 2>/dev/null || umount "$mnt"; }
  [[ -n $loop ]] && losetup -d "$loop"
  rm -rf "$share"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

modules=(-m loop)
case $kind in
  fat32) modules+=(-m vfat -m nls_cp437 -m nls_ascii) ;;
  exfat) modules+=(-m exfat) ;;
  ext4) modules+=(-m ext4) ;;
esac
# The image: 64 MiB, or more where the files' blocks (4 KiB each at most)
# need it.
size_mib=$((pairs * 2 * 8 / 1024 + 16))
((size_mib < 64)) && size_mib=64
# boot WAY CUT_MS: one boot on a fresh image; 0 runs to the end, uncut.
boot() {
  local program=$testren
  [[ $1 == testren || $1 == mv ]] || program=$(realpath "$1")
  truncate -s 0 "$share/fs.img" && truncate -s "${size_mib}M" "$share/fs.img"
  case $kind in
    fat32) mkfs.vfat -F 32 "$share/fs.img" ;;
    exfat) mkfs.exfat "$share/fs.img" ;;
    ext4) mkfs.ext4 -q -F -N $((pairs * 2 + 1024)) "$share/fs.img" ;;
  esac >/dev/null || exit 1
  (cd "$share" && bash "$here/../emulated/qemu-machine.sh" -t 1200 "${modules[@]}" \
    "$cache" "$share" bash "$here/power_cut_mid_run.sh" --in-machine \
    "$program" "$share/fs.img" "$kind" "$1" "$2" "$pairs" "$writeback" "$folder")
}
# boot_till_up WAY CUT_MS: boot, again where the machine failed before its
# init ran: on a host loaded far past its processors, the emulated
# kernel's check of its timer can fail and panic at boot.
boot_till_up() {
  local status
  for _ in 1 2 3; do
    boot "$@"
    status=$?
    ((status == 126)) && grep -q 'its init never started' "$share/boot.err" || return $status
    echo "the machine did not boot; booting again" >&2
  done
  return $status
}
# lost: the files under neither name with their contents, read here; on
# exFAT then whether fsck.exfat finds a torn set.
lost() {
  local files=$share/files
  rm -rf "$files" && mkdir "$files"
  case $kind in
    fat32) MTOOLS_SKIP_CHECK=1 mcopy -s -n -i "$share/fs.img" '::/*' "$files/" 2>/dev/null ;;
    exfat | ext4)
      loop=$(losetup -f --show "$share/fs.img") || return 1
      # The mount's messages are shown only if it fails: exfat-fuse warns
      # of a volume not unmounted cleanly, as every cut leaves it.
      if [[ $kind == exfat ]]; then
        mount.exfat-fuse -o ro "$loop" "$mnt" >/dev/null
      else
        mount -t ext4 "$loop" "$mnt"  # read-write: the journal is replayed
      fi 2>"$share/mount.err" || { cat "$share/mount.err" >&2; losetup -d "$loop"; loop=; return 1; }
      # A folder that exfat-fuse refuses for a torn set is read as far as
      # it goes: what it does not give is lost.
      cp -a "$mnt/." "$files/" 2>/dev/null
      fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
      losetup -d "$loop"
      loop=
      ;;
  esac
  # Each file's own contents, under either name.
  (cd "$files/$folder" 2>/dev/null && find . -maxdepth 1 -type f -exec md5sum {} + | sed 's|  \./|  |') >"$share/found.sums"
  awk '
    FNR == NR { want[$2] = $1; next }
    { found[$2] = $1 }
    END {
      for (old in want) {
        split(old, part, /[-.]/)  # test1, K, in or out
        new = "." part[2] + 1 "." part[3]
        if (found[old] != want[old] && found[new] != want[old]) lost++
      }
      print lost + 0
    }' "$share/want.sums" "$share/found.sums"
  if [[ $kind == exfat ]]; then
    PATH=$PATH:/usr/sbin:/sbin fsck.exfat -n "$share/fs.img" 2>&1 | grep -ci "checksum of a file"
  else
    echo 0
  fi
}

# What each file holds, by its old name.
mkdir "$share/want"
for ((k = 0; k < pairs; k++)); do
  contents $k in >"$share/want/test1-$k.in"
  contents $k out >"$share/want/test1-$k.out"
done
(cd "$share/want" && md5sum -- *) >"$share/want.sums"
rm -r "$share/want"

declare -A run_ms cut_count losing files_lost torn after_end
slowest=0
for way in "${ways[@]}"; do
  boot_till_up "$way" 0 >"$share/uncut.out" 2>"$share/boot.err"
  status=$?
  ((status == 0)) || cat "$share/boot.err"
  machine_status $status "the uncut run of $way failed"
  run_ms[$way]=$(sed -n 's/^run_ms //p' "$share/uncut.out")
  [[ -n ${run_ms[$way]} ]] || { echo "FAIL: the uncut run of $way said nothing"; exit 1; }
  ((run_ms[$way] > slowest)) && slowest=${run_ms[$way]}
  cut_count[$way]=0 losing[$way]=0 files_lost[$way]=0 torn[$way]=0 after_end[$way]=0
  echo "$kind, $way, $pairs pairs in ${folder/#./the root}, writeback $writeback: the run takes ${run_ms[$way]} ms"
done
# The window: the slowest run and a tenth more, unless given.
[[ -n $window_ms ]] || window_ms=$((slowest + slowest / 10))
echo "cuts at moments drawn uniformly from 0 to $window_ms ms after each run's start"
for ((cut = 1; cut <= cuts; cut++)); do
  # 0 would be a run uncut.
  cut_ms=$((1 + (RANDOM * 32768 + RANDOM) % window_ms))
  # Turns: the ways in another order each cut.
  for ((i = 0; i < ${#ways[@]}; i++)); do
    way=${ways[(i + cut) % ${#ways[@]}]}
    boot_till_up "$way" "$cut_ms" >/dev/null 2>"$share/boot.err"
    status=$?
    ((status == 0)) || cat "$share/boot.err"
    machine_status $status "the run of $way cut at $cut_ms ms failed"
    read -r found sets <<<"$(lost | tr '\n' ' ')"
    [[ -n $found ]] || { echo "FAIL: cut $cut of $way: the image could not be read back"; exit 1; }
    ended=
    grep -q 'had ended' "$share/boot.err" && { ended=", after the run had ended"; after_end[$way]=$((after_end[$way] + 1)); }
    cut_count[$way]=$((cut_count[$way] + 1))
    ((found > 0)) && losing[$way]=$((losing[$way] + 1))
    ((sets > 0)) && torn[$way]=$((torn[$way] + 1))
    files_lost[$way]=$((files_lost[$way] + found))
    message="cut $cut, $way, at $cut_ms ms$ended: $found of $((2 * pairs)) files lost"
    ((sets > 0)) && message+=", a torn set ($sets checksum errors)"
    echo "$message"
  done
done
echo "$kind, $pairs pairs in ${folder/#./the root}, writeback $writeback, window $window_ms ms:"
echo "way | cuts | after the run's end | cuts that lost a file | files lost | cuts with a torn set (fsck.exfat) | run ms"
failed=0
for way in "${ways[@]}"; do
  echo "$way | ${cut_count[$way]} | ${after_end[$way]} | ${losing[$way]} | ${files_lost[$way]} | ${torn[$way]} | ${run_ms[$way]}"
  ((losing[$way] > 0)) && failed=1
done
if [[ -n $strict ]] && ((failed)); then
  echo "FAIL: a cut lost a file"
  exit 1
fi
exit 0
