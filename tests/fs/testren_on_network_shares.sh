#!/usr/bin/env bash
# Runs the cases of testren_fs_test.sh with the built testren on the
# network shares test data often lives on, each with the way its renames
# take:
#   - here, sshfs through OpenSSH's sftp-server (with_sshfs.sh);
#   - in one boot of the emulated machine (tests/emulated/qemu-machine.sh),
#     NFSv3 and NFSv4.2 from the kernel's nfsd (a sync export) and SMB3
#     from Samba's smbd through the kernel's cifs client, both serving an
#     ext4 image made here, on a loop device there, over the machine's own
#     127.0.0.1.  The machine has no network card; nothing is sent to any
#     other address.
# On NFSv4.2 a file linked under its new name on the server's side, while
# the client still has its attributes cached, is finished by a run started
# at once.  Last, the power is cut the moment testren has exited 0 on the
# NFSv4.2 share, and every rename must be on the image.
#
# usage: testren_on_network_shares.sh TESTREN CACHE_DIR
#
# Exits 77, after saying why, where the emulated machine or a tool cannot
# be had; with TESTREN_FS_IMAGES=required (CI sets it) it fails instead.
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
power_cut_pairs=100

# --- in the machine --------------------------------------------------------
if [[ ${1-} == --in-machine ]]; then
  testren=$2 image=$3
  failures=0
  fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
  }
  say() { echo "== $*"; }
  export=/srv/share state=/run/shares
  mkdir -p "$export" "$state"
  # The machine powers off after this, but what is mounted here is still
  # taken down in order.
  cleanup() {
    local m
    for m in /mnt/smb /mnt/nfs4-cached /mnt/nfs4 /mnt/nfs3; do
      mountpoint -q "$m" && umount "$m"
    done
    [[ -s $state/smbd.pid ]] && kill "$(cat "$state/smbd.pid")" 2>/dev/null
    rpc.nfsd 0 2>/dev/null
    mountpoint -q "$export" && umount "$export"
    [[ -n ${loop-} ]] && losetup -d "$loop"
  }
  trap cleanup EXIT
  ip link set lo up || { echo "cannot bring up the loopback"; exit 1; }
  # The image writes straight through to the file here, so that the power
  # cut loses nothing that reached it.
  loop=$(losetup --direct-io=on -f --show "$image") &&
    mount -t ext4 "$loop" "$export" ||
    { echo "cannot mount the image"; exit 1; }
  mkdir -p "$export/nfs3" "$export/nfs4" "$export/smb" "$export/cut"

  # cifs asks the kernel for cmac(aes), and the kernel runs its modprobe
  # from the machine's first root, where the host's files are under /host.
  cat >"$state/modprobe" <<EOF
#!/bin/sh
exec chroot /host /sbin/modprobe -d "$MACHINE_MODULES" "\$@"
EOF
  chmod +x "$state/modprobe"
  echo "/host$state/modprobe" >/proc/sys/kernel/modprobe

  # The kernel's nfsd: the image exported sync, as the root of NFSv4's
  # tree; the grace period after a start is ended at once.
  mkdir -p /run/rpcbind /var/lib/nfs/v4recovery /run/rpc_pipefs
  echo "$export 127.0.0.1(rw,sync,no_subtree_check,no_root_squash,fsid=0)" >/etc/exports
  { rpcbind -w && mount -t nfsd nfsd /proc/fs/nfsd && exportfs -ra &&
      rpc.mountd && rpc.nfsd 2 && echo Y >/proc/fs/nfsd/v4_end_grace; } ||
    { echo "cannot start nfsd"; exit 1; }
  mkdir -p /mnt/nfs3 /mnt/nfs4 /mnt/smb
  # A second NFSv4.2 mount keeps attributes for ten minutes, as a client
  # may for a file that has not changed for a while.
  mkdir -p /mnt/nfs4-cached
  mount -t nfs -o vers=3,nolock,proto=tcp,mountproto=tcp 127.0.0.1:"$export" /mnt/nfs3 &&
    mount -t nfs -o vers=4.2 127.0.0.1:/ /mnt/nfs4 &&
    mount -t nfs -o vers=4.2,actimeo=600 127.0.0.1:/ /mnt/nfs4-cached ||
    { echo "cannot mount the NFS exports"; exit 1; }

  # Samba's smbd on 127.0.0.1 alone, its state in this machine's memory.
  cat >"$state/smb.conf" <<EOF
