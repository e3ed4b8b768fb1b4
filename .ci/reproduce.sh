#!/usr/bin/env bash
# Builds the release set a second time, from a copy of the source tree in
# another folder, and checks that it is the same byte for byte as the set
# the packages stage left in build-package: the Linux program, the .deb,
# the .exe, the .zip and the page.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/deps.sh reproduce

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null ||
  echo 1799020800)}
export SOURCE_DATE_EPOCH

# The release set of the tree in the current folder, one name a line.
release_set() {
  ls build-package/quillorn build-package/packages/quillorn_*.deb \
    build-windows/quillorn.exe build-package/packages/quillorn-*-win64.zip \
    build-package/packages/quillorn.html
}
if ! release=$(release_set); then
  echo "reproduce: run .ci/windows.sh, .ci/web.sh and .ci/packages.sh first" >&2
  exit 1
fi
mapfile -t files <<<"$release"

# Inside the clone, where a run cut short leaves nothing behind elsewhere;
# the copy leaves the build folders out.
scratch=$PWD/build-reproduce
rm -rf "$scratch"
trap 'rm -rf "$scratch"' EXIT
second=$scratch/other/quillorn
mkdir -p "$second"
tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$second"

# Only what the release holds, without the tests.
jobs=$(nproc)
(
  cd "$second"
  cmake --preset package >/dev/null
  cmake --build --preset package -j "$jobs" >/dev/null
  cpack --preset package >/dev/null
  # The page first: the zip holds it.
  cmake --preset web -DQUILLORN_TESTS=OFF >/dev/null
  cmake --build --preset web -j "$jobs" >/dev/null
  cmake --preset windows -DQUILLORN_TESTS=OFF >/dev/null
  cmake --build --preset windows -j "$jobs" >/dev/null
  cpack --preset windows >/dev/null
  cp build-windows/packages/quillorn-*-win64.zip build-web/quillorn.html \
    build-package/packages/
)

echo "first build, in $PWD:"
sha256sum "${files[@]}"
echo "second build, in $second:"
(cd "$second" && sha256sum "${files[@]}")
differ=0
for file in "${files[@]}"; do
  if ! cmp "$file" "$second/$file"; then
    differ=1
    if command -v diffoscope >/dev/null; then
      diffoscope --text - "$file" "$second/$file" || true
    fi
  fi
done
[ "$differ" -eq 0 ] || { echo "the two builds differ"; exit 1; }
echo "reproducible: the two builds are the same"
