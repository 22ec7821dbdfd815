#!/usr/bin/env bash
# Every state a power cut during a run can leave on the disk, read back:
# the proof that no cut at any moment of a run loses a file.
#
# In one boot of the emulated machine (tests/emulated/qemu-machine.sh,
# Debian's stock kernel), on FAT32, FAT16 (the files in a folder), exFAT,
# ext4, xfs, btrfs and f2fs with the kernel's drivers: a fresh image on a
# loop device under the device-mapper target log-writes, which logs every
# write the drive has completed, in the order the drive holds them at its
# next flush, onto a second device. The folder is a user's: five other
# files made first (names of one, two and three FAT entries), then PAIRS
# pairs of 40-line files that name themselves (300 lines on FAT16, several
# of its 2 KiB clusters each); fat32-full also fills the folder's last
# cluster, so that the first new entry needs a cluster of its own. They
# are written and the filesystem unmounted, so that they are on the disk;
# it is mounted again, the device flushed and the mark "run" logged; the
# way renames the pairs; the mark "exit" follows at once, with no flush,
# so that what the drive still held only in its cache comes after it; the
# drive's cache is flushed and "end" logged.
# tests/fs/replay_log then replays the log onto the image as it was at
# "run" and reads the states a cut can leave, in three models of the
# drive: each prefix of its order (a cut right after each write); for the
# writes between two flushes, an epoch, every subset applied over the
# state the epoch began from (all of them up to BOUND writes; beyond, a
# fixed sample of SAMPLE and each write alone left out), as a drive's cache
# may write them in any order, a FUA write there once a later one is; and
# each write of several sectors torn at its sector boundaries (at BOUND of
# them, spread evenly, in a longer write), its first sectors written or
# only its last.
# Each state is mounted as a user's machine mounts it (read-only for FAT
# and exFAT; the journaled filesystems for writing, on a throwaway
# snapshot, so that the journal is replayed) and every file is sought by
# its own bytes under its old name, its new name (in any case where the
# folder is case-blind), both, some other name (a FAT short name whose
# long name was lost) or nowhere; a file under neither of its names is
# lost. The filesystem's checker looks at each state without changing
# it, and each fault it finds must be one the state explains
# (replay_log). The whole log replayed must then leave the image as the
# run left it, byte for byte. The filesystems are explored side by side,
# on four processors.
#
# A line per filesystem and model: the states, those that lose a file and
# those of them that nothing explains, the most lost in one, those with a
# file under both names or under another name, those the checker finds at
# fault and those of them that nothing explains; then the writes and
# flushes during the run and those the drive held only in its cache at
# exit. OUTPUT/KIND.states keeps a line for each state, and
# OUTPUT/KIND.checker what the checker said of each it found at fault.
# Below them, how long a cut can cost a file: from the state that first
# loses it to the one that holds it again, over the drive's own order, the
# longest such window in states (one a write) and the most flushes of the
# drive in one; on exFAT, what fsck.exfat -y leaves of each state at fault,
# read on a throwaway snapshot; with -k, OUTPUT/KIND.lost, a copy of the
# first state that loses a file.
#
# By hand, the kinds exfat-fuse and ntfs-3g run the way on the FUSE
# driver over the logged device, and read each state with the same driver
# (read-only) and its checker (fsck.exfat -n, ntfsfix -n).
#
# For testren it passes when no state on any filesystem loses a file that
# no torn exFAT entry set explains, no checker fault goes unexplained
# (torn writes count so on FAT, and are reported elsewhere), and the state
# at exit holds every file under its new name alone, with its bytes. It
# also takes the first FAT state with a file under both names, mounts it,
# runs testren over it again with the same count, and checks that the
# rerun keeps every file and both names of that one, exits 1, and says of
# that file that it is "under both names"; without such a state it fails.
#
# usage: testren_crash_states.sh [-k] [-m] [-n PAIRS] [-f KIND,...] [-o OUTPUT]
#          [-b BOUND] [-s SAMPLE] [-l LAST] [-t SECONDS] REPLAY_LOG CACHE_DIR
#          WAY [PROGRAM]
# WAY: testren PROGRAM (testren at PROGRAM); bare PROGRAM (bench/floor.cc's
# program: renameat2 with RENAME_NOREPLACE for each file, then syncfs and
# the folder's fsync); mv-n (a loop of mv -n, then sync -f .). PAIRS: 100
# by default; KIND: fat32, fat32-full, fat16, exfat, ext4, xfs, btrfs, f2fs
# (all by default), exfat-fuse, ntfs-3g, and any of them with -sub (the
# pairs in a folder of the root, by hand); OUTPUT: ./crash-states; BOUND
# 8, SAMPLE 64. With -l, only the states of the last LAST epochs are read,
# the earlier ones put on the disk unread: the last pairs of a long run, by
# hand. With -m, by hand, the log holds the requests a drive gets, the
# filesystem's neighbouring writes merged (a loop device between them),
# instead of the writes the filesystem sends. SECONDS bounds the machine's
# boot (by default 1200 and 6 a pair).
#
# Exits 77, after saying why, where the emulated machine or a tool cannot
# be had; with TESTREN_FS_IMAGES=required (CI sets it) it fails instead.
set -u
export LC_ALL=C
# The longest first, so that four processors finish together.
all_kinds=btrfs,ext4,fat16,fat32-full,fat32,f2fs,exfat,xfs
modules=(loop dm_mod dm_log_writes dm_snapshot vfat nls_cp437 nls_ascii
  nls_utf8 exfat ext4 xfs btrfs f2fs fuse)
