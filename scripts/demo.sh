#!/usr/bin/env bash
# Runs the main job on a synthetic game folder: the frame table out into a
# binary patch file and back in, showing that the game file comes back byte
# for byte, then out into a text patch file, whose first blocks it shows.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
"$build/tests/make_game" doom.exe
cp doom.exe original.exe
echo "$ quillorn -rb table"
"$build/quillorn" -rb table
echo "$ quillorn -pb table"
"$build/quillorn" -pb table
cmp doom.exe original.exe
echo "doom.exe is byte for byte as it was; TABLE.FRB holds $(wc -c < TABLE.FRB) bytes"
echo "$ quillorn -rt table"
"$build/quillorn" -rt table
echo "The first blocks of TABLE.FRT:"
head -n 12 TABLE.FRT | tr -d '\r'
echo "$ quillorn -pt table"
"$build/quillorn" -pt table
cmp doom.exe original.exe
echo "doom.exe is byte for byte as it was"
