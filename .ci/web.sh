#!/usr/bin/env bash
# Builds the WebAssembly program with Emscripten (the web workflow preset):
# quillorn.js, whose end-to-end tests run under Node, and quillorn.html,
# tested in headless Chromium. The test leaves its screenshot of the page
# in build-web/quillorn-page.png.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v make >/dev/null || need+=(make)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v emcc >/dev/null || need+=(emscripten)
[ -d /usr/share/nodejs/acorn ] || need+=(node-acorn)
command -v chromium >/dev/null || need+=(chromium)
command -v chromedriver >/dev/null || need+=(chromium-driver)
/usr/bin/python3 -c 'import selenium' 2>/dev/null || need+=(python3-selenium)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${need[@]}"
fi

# The workflow's steps with every core, where the presets' jobs are fixed.
jobs=$(nproc)
cmake --preset web
cmake --build --preset web -j "$jobs"
ctest --preset web -j "$jobs"
# A skipped browser test would pass unseen: here it must have run.
ctest --test-dir build-web -R '^page_in_chromium$' -V |
  tee build-web/page-test.log
grep -q 'page test passed' build-web/page-test.log
[ -s build-web/quillorn-page.png ]
echo "web build passed"
