#!/usr/bin/env bash
# Measures what a power cut at a random moment during a run loses, for
# testren and for a loop of `mv -n` over the same pairs, as a user who
# pulls the stick mid-run meets it. Run by hand; docs/measurements.md has
# the figures. Each try is one boot of the emulated machine
# (tests/emulated/qemu-machine.sh) on a fresh image on a loop device there
# that writes straight through to the image file: the pairs are written
# and the filesystem mounted afresh, so that they are on the image; the
# run starts, and the power is cut (sysrq) after a random share of the
# run's length, which a first boot measures without a cut. This machine
# then reads the image (mtools for FAT32, exfat-fuse for exFAT, the kernel
# for ext4, which replays the journal) and counts the files lost: under
# neither name with their contents. The loop device writes straight through
# (--direct-io), so no cache lies between the kernel and the image: what a
# drive's cache may reorder is the crash-state explorer's to show
# (testren_crash_states.sh). A cut that comes after the run has ended is
# counted apart from the tries, which are those cut mid-run.
#
# usage: power_cut_mid_run.sh [-n PAIRS] [-t TRIES] [-w fast|default] \
#          [-r RUN_MS] TESTREN CACHE_DIR KIND WAY
# KIND: fat32, exfat or ext4 (the kernel's drivers); WAY: testren or mv.
# -w fast runs the machine's writeback every 0.1 s with dirty data expiring
# after 0.1 s, as a run that lasts over a minute meets it at the defaults;
# -w default leaves the kernel's own settings (every 5 s, after 30 s).
# -r gives the run's length, as an earlier uncut run of the same series
# measured it, and saves that boot (over ten minutes for the mv loop).
set -u
export LC_ALL=C
# The contents of pair K's files: one line that names the file.
contents() { printf 'test1-%d.%s\n' "$1" "$2"; }

if [[ ${1-} == --in-machine ]]; then
  testren=$2 image=$3 kind=$4 way=$5 cut_ms=$6 pairs=$7 writeback=$8
  loop=$(losetup --direct-io=on -f --show "$image") || exit 1
  mnt=/mnt/$kind
  mkdir -p "$mnt"
  type=$kind
  [[ $kind == fat32 ]] && type=vfat
  mount -t "$type" "$loop" "$mnt" || exit 1
  for ((k = 0; k < pairs; k++)); do
    contents $k in >"$mnt/test1-$k.in"
    contents $k out >"$mnt/test1-$k.out"
  done
  { umount "$mnt" && mount -t "$type" "$loop" "$mnt"; } || exit 1
  if [[ $writeback == fast ]]; then
    sysctl -q -w vm.dirty_writeback_centisecs=10 vm.dirty_expire_centisecs=10
  fi
  cd "$mnt" || exit 1
  start=$(date +%s%N)
  if [[ $way == testren ]]; then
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

pairs=1500 tries=10 writeback=fast run_ms=
while getopts n:t:w:r: option; do
  case $option in
    n) pairs=$OPTARG ;;
    t) tries=$OPTARG ;;
    w) writeback=$OPTARG ;;
    r) run_ms=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
(($# == 4)) || { echo "usage: power_cut_mid_run.sh [-n PAIRS] [-t TRIES] [-w fast|default] [-r RUN_MS] TESTREN CACHE_DIR KIND WAY" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
testren=$(realpath "$1") cache=$(realpath "$2") kind=$3 way=$4
share=$(mktemp -d)
mnt=$share/mnt
mkdir "$mnt"
cleanup() {
  mountpoint -q "$mnt" && { fusermount -u "$mnt" 2>/dev/null || umount "$mnt"; }
  [[ -n ${loop-} ]] && losetup -d "$loop"
  rm -rf "$share"
}
trap cleanup EXIT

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
# boot CUT_MS: one boot on a fresh image; 0 runs to the end, uncut.
boot() {
  truncate -s 0 "$share/fs.img" && truncate -s "${size_mib}M" "$share/fs.img"
  case $kind in
    fat32) mkfs.vfat -F 32 "$share/fs.img" ;;
    exfat) mkfs.exfat "$share/fs.img" ;;
    ext4) mkfs.ext4 -q -F -N $((pairs * 2 + 1024)) "$share/fs.img" ;;
  esac >/dev/null || exit 1
  (cd "$share" && bash "$here/../emulated/qemu-machine.sh" -t 1200 "${modules[@]}" \
    "$cache" "$share" bash "$here/power_cut_mid_run.sh" --in-machine \
    "$testren" "$share/fs.img" "$kind" "$way" "$1" "$pairs" "$writeback")
}
# lost: the files under neither name with their contents, read here.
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
      fi 2>"$share/mount.err" || { cat "$share/mount.err" >&2; losetup -d "$loop"; return 1; }
      cp -a "$mnt/." "$files/"
      fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
      losetup -d "$loop"
      loop=
      ;;
  esac
  # Each file's own contents, under either name.
  (cd "$files" && find . -type f -exec md5sum {} + | sed 's|  \./|  |') >"$share/found.sums"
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
}

# What each file holds, by its old name.
mkdir "$share/want"
for ((k = 0; k < pairs; k++)); do
  contents $k in >"$share/want/test1-$k.in"
  contents $k out >"$share/want/test1-$k.out"
done
(cd "$share/want" && md5sum -- *) >"$share/want.sums"
rm -r "$share/want"

if [[ -z $run_ms ]]; then
  run_ms=$(boot 0 | sed -n 's/^run_ms //p')
  [[ -n $run_ms ]] || { echo "the uncut run failed" >&2; exit 1; }
  echo "$kind, $way, $pairs pairs, writeback $writeback: the run takes $run_ms ms"
else
  echo "$kind, $way, $pairs pairs, writeback $writeback: the run took $run_ms ms before"
fi
losses=() after_end=()
for ((try = 1; try <= tries; try++)); do
  # A moment between a tenth and nine tenths of the way through.
  cut_ms=$((run_ms / 10 + (RANDOM * 32768 + RANDOM) % (run_ms * 8 / 10 + 1)))
  boot "$cut_ms" >/dev/null 2>"$share/boot.err" || { cat "$share/boot.err" >&2; exit 1; }
  found=$(lost)
  [[ -n $found ]] || { echo "try $try: the image could not be read back" >&2; exit 1; }
  if grep -q 'had ended' "$share/boot.err"; then
    after_end+=("$found")
    echo "cut at $cut_ms ms, after the run had ended: $found of $((2 * pairs)) files lost; not a try"
    try=$((try - 1))
    ((${#after_end[@]} <= tries)) || { echo "too many cuts came after the run's end" >&2; exit 1; }
    continue
  fi
  losses+=("$found")
  echo "try $try: cut at $cut_ms ms, $found of $((2 * pairs)) files lost"
done
echo "$kind $way $writeback: lost ${losses[*]} in $tries cuts mid-run;" \
  "${#after_end[@]} cuts after the run had ended${after_end[*]:+ (lost ${after_end[*]})}"