cpus=4
# The words testren's rerun must say of a file under both names.
both_names_message="under both names"

# make_pairs DIR PAIRS LINES: each file LINES lines that name it.
make_pairs() {
  local k ext
  for ((k = 0; k < $2; k++)); do
    for ext in in out; do
      eval "printf 'test1-$k.$ext line %d\n' {1..$3}" >"$1/test1-$k.$ext"
    done
  done
}

# make_others DIR: the files a contest folder holds before its tests are
# generated, with names of one, two and three entries on FAT (an upper-case
# 8.3 name is one; a long name takes one more for each 13 characters): 11
# in all, so that the pairs' entries, two each, straddle the folder's
# 512-byte blocks (16 entries each) every eighth.
make_others() {
  printf 'Statement.\n' >"$1/README"
  printf 'Limits: 1 s, 256 MiB.\n' >"$1/notes.txt"
  printf 'int main() { return 0; }\n' >"$1/Solution.cpp"
  printf 'int main() { return 0; }\n' >"$1/checker-interactive.cpp"
  printf 'int main() { return 0; }\n' >"$1/interactor.cpp"
}

# fill_last_cluster DIR: more one-entry files (F1, F2, ...) until the
# folder's last cluster is exactly full, so that the run's first new entry
# needs a cluster of its own.
fill_last_cluster() {
  local name entries=0 per_cluster n=0
  per_cluster=$(($(stat -f -c %S "$1") / 32))
  # A folder other than the root holds . and .. too.
  [[ $(stat -c %i "$1") == 1 ]] || entries=2
  for name in "$1"/*; do
    name=${name##*/}
    if [[ $name =~ ^[A-Z0-9]{1,8}(\.[A-Z0-9]{1,3})?$ ]]; then
      entries=$((entries + 1))
    else
      entries=$((entries + 1 + (${#name} + 12) / 13))
    fi
  done
  while ((entries % per_cluster != 0)); do
    n=$((n + 1))
    printf 'filler\n' >"$1/F$n"
    entries=$((entries + 1))
  done
}

# --- in the machine --------------------------------------------------------
if [[ ${1-} == --in-machine ]]; then
  # shellcheck source=tests/lib/folder_across_blocks.sh
  source "$(dirname "$0")/../lib/folder_across_blocks.sh"
  replay=$2 way=$3 program=$4 pairs=$5 share=$6 kinds=$7 bound=$8 sample=$9
  last=${10} keep_lost=${11} merged=${12-}
  work=/tmp/crash-states
  fail() {
    echo "FAIL: $*"
    exit 1
  }
  # Each program started in an emulated machine is translated afresh
  # where it lands at other addresses; at the same ones, every checker
  # after the first starts in half the time.
  sysctl -q -w kernel.randomize_va_space=0 || fail "cannot turn address randomization off"
  mkdir -p "$work" && mount -t tmpfs -o size=1500m crash-states "$work" ||
    fail "cannot make the scratch folder"
  trap 'umount "$work"' EXIT

  # sums FOLDER: the sum of every file there, by its name.
  sums() {
    (cd "$1" && find . -maxdepth 1 -type f -printf '%P\0' | xargs -0 -r md5sum)
  }
  # classify WHICH SUMS REFERENCE: the old names of the files under both
  # names (WHICH both) or of those under neither with their own bytes
  # (lost), from the sums of a folder and those of the pairs as written.
  classify() {
    awk -v which="$1" '
      FNR == NR { want[$2] = $1; next }
      { found[$2] = $1 }
      END {
        for (old in want) {
          split(old, part, /[-.]/)  # test1, K, in or out
          new = "." part[2] + 1 "." part[3]
          at_old = found[old] == want[old]
          at_new = found[new] == want[old]
          if (which == "both" ? at_old && at_new : !at_old && !at_new) print old
        }
      }' "$3" "$2" | sort
  }

  # kind_folder KIND: where KIND's pairs lie from the filesystem's root:
  # FAT16's root holds 512 entries, too few for them; KIND-sub puts them in a
  # folder whose own entries in the root the run rewrites, across two
  # blocks on exFAT.
  kind_folder() {
    if [[ $1 == fat16 || $1 == *-sub ]]; then echo d; else echo .; fi
  }

  # run_way: the way under test, in the current folder.
  run_way() {
    case $way in
      testren) echo "$pairs" | "$program" ;;
      bare) "$program" "$pairs" >/dev/null ;;
      mv-n)
        local k
        for ((k = 0; k < pairs; k++)); do
          mv -n "test1-$k.in" ".$((k + 1)).in" &&
            mv -n "test1-$k.out" ".$((k + 1)).out" || return 1
        done
        sync -f . ;;
    esac
  }

  # The FUSE drivers, each run over the logged device and reading each
  # state, read-only, with its checker.
  fuse_kind() {
    size=64
    case ${kind%-sub} in
      exfat-fuse) type=exfat mkfs=(mkfs.exfat) checker=(fsck.exfat -n)
        mounter=(mount.exfat-fuse) ;;
      ntfs-3g) type=ntfs mkfs=(mkfs.ntfs -q -F -f) checker=(ntfsfix -n)
        mounter=(ntfs-3g) ;;
    esac
  }
  # mount_kind DEVICE MNT: with the kernel's driver or the kind's FUSE one.
  mount_kind() {
    if ((${#mounter[@]})); then
      "${mounter[@]}" "$1" "$2" >/dev/null
    else
      mount -t $type "$1" "$2"
    fi
  }
  # What the replay is to say of exFAT besides: what fsck.exfat -y leaves
  # of each state, on a snapshot; and the first state that loses a file.
  exposure_options() {
    if ((${#mounter[@]})); then
      options+=(--mounter "${mounter[*]} -o ro")
    fi
    if [[ $type == exfat ]]; then
      truncate -s 256M "$dir/repair" && attach "$dir/repair" ||
        fail "no room for $kind's repairs"
      options+=(--repair "$loop" --repairer "fsck.exfat -y")
    fi
    [[ -n $keep_lost ]] && options+=(--keep-lost "$share/$kind.lost")
  }

  # explore KIND, in a subshell of its own: the run under log-writes, then
  # every state replayed and read. KIND.status gets the way's exit status,
  # replay_log's and the seconds it took; KIND.summary replay_log's summary.
  explore() {
    local kind=$1 started=$SECONDS folder journal='' benign='' lines=40 full=''
    local size type mkfs checker
    local mounter=()
    folder=$(kind_folder "$kind")
    case ${kind%-sub} in
      fat32) size=64 type=vfat mkfs=(mkfs.vfat -F 32) checker=(fsck.fat -n) ;;
      # The last cluster of the folder full before the run.
      fat32-full) size=64 type=vfat mkfs=(mkfs.vfat -F 32) checker=(fsck.fat -n)
        full=1 ;;
      # FAT16's clusters are 2 KiB: files of several each.
      fat16) size=64 type=vfat mkfs=(mkfs.vfat -F 16) checker=(fsck.fat -n)
        lines=300 ;;
      exfat) size=64 type=exfat mkfs=(mkfs.exfat) checker=(fsck.exfat -n) ;;
      # Every inode table written by mkfs, not by the kernel during the run.
      ext4) size=64 type=ext4 journal=1 checker=(e2fsck -fn)
        # shellcheck disable=SC2054  # the commas are mkfs.ext4's
        mkfs=(mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0) ;;
      xfs) size=320 type=xfs journal=1 mkfs=(mkfs.xfs -q) checker=(xfs_repair -n) ;;
      btrfs) size=256 type=btrfs journal=1 mkfs=(mkfs.btrfs -q)
        checker=(btrfs check --readonly) ;;
      f2fs) size=128 type=f2fs journal=1 mkfs=(mkfs.f2fs -q)
        checker=(fsck.f2fs --dry-run) ;;
      exfat-fuse | ntfs-3g) fuse_kind ;;
      *) fail "no such filesystem: $kind" ;;
    esac
    # What fsck.fat finds on any FAT volume cut while mounted: the dirty
    # bit (in FAT32's boot sector, at offset 65, and not in its backup), a
    # count of free clusters, which is only a hint, and the two copies of
    # the FAT apart, one written before the other, each whole. Two names
    # that share clusters are let through only where the state has a file
    # under both (replay_log). Its version, the empty line after the dirty
    # bit and its summary say nothing. Each alternative is a whole line.
    [[ $type == vfat ]] && benign='fsck\.fat [0-9.]+ \([0-9-]+\)|^$|'\
