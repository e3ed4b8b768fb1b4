#!/usr/bin/env bash
# Packs the .deb of a release build, checks what it and the Windows .zip
# (from .ci/windows.sh) hold, holds the .deb to lintian, installs it, reads
# its manual page, runs it and removes it again, all in a throwaway copy of
# the machine (.ci/installed.sh); then puts the .zip and the
# page (from .ci/web.sh) beside the .deb: build-package/packages is the
# release.
set -euo pipefail
cd "$(dirname "$0")/.."
# The file lists below are sorted byte by byte.
export LC_ALL=C

source .ci/deps.sh packages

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
cmake --preset package --fresh >/dev/null
cmake --build --preset package -j "$(nproc)"
cpack --preset package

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
# nothing of it is left. All of it happens in a throwaway copy of the
# machine, so that a quillorn installed before stays as it was.
bash .ci/installed.sh "$deb" build-package/throwaway $files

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
