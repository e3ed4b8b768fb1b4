#!/usr/bin/env bash
# Cross-builds the Windows program with MinGW-w64, runs the end-to-end tests
# on it under Wine and packs its .zip (the windows workflow preset), then
# checks that the .exe needs no DLL but the system's and that the zip's
# READMEs have CR LF line ends, README.txt as plain text.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/deps.sh windows

# The workflow's steps with every core, where the presets' jobs are fixed.
jobs=$(nproc)
cmake --preset windows --fresh
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
cpack --preset windows

exe=build-windows/quillorn.exe
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p')
echo "$exe imports: $(echo $dlls)"
for dll in $dlls; do
  echo "$dll" | grep -Eiq '^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$' ||
    { echo "$exe needs $dll, which Windows does not have"; exit 1; }
done
# The zip's texts are for Notepad: every line ends in CR LF, and
# README.txt is plain text, no Markdown.
zip=build-windows/packages/quillorn-1.0-win64.zip
for name in README.txt README.md LICENSE.txt; do
  readme=$(unzip -Z1 "$zip" | grep "/${name//./\\.}\$")
  text=build-windows/$name-check
  unzip -p "$zip" "$readme" >"$text"
  if grep -qv $'\r$' "$text" || [ "$(tail -c 2 "$text" | od -An -tx1)" != " 0d 0a" ]; then
    echo "$zip: not every line of $readme ends in CR LF"
    exit 1
  fi
done
if grep -qE '^(#|```)' build-windows/README.txt-check; then
  echo "$zip: README.txt holds Markdown"
  exit 1
fi
echo "Windows build passed"
