#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file in
# src/ and fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v clang-tidy >/dev/null || need+=(clang-tidy)
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
# The unit tests beside the code need GoogleTest's headers to be parsed.
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${need[@]}"
fi

cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
mapfile -t sources < <(find src -name '*.cc' | sort)
echo "== clang-tidy on ${#sources[@]} files"
status=0
for source in "${sources[@]}"; do
  # Only the findings are of interest, not the count of silenced warnings.
  clang-tidy -p build-tidy --quiet --warnings-as-errors='*' "$source" \
    2> >(grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2) ||
    status=1
done
[ "$status" -eq 0 ] || { echo "clang-tidy found problems"; exit 1; }
echo "clang-tidy passed"
