#!/usr/bin/env bash
# Packs the .deb of a release build and checks what it and the Windows .zip
# (from .ci/windows.sh) hold, then puts the .zip and the page (from
# .ci/web.sh) beside the .deb: build-package/packages is the release.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v unzip >/dev/null || {
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends unzip
}

fail() {
  echo "packages: $*" >&2
  exit 1
}

# The release build of the program alone: the package needs no tests.
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DQUILLORN_TESTS=OFF \
  -DQUILLORN_BENCH=OFF >/dev/null
cmake --build build-package -j "$(nproc)"
(cd build-package && cpack -G DEB -B packages)

deb=$(ls build-package/packages/quillorn_*.deb)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
[ "$files" = "./usr/bin/quillorn ./usr/share/man/man1/quillorn.1 " ] ||
  fail "$deb holds: $files"
dpkg-deb -f "$deb" Package Version Depends
echo "$deb: $files"

zip=$(ls build-windows/packages/quillorn-*-win64.zip)
files=$(unzip -Z1 "$zip" | grep -v '/$' | sed 's|^[^/]*/||' | sort |
  tr '\n' ' ')
[ "$files" = "README.md README.txt quillorn.exe " ] || fail "$zip holds: $files"
unzip -l "$zip"

page=build-web/quillorn.html
grep -q "Content-Security-Policy" "$page" || fail "$page is not the page"
cp "$zip" "$page" build-package/packages/
ls -l build-package/packages
echo "packages passed"
