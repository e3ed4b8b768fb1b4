#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file in
# src/ and fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/deps.sh tidy

# Only the findings are of interest, not the count of silenced warnings.
tidy() {
  clang-tidy --quiet --warnings-as-errors='*' "$@" \
    2> >(grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
}

cmake --preset tidy --fresh
mapfile -t sources < <(find src -name '*.cc' ! -name '*_win32.cc' | sort)
echo "== clang-tidy on ${#sources[@]} files"
status=0
for source in "${sources[@]}"; do
  tidy -p build-tidy "$source" || status=1
done

# The Windows files, as MinGW-w64 compiles them; clang finds its Windows
# headers but not its C++ library.
if command -v x86_64-w64-mingw32-g++ >/dev/null; then
  cmake --preset tidy-windows --fresh >/dev/null
  cxx=$(dirname "$(x86_64-w64-mingw32-g++ -print-libgcc-file-name)")/include/c++
  for source in $(find src -name '*_win32.cc' | sort); do
    echo "== clang-tidy on $source for Windows"
    tidy -p build-tidy-windows "--extra-arg=-isystem$cxx" \
      "--extra-arg=-isystem$cxx/x86_64-w64-mingw32" "$source" || status=1
  done
fi
[ "$status" -eq 0 ] || { echo "clang-tidy found problems"; exit 1; }
echo "clang-tidy passed"
