#!/usr/bin/env bash
# Runs killed by SIGKILL at random moments on FAT32 with the kernel's vfat
# driver, in one boot of the emulated machine (tests/emulated/qemu-machine.sh,
# Debian's stock kernel), each followed by the same command: the rerun must
# finish the batch by itself, the empty new name a killed run reserved
# included (every file under its new name with its bytes, no empty file
# left, no mark of a run, status 0), and say nothing of power cuts. Then
# runs with a user's own empty new name, placed beside its source before
# the run: the run, a killed run and its rerun must each keep it, empty,
# and the rerun report it, with status 1.
#
# usage: testren_killed_on_vfat.sh [-p PAIRS] [-k KILLS] TESTREN CACHE_DIR
#
# PAIRS 100 and KILLS 4 by default. Exits 77, after saying why, where the
# emulated machine or a tool cannot be had; with TESTREN_FS_IMAGES=required
# (CI sets it) it fails instead.
set -u
here=$(cd "$(dirname "$0")" && pwd)
pairs=100 kills=4
if [[ ${1-} != --in-machine ]]; then
  while getopts p:k: option; do
    case $option in
      p) pairs=$OPTARG ;;
      k) kills=$OPTARG ;;
      *) exit 2 ;;
    esac
  done
  shift $((OPTIND - 1))
fi

