#!/usr/bin/env bash
# Unpacks the .deb into a scratch root, runs the installed testren on a
# folder of pairs, renders its manual, and has lintian look the package
# over: any error fails.
#
# usage: deb_test.sh BUILD_DIR (where cpack left the .deb)
set -u
deb=$(ls "$1"/testren_*.deb 2>/dev/null | head -n 1)
[[ -n $deb ]] || { echo "FAIL: no testren_*.deb in $1"; exit 1; }
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb cannot unpack $deb"

for file in usr/bin/testren usr/share/man/man1/testren.1.gz \
  usr/share/doc/testren/copyright usr/share/doc/testren/changelog.Debian.gz; do
  [[ -e $root/$file ]] || fail "$file is not in the package"
done
grep -q 'MIT License' "$root/usr/share/doc/testren/copyright" ||
  fail "the copyright file does not carry the licence"

echo "--- control"
dpkg-deb -f "$deb" Package Version Section Maintainer Depends
[[ $(dpkg-deb -f "$deb" Section) == utils ]] || fail "section is not utils"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' ||
  fail "dependencies were not computed"

folder=$work/folder
mkdir "$folder"
for k in 0 1 2; do
  printf 'test1-%d.in' $k >"$folder/test1-$k.in"
  printf 'test1-%d.out' $k >"$folder/test1-$k.out"
done
(cd "$folder" && echo 2 | "$root/usr/bin/testren")
status=$?
[[ $status == 0 ]] || fail "the installed testren exited $status"
names=$(cd "$folder" && LC_ALL=C ls -A | tr '\n' ' ')
[[ $names == ".1.in .1.out .2.in .2.out test1-2.in test1-2.out " ]] ||
  fail "names after the installed testren ran: $names"
[[ $(cat "$folder/.2.out") == test1-1.out ]] || fail ".2.out lost its contents"

warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/testren.1.gz" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man -l warns: $warnings"

echo "--- lintian"
report=$(lintian --allow-root --fail-on error "$deb")
status=$?
[[ -z $report ]] || echo "$report"
[[ $status == 0 ]] || fail "lintian reports errors (status $status)"
# Warnings fail nothing, and are told as what they are.
warned=$(grep -c '^W: ' <<<"$report")
((warned == 0)) || echo "warning: lintian gives $warned warning(s), above"

if ((failures == 0 && warned == 0)); then
  echo "the package passed every check"
elif ((failures == 0)); then
  echo "the package passed every check, with $warned lintian warning(s)"
fi
exit $((failures != 0))
