#!/usr/bin/env bash
# Installs the build into a scratch prefix, checks that exactly the program
# and its manual page land there, and runs the installed program on a
# synthetic game folder.
# Usage: install_test.sh CMAKE BUILD_DIR MAKE_GAME SOURCE_DIR
set -euo pipefail
case ${1-} in
-h | --help)
  sed -n 's/^# Usage: /Usage: /p' "$0"
  exit 0
  ;;
esac
cmake=$1 build=$2 make_game=$3 source=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

fail() {
  echo "install test: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
[ "$installed" = "./bin/quillorn ./share/man/man1/quillorn.1 " ] ||
  fail "installed files: $installed"
[ -x "$prefix/bin/quillorn" ] || fail "bin/quillorn is not executable"
cmp -s "$source/doc/quillorn.1" "$prefix/share/man/man1/quillorn.1" ||
  fail "the installed manual page differs from doc/quillorn.1"

game=$scratch/game
mkdir "$game"
cd "$game"
"$make_game" doom.exe
cp doom.exe original.exe
quillorn=$prefix/bin/quillorn

status=0
"$quillorn" >usage.txt || status=$?
[ "$status" -eq 0 ] || fail "the usage screen ended with status $status"
grep -q '^Usage: quillorn -\[option\] <filename> \[-con\]$' usage.txt ||
  fail "the usage screen does not name the program: $(cat usage.txt)"

out=$("$quillorn" -rt table -con)
[ "$out" = "Frame table retrieved from DOOM.EXE and written to TABLE.FRT" ] ||
  fail "-rt printed: $out"
out=$("$quillorn" -pt table)
[ "$out" = "Frame table patched to DOOM.EXE from TABLE.FRT" ] ||
  fail "-pt printed: $out"
cmp -s doom.exe original.exe || fail "-rt then -pt changed doom.exe"
echo "install test passed"
