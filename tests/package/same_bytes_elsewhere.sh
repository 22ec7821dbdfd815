#!/usr/bin/env bash
# Builds a preset's packages again from a copy of the source in another
# folder, later, without the tests, and checks that each package comes
# out byte for byte as in the first build tree; on a difference,
# diffoscope (Debian: diffoscope) says where, if it is installed.
#
# usage: same_bytes_elsewhere.sh [-u USER] PRESET PACKAGE...
#   -u USER    build the copy as USER (setpriv), not as the caller
#   PACKAGE    a package the preset's own build tree holds
set -u
export LC_ALL=C
user=
while getopts u: option; do
  case $option in
    u) user=$OPTARG ;;
    *) echo "usage: same_bytes_elsewhere.sh [-u USER] PRESET PACKAGE..." >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
preset=$1
shift
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
other=$(mktemp -d /tmp/testren-elsewhere.XXXXXX)
trap 'rm -rf "$other"' EXIT

# The committed files and any changes to them, without .git: the time the
# packages carry comes from the first tree's last commit.
mkdir "$other/testren-copy"
git -C "$source_dir" ls-files -z |
  (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$other/testren-copy"
SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct) || exit 1
export SOURCE_DATE_EPOCH
options=(-DBUILD_TESTING=OFF)
run=()
if [[ -n $user ]]; then
  chown -R "$user" "$other"
  run=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
fi

echo "building $preset again in $other/build as ${user:-$(id -un)}"
(cd "$other/testren-copy" &&
  "${run[@]}" cmake --preset "$preset" -B "$other/build" "${options[@]}" >"$other/log" 2>&1 &&
  "${run[@]}" cmake --build "$other/build" --parallel >>"$other/log" 2>&1 &&
  cd "$other/build" && "${run[@]}" cpack >>"$other/log" 2>&1) ||
  { tail -n 30 "$other/log"; echo "FAIL: the second build of $preset failed"; exit 1; }

failures=0
for package in "$@"; do
  name=$(basename "$package")
  again=$other/build/$name
  if cmp -s "$package" "$again" && cmp -s "$package.sha256" "$again.sha256"; then
    echo "same bytes: $name ($(stat -c %s "$package") bytes, sha256 $(cut -d' ' -f1 "$package.sha256"))"
  else
    echo "FAIL: $name differs when built in another folder"
    if command -v diffoscope >/dev/null; then
      diffoscope "$package" "$again"
    fi
    failures=$((failures + 1))
  fi
done
exit $((failures != 0))
