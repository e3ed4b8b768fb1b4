#!/usr/bin/env bash
# Builds the libFuzzer targets of the two patch file readers and the text
# writer and runs each for 60 seconds on a copy of its seed corpus. Fails if
# any finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}

source .ci/deps.sh fuzz

cmake --preset fuzz --fresh
cmake --build --preset fuzz -j "$(nproc)" --target fuzz_text_reader \
  fuzz_bin_reader fuzz_text_writer

summary=()
# Each target, with the folder of its seed corpus.
for pair in text_reader:text bin_reader:bin text_writer:writer; do
  target=${pair%%:*}
  what=${target/_/ }
  work=build-fuzz/run-$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp fuzz/corpus/${pair#*:}/* "$work/corpus/"
  log=$work/fuzz.log
  echo "== fuzzing the $what for $seconds s"
  # -close_fd_mask=2 silences the program's own messages; libFuzzer and the
  # sanitizers keep a copy of standard error for their reports.
  status=0
  build-fuzz/fuzz/fuzz_${target} -max_total_time="$seconds" \
    -print_final_stats=1 -close_fd_mask=2 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 ||
    status=$?
  grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE)|stat::)' "$log" || true
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
    tail -n 60 "$log"
    echo "fuzzing the $what found a crash: see $work/artifacts"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  summary+=("$what: $runs executions in $seconds s")
done
printf '%s\n' "${summary[@]}"
echo "fuzzing passed"
