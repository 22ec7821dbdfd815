#!/usr/bin/env bash
# Runs a command inside a small emulated x86-64 machine whose kernel runs
# 32-bit x86 code, for hosts that refuse such code: there the host's own
# Wine, its 32-bit side included, runs 32-bit Windows programs.
#
# usage: qemu-wine32.sh [-t SECONDS] CACHE_DIR SHARE_DIR COMMAND [ARG...]
#
# The machine sees the host's files read-only at their own paths, with
# SHARE_DIR and CACHE_DIR writable. COMMAND runs there as root in the
# current folder, with WINEPREFIX set to a prefix kept in CACHE_DIR, and its
# standard output, standard error and exit status come back as this
# script's own. Standard input is empty. CACHE_DIR also keeps the kernel
# and the initramfs; the first run spends minutes making the prefix, later
# runs some ten seconds booting before COMMAND starts.
#
# Exit status: COMMAND's own; 124 when the whole run took longer than
# SECONDS (1800 by default); 125 when the machine could not be made or
# started, or did not report.
set -euo pipefail

usage() {
  echo "usage: qemu-wine32.sh [-t SECONDS] CACHE_DIR SHARE_DIR COMMAND [ARG...]" >&2
  exit 125
}
seconds=1800
if [[ ${1-} == -t ]]; then
  [[ ${2-} =~ ^[0-9]+$ ]] || usage
  seconds=$2
  shift 2
