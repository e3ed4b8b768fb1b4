#!/usr/bin/env bash
# Fails on a cycle between units of src/ or an include that runs up a layer;
# the rules and the one exception are in includes.py.
#
# Usage: .ci/includes.sh [SOURCE_FOLDER]    (default: the tree's src/)
set -euo pipefail
args=()
[ $# -gt 0 ] && args=("$(realpath "$1")")
cd "$(dirname "$0")/.."
# The graph search is easier to read in Python than in bash.
source .ci/deps.sh includes
python3 .ci/includes.py "${args[@]}"
