#!/usr/bin/env bash
# Checks the Windows build as a user gets it: the zip checks against its
# .sha256 and holds the program, its manual and its licence; the
# testren.exe unpacked from it is a 32-bit console program that needs no
# DLL beyond the system's, and under Wine it passes the cases of
# testren_wine_cases.sh, as does a 64-bit twin built from the same source.
#
# usage: testren_wine_test.sh ZIP OBJDUMP32 TESTREN64.EXE CACHE_DIR [MODE]
# (cmake in CMAKE, or on the PATH, unpacks the zip)
#
# Wine's 32-bit side needs a machine that runs 32-bit x86 code. MODE says
# where the 32-bit image runs: "direct" under this machine's own Wine,
# "emulated" under Wine inside an emulated machine that runs 32-bit code
# (tests/emulated/qemu-machine.sh, which keeps its kernel in CACHE_DIR; the
# Wine prefix is kept there too), or "auto", the default: direct where this
# machine can, emulated where not.
set -u
zip=$1 objdump=$2 exe64=$3 cache=$4 mode=${5:-auto}
here=$(cd "$(dirname "$0")" && pwd)
cases=$here/testren_wine_cases.sh
harness=$here/../emulated/qemu-machine.sh
# shellcheck source=tests/lib/test_cases.sh
source "$here/../lib/test_cases.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- the zip ---------------------------------------------------------------
[[ -f $zip ]] || {
  echo "FAIL: no $zip: the workflow packs before it tests (cmake --workflow --preset windows-i686), or run cpack in the build tree first"
  exit 1
}
name=$(basename "$zip")
(cd "$(dirname "$zip")" && sha256sum -c "$name.sha256") ||
  fail "$name.sha256 does not check"
mkdir "$work/zip"
(cd "$work/zip" && "${CMAKE:-cmake}" -E tar xf "$(realpath "$zip")") ||
  fail "cannot unpack $name"
listing=$(cd "$work/zip" && LC_ALL=C ls -A | tr '\n' ' ')
expect_eq "what $name holds" "$listing" "LICENSE.txt testren.exe testren.txt "
exe32=$work/zip/testren.exe

# --- the image -------------------------------------------------------------
headers=$("$objdump" -p "$exe32") || fail "$objdump cannot read $exe32"
grep -q 'file format pei-i386' <<<"$headers" || fail "$exe32 is not a 32-bit PE image"
grep -q 'Subsystem.*(Windows CUI)' <<<"$headers" || fail "$exe32 is not a console program"
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort | tr '\n' ' ')
[[ $dlls == "KERNEL32.dll msvcrt.dll " ]] || fail "$exe32 needs the DLLs $dlls"

# --- under Wine ------------------------------------------------------------
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver64=$(command -v wineserver64 || echo /usr/lib/wine/wineserver64)
cleanup() {
  WINEPREFIX=$work/prefix64 "$wineserver64" -k 2>/dev/null
  WINEPREFIX=$work/prefix32 wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# run_cases WHAT WINE EXE: the cases in a folder of their own.
run_cases() {
  echo "running the $1 under Wine"
  mkdir "$work/$1"
  bash "$cases" "$work/$1" "$2" "$3" || fail "the $1 failed a case"
}

# The 64-bit twin runs on any x86-64 machine with Wine, and fast.
WINEPREFIX=$work/prefix64 "$wine64" wineboot -i >/dev/null 2>&1
WINEPREFIX=$work/prefix64 run_cases "64-bit build of the same source" "$wine64" "$exe64"

# Only a program that really ran answers a count it cannot read with 2: a
# Wine without its 32-bit side exits otherwise, having run nothing.
runs_32bit_wine() {
  printf abc | WINEPREFIX=$work/prefix32 timeout 300 wine "$exe32" >/dev/null 2>&1
  [[ $? == 2 ]]
}

case $mode in
  auto)
    if runs_32bit_wine; then mode=direct; else mode=emulated; fi ;;
  direct)
    runs_32bit_wine || fail "this machine's Wine cannot run $exe32" ;;
  emulated) ;;
  *)
    fail "unknown mode $mode (auto, direct or emulated)" ;;
esac

if [[ $mode == direct ]]; then
  WINEPREFIX=$work/prefix32 run_cases "32-bit testren.exe" wine "$exe32"
elif [[ $mode == emulated ]]; then
  echo "this machine cannot run 32-bit code; running the 32-bit testren.exe" \
    "under Wine in an emulated machine (qemu-machine.sh)"
  # The machine runs this machine's own Wine, its 32-bit side included;
  # that side's package scripts run 32-bit programs, which print "Exec
  # format error" here, but the files it brings are all that is needed.
  if [[ ! -e /usr/lib/wine/wine ]]; then
    ((EUID == 0)) || { fail "wine32:i386 missing, and only root can install it"; exit 1; }
    echo "installing wine32:i386"
    { dpkg --add-architecture i386 && apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
          --no-install-recommends wine32:i386; } >"$work/install.log" 2>&1 ||
      { fail "could not install wine32:i386: $(tail -n 5 "$work/install.log")"; exit 1; }
  fi
  [[ -s $cache/prefix.made ]] ||
    echo "making a Wine prefix in $cache/prefix (minutes, once)"
  mkdir -p "$cache" "$work/emulated"
  (cd "$work/emulated" &&
    bash "$harness" -t 2700 "$cache" "$work" \
      bash "$here/with_wine_prefix.sh" "$cache/prefix" \
      bash "$cases" "$work/emulated" wine "$exe32")
  status=$?
  # The machine's reason, when it has one, is printed above.
  case $status in
    0) echo "ran the 32-bit testren.exe under Wine in an emulated machine" ;;
    1) fail "the 32-bit testren.exe failed a case" ;;
    124) fail "the emulated machine did not finish in time" ;;
    125) fail "the emulated machine cannot be had here" ;;
    126) fail "the emulated machine or the Wine prefix failed" ;;
    *) fail "the emulated machine could not run the cases (status $status)" ;;
  esac
fi

((failures == 0)) && echo "the Windows build passed every check"
exit $((failures != 0))
