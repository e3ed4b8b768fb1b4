#!/usr/bin/env bash
# Fails if the manual page draws any warning or error from mandoc's checker.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v mandoc >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends mandoc
fi
mandoc -Tlint -Wwarning doc/quillorn.1
echo "manual page check passed"
