#!/usr/bin/env bash
# Runs COMMAND with WINEPREFIX set to a Wine prefix kept at PREFIX, made
# afresh (minutes under emulation) only when Wine's version has changed,
# and with one wineserver for the whole run: started afresh for each
# program, it costs some twenty seconds of emulated time every time. Run
# inside the emulated machine by the Windows check.
#
# usage: with_wine_prefix.sh PREFIX COMMAND [ARG...]
#
# Exit status: COMMAND's own; 125 when the prefix could not be made.
set -u
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES-mscoree,mshtml=}
version=$(dpkg-query -W -f '${Version}' wine32:i386 2>/dev/null || echo unknown)
if [[ $(cat "$prefix.made" 2>/dev/null) != "$version" ]]; then
  rm -rf "$prefix" "$prefix.made"
  { wine wineboot -i >/dev/null 2>&1 && wineserver -w && echo "$version" >"$prefix.made"; } ||
    { echo "with_wine_prefix.sh: wineboot failed" >&2; exit 125; }
fi
wineserver -p
"$@"
status=$?
wineserver -k
wineserver -w
exit $status
