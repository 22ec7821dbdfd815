#!/usr/bin/env bash
# Runs COMMAND with WINEPREFIX set to a Wine prefix kept at PREFIX, made
# afresh (minutes under emulation) only when Wine's version has changed,
# and with one wineserver for the whole run: started afresh for each
# program, it costs some twenty seconds of emulated time every time. Run
# inside the emulated machine by the Windows check.
#
# usage: with_wine_prefix.sh PREFIX COMMAND [ARG...]
#
# Exit status: COMMAND's own; 126 when the prefix could not be made.
set -u
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES-mscoree,mshtml=}
version=$(dpkg-query -W -f '${Version}' wine32:i386 2>/dev/null || echo unknown)
# Wine waits five minutes for the first boot of a prefix and then gives up
# (status 53, "boot event wait timed out"), while that boot goes on: on a
# busy machine the emulation is that slow. Once it has ended, a second
# wineboot finishes the prefix.
make_prefix() {
  rm -rf "$prefix" "$prefix.made"
  wine wineboot -i >/dev/null 2>&1 && wineserver -w && return
  echo "with_wine_prefix.sh: wineboot gave up waiting; trying once more" >&2
  wineserver -w
  wine wineboot -u >/dev/null 2>&1 && wineserver -w
}
if [[ $(cat "$prefix.made" 2>/dev/null) != "$version" ]]; then
  make_prefix && echo "$version" >"$prefix.made" ||
    { echo "with_wine_prefix.sh: wineboot failed" >&2; exit 126; }
fi
wineserver -p
"$@"
status=$?
wineserver -k
wineserver -w
exit $status
