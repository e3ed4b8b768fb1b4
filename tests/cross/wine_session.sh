#!/bin/sh
# Starts the one Wine server of a test run and makes its prefix (the folder
# WINEPREFIX names), so that no test waits for Wine to set itself up; or
# stops that server.
# Usage: wine_session.sh start WINESERVER WINE | stop WINESERVER
set -eu
case ${1-} in
start)
  mkdir -p "$WINEPREFIX"
  # It stays up while runs come less than two minutes apart.
  "$2" -p120 </dev/null >/dev/null 2>&1
  log=$WINEPREFIX/wineboot.log
  if ! "$3" wineboot.exe --init </dev/null >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
  fi
  ;;
stop)
  "$2" -k 2>/dev/null || true
  ;;
-h | --help)
  sed -n 's/^# Usage: /Usage: /p' "$0"
  ;;
*)
  sed -n 's/^# Usage: /Usage: /p' "$0" >&2
  exit 2
  ;;
esac
