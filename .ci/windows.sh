#!/usr/bin/env bash
# Cross-builds the Windows program with MinGW-w64, runs the end-to-end tests
# on it under Wine and packs its .zip (the windows workflow preset) with the
# page that the web preset builds, then checks that the .exe needs no DLL but
# the system's, what the zip holds, and that its texts have CR LF line ends,
# README.txt as plain text.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/deps.sh windows

# The workflow's steps with every core, where the presets' jobs are fixed.
jobs=$(nproc)
cmake --preset windows --fresh
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
# The page that the zip holds beside the program.
cmake --preset web >/dev/null
cmake --build --preset web -j "$jobs" --target quillorn_html
cpack --preset windows

exe=build-windows/quillorn.exe
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p')
echo "$exe imports: $(echo $dlls)"
for dll in $dlls; do
  echo "$dll" | grep -Eiq '^(kernel32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$' ||
    { echo "$exe needs $dll, which Windows does not have"; exit 1; }
done
zip=build-windows/packages/quillorn-1.0-win64.zip
files=$(unzip -Z1 "$zip" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort |
  tr '\n' ' ')
[ "$files" = "LICENSE.txt README.txt quillorn.exe quillorn.html " ] ||
  { echo "$zip holds: $files"; exit 1; }
unzip -p "$zip" "$(unzip -Z1 "$zip" | grep '/quillorn\.html$')" |
  cmp - build-web/quillorn.html ||
  { echo "$zip: quillorn.html is not the web build's"; exit 1; }
# The zip's texts are for Notepad: every line ends in CR LF, and
# README.txt is plain text, no Markdown.
for name in README.txt LICENSE.txt; do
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