[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  server min protocol = SMB3
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  private dir = $state/private
  lock directory = $state/lock
  state directory = $state/state
  cache directory = $state/cache
  pid directory = $state
  ncalrpc dir = $state/ncalrpc
  log file = $state/smbd.log
  passdb backend = tdbsam:$state/private/passdb.tdb
[share]
  path = $export/smb
  read only = no
EOF
  mkdir -p "$state/private" "$state/lock" "$state/state" "$state/cache" "$state/ncalrpc"
  { printf 'testren\ntestren\n' | smbpasswd -c "$state/smb.conf" -s -a root >/dev/null &&
      smbd -D -s "$state/smb.conf"; } || { echo "cannot start smbd"; exit 1; }
  for ((tries = 0; tries < 40; tries++)); do
    mount -t cifs //127.0.0.1/share /mnt/smb \
      -o username=root,password=testren,vers=3.1.1 2>/dev/null && break
    sleep 0.5
  done
  mountpoint -q /mnt/smb ||
    { tail -20 "$state/smbd.log"; dmesg | tail -5; echo "cannot mount the SMB share"; exit 1; }

  # SHARE DIR, then the options of testren_fs_test.sh.  Every metadata
  # call here waits on a server in the same emulated machine: the runs
  # stopped part-way rename 20 pairs, as on fusefat, so that each run stays
  # well inside testren_fs_test.sh's time limit.
  shares=(
    "nfs3 /mnt/nfs3/nfs3 -l -s 20 -w 2"
    "nfs4.2 /mnt/nfs4/nfs4 -l -s 20 -w 2"
    "smb3 /mnt/smb -b -l -s 20 -w 1"
  )
  for row in "${shares[@]}"; do
    read -r name dir options <<<"$row"
    say "$name ($(findmnt -n -o FSTYPE,OPTIONS -T "$dir" | cut -c1-100))"
    # shellcheck disable=SC2086  # the options are words
    bash "$here/testren_fs_test.sh" $options "$testren" "$name" "$dir" ||
      failures=$((failures + 1))
  done

  # A rename by link cut short by a kill: the server made the link, and
  # the client's cache may still say the file has one name.  Here the link
  # is made on the server's side while the client has the attributes
  # cached.  (Debian 12's client already looks again after the failed link
  # of the next run, so the case holds on this kernel with plain look-ups
  # too.)
  say "nfs4.2, a file linked under its new name on the server's side"
  dir=/mnt/nfs4-cached/nfs4/server-link
  mkdir "$dir"
  for k in 0 1; do
    printf 'test1-%d.in' $k >"$dir/test1-$k.in"
    printf 'test1-%d.out' $k >"$dir/test1-$k.out"
  done
  stat "$dir"/* >/dev/null
  ln "$export/nfs4/server-link/test1-1.in" "$export/nfs4/server-link/.2.in"
  (cd "$dir" && echo 2 | "$testren") 2>"$state/err"
  status=$?
  names=$(cd "$dir" && ls -A | tr '\n' ' ')
  [[ $status == 0 ]] || fail "status after a link on the server's side: $status ($(cat "$state/err"))"
  [[ $names == ".1.in .1.out .2.in .2.out " ]] ||
    fail "names after a link on the server's side: $names"
  [[ $(cat "$dir/.2.in") == test1-1.in ]] || fail "contents of .2.in"
  [[ $(stat -c %h "$export/nfs4/server-link/.2.in") == 1 ]] ||
    fail ".2.in has more than one name on the server"
  ((failures == 0)) || exit 1

  # The cut: the pairs made on the server's side and flushed, then testren
  # on the NFSv4.2 share, then the power goes.
  say "nfs4.2, the power cut at exit 0"
  for ((k = 0; k < $4; k++)); do
    printf 'test1-%d.in' $k >"$export/cut/test1-$k.in"
    printf 'test1-%d.out' $k >"$export/cut/test1-$k.out"
  done
  sync
  (cd /mnt/nfs4/cut && echo "$4" | "$testren") 2>&1 || { echo "testren exited $?"; exit 1; }
  echo 0 >"$MACHINE_STATUS"
  echo b >/proc/sysrq-trigger
  sleep 10
  echo "the machine did not reset"
  exit 1
fi

# --- here ------------------------------------------------------------------
mkdir -p "$2" && cache=$(realpath "$2") testren=$(realpath "$1") || exit 1
# shellcheck source=tests/lib/skip.sh
source "$here/../lib/skip.sh"
# shellcheck source=tests/lib/unmount.sh
source "$here/../lib/unmount.sh"
[[ $(id -u) == 0 ]] || skip "mounting the image afterwards needs root"
[[ -e /dev/loop-control ]] || skip "no loop devices on this machine"
# The machine runs this machine's own servers and tools.
for tool in sshfs:sshfs /usr/lib/openssh/sftp-server:openssh-sftp-server \
  rpc.nfsd:nfs-kernel-server exportfs:nfs-kernel-server mount.nfs:nfs-common \
  rpcbind:rpcbind smbd:samba smbpasswd:samba-common-bin mount.cifs:cifs-utils \
  mkfs.ext4:e2fsprogs strace:strace losetup:mount ip:iproute2 \
  findmnt:util-linux; do
  PATH=$PATH:/usr/sbin:/sbin command -v "${tool%%:*}" >/dev/null ||
    skip "${tool%%:*} is missing (Debian package: ${tool#*:})"
done

failures=0
bash "$here/with_sshfs.sh" 1 bash "$here/testren_fs_test.sh" -n -w 2 "$testren" sshfs ||
  failures=$((failures + 1))

share=$(mktemp -d)
mnt=$share/mnt
loop=
cleanup() {
  local status=$?
  unmount "$mnt"
  [[ -n $loop ]] && losetup -d "$loop"
  mountpoint -q "$mnt" || rm -rf "$share"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

truncate -s 64M "$share/shares.img" &&
  PATH=$PATH:/sbin mkfs.ext4 -q "$share/shares.img" ||
  { echo "FAIL: cannot make the image"; exit 1; }
# Bounded well inside CTest's timeout, so that the harness is still there
# to stop the machine.
(cd "$share" &&
  timeout -k 10 1380 bash "$here/../emulated/qemu-machine.sh" -t 1200 \
    -m loop -m ext4 -m nfsd -m nfsv3 -m nfsv4 -m cifs "$cache" "$share" \
    bash "$here/testren_on_network_shares.sh" --in-machine "$testren" \
    "$share/shares.img" "$power_cut_pairs")
machine_status $? "testren failed a check on the network shares"

# The image as the power cut left it: the kernel replays the journal.
mkdir "$mnt"
loop=$(losetup -f --show "$share/shares.img") && mount -t ext4 "$loop" "$mnt" ||
  { echo "FAIL: cannot mount the image after the cut"; exit 1; }
new=0 old=0
for ((k = 0; k < power_cut_pairs; k++)); do
  for ext in in out; do
    [[ -e $mnt/cut/.$((k + 1)).$ext ]] && new=$((new + 1))
    [[ -e $mnt/cut/test1-$k.$ext ]] && old=$((old + 1))
  done
done
echo "nfs4.2: $new of $((2 * power_cut_pairs)) renames on the image after the cut" \
  "($old files still under their old names)"
if ((new != 2 * power_cut_pairs || old != 0)); then
  echo "FAIL: the NFS share lost renames that testren reported done"
  failures=$((failures + 1))
fi
umount "$mnt"
losetup -d "$loop"
loop=
((failures == 0)) || exit 1
echo "testren passed every check on the network shares"
