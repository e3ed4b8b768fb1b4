#!/usr/bin/env bash
# Builds the WebAssembly program with Emscripten (the web workflow preset):
# quillorn.js, whose end-to-end tests run under Node, and quillorn.html,
# tested in headless Chromium, with axe-core from the npm registry in the
# build folder, and along its main path in headless Firefox. The tests
# leave their screenshots of the page in build-web/quillorn-page.png and
# build-web/quillorn-table.png.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/deps.sh web

# The accessibility checker of the browser test; it never goes into the page.
npm install --prefix build-web/axe --no-audit --no-fund --ignore-scripts \
  axe-core@4.14.1

# The workflow's steps with every core, where the presets' jobs are fixed.
jobs=$(nproc)
cmake --preset web --fresh
cmake --build --preset web -j "$jobs"
ctest --preset web -j "$jobs"
# A skipped browser test would pass unseen: here it must have run, and
# axe-core with it.
ctest --test-dir build-web -R '^page_in_chromium$' -V |
  tee build-web/page-test.log
grep -q 'page test passed' build-web/page-test.log
grep -q 'axe-core 4.14.1, phone width: 0 violations' build-web/page-test.log
[ -s build-web/quillorn-page.png ]
ctest --test-dir build-web -R '^table_in_chromium$' -V |
  tee build-web/table-test.log
grep -q 'table test passed' build-web/table-test.log
[ -s build-web/quillorn-table.png ]
ctest --test-dir build-web -R '^page_in_firefox$' -V |
  tee build-web/firefox-test.log
grep -q 'firefox test passed' build-web/firefox-test.log
echo "web build passed"
