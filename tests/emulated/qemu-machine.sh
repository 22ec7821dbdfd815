#!/usr/bin/env bash
# Runs a command as root inside a small emulated x86-64 machine that boots
# Debian's standard amd64 kernel, for checks that need another kernel than
# this machine's: one that runs 32-bit x86 code (for Wine's 32-bit side),
# or one whose modules (exfat, vfat, f2fs, loop, ...) this machine lacks.
#
# usage: qemu-machine.sh [-c CPUS] [-t SECONDS] [-m MODULE]... [-d IMAGE[:IOPS]]...
#          CACHE_DIR SHARE_DIR COMMAND [ARG...]
#
# The machine sees this machine's files read-only at their own paths (so
# the host's own programs run there), over an overlay in memory whose
# changes are lost at power-off, with SHARE_DIR and CACHE_DIR writable.
# COMMAND runs there as root in the current folder, with standard input
# empty, PATH, HOME=/tmp and LC_ALL=C set, and its standard output,
# standard error and exit status come back as this script's own.
#
# Each -d IMAGE is a disk of the machine, a raw image file here that it
# sees as /dev/vda, /dev/vdb, ... in the order given (load virtio_blk with
# -m first), with a write cache that its flushes empty, as a USB stick's;
# with :IOPS, QEMU holds it to that many requests a second, reads, writes
# and flushes together, as a stick's pace.
#
# Every module of the kernel can be loaded: each -m MODULE is loaded (with
# what it depends on) before COMMAND starts, and COMMAND may load more with
#   modprobe -d "$MACHINE_MODULES" NAME
# (kmod's modprobe; the kernel has no modules of its own in /lib/modules).
#
# The machine has one processor, or CPUS with -c: QEMU emulates each on a
# thread of its own, for a COMMAND that does several things at once.
#
# A COMMAND that ends the machine itself, say by cutting its power with
# `echo b >/proc/sysrq-trigger`, first writes the status to report into
# the file named by $MACHINE_STATUS (a decimal number; the write reaches
# this machine at once). The reset ends the emulator, and that status is
# reported as COMMAND's. Whatever else COMMAND wrote to a share without
# syncing may be lost, as on a real machine.
#
# CACHE_DIR keeps the kernel, its modules and the initramfs, made on the
# first run from Debian's packages (apt-get download, unpacked, not
# installed); later runs boot in some ten seconds of emulated time. Other
# users may keep their own state there (the Windows check keeps its Wine
# prefix). qemu-system-x86 and kmod are installed when missing and run as
# root.
#
# The machine waits for its shares as long as they take to appear: on a
# busy host a boot may take minutes, and only SECONDS bounds it. Each boot
# says on standard error how long it took.
#
# Exit status: COMMAND's own, or
#   124  the machine did not finish within SECONDS (1800 by default);
#   125  the machine cannot be had here: this is no x86-64 machine, or
#        qemu-system-x86, kmod or the kernel's package is missing and
#        cannot be installed or fetched;
#   126  the machine was had and failed: it was made wrongly, did not
#        start, a share or a module did not come up, or it ended without a
#        status.
# Each comes with its reason on standard error; 124 and 126 also with the
# step the machine had reached, how long it had been up, and the last
# lines of its console and of QEMU's log.
set -euo pipefail

usage() {
  echo "usage: qemu-machine.sh [-c CPUS] [-t SECONDS] [-m MODULE]... [-d IMAGE[:IOPS]]... CACHE_DIR SHARE_DIR COMMAND [ARG...]" >&2
  exit 126
}
seconds=1800
cpus=1
modules=()
disks=()
while (($#)); do
  case $1 in
    -c) [[ ${2-} =~ ^[1-9][0-9]*$ ]] || usage; cpus=$2; shift 2 ;;
    -t) [[ ${2-} =~ ^[0-9]+$ ]] || usage; seconds=$2; shift 2 ;;
    -m) [[ -n ${2-} ]] || usage; modules+=("$2"); shift 2 ;;
    -d) [[ ${2-} =~ ^[^,:]+(:[0-9]+)?$ && -f ${2%:*} ]] || usage; disks+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
