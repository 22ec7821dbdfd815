#!/usr/bin/env bash
# Checks the static build's tarball as a user gets it: its checksum, the
# modes and owners it packs, then plain `tar xzf` and the unpacked
# testren run on a folder of pairs.
#
# usage: tarball_test.sh TARBALL BUILT_PROGRAM FILE FORMAT
#   BUILT_PROGRAM  the program in the build tree, unstripped, for its size
#   FILE, FORMAT   file(1), and a regular expression for what it must say
#                  of the unpacked program
set -u
export LC_ALL=C
tarball=$1 built=$2 file_program=$3 format=$4
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/test_cases.sh
source "$here/../lib/test_cases.sh"
[[ -f $tarball ]] || {
  echo "FAIL: no $tarball: the workflow packs before it tests (cmake --workflow --preset linux-ARCH), or run cpack in the build tree first"
  exit 1
}
name=$(basename "$tarball")
top=${name%.tar.gz}

(cd "$(dirname "$tarball")" && sha256sum -c "$name.sha256") ||
  fail "$name.sha256 does not check"

# Owner and group 0, the program 0755, the rest 0644, one folder.
listing=$(tar tvzf "$tarball" --numeric-owner | awk '{print $1, $2, $NF}' | sort -k3)
expect_eq "what $name holds" "$listing" "drwxr-xr-x 0/0 $top/
-rw-r--r-- 0/0 $top/LICENSE
-rwxr-xr-x 0/0 $top/testren
-rw-r--r-- 0/0 $top/testren.1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && tar xzf "$(realpath "$tarball")") || fail "tar xzf $name failed"
program=$work/$top/testren
[[ -x $program ]] || fail "the unpacked testren cannot be run"
what=$("$file_program" -b "$program")
[[ $what =~ $format ]] || fail "file says of the unpacked testren: $what"
if [[ $what == *", stripped"* ]]; then
  echo "the packed testren is stripped: $(stat -c %s "$program") bytes," \
    "$(stat -c %s "$built") unstripped in the build tree"
else
  fail "the packed testren is not stripped: $what"
fi
# The program and room for it to grow, far below what the C++ exception
# runtime, its unwinder and its demangler add when something links them in.
most_bytes=81920
(($(stat -c %s "$program") <= most_bytes)) ||
  fail "the packed testren is $(stat -c %s "$program") bytes, more than $most_bytes: what links in more than its own code and the C library?"

case_root=$work
renames_two_of_three "$program" unpacked
(cd "$case_dir" && printf abc | "$program" 2>/dev/null)
expect_eq "status for a count it cannot read" $? 2

((failures == 0)) && echo "$name runs as shipped"
exit $((failures != 0))
