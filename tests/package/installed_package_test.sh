#!/usr/bin/env bash
# Checks the .rpm or the Arch package as a user gets it: its checksum and
# what it says of itself, then installed by its own package manager into
# an empty root with a database of its own, the installed testren run on a
# folder of pairs and its manual read with `man -l`, then removed again,
# leaving nothing of it behind.  rpmlint looks the .rpm over: any error
# fails.  rpm and pacman install only as root.
#
# usage: installed_package_test.sh PACKAGE TARBALL
#   PACKAGE  testren-VERSION-1.ARCH.rpm or testren-VERSION-1-ARCH.pkg.tar.zst
#   TARBALL  the tarball it was made from, whose files it must carry
set -u
export LC_ALL=C
package=$1 tarball=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/test_cases.sh
source "$here/../lib/test_cases.sh"
# shellcheck source=tests/lib/skip.sh
source "$here/../lib/skip.sh"
name=$(basename "$package")
case $name in
  *.rpm) kind=rpm arch=${name%.rpm} arch=${arch##*.} ;;
  *.pkg.tar.zst) kind=pacman arch=${name%.pkg.tar.zst} arch=${arch##*-} ;;
  *) echo "FAIL: $name is neither an .rpm nor an Arch package"; exit 1 ;;
esac
[[ -f $package ]] || {
  echo "FAIL: no $package: the workflow packs before it tests (cmake --workflow --preset linux-$arch), or run cpack in the build tree first"
  exit 1
}
[[ $(id -u) == 0 ]] || skip "$kind installs into a root only as root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root"
top=$(basename "$tarball" .tar.gz)
mkdir "$work/tarball"
tar xzf "$tarball" -C "$work/tarball" || fail "tar xzf $tarball failed"
shipped=$work/tarball/$top

(cd "$(dirname "$package")" && sha256sum -c "$name.sha256") ||
  fail "$name.sha256 does not check"

# Each package manager's own commands; rpm keeps its database in the
# root, pacman in a folder beside it.
if [[ $kind == rpm ]]; then
  database_in_root=./var/lib/rpm
  # Debian's rpm warns on every install and removal that alien is the
  # Debian way to install an .rpm.
  in_root() {
    rpm --root "$root" --dbpath /var/lib/rpm "$@" 2>&1 |
      grep -v -e 'use Alien instead' -e 'know what you are doing'
    return "${PIPESTATUS[0]}"
  }
  in_root --initdb
  # rpm installs another machine's package only when told to; the
  # aarch64 program runs here through qemu-user.
  install_options=()
  [[ $arch == "$(uname -m)" ]] || install_options=(--ignorearch)
  install_package() { in_root -i "${install_options[@]}" "$package"; }
  remove_package() { in_root -e testren; }
  listed() { rpm -qpl "$package"; }
  about=$(rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{ARCH} %{LICENSE}' "$package")
  # A static program needs nothing from the system, so rpm's own
  # features are all it may require.
  needs=$(rpm -qp --requires "$package" | grep -v '^rpmlib(' | tr '\n' ' ')
else
  database_in_root=
  database=$work/pacman
  mkdir -p "$database/db" "$database/cache"
  cat >"$database/pacman.conf" <<EOF
[options]
RootDir = $root
DBPath = $database/db/
CacheDir = $database/cache/
LogFile = $database/pacman.log
GPGDir = $database/gnupg/
HookDir = $database/hooks/
Architecture = $arch
EOF
  in_root() { pacman --config "$database/pacman.conf" --noconfirm "$@"; }
  install_package() { in_root -U "$package"; }
  remove_package() { in_root -R testren; }
  listed() { pacman -Qlpq "$package"; }
  info=$(pacman -Qpi "$package")
  field() { sed -n "s/^$1 *: //p" <<<"$info"; }
  about="$(field Name) $(field Version) $(field Architecture) $(field Licenses)"
  needs=$(field 'Depends On')
  [[ $needs == None ]] && needs=
fi
version=${top#testren-} version=${version%-linux-*}
expect_eq "what $name says it is" "$about" "testren $version-1 $arch MIT"
expect_eq "what $name needs" "$needs" ""

# What is in the root besides rpm's database, folders aside.
files_in_root() {
  (cd "$root" && find . -path "$database_in_root" -prune -o ! -type d -print | sort)
}
wanted="./usr/bin/testren
./usr/share/licenses/testren/LICENSE
./usr/share/man/man1/testren.1.gz"

echo "--- installing $name into an empty root"
install_package || fail "$kind cannot install $name"
expect_eq "files installed" "$(files_in_root)" "$wanted"
program=$root/usr/bin/testren
cmp "$program" "$shipped/testren" || fail "the installed testren is not the tarball's"
expect_eq "mode of the installed testren" "$(stat -c %a "$program")" 755
zcat "$root/usr/share/man/man1/testren.1.gz" | cmp - "$shipped/testren.1" ||
  fail "the installed manual is not the tarball's"
cmp "$root/usr/share/licenses/testren/LICENSE" "$shipped/LICENSE" ||
  fail "the installed licence is not the tarball's"

case_root=$work
renames_two_of_three "$program" installed

page=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/testren.1.gz" 2>"$work/man.err")
expect_eq "status of man -l" $? 0
expect_eq "what man -l warns" "$(cat "$work/man.err")" ""
[[ $page == *"echo 20 | testren"* ]] || fail "man -l shows no usage: $page"

echo "--- removing it"
remove_package || fail "$kind cannot remove testren"
expect_eq "files left after the removal" "$(files_in_root)" ""
left=
while read -r path; do
  [[ -e $root$path ]] && left+="$path "
done < <(listed)
expect_eq "paths of the package left after the removal" "$left" ""

if [[ $kind == rpm ]]; then
  echo "--- rpmlint"
  rpmlint -c "$here/../../packaging/rpmlint.toml" "$package" ||
    fail "rpmlint reports errors (status $?)"
fi

((failures == 0)) && echo "$name installs, runs and goes as shipped"
exit $((failures != 0))