(($# >= 3)) || usage
[[ -d $2 ]] || usage
mkdir -p "$1"
cache=$(realpath "$1") share=$(realpath "$2")
shift 2

say() { echo "qemu-machine: $*" >&2; }
# What this machine lacks, and a test may skip for; and what went wrong
# once the machine was had, which no test may take for a skip.
unavailable() {
  say "$*"
  exit 125
}
failed() {
  say "$*"
  exit 126
}

# --- what the machine needs from the host --------------------------------
# The machine runs the host's own programs.
[[ $(uname -m) == x86_64 ]] || unavailable "the machine runs this machine's x86-64 programs; this is $(uname -m)"
command -v apt-get >/dev/null || unavailable "apt-get not found: the kernel and busybox come from Debian's packages"
missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
[[ -x /usr/sbin/depmod || -x /sbin/depmod ]] || missing+=(kmod)
if ((${#missing[@]})); then
  ((EUID == 0)) || unavailable "${missing[*]} missing, and only root can install them"
  say "installing ${missing[*]}"
  { apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"; } >"$cache/install.log" 2>&1 ||
    unavailable "could not install ${missing[*]}: $(tail -n 5 "$cache/install.log")"
fi
depmod=$(command -v depmod || echo /usr/sbin/depmod)
[[ -x $depmod ]] || depmod=/sbin/depmod

exec {lock}>"$cache/lock"
if ! flock -w "$seconds" "$lock"; then
  say "$cache stayed in use by another run for $seconds seconds"
  exit 124
fi

work=$(mktemp -d "$cache/run.XXXXXX")
qemu_pid=
cleanup() {
  [[ -n $qemu_pid ]] && kill "$qemu_pid" 2>/dev/null && wait "$qemu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'failed "stopped by a signal"' INT TERM HUP

# unpack PACKAGE DIR: a Debian package's files, without installing it.
unpack() {
  (cd "$work" && apt-get download "$1" >/dev/null 2>&1) ||
    unavailable "apt-get download $1 failed"
  dpkg-deb -x "$work"/"${1%%:*}"_*.deb "$2"
  rm -f "$work"/"${1%%:*}"_*.deb
}

# The standard Debian kernel: it has 32-bit compatibility and 9p (as
# modules), which the cloud flavour lacks.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1
}
# The whole kernel package stays in CACHE_DIR/kernel, its modules indexed
# there by depmod, so that modprobe -d finds any of them. The initramfs
# kept there holds busybox and the modules the machine needs to see the
# host's files; each boot adds the init as it is now.
make_machine() {
  local kernel_pkg
  kernel_pkg=$(kernel_package)
  if [[ -z $kernel_pkg ]] && ((EUID == 0)); then
    apt-get update -qq >/dev/null 2>&1 && kernel_pkg=$(kernel_package)
  fi
  [[ -n $kernel_pkg ]] || unavailable "no linux-image-amd64 in apt's lists (apt-get update)"
  say "making the machine from $kernel_pkg and busybox-static"
  rm -rf "$cache/kernel" "$cache/machine"
  unpack "$kernel_pkg" "$work/kernel"
  unpack busybox-static "$work/busybox"

  local root=$work/initramfs modules version
  modules=$(echo "$work"/kernel/lib/modules/*)
  version=${modules##*/}
  "$depmod" -b "$work/kernel" "$version" || failed "depmod failed on $kernel_pkg"
  mkdir -p "$root/bin" "$root/modules"
  cp "$work/busybox/bin/busybox" "$root/bin/"
  # What the machine needs before it sees the host's files, each module
  # after the ones it depends on.
  local -A seen=()
  local order=()
  add_module() {
    [[ -n ${seen[$1]-} ]] && return
    seen[$1]=1
    local file dep
    file=$(find "$modules" -name "$1.ko" -o -name "${1//_/-}.ko" | head -1)
    [[ -n $file ]] || failed "$kernel_pkg has no module $1"
    for dep in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
      add_module "$dep"
    done
    cp "$file" "$root/modules/"
    order+=("$1")
  }
  local m
  for m in virtio_pci 9pnet_virtio 9p overlay; do add_module "$m"; done
  echo "${order[*]}" >"$root/modules/order"
  (cd "$root" && find . | "$root/bin/busybox" cpio -o -H newc 2>/dev/null) |
    gzip -1 >"$cache/initrd.gz"
  cp "$work/busybox/bin/busybox" "$cache/busybox"
  cp "$work"/kernel/boot/vmlinuz-* "$cache/vmlinuz"
  rm -rf "$work/kernel/boot" "$work/kernel/usr/share/doc"
  mv "$work/kernel" "$cache/kernel"
  echo "$kernel_pkg" >"$cache/machine"
  rm -rf "$work/busybox" "$root"
}

# The machine's first and only process. It waits until every share the
# host gave it has appeared, however long that takes, and then sees the
# host's root through the read-only one, made writable by an overlay in
# memory whose changes are lost at power-off (Wine needs a writable /tmp,
# which must still show the host's own), mounts the writable shares over
# it at their own paths, runs the command chrooted there, leaves its
# status for the host, powers off. The control folder, uncached, is also
# bound at its own path, so that a command that cuts the power can leave
# its status there first. Each step is written to the console, which the
# host keeps: the last line says where the machine got to, or why it gave
# up.
write_init() {
  cat <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
step() { echo "machine: $*"; }
give_up() {
  echo "machine: cannot $*"
  poweroff -f
}
up() { cut -d' ' -f1 /proc/uptime; }
mkdir -p /proc /sys /dev /lower /rw /host /ctl
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do
  insmod /modules/$m.ko || give_up "load the module $m"
done
# The shares' tags as the host passed them, and as the virtio devices
# that have come up so far carry them (each tag ends in a NUL there).
wanted=$(sed -n 's/.*machine\.shares=\([^ ]*\).*/\1/p' /proc/cmdline | tr , ' ')
present() {
  for f in /sys/bus/virtio/devices/*/mount_tag; do
    [ -e "$f" ] && echo $(tr -d '\000' <"$f")
  done
}
step "waiting for the shares $wanted"
said=$(up)
while :; do
  have=$(echo $(present)) missing=
  for tag in $wanted; do
    case " $have " in *" $tag "*) ;; *) missing="$missing $tag" ;; esac
  done
  [ -z "$missing" ] && break
  if [ $((${said%.*} + 10)) -le $(up | cut -d. -f1) ]; then
    said=$(up)
    step "still waiting for the shares$missing after $said s"
  fi
  sleep 0.1
done
step "the shares $have came up after $(up) s"
p9() {  # TAG DIR [OPTION]
  step "mounting the share $1 on $2"
  case " $have " in
    *" $1 "*) ;;
    *) give_up "mount the share $1 on $2: no share is tagged $1 (the machine has $have)" ;;
  esac
  error=$(mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144$3 "$1" "$2" 2>&1) ||
    give_up "mount the share $1 on $2: $error"
}
p9 ctl /ctl
p9 host /lower ,ro
mount -t tmpfs rw /rw && mkdir /rw/upper /rw/work &&
  mount -t overlay root -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /host ||
  give_up "lay a writable overlay over the host's files"
while read tag dir; do p9 "$tag" "/host$dir" ,cache=loose; done </ctl/shares
ctl=$(cat /ctl/path)
{ mount -o bind /ctl "/host$ctl" &&
    mount -t proc proc /host/proc &&
    mount -t sysfs sys /host/sys &&
    mount -t devtmpfs dev /host/dev &&
    mkdir -p /host/dev/shm && mount -t tmpfs shm /host/dev/shm &&
    mount -t tmpfs run /host/run; } ||
  give_up "mount the system's folders over the host's files"
step "running the command after $(up) s"
up >/ctl/booted
chroot /host /bin/sh "$ctl/run" </dev/null >/ctl/out 2>/ctl/err
status=$?
echo $status >/ctl/status
step "the command exited $status after $(up) s; powering off"
sync
umount /host/run /host/dev/shm /host/dev /host/sys /host/proc "/host$ctl"
tac /ctl/shares | while read tag dir; do umount "/host$dir"; done
umount /ctl
poweroff -f
EOF
}

if [[ ! -s $cache/vmlinuz || ! -s $cache/initrd.gz || ! -s $cache/machine ||
      ! -x $cache/busybox || ! -d $cache/kernel/lib/modules ]]; then
  make_machine
fi
module_dir=$cache/kernel

# --- one boot ------------------------------------------------------------
ctl=$work/ctl
mkdir "$ctl"
echo "$ctl" >"$ctl/path"
printf 'cache %s\n' "$cache" >"$ctl/shares"
[[ $share == "$cache" || $share == "$cache"/* ]] ||
  printf 'share %s\n' "$share" >>"$ctl/shares"

# A module that does not load, or a folder that is not there, is the
# machine's failure, not COMMAND's: its reason goes to CTL/failed.
{
  echo "export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/tmp LC_ALL=C"
  printf 'export MACHINE_MODULES=%q MACHINE_STATUS=%q\n' "$module_dir" "$ctl/status"
  for m in ${modules[@]+"${modules[@]}"}; do
    printf 'modprobe -d "$MACHINE_MODULES" %q ||\n' "$m"
    printf '  { echo "cannot load the module %s" >%q; exit 126; }\n' "$m" "$ctl/failed"
  done
  printf 'cd %q || { echo "cannot enter %q" >%q; exit 126; }\n' "$PWD" "$PWD" "$ctl/failed"
  printf '%q ' "$@"
  echo
} >"$ctl/run"

# The init as it is now, after the kept initramfs: the kernel unpacks
# both, the later over the earlier.
mkdir "$work/init"
write_init >"$work/init/init"
chmod 755 "$work/init/init"
{ cat "$cache/initrd.gz" &&
    (cd "$work/init" && echo init | "$cache/busybox" cpio -o -H newc 2>/dev/null) | gzip -1
} >"$work/initrd.gz" || failed "cannot pack the machine's init"

# Each share as one -virtfs option; a comma in a path would end it early.
# The init waits for every tag named on the kernel's command line.
qemu_args=()
tags=()
virtfs() {  # TAG PATH [OPTION]
  [[ $2 != *,* ]] || unavailable "a comma in $2 cannot be passed to qemu"
  qemu_args+=(-virtfs "local,path=$2,mount_tag=$1,security_model=none,multidevs=remap${3-}")
  tags+=("$1")
}
virtfs host / ,readonly=on
virtfs ctl "$ctl"
virtfs cache "$cache"
grep -q '^share ' "$ctl/shares" && virtfs share "$share"
n=0
for disk in ${disks[@]+"${disks[@]}"}; do
  image=${disk%%:*} throttle=
  [[ $disk == *:* ]] && throttle=",throttling.iops-total=${disk##*:}"
  qemu_args+=(-drive "file=$(realpath "$image"),format=raw,if=none,id=disk$n,cache=writeback$throttle"
    -device "virtio-blk-pci,drive=disk$n")
  n=$((n + 1))
done

# seconds_since START [END]: the seconds, to a tenth, from one
# EPOCHREALTIME to another (to now without END).
seconds_since() {
  local end=${2:-$EPOCHREALTIME}
  local tenths=$(( (${end//[.,]/} - ${1//[.,]/}) / 100000 ))
  echo "$((tenths / 10)).$((tenths % 10))"
}
# Why the machine gave up, or how far it got, with how long it had been
# up and the last lines it and QEMU wrote.
explain() {  # WHAT_HAPPENED
  local last booted
  last=$(grep -a '^machine: ' "$ctl/console" 2>/dev/null | tail -n 1 || true)
  last=${last#machine: }
  if [[ -s $ctl/failed ]]; then
    say "the machine failed: $(cat "$ctl/failed")"
  elif [[ $last == cannot* ]]; then
    say "the machine gave up: $last"
  elif [[ -n $last ]]; then
    say "$1; its last step: $last"
  else
    say "$1; its init never started"
  fi
  if [[ -e $ctl/booted ]]; then
    booted=$(date -r "$ctl/booted" +%s.%N)
    say "it booted in $(seconds_since "$start" "${booted:0:17}") s and was up $(seconds_since "$start") s"
  else
    say "it was up $(seconds_since "$start") s and had not finished booting"
  fi
  local file
  for file in console qemu.log; do
    if [[ -s $ctl/$file ]]; then
      say "the last lines of $file:"
      tail -n 20 "$ctl/$file" >&2
    else
      say "$file is empty"
    fi
  done
}

# SMAP off: with it, QEMU 7.2's TCG faults on the return from Wine's 32-bit
# system calls and every Wine process dies. -no-reboot makes a reset, as
# from a power cut, end the emulator. no_timer_check: on a busy host the
# emulated timer can miss the kernel's early check, which then panics.
start=$EPOCHREALTIME
timeout -k 10 "$seconds" qemu-system-x86_64 -accel tcg -cpu max,-smap -smp "$cpus" -m 2048 \
  -nodefaults -display none -monitor none -no-reboot \
  -serial "file:$ctl/console" \
  -kernel "$cache/vmlinuz" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 no_timer_check machine.shares=$(IFS=,; echo "${tags[*]}")" \
  "${qemu_args[@]}" </dev/null >"$ctl/qemu.log" 2>&1 &
qemu_pid=$!
wait "$qemu_pid" && qemu_status=0 || qemu_status=$?
qemu_pid=
status=$(cat "$ctl/status" 2>/dev/null || true)
cat "$ctl/out" 2>/dev/null || true
cat "$ctl/err" >&2 2>/dev/null || true
if ((qemu_status == 124)); then
  explain "the machine did not finish within $seconds seconds"
  exit 124
fi
if [[ -s $ctl/failed || ! $status =~ ^[0-9]+$ ]]; then
  explain "the machine ended without a status (QEMU exited $qemu_status)"
  exit 126
fi
booted=$(date -r "$ctl/booted" +%s.%N)
say "booted in $(seconds_since "$start" "${booted:0:17}") s; done after $(seconds_since "$start") s"
exit "$status"
