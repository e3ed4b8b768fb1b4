#!/usr/bin/env bash
# Runs the README's demo twice on a build and checks all it prints, that
# the second run starts from a fresh folder, and the files it leaves: the
# patched game file differs from its copy in the one value changed.
# Usage: demo_test.sh DEMO_SCRIPT BUILD_DIR
set -euo pipefail
case ${1-} in
-h | --help)
  sed -n 's/^# Usage: /Usage: /p' "$0"
  exit 0
  ;;
esac
demo=$1 build=$2

fail() {
  echo "demo test: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

expected="In $build/demo: doom.exe, a synthetic game file, and its copy original.exe
\$ quillorn -rt table
Frame table retrieved from DOOM.EXE and written to TABLE.FRT
Entry 3 in TABLE.FRT:
    \$ Entry #3 -- FAFQ
    5          0          4294967295 0          0          0          0
Its third value changed from 4294967295 to 35, as in a text editor:
    \$ Entry #3 -- FAFQ
    5          0          35         0          0          0          0
\$ quillorn -pt table
Frame table patched to DOOM.EXE from TABLE.FRT
doom.exe now differs from original.exe in 4 bytes
\$ quillorn -e entry3 3 3
Entries 3 to 3 appended to ENTRY3.FRT
Entry 3 as read back from doom.exe, in ENTRY3.FRT:
    \$ Entry #3 -- FAFQ
    5          0          35         0          0          0          0
The files are in $build/demo"

for round in 1 2; do
  status=0
  "$demo" "$build" >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" -eq 0 ] || fail "run $round ended with status $status: $(cat "$scratch/err")"
  [ ! -s "$scratch/err" ] || fail "run $round wrote to standard error: $(cat "$scratch/err")"
  [ "$(cat "$scratch/out")" = "$expected" ] ||
    fail "run $round printed:
$(cat "$scratch/out")"
  # The second run must start without what the first one left.
  [ "$round" -eq 2 ] || touch "$build/demo/LEFTOVER.FRT"
done

folder=$build/demo
files=$(cd "$folder" && ls | tr '\n' ' ')
[ "$files" = "ENTRY3.FRT TABLE.FRT doom.exe original.exe " ] ||
  fail "the folder holds: $files"
# Entry 3's third value, at 555,944 + (3 * 7 + 2) * 4 in the game file
# (cmp counts from 1), went from 0xFFFFFFFF to 35.
changes=$(cmp -l "$folder/original.exe" "$folder/doom.exe" |
  awk '{ print $1, $2, $3 }' || true)
[ "$changes" = "556037 377 43
556038 377 0
556039 377 0
556040 377 0" ] || fail "doom.exe differs from original.exe in: $changes"
printf '.FORVERISON 1.2\r\n\r\n\r\n$ Entry #3 -- FAFQ\r\n%-11s%-11s%-11s%-11s%-11s%-11s%-11s\r\n\r\n' \
  5 0 35 0 0 0 0 >"$scratch/entry3"
cmp "$scratch/entry3" "$folder/ENTRY3.FRT" || fail "ENTRY3.FRT is not entry 3 as changed"
echo "demo test passed"
