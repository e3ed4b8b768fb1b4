#!/usr/bin/env bash
# Runs each test tool with --help and -h in an empty folder: it must print
# its usage on standard output and nothing else, end with status 0 and leave
# the folder empty, where a tool that took the word for a file name would
# write one or fail on it.
# Usage: tools_help_test.sh MAKE_GAME PYTHON SOURCE_DIR
set -euo pipefail
case ${1-} in
-h | --help)
  sed -n 's/^# Usage: /Usage: /p' "$0"
  exit 0
  ;;
esac
make_game=$1 python=$2 source=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

# One row: the tool's name in its usage line, then the command that runs it.
check() {
  local name=$1 word out err status
  shift
  for word in --help -h; do
    status=0
    (cd "$scratch" && "$@" "$word" >out.log 2>err.log) || status=$?
    out=$(cat "$scratch/out.log")
    err=$(cat "$scratch/err.log")
    rm -f "$scratch/out.log" "$scratch/err.log"
    if [ "$status" -ne 0 ] || [ -n "$err" ] ||
      ! grep -q "^Usage: $name" <<<"$out" || [ -n "$(ls -A "$scratch")" ]; then
      echo "$name $word: status $status, printed '$out', error '$err'," \
        "left: $(ls -A "$scratch")" >&2
      rm -rf "${scratch:?}"/* "$scratch"/.[!.]* 2>/dev/null || true
      failed=1
    fi
  done
}

check make_game "$make_game"
check demo_test.sh "$source/tests/demo_test.sh"
check install_test.sh "$source/tests/install_test.sh"
check tools_help_test.sh "$source/tests/tools_help_test.sh"
check wine_session.sh sh "$source/tests/cross/wine_session.sh"
check crash_test.py "$python" "$source/tests/crash/crash_test.py"
check page_test.py "$python" "$source/tests/web/page_test.py"
check table_test.py "$python" "$source/tests/web/table_test.py"
[ "$failed" -eq 0 ] || exit 1
echo "every test tool takes --help and -h as a request for help"
