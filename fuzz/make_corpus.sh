#!/usr/bin/env bash
# Writes the seed corpus: patch files made by the program's own writer from
# the synthetic game file, plus a few small hand-made text files for the
# reader's corners; and for the writer, the synthetic game's names and table
# behind a range, with some odd names. Usage: fuzz/make_corpus.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")"
build=$(cd "${1:-../build}" && pwd)
corpus=$(pwd)/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(
    cd "$work"
    "$build/tests/make_game" doom.exe
    "$build/quillorn" -rt standard
    "$build/quillorn" -rt condensed -con
    "$build/quillorn" -e appended 0 4
    "$build/quillorn" -e appended 500 511 -con
    "$build/quillorn" -e one 3 3 -con
    "$build/quillorn" -rb table
) >/dev/null

rm -rf "$corpus"
mkdir -p "$corpus/text" "$corpus/bin" "$corpus/writer"
for name in standard condensed appended one; do
    cp "$work/${name^^}.FRT" "$corpus/text/$name.frt"
done
cp "$work/TABLE.FRB" "$corpus/bin/table.frb"

hand() { printf "$2" >"$corpus/text/$1"; }
hand header-only '.FORVERSION 1.2\r\n'
hand no-header '$1\n1 2 3 4 5 6 7\n'
hand wrong-version '.FORVERSION 1.3\n$1\n1 2 3 4 5 6 7\n'
hand split-entry '.v 1.20\n; note\n$ 2 -- S9X2\n1 -2\nwords\n0x10 4\n5 6\n'
hand bad-entry '.1.2\n$600\n1 2 3 4 5 6 7\n$-1\n9\n$70000\n1\n'
hand short-entry '.1.2\n$5\n1 2 3\n$6\n'
hand no-last-break '.1.2\n$7\n1 2 3 4 5 6 7'
hand end-of-text '.1.2\n$8\n1 2 3\x1a4 5 6 7\n'
hand long-line ".1.2\n\$9\n$(printf '1%.0s' {1..300}) 2 3 4 5 6 7\n"
hand byte-order-mark '\xef\xbb\xbf.FORVERISON 1.2\r\n$1\r\n1 2 3 4 5 6 7\r\n'
hand exponent '.1.2e0\n$10\n99999999999 0 0 0 0 0 0\n'

# Writer inputs: a flag byte (1: condensed first), the first and last entry
# as 16-bit little-endian numbers, the 840 bytes of names, the table.
regions() {
    head -c $((470372 + 840)) "$work/doom.exe" | tail -c 840
    head -c $((555944 + 14336)) "$work/doom.exe" | tail -c 14336
}
{ printf '\x00\x00\x00\xff\x01'; regions; } >"$corpus/writer/whole-table"
{ printf '\x01\x03\x00\x03\x00'; regions; } >"$corpus/writer/one-entry"
printf '\x00\x00\x00\x09\x00TJ\nE7OEMA\rB\x1a\x80\xff\xe9ABCDEFGH' \
    >"$corpus/writer/odd-names"
