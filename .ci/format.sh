#!/usr/bin/env bash
# Fails if any C++ file of the tree is not as clang-format leaves it.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/deps.sh format
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "format check passed"
