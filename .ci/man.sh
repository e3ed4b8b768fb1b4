#!/usr/bin/env bash
# Fails if the manual page draws any warning or error from mandoc's checker.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/deps.sh man
mandoc -Tlint -Wwarning doc/quillorn.1
echo "manual page check passed"
