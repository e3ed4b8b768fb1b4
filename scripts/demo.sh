#!/usr/bin/env bash
# Shows the job on a synthetic game file: its frame table out into a text
# patch file, one value changed there as an editor would, the game file
# patched from it, and the changed entry read back. The folder it works in,
# demo/ in the build folder, is made afresh and kept.
# Usage: demo.sh [BUILD_DIR]
set -euo pipefail
given=${1:-build-demo}
for program in quillorn tests/make_game; do
  [ -x "$given/$program" ] || {
    echo "demo: no $given/$program; build it first (see the README)" >&2
    exit 1
  }
done
build=$(cd "$given" && pwd)
shown=$given/demo
rm -rf "$build/demo"
mkdir "$build/demo"
cd "$build/demo"

run() {
  echo "\$ quillorn $*"
  local out
  out=$("$build/quillorn" "$@")
  echo "$out"
}
# An entry's block of a text patch file, without its CR and padding.
show_entry3() {
  sed -n '/^\$ Entry #3 /,+1{s/ *\r$//;s/^/    /;p}' "$1"
}

"$build/tests/make_game" doom.exe
cp doom.exe original.exe
echo "In $shown: doom.exe, a synthetic game file, and its copy original.exe"
run -rt table
echo "Entry 3 in TABLE.FRT:"
show_entry3 TABLE.FRT
# The value's column keeps its width, and the line its CR LF.
sed -i '/^\$ Entry #3 /{n;s/^\(5 *0 *\)4294967295/\135        /}' TABLE.FRT
grep -q $'^5 *0 *35 *0 *0 *0 *0 *\r$' TABLE.FRT || {
  echo "demo: TABLE.FRT does not hold entry 3 as expected" >&2
  exit 1
}
echo "Its third value changed from 4294967295 to 35, as in a text editor:"
show_entry3 TABLE.FRT
run -pt table
changed=$(cmp -l original.exe doom.exe | wc -l || true)
echo "doom.exe now differs from original.exe in $changed bytes"
run -e entry3 3 3
echo "Entry 3 as read back from doom.exe, in ENTRY3.FRT:"
show_entry3 ENTRY3.FRT
echo "The files are in $shown"