fi
(($# >= 3)) || usage
[[ -d $2 ]] || usage
mkdir -p "$1"
cache=$(realpath "$1") share=$(realpath "$2")
shift 2

say() { echo "qemu-wine32: $*" >&2; }
die() {
  say "$*"
  exit 125
}

# --- what the machine needs from the host --------------------------------
wine32_loader=/usr/lib/wine/wine  # from wine32:i386
missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
[[ -e $wine32_loader ]] || missing+=(wine32:i386)
command -v apt-get >/dev/null || die "apt-get not found: the kernel and busybox come from Debian's packages"
if ((${#missing[@]})); then
  ((EUID == 0)) || die "${missing[*]} missing, and only root can install them"
  say "installing ${missing[*]}"
  if [[ " ${missing[*]} " == *" wine32:i386 "* ]]; then
    dpkg --add-architecture i386
  fi
  # wine32's package scripts run 32-bit programs, which print "Exec format
  # error" on a host that refuses them; the files it brings are all we need.
  { apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"; } >"$cache/install.log" 2>&1 ||
    die "could not install ${missing[*]}; see $cache/install.log"
fi

exec {lock}>"$cache/lock"
flock -w "$seconds" "$lock" || die "$cache is in use by another run"

work=$(mktemp -d "$cache/run.XXXXXX")
qemu_pid=
cleanup() {
  [[ -n $qemu_pid ]] && kill "$qemu_pid" 2>/dev/null && wait "$qemu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 125' INT TERM HUP

# unpack PACKAGE DIR: a Debian package's files, without installing it.
unpack() {
  (cd "$work" && apt-get download "$1" >/dev/null 2>&1) ||
    die "apt-get download $1 failed"
  dpkg-deb -x "$work"/"${1%%:*}"_*.deb "$2"
  rm -f "$work"/"${1%%:*}"_*.deb
}

# The standard Debian kernel: it has 32-bit compatibility and 9p (as
# modules), which the cloud flavour lacks.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1
}
make_machine() {
  local kernel_pkg
  kernel_pkg=$(kernel_package)
  if [[ -z $kernel_pkg ]] && ((EUID == 0)); then
    apt-get update -qq >/dev/null 2>&1 && kernel_pkg=$(kernel_package)
  fi
  [[ -n $kernel_pkg ]] || die "no linux-image-amd64 in apt's lists (apt-get update)"
  say "making the machine from $kernel_pkg and busybox-static"
  unpack "$kernel_pkg" "$work/kernel"
  unpack busybox-static "$work/busybox"

  local root=$work/initramfs modules
  modules=$(echo "$work"/kernel/lib/modules/*)
  mkdir -p "$root/bin" "$root/modules"
  cp "$work/busybox/bin/busybox" "$root/bin/"
  # Each module after the ones it depends on.
  local -A seen=()
  local order=()
  add_module() {
    [[ -n ${seen[$1]-} ]] && return
    seen[$1]=1
    local file dep
    file=$(find "$modules" -name "$1.ko" -o -name "${1//_/-}.ko" | head -1)
    [[ -n $file ]] || die "$kernel_pkg has no module $1"
    for dep in $(tr '\0' '\n' <"$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
      add_module "$dep"
    done
    cp "$file" "$root/modules/"
    order+=("$1")
  }
  local m
  for m in virtio_pci 9pnet_virtio 9p overlay; do add_module "$m"; done
  echo "${order[*]}" >"$root/modules/order"
  write_init >"$root/init"
  chmod 755 "$root/init"
  (cd "$root" && find . | "$root/bin/busybox" cpio -o -H newc 2>/dev/null) |
    gzip -1 >"$work/initrd.gz"
  mv "$work/initrd.gz" "$cache/initrd.gz"
  cp "$work"/kernel/boot/vmlinuz-* "$cache/vmlinuz"
  echo "$kernel_pkg" >"$cache/machine"
  rm -rf "$work/kernel" "$work/busybox" "$root"
}

# The machine's first and only process. It sees the host's root through a
# read-only share, made writable by an overlay in memory whose changes are
# lost at power-off (Wine needs a writable /tmp, which must still show the
# host's own), mounts the writable shares over it at their own paths, runs
# the command chrooted there, leaves its status for the host, powers off.
write_init() {
  cat <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /lower /rw /host /ctl
mount -t proc proc /proc
mount -t devtmpfs dev /dev
for m in $(cat /modules/order); do insmod /modules/$m.ko; done
p9() {  # TAG DIR [OPTION]: virtio devices may take a moment to appear
  for i in 1 2 3 4 5 6 7 8 9 10; do
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144$3 "$1" "$2" 2>/dev/null &&
      return
    sleep 0.5
  done
  echo "cannot mount $1 on $2" >&2
  return 1
}
if p9 ctl /ctl && p9 host /lower ,ro && mount -t tmpfs rw /rw &&
    mkdir /rw/upper /rw/work &&
    mount -t overlay root -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /host
then
  while read tag dir; do p9 "$tag" "/host$dir" ,cache=loose; done </ctl/shares
  mount -t proc proc /host/proc
  mount -t sysfs sys /host/sys
  mount -t devtmpfs dev /host/dev
  mkdir -p /host/dev/shm && mount -t tmpfs shm /host/dev/shm
  mount -t tmpfs run /host/run
  chroot /host /bin/sh "$(cat /ctl/run-path)" </dev/null >/ctl/out 2>/ctl/err
  echo $? >/ctl/status
  sync
  umount /host/run /host/dev/shm /host/dev /host/sys /host/proc
  while read tag dir; do umount "/host$dir"; done </ctl/shares
  umount /ctl
else
  echo "the machine could not mount the host's files" >&2
fi
poweroff -f
EOF
}

if [[ ! -s $cache/vmlinuz || ! -s $cache/initrd.gz || ! -s $cache/machine ]]; then
  make_machine
fi

# --- one boot ------------------------------------------------------------
ctl=$work/ctl
mkdir "$ctl"
printf 'cache %s\n' "$cache" >"$ctl/shares"
[[ $share == "$cache" || $share == "$cache"/* ]] ||
  printf 'share %s\n' "$share" >>"$ctl/shares"
echo "$ctl/run" >"$ctl/run-path"

prefix=$cache/prefix
wine_version=$(dpkg-query -W -f '${Version}' wine32:i386 2>/dev/null || echo unknown)
make_prefix=
[[ $(cat "$prefix.made" 2>/dev/null) == "$wine_version" ]] || make_prefix=yes
{
  echo "export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/tmp LC_ALL=C"
  printf 'export WINEPREFIX=%q WINEDEBUG=%q WINEDLLOVERRIDES=%q\n' "$prefix" \
    "${WINEDEBUG--all}" "${WINEDLLOVERRIDES-mscoree,mshtml=}"
  if [[ -n $make_prefix ]]; then
    printf 'rm -rf "$WINEPREFIX" %q\n' "$prefix.made"
    echo 'wine wineboot -i >/dev/null 2>&1 && wineserver -w &&'
    printf '  echo %q >%q || { echo "qemu-wine32: wineboot failed" >&2; exit 125; }\n' \
      "$wine_version" "$prefix.made"
  fi
  # One wineserver for the whole run: started afresh for each program, it
  # costs some twenty seconds of emulated time every time.
  echo 'wineserver -p'
  printf 'cd %q || exit 125\n' "$PWD"
  printf '%q ' "$@"
  echo
  echo 'status=$?'
  echo 'wineserver -k; wineserver -w'
  echo 'exit $status'
} >"$ctl/run"

[[ -n $make_prefix ]] && say "making a Wine prefix in $prefix (minutes, once)"
# Each share as one -virtfs option; a comma in a path would end it early.
qemu_args=()
virtfs() {  # TAG PATH [OPTION]
  [[ $2 != *,* ]] || die "a comma in $2 cannot be passed to qemu"
  qemu_args+=(-virtfs "local,path=$2,mount_tag=$1,security_model=none,multidevs=remap${3-}")
}
virtfs host / ,readonly=on
virtfs ctl "$ctl"
virtfs cache "$cache"
grep -q '^share ' "$ctl/shares" && virtfs share "$share"
# SMAP off: with it, QEMU 7.2's TCG faults on the return from Wine's 32-bit
# system calls and every Wine process dies.
timeout -k 10 "$seconds" qemu-system-x86_64 -accel tcg -cpu max,-smap -smp 1 -m 2048 \
  -nodefaults -display none -monitor none -no-reboot \
  -serial "file:$ctl/console" \
  -kernel "$cache/vmlinuz" -initrd "$cache/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1" "${qemu_args[@]}" \
  </dev/null >"$ctl/qemu.log" 2>&1 &
qemu_pid=$!
wait "$qemu_pid" && qemu_status=0 || qemu_status=$?
qemu_pid=
if ((qemu_status == 124)); then
  say "the machine did not finish within $seconds seconds"
  exit 124
fi
if [[ ! -s $ctl/status ]]; then
  say "the machine did not report (qemu status $qemu_status):"
  tail -n 20 "$ctl/qemu.log" "$ctl/console" >&2
  exit 125
fi
cat "$ctl/out"
cat "$ctl/err" >&2
exit "$(cat "$ctl/status")"