if [[ ${1-} == --in-machine ]]; then
  testren=$2 pairs=$3 kills=$4
  image=/tmp/vfat.img mnt=/tmp/vfat failures=0
  truncate -s 256M "$image" && mkfs.vfat -F 32 "$image" >/dev/null || exit 1
  loop=$(losetup -f --show "$image") || exit 1
  mkdir -p "$mnt"
  trap 'cd /; mountpoint -q "$mnt" && umount "$mnt"; losetup -d "$loop"' EXIT
  mount -t vfat "$loop" "$mnt" || exit 1
  fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
  }
  # fresh: an empty folder of PAIRS pairs, each file holding its own name.
  fresh() {
    cd / && rm -rf "$mnt/d" && mkdir "$mnt/d" && cd "$mnt/d" || exit 1
    for ((k = 0; k < pairs; k++)); do
      echo "test1-$k.in" >"test1-$k.in"
      echo "test1-$k.out" >"test1-$k.out"
    done
    sync -f .
  }
  # check WHAT [KEPT]: every file under its new name with its bytes, none
  # left under its old one, no empty file and no mark; KEPT, a new name a
  # user's empty file holds, and its source still under its old name.
  # holds NAME BYTES: NAME is a file whose one line is BYTES (no process
  # started: the machine is slow to start one).
  holds() {
    local line=
    [[ -f $1 ]] && read -r line <"$1"
    [[ $line == "$2" ]]
  }
  check() {
    local what=$1 kept=${2-} k ext name bad=0 source
    for ((k = 0; k < pairs; k++)); do
      for ext in in out; do
        name=.$((k + 1)).$ext
        if [[ $name == "$kept" ]]; then
          [[ -f $name && ! -s $name ]] || { fail "$what: the user's $name is gone or not empty"; bad=1; }
          source=test1-$k.$ext
          holds "$source" "$source" || { fail "$what: $source lost"; bad=1; }
          continue
        fi
        holds "$name" "test1-$k.$ext" || { fail "$what: $name does not hold test1-$k.$ext"; bad=1; }
        [[ ! -e test1-$k.$ext ]] || { fail "$what: test1-$k.$ext still there"; bad=1; }
      done
    done
    [[ ! -e .testren-run ]] || { fail "$what: the run's mark is left"; bad=1; }
    local also=
    [[ -n $kept ]] && also=", the empty $kept kept"
    ((bad == 0)) && echo "$what: every file under its new name$also"
  }
  # killed_run SECONDS: starts the batch, kills it after SECONDS; sets left
  # to the empty new names beside their sources that it left.
  killed_run() {
    echo "$pairs" | "$testren" 2>/dev/null &
    local pid=$!
    sleep "$1"
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    left=$(find . -maxdepth 1 -name '.[0-9]*' -empty -printf '%f ')
  }
  # moment: a random moment of a run, in seconds, from 10 ms on.
  moment() {
    local ms=$((10 + (RANDOM * 32768 + RANDOM) % span))
    printf '%d.%03d' $((ms / 1000)) $((ms % 1000))
  }
  # A whole run first, which says how long one takes (span, in ms).
  fresh
  started=$(date +%s%N)
  errors=$(echo "$pairs" | "$testren" 2>&1)
  status=$?
  span=$((($(date +%s%N) - started) / 1000000))
  echo "a whole run took $span ms"
  ((status == 0)) || fail "the whole run exited $status: $errors"
  check "the whole run"
  # A kill leaves a reserved name only between its flush and the rename
  # over it: more kills, up to five times as many, until one has.
  reserved=0
  for ((trial = 1; trial <= kills || (reserved == 0 && trial <= 5 * kills); trial++)); do
    fresh
    at=$(moment)
    killed_run "$at"
    [[ -n $left ]] && reserved=$((reserved + 1))
    echo "kill $trial at $at s left empty: ${left:-none}"
    preview=$(echo "$pairs" | "$testren" -n 2>&1 >/dev/null)
    [[ $? == 0 ]] || fail "kill $trial: the preview exits 1: $preview"
    errors=$(echo "$pairs" | "$testren" 2>&1)
    status=$?
    ((status == 0)) || fail "kill $trial: the rerun exited $status: $errors"
    [[ $errors != *"power cut"* && $errors != *fsck* ]] ||
      fail "kill $trial: the rerun speaks of power cuts: $errors"
    check "kill $trial"
  done
  echo "$reserved of $((trial - 1)) kills left a reserved empty new name"

  # A user's own empty .K.in, K in the middle, beside its source.
  user=.$((pairs / 2)).in
  hint="if the empty one is no file of yours, a stopped run left it"
  fresh
  : >"$user"
  errors=$(echo "$pairs" | "$testren" 2>&1)
  (($? == 1)) || fail "the run over the user's $user did not exit 1"
  [[ $errors == *"$user: File exists (an empty file;"*"$hint"* ]] ||
    fail "the run did not report the user's $user: $errors"
  check "a run over the user's $user" "$user"
  for ((trial = 1; trial <= 2; trial++)); do
    fresh
    : >"$user"
    sleep 0.05
    at=$(moment)
    killed_run "$at"
    echo "user's $user, kill at $at s left empty: ${left:-none}"
    [[ -f $user && ! -s $user ]] || fail "the killed run took the user's $user"
    errors=$(echo "$pairs" | "$testren" 2>&1)
    (($? == 1)) || fail "the rerun over the user's $user did not exit 1: $errors"
    [[ $errors == *"$user: File exists (an empty file;"*"$hint"* ]] ||
      fail "the rerun did not report the user's $user: $errors"
    check "a kill and a rerun over the user's $user" "$user"
    errors=$(echo "$pairs" | "$testren" 2>&1)
    (($? == 1)) || fail "a second rerun did not exit 1"
    check "a second rerun over the user's $user" "$user"
  done
  exit $((failures != 0))
fi

mkdir -p "$2" && cache=$(realpath "$2") testren=$(realpath "$1") || exit 1
# shellcheck source=tests/lib/skip.sh
source "$here/../lib/skip.sh"
PATH=$PATH:/usr/sbin:/sbin command -v mkfs.vfat >/dev/null ||
  skip "mkfs.vfat is missing (Debian package: dosfstools)"
share=$(mktemp -d)
trap 'rm -rf "$share"' EXIT
# A boot of two minutes, a few more on a busy machine, and the runs.
(cd "$share" &&
  timeout -k 10 1380 bash "$here/../emulated/qemu-machine.sh" -t 1200 \
    -m loop -m vfat -m nls_cp437 -m nls_ascii "$cache" "$share" \
    bash "$here/testren_killed_on_vfat.sh" --in-machine "$testren" "$pairs" "$kills")
machine_status $? "a rerun after a kill on vfat did not finish the batch, or took a user's file"
echo "every rerun after a kill on vfat finished the batch, and kept the user's file"
