#!/usr/bin/env bash
# Checks the time the packages carry (packaging/source_date.cmake): the
# last commit's, also in a checkout that another user owns, where git by
# itself refuses to read it; the fixed time outside a checkout; a clear
# failure where a checkout's time cannot be read, even inside another
# checkout; and SOURCE_DATE_EPOCH as the caller set it.
#
# usage: source_date_test.sh CMAKE
set -u
cmake=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lib/test_cases.sh
source "$here/../lib/test_cases.sh"
# shellcheck source=tests/lib/skip.sh
source "$here/../lib/skip.sh"
command -v git >/dev/null || skip "git not found (Debian: git)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/print.cmake" <<'END'
set(CPACK_TESTREN_SOURCE_DIR ${SOURCE})
include(${SCRIPT})
message("SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH}")
END
# time_of SOURCE: what cpack would set, or the failure, on one line.
time_of() {
  "$cmake" -DSCRIPT="$here/../../packaging/source_date.cmake" -DSOURCE="$1" \
    -P "$work/print.cmake" 2>&1 | tr -s '\n ' '  '
}

mkdir "$work/checkout"
git -C "$work/checkout" init -q &&
  echo x >"$work/checkout/file" && git -C "$work/checkout" add file &&
  GIT_COMMITTER_DATE=@1700000000 git -C "$work/checkout" -c user.name=t \
    -c user.email=t@example.org commit -q -m x || fail "cannot make a checkout"
expect_eq "the time of a checkout" "$(time_of "$work/checkout")" \
  "SOURCE_DATE_EPOCH=1700000000 "
if ((EUID == 0)); then
  chown -R nobody "$work/checkout"
  expect_eq "the time of a checkout that another user owns" \
    "$(time_of "$work/checkout")" "SOURCE_DATE_EPOCH=1700000000 "
else
  echo "not root: the checkout of another owner is left out"
fi

mkdir "$work/unpacked"
expect_eq "the time outside a checkout" "$(time_of "$work/unpacked")" \
  "SOURCE_DATE_EPOCH=1767225600 "

# Inside another checkout, which git would otherwise find instead.
git -C "$work" init -q && git -C "$work" -c user.name=t -c user.email=t@example.org \
  commit -q --allow-empty -m outer || fail "cannot make the outer checkout"
mkdir -p "$work/broken/.git"
broken=$(time_of "$work/broken")
[[ $broken == *"cannot read the time of the last commit in $work/broken"*"git said: "*"or set SOURCE_DATE_EPOCH"* ]] ||
  fail "a checkout whose time cannot be read: got '$broken'"
[[ $broken != *SOURCE_DATE_EPOCH=* ]] || fail "a time was set for a broken checkout: '$broken'"

expect_eq "the caller's time" \
  "$(SOURCE_DATE_EPOCH=1234 time_of "$work/checkout")" "SOURCE_DATE_EPOCH=1234 "

((failures == 0)) || exit 1
echo "the packages' time passed every check"
