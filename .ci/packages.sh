#!/usr/bin/env bash
# Packs the .deb of a release build, checks what it and the Windows .zip
# (from .ci/windows.sh) hold, holds the .deb to lintian, installs it, reads
# its manual page, runs it and removes it again; then puts the .zip and the
# page (from .ci/web.sh) beside the .deb: build-package/packages is the
# release.
set -euo pipefail
cd "$(dirname "$0")/.."
# The file lists below are sorted byte by byte.
export LC_ALL=C

need=()
command -v unzip >/dev/null || need+=(unzip)
command -v lintian >/dev/null || need+=(lintian)
command -v man >/dev/null || need+=(man-db)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${need[@]}"
fi

fail() {
  echo "packages: $*" >&2
  exit 1
}

# Every time in a package is the last commit's, so that each build of a
# commit makes the same bytes.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null ||
  echo 1799020800)}
export SOURCE_DATE_EPOCH

# The release build of the program alone: the package needs no tests.
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DQUILLORN_TESTS=OFF \
  -DQUILLORN_BENCH=OFF >/dev/null
cmake --build build-package -j "$(nproc)"
(cd build-package && cpack -G DEB -B packages)

deb=$(ls build-package/packages/quillorn_*.deb)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
expected="./usr/bin/quillorn ./usr/share/doc/quillorn/changelog.gz"
expected+=" ./usr/share/doc/quillorn/copyright"
expected+=" ./usr/share/lintian/overrides/quillorn"
expected+=" ./usr/share/man/man1/quillorn.1.gz "
[ "$files" = "$expected" ] || fail "$deb holds: $files"
dpkg-deb -f "$deb" Package Version Section Depends
echo "$deb: $files"
# Lintian's notes on hardening are only informational: failing on them too
# is what keeps the flags.
lintian --display-info --fail-on error,warning,info "$deb"
# Overrides stand only for facts the project lacks, each with its reason.
# Shown, lintian counts them as failures.
lintian --fail-on none --show-overrides "$deb"

# Installed, the program runs and its manual page names its system; removed,
# nothing of it is left.
dpkg -i "$deb"
# A game file of the right size, all zeros, is enough for a round trip.
game=build-package/installed-run
rm -rf "$game"
mkdir "$game"
truncate -s 580391 "$game/doom.exe"
cp "$game/doom.exe" "$game/original.exe"
out=$(cd "$game" && /usr/bin/quillorn -rt table && /usr/bin/quillorn -pt table)
echo "$out"
[ "$out" = "Frame table retrieved from DOOM.EXE and written to TABLE.FRT
Frame table patched to DOOM.EXE from TABLE.FRT" ] ||
  fail "the installed program printed: $out"
cmp "$game/doom.exe" "$game/original.exe"
footer=$(MANWIDTH=80 man quillorn 2>/dev/null | tail -n 1)
echo "man quillorn: $footer"
[[ $footer == "Quillorn 1.0 "*" Quillorn 1.0" ]] ||
  fail "the manual page's footer is: $footer"
dpkg --purge quillorn
dpkg -s quillorn >/dev/null 2>&1 && fail "quillorn is still installed"
for path in $files; do
  [ ! -e "${path#.}" ] || fail "${path#.} is left after the package is removed"
done
[ ! -e /usr/share/doc/quillorn ] ||
  fail "/usr/share/doc/quillorn is left after the package is removed"

zip=$(ls build-windows/packages/quillorn-*-win64.zip)
files=$(unzip -Z1 "$zip" | grep -v '/$' | sed 's|^[^/]*/||' | sort |
  tr '\n' ' ')
[ "$files" = "LICENSE.txt README.txt quillorn.exe quillorn.html " ] ||
  fail "$zip holds: $files"
unzip -l "$zip"

page=build-web/quillorn.html
grep -q "Content-Security-Policy" "$page" || fail "$page is not the page"
unzip -p "$zip" "$(unzip -Z1 "$zip" | grep '/quillorn\.html$')" |
  cmp - "$page" || fail "$zip holds another quillorn.html than $page"
cp "$zip" "$page" build-package/packages/
ls -l build-package/packages
echo "packages passed"