'There are differences between boot sector and its backup\.|'\
'This is mostly harmless\. Differences: \(offset:original/backup\)|  65:01/00|'\
'  Not automatically fixing this\.|'\
'Dirty bit is set\. Fs was not properly unmounted and some data may be corrupt\.|'\
' Automatically removing dirty bit\.|'\
'Free cluster summary wrong \([0-9]+ vs\. really [0-9]+\)|  Auto-correcting\.|'\
'FATs differ but appear to be intact\.|  Using first FAT\.|'\
'Leaving filesystem unchanged\.|/dev/[^ ]+: [0-9]+ files, [0-9]+/[0-9]+ clusters'
    # fsck.exfat's version and its summary; a set whose checksum is wrong
    # is let through only where its name entry names a file the state
    # lost (replay_log).
    [[ $type == exfat ]] && benign='exfatprogs version : [0-9.]+|'\
'/dev/[^ ]+: corrupted\. directories [0-9]+, files [0-9]+|'\
'/dev/[^ ]+: files corrupted [0-9]+, files fixed 0'
    # Not local: the trap below runs after this function has returned, in
    # the subshell that explores only this filesystem.
    dir=$work/$kind mnt=$work/$kind/mnt fs=crash-fs-$kind logging=crash-log-$kind
    loops=()
    local image=$dir/image before=$dir/before log=$dir/log
    # Unmounts and detaches whatever is left, in every case.
    # shellcheck disable=SC2154  # name is the trap's own
    upper=''
    trap 'mountpoint -q "$mnt" && umount "$mnt"
      [[ -n $upper ]] && losetup -d "$upper"
      for name in $fs $logging; do
        dmsetup info $name >/dev/null 2>&1 && dmsetup remove $name
      done
      for loop in ${loops[@]+"${loops[@]}"}; do losetup -d "$loop"; done
      rm -rf "$dir"' EXIT
    attach() {  # FILE: loop names the loop device now holding FILE
      loop=$(losetup -f --show "$1") && loops+=("$loop")
    }
    mkdir "$dir" "$mnt" && truncate -s "${size}M" "$image" &&
      "${mkfs[@]}" "$image" >"$dir/mkfs.log" 2>&1 ||
      fail "cannot make the $kind image: $(cat "$dir/mkfs.log")"
    cp --sparse=always "$image" "$before" && truncate -s 1G "$log" ||
      fail "no room for $kind's image and log"
    local image_loop log_loop sectors
    attach "$image" && image_loop=$loop && attach "$log" && log_loop=$loop ||
      fail "cannot attach the $kind image"
    # The filesystem is on $fs, which passes its writes on to $logging: an
    # fsync of $logging, whose own cache stays empty, flushes the drive's
    # cache and writes nothing.
    sectors=$(blockdev --getsz "$image_loop") &&
      dmsetup create $logging --table "0 $sectors log-writes $image_loop $log_loop" &&
      dmsetup mknodes $logging &&
      dmsetup create $fs --table "0 $sectors linear /dev/mapper/$logging 0" &&
      dmsetup mknodes $fs || fail "cannot set up log-writes on $kind"
    # With -m the filesystem is on a loop device over $fs, whose queue
    # merges neighbouring writes into one request, as a drive's does; with
    # direct I/O each request goes on to the log as one write.
    local device=/dev/mapper/$fs
    if [[ -n $merged ]]; then
      upper=$(losetup --direct-io=on -f --show /dev/mapper/$fs) && device=$upper ||
        fail "cannot put a loop device over $kind's log-writes"
    fi
    # Writes reach the log only at the drive's next flush: an fsync of the
    # device, once it has written what the filesystem left in its cache,
    # puts them all before the mark.
    mkdir "$dir/reference" && make_pairs "$dir/reference" "$pairs" $lines &&
      sums "$dir/reference" >"$work/$kind.reference.sums" ||
      fail "cannot write $kind's pairs in memory"
    { mount_kind $device "$mnt" &&
        if [[ $kind == *-sub ]]; then folder_across_blocks "$mnt" "$folder"
        else mkdir -p "$mnt/$folder"; fi &&
        make_others "$mnt/$folder" && make_pairs "$mnt/$folder" "$pairs" $lines &&
        { [[ -z $full ]] || fill_last_cluster "$mnt/$folder"; } && umount "$mnt" &&
        mount_kind $device "$mnt" && sync $device &&
        dmsetup message $logging 0 mark run; } ||
      fail "cannot write the pairs on $kind"
    local ran=0
    (cd "$mnt/$folder" && run_way) 2>"$share/$kind.err" || ran=$?
    { dmsetup message $logging 0 mark exit && sync /dev/mapper/$logging &&
        dmsetup message $logging 0 mark end; } || fail "cannot mark $kind's log"
    umount "$mnt" && { [[ -z $upper ]] || { losetup -d "$upper" && upper=''; }; } &&
      dmsetup remove --retry $fs $logging ||
      fail "cannot take $kind's log-writes apart"
    local options=()
    if [[ -n $journal ]]; then
      truncate -s 256M "$dir/cow" && attach "$dir/cow" || fail "no room for $kind's snapshots"
      options=(--journal "$loop")
    fi
    [[ -n $benign ]] && options+=(--checker-benign "$benign")
    exposure_options
    options+=(--whole "$image")
    [[ $type == vfat && $way == testren ]] &&
      options+=(--keep-both "$work/$kind.both" --keep-reserved "$work/$kind.reserved")
    options+=(--bound "$bound" --sample "$sample")
    ((last > 0)) && options+=(--last "$last")
    attach "$before" || fail "cannot attach the $kind image"
    "$replay" "${options[@]}" --details "$share/$kind.states" \
      --checker-log "$share/$kind.checker" "$log" "$loop" $type "$folder" \
      "$dir/reference" "${checker[@]}" >"$share/$kind.summary"
    local replayed=$?
    echo "$ran $replayed $((SECONDS - started))" >"$share/$kind.status"
  }

  # rerun_over_both KIND FOLDER, in a subshell of its own: testren run
  # again over KIND's first state with a file under both names, mounted as
  # a user's machine mounts it.
  rerun_over_both() {
    local mnt=$work/rerun loop at=$work/rerun/$2 status=0 both still lost old new
    mkdir "$mnt" && loop=$(losetup -f --show "$work/$1.both") ||
      fail "cannot attach the state with both names"
    # Expanded now: the trap runs after this function has returned.
    # shellcheck disable=SC2064
    trap "mountpoint -q $mnt && umount $mnt; losetup -d $loop" EXIT
    mount -t vfat "$loop" "$mnt" || fail "cannot mount the state with both names"
    sums "$at" >"$work/before.sums"
    both=$(classify both "$work/before.sums" "$work/$1.reference.sums")
    (cd "$at" && echo "$pairs" | "$program") 2>"$work/rerun.err"
    local rerun=$?
    umount "$mnt" && mount -t vfat "$loop" "$mnt" || fail "cannot mount the state again"
    sums "$at" >"$work/after.sums"
    echo "$1, under both names before the rerun:" $both
    echo "the rerun exited $rerun and said:"
    sed 's/^/  /' "$work/rerun.err"
    lost=$(classify lost "$work/after.sums" "$work/$1.reference.sums")
    still=$(classify both "$work/after.sums" "$work/$1.reference.sums")
    [[ -z $lost ]] || { echo "FAIL: the rerun lost" $lost; status=1; }
    for old in $both; do
      new=$(echo "$old" | awk -F'[-.]' '{ print "." $2 + 1 "." $3 }')
      [[ $'\n'$still$'\n' == *$'\n'$old$'\n'* ]] ||
        { echo "FAIL: the rerun took $old or $new away"; status=1; }
      grep -F -e "$old" -e "$new" "$work/rerun.err" | grep -qF "$both_names_message" ||
        { echo "FAIL: the rerun did not say that $old is \"$both_names_message\" ($new)"; status=1; }
    done
    ((rerun == 1)) || { echo "FAIL: the rerun exited $rerun, not 1"; status=1; }
    return $status
  }

  # rerun_over_reserved KIND FOLDER, in a subshell of its own: testren run
  # again over KIND's first state with a file under its old name beside an
  # empty new one, which the run reserved and was cut before renaming over:
  # the rerun must finish the batch, every file under its new name alone,
  # no empty file left, and exit 0.
  rerun_over_reserved() {
    local mnt=$work/rerun loop at=$work/rerun/$2 status=0 lost empty left
    mkdir -p "$mnt" && loop=$(losetup -f --show "$work/$1.reserved") ||
      fail "cannot attach the state with a reserved name"
    # shellcheck disable=SC2064
    trap "mountpoint -q $mnt && umount $mnt; losetup -d $loop" EXIT
    mount -t vfat "$loop" "$mnt" || fail "cannot mount the state with a reserved name"
    empty=$(cd "$at" && find . -maxdepth 1 -name '.[0-9]*' -empty -printf '%f ')
    (cd "$at" && echo "$pairs" | "$program") 2>"$work/rerun.err"
    local rerun=$?
    umount "$mnt" && mount -t vfat "$loop" "$mnt" || fail "cannot mount the state again"
    sums "$at" >"$work/after.sums"
    echo "$1, empty new names before the rerun: $empty"
    echo "the rerun exited $rerun and said:"
    sed 's/^/  /' "$work/rerun.err"
    lost=$(classify lost "$work/after.sums" "$work/$1.reference.sums")
    [[ -z $lost ]] || { echo "FAIL: the rerun lost" $lost; status=1; }
    left=$(cd "$at" && find . -maxdepth 1 \( -name 'test1-*' -o -name '.[0-9]*' -empty -o -name .testren-run \) -printf '%f ')
    [[ -z $left ]] || { echo "FAIL: the rerun left $left"; status=1; }
    ((rerun == 0)) || { echo "FAIL: the rerun exited $rerun, not 0"; status=1; }
    return $status
  }

  running=0
  for kind in ${kinds//,/ }; do
    (explore "$kind") >"$share/$kind.log" 2>&1 &
    if ((++running >= cpus)); then
      wait -n
      running=$((running - 1))
    fi
  done
  wait
  # rerun_first STATE RERUN OUTPUT: RERUN over the first FAT state, in the
  # order of the kinds, that the run left as KIND.STATE; what it says to
  # OUTPUT, its status to OUTPUT.status.
  rerun_first() {
    local kind
    for kind in ${kinds//,/ }; do
      if [[ -e $work/$kind.$1 ]]; then
        ("$2" "$kind" "$(kind_folder "$kind")") >"$share/$3" 2>&1
        echo $? >"$share/$3.status"
        return
      fi
    done
  }
  rerun_first both rerun_over_both rerun
  rerun_first reserved rerun_over_reserved reserved
  exit 0
fi

# --- here ------------------------------------------------------------------
pairs=100 kinds=$all_kinds output=$PWD/crash-states bound=8 sample=64 last=0 keep_lost=''
seconds='' merged=''
while getopts kmn:f:o:b:s:l:t: option; do
  case $option in
    k) keep_lost=1 ;;
    m) merged=1 ;;
    n) pairs=$OPTARG ;;
    f) kinds=$OPTARG ;;
    o) output=$OPTARG ;;
    b) bound=$OPTARG ;;
    s) sample=$OPTARG ;;
    l) last=$OPTARG ;;
    t) seconds=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
usage="usage: testren_crash_states.sh [-k] [-m] [-n PAIRS] [-f KIND,...] [-o OUTPUT] [-b BOUND] [-s SAMPLE] [-l LAST] [-t SECONDS] REPLAY_LOG CACHE_DIR WAY [PROGRAM]"
(($# >= 3)) || { echo "$usage" >&2; exit 2; }
way=$3 program=-
case $way in
  testren | bare) (($# == 4)) || { echo "$usage" >&2; exit 2; }
    program=$(realpath "$4") || exit 2 ;;
  mv-n) (($# == 3)) || { echo "$usage" >&2; exit 2; } ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/skip.sh
source "$here/../lib/skip.sh"
# The machine runs this machine's own tools.
for tool in dmsetup:dmsetup mkfs.vfat:dosfstools fsck.fat:dosfstools \
  mkfs.exfat:exfatprogs fsck.exfat:exfatprogs mkfs.ext4:e2fsprogs \
  mkfs.xfs:xfsprogs xfs_repair:xfsprogs mkfs.btrfs:btrfs-progs \
  mkfs.f2fs:f2fs-tools fsck.f2fs:f2fs-tools losetup:mount md5sum:coreutils; do
  PATH=$PATH:/usr/sbin:/sbin command -v "${tool%%:*}" >/dev/null ||
    skip "${tool%%:*} is missing (Debian package: ${tool#*:})"
done
fuse_tools=()
[[ ,$kinds, == *,exfat-fuse[,-]* ]] && fuse_tools+=(mount.exfat-fuse:exfat-fuse)
[[ ,$kinds, == *,ntfs-3g[,-]* ]] && fuse_tools+=(ntfs-3g:ntfs-3g ntfsfix:ntfs-3g mkfs.ntfs:ntfs-3g)
for tool in ${fuse_tools[@]+"${fuse_tools[@]}"}; do
  PATH=$PATH:/usr/sbin:/sbin command -v "${tool%%:*}" >/dev/null ||
    skip "${tool%%:*} is missing (Debian package: ${tool#*:})"
done
mkdir -p "$2" "$output" && cache=$(realpath "$2") replay=$(realpath "$1") &&
  output=$(realpath "$output") || exit 1

share=$(mktemp -d)
trap 'rm -rf "$share"' EXIT
trap 'exit 1' HUP INT TERM
module_options=()
for m in "${modules[@]}"; do module_options+=(-m "$m"); done
# Bounded well inside CTest's timeout, so that the harness is still there
# to stop the machine: a kernel to fetch and unpack the first time, then
# one boot of a few minutes for 100 pairs; a long series by hand gives
# its own bound.
seconds=${seconds:-$((1200 + 6 * pairs))}
started=$SECONDS
(cd "$share" &&
  timeout -k 10 $((seconds + 60)) bash "$here/../emulated/qemu-machine.sh" -c $cpus \
    -t $seconds "${module_options[@]}" "$cache" "$share" \
    bash "$here/testren_crash_states.sh" --in-machine "$replay" "$way" "$program" \
    "$pairs" "$share" "$kinds" "$bound" "$sample" "$last" "$keep_lost" "$merged")
machine_status $? "the crash states could not be explored"

case $way in
  mv-n) echo "a loop of mv -n, then sync -f ., over $pairs pairs" ;;
  *) echo "$way ($program) over $pairs pairs" ;;
esac
columns='%-10s %-6s %7s %7s %7s %11s %9s %5s %9s %7s %6s\n'
echo "each model's states: prefixes of the drive's order; every subset of an epoch's writes"
echo "(up to $bound writes, else $sample sampled and each write left out); each write of"
echo "several sectors torn, its first sectors written or only its last"
# shellcheck disable=SC2059  # the format is the columns'
printf "$columns" kind model states sampled losing unexplained most-lost both elsewhere checker faults
# exposure KIND: how long a cut can cost a file, and on exFAT what
# fsck.exfat -y leaves; with -k, the first state that loses a file kept.
exposure() {
  local _ count longest flushes open from state repaired losing most
  read -r _ count _ longest _ flushes _ open _ from _ _ state < <(grep '^windows ' "$share/$1.summary")
  if ((count > 0)); then
    echo "  $1: $count windows that lose a file; the longest $longest states" \
      "($from from state $state), at most $flushes flushes of the drive in one," \
      "$open still open at the end"
  fi
  if read -r _ repaired _ losing _ most < <(grep '^repaired ' "$share/$1.summary"); then
    echo "  $1 after fsck.exfat -y on each of the $repaired states at fault:" \
      "$losing states lose a file, at most $most"
  fi
  if [[ -e $share/$1.lost ]]; then
    cp --sparse=always "$share/$1.lost" "$output/$1.lost" &&
      echo "  $1: the first state that loses a file is $output/$1.lost"
  fi
}
failures=0
for kind in ${kinds//,/ }; do
  if [[ ! -s $share/$kind.status || ! -s $share/$kind.summary ]]; then
    echo "FAIL: $kind could not be explored:"
    sed 's/^/  /' "$share/$kind.log" "$share/$kind.summary" 2>/dev/null
    failures=$((failures + 1))
    continue
  fi
  read -r ran replayed took <"$share/$kind.status"
  # writes W flushes F unflushed U epochs E sampled S read R final
  # complete|incomplete unread-epochs N
  read -r _ w _ f _ u _ e _ sampled_epochs _ read _ final _ unread < <(head -1 "$share/$kind.summary")
  # model NAME states S losing L unexplained X most-lost M both B elsewhere E
  # checker C faults F sampled yes|no
  while read -r _ model _ states _ losing _ unexplained _ most _ both _ elsewhere \
    _ checker _ faults _ sampled; do
    # shellcheck disable=SC2059
    printf "$columns" "$kind" "$model" "$states" "$sampled" "$losing" "$unexplained" \
      "$most" "$both" "$elsewhere" "$checker" "$faults"
    if [[ $model == torn && $kind != fat* ]] && ((unexplained + faults > 0)); then
      echo "  $unexplained torn states of $kind lose a file, $faults have faults:" \
        "the filesystem's own blocks torn, not counted (each state: $output/$kind.states)"
      grep "^torn .*lost:" "$share/$kind.states" | head -3 | cut -c1-200 | sed 's/^/  /'
    elif ((unexplained > 0)); then
      echo "FAIL: $unexplained $model states of $kind lose a file (each state: $output/$kind.states)"
      grep "^$model .*lost:" "$share/$kind.states" | head -3 | cut -c1-300 | sed 's/^/  /'
    elif ((losing > 0)); then
      echo "  $losing $model states of $kind lose only files whose entry set the cut tore"
    fi
    if ((faults > 0)) && [[ $model != torn || $kind == fat* ]]; then
      echo "FAIL: the checker finds $faults $model states of $kind at fault, which nothing in them explains:"
      grep "^$model .*checker: " "$share/$kind.states" | head -3 | cut -c1-300 | sed 's/^/  /'
    fi
  done < <(grep '^model ' "$share/$kind.summary")
  echo "  $w writes and $f flushes during the run, $u writes unflushed at exit;" \
    "$e epochs, $sampled_epochs sampled$( ((${unread:-0} > 0)) && echo ", the first $unread unread");" \
    "$read states read in $took s"
  if ((ran != 0)); then
    echo "FAIL: the way exited $ran on $kind:"
    sed 's/^/  /' "$share/$kind.err"
    failures=$((failures + 1))
  fi
  cp "$share/$kind.states" "$share/$kind.checker" "$output/"
  exposure "$kind"
  if ((replayed != 0)); then
    [[ $final == complete ]] ||
      echo "FAIL: the state at exit on $kind is not every file under its new name alone:" \
        "$(grep '^at exit' "$share/$kind.summary")"
    ((replayed == 1)) || echo "FAIL: $kind's log could not be replayed: $(cat "$share/$kind.log")"
    failures=$((failures + 1))
  fi
done
if [[ -s $share/rerun ]]; then
  echo "testren run again over the first state with a file under both names:"
  sed 's/^/  /' "$share/rerun"
  (($(cat "$share/rerun.status") == 0)) || failures=$((failures + 1))
elif [[ $way == testren && ,$kinds, == *,fat* ]]; then
  echo "FAIL: no FAT state had a file under both names: testren was not run over one"
  failures=$((failures + 1))
fi
if [[ -s $share/reserved ]]; then
  echo "testren run again over the first state with a reserved empty new name:"
  sed 's/^/  /' "$share/reserved"
  (($(cat "$share/reserved.status") == 0)) || failures=$((failures + 1))
elif [[ $way == testren && ,$kinds, == *,fat* ]]; then
  echo "FAIL: no FAT state had a reserved empty new name: testren was not run over one"
  failures=$((failures + 1))
fi
echo "the emulated machine took $((SECONDS - started)) s"
((failures == 0)) || exit 1
echo "no state of the disk during the run loses a file, and the state at exit holds every file under its new name"
