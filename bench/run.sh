#!/usr/bin/env bash
# Times the whole program against the floor of the same work: `cp doom.exe x`
# for the commands on the 14 KB table, `wc -l` on the same file for the text
# reader on large files. Then, on a disk, the same commands against the
# same durable change made by other tools: sqlite3 updating a 14,336-byte
# blob under its rollback journal for -pt and -pb, and for the commands that
# write by rename the least that keeps their promise (replace_floor.c: write
# the new file, flush it, rename it over the old one, flush the folder),
# with `dd conv=fsync` of the same bytes beside it. Then -rt and the usage
# screen in folders of 10 to 100,000 files, against the folder of 10.
# Prints each command's time as a ratio to its floor (medians) and its peak
# memory next to that of an empty C++ program built the same way.
#
# Usage: bench/run.sh    (BENCH_DIR=folder puts the scratch files of the
#                         first part there; the default is a memory file
#                         system where there is one, so that no disk is
#                         timed. The durable part always runs in a scratch
#                         folder under the build folder, on its disk.)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v sqlite3 >/dev/null || need+=(sqlite3)
[ -x /usr/bin/time ] || need+=(time)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${need[@]}"
fi

cmake --preset release -DQUILLORN_BENCH=ON >/dev/null
cmake --build --preset release -j "$(nproc)" \
  --target quillorn make_game quillorn_empty replace_floor >/dev/null
build=$root/build-release
quillorn=$build/quillorn
empty=$build/bench/quillorn_empty
floor=$build/bench/replace_floor

base=${BENCH_DIR:-}
if [ -z "$base" ]; then
  base=${TMPDIR:-/tmp}
  [ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
fi
work=$(mktemp -d "$base/quillorn-bench.XXXXXX")
# fsync on a memory file system costs nothing, so the durable part runs
# beside the build, which is on a disk.
disk=$(mktemp -d "$build/bench-disk.XXXXXX")
trap 'rm -rf "$work" "$disk"' EXIT
cd "$work"

echo "== making the game folder and the large text patch files in $base"
"$build/tests/make_game" doom.exe
"$quillorn" -rt t >/dev/null
"$quillorn" -rb b >/dev/null
dump=$(wc -c <T.FRT)
for ((i = 0; i < 64; i++)); do cat T.FRT; done >chunk
chunks=$(( ((1 << 30) + 64 * dump - 1) / (64 * dump) ))
for ((i = 0; i < chunks; i++)); do cat chunk; done >BIG.FRT
rm chunk
{
  cat T.FRT
  printf '; '
  head -c $((100 << 20)) /dev/zero | tr '\0' x
  printf '\r\n'
  cat T.FRT
} >LONG.FRT
echo "BIG.FRT: $((chunks * 64)) dumps of $dump bytes, $(wc -c <BIG.FRT) bytes"
echo "LONG.FRT: two dumps around one comment line of 100 MiB"

# name|command, the floor of each group first.
table_rows=(
  "cp doom.exe x|cp doom.exe x"
  "quillorn -rt|$quillorn -rt t"
  "quillorn -rt -con|$quillorn -rt c -con"
  "quillorn -rb|$quillorn -rb b"
  "quillorn -pt|$quillorn -pt t"
  "quillorn -pb|$quillorn -pb b"
  "quillorn -ct|$quillorn -ct t t2"
  "quillorn -cb|$quillorn -cb b b2"
  "quillorn -e 0 511|$quillorn -e e 0 511"
)
big_rows=(
  "wc -l BIG.FRT|wc -l BIG.FRT"
  "quillorn -ct BIG.FRT|$quillorn -ct big big"
)
long_rows=(
  "wc -l LONG.FRT|wc -l LONG.FRT"
  "quillorn -ct LONG.FRT|$quillorn -ct long long"
)

echo
disk_fs=$(stat -f -c %T "$disk")
echo "== making the game folder and the database on disk in $disk ($disk_fs)"
case $disk_fs in
  tmpfs | ramfs) echo "WARNING: $disk is in memory; the durable figures time no disk" ;;
esac
(
  cd "$disk"
  "$build/tests/make_game" doom.exe
  "$quillorn" -rt t >/dev/null
  "$quillorn" -rb b >/dev/null
  # The table's bytes, and the same number of bytes each unlike them.
  tail -c +5 B.FRB >table.bin
  tr '\000-\377' '\001-\377\000' <table.bin >other.bin
  cp T.FRT T.src
  cp B.FRB B.src
  sqlite3 db.sqlite "PRAGMA journal_mode=delete;
    CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB);
    INSERT INTO t VALUES (1, readfile('table.bin'));" >/dev/null
)
echo "table.bin: $(wc -c <"$disk/table.bin") bytes, in one row of db.sqlite"

# sqlite3 writes nothing where a blob keeps its bytes, so before each run
# (untimed) the blob, or the game file's table for -pt and -pb, durably gets
# the other bytes, and each timed run changes every byte back.
sql_update() {
  echo "sqlite3 db.sqlite \"PRAGMA journal_mode=delete; PRAGMA synchronous=extra;" \
    "UPDATE t SET b = readfile('$1') WHERE id = 1;\""
}
to_other_table="dd if=other.bin of=doom.exe oflag=seek_bytes seek=555944 \
conv=notrunc,fsync status=none"
in_place_rows=(
  "sqlite3 UPDATE blob|$(sql_update table.bin)"
  "quillorn -pt|$quillorn -pt t"
  "quillorn -pb|$quillorn -pb b"
)
in_place_prepare=(
  --prepare "$(sql_update other.bin)"
  --prepare "$to_other_table"
  --prepare "$to_other_table"
)
floor_text="write+flush+rename T.FRT|$floor T.src FL.FRT"
floor_binary="write+flush+rename B.FRB|$floor B.src FL.FRB"
dd_text="dd T.FRT conv=fsync|dd if=T.FRT of=DD.FRT conv=fsync status=none"
dd_binary="dd B.FRB conv=fsync|dd if=B.FRB of=DD.FRB conv=fsync status=none"
rt="quillorn -rt|$quillorn -rt t"
cb="quillorn -cb|$quillorn -cb b b2"
rb="quillorn -rb|$quillorn -rb b"
ct="quillorn -ct|$quillorn -ct t t2"
rename_rows=("$floor_text" "$floor_binary" "$dd_text" "$dd_binary" "$rt" "$cb"
  "$rb" "$ct")

# time_group CSV HYPERFINE_OPTIONS... -- ROWS...
time_group() {
  local csv=$1
  shift
  local opts=()
  while [ "$1" != -- ]; do
    opts+=("$1")
    shift
  done
  shift
  local args=() row
  for row in "$@"; do
    args+=(-n "${row%%|*}" "${row#*|}")
  done
  hyperfine -N --style basic "${opts[@]}" --export-csv "$csv" "${args[@]}"
}

echo
echo "== timing (hyperfine)"
# -e adds to the same file at every run: each starts from one dump again,
# or it would time a file that grows without end.
table_prepare=()
for row in "${table_rows[@]}"; do
  case $row in
    "quillorn -e "*) table_prepare+=(--prepare "cp T.FRT E.FRT") ;;
    *) table_prepare+=(--prepare true) ;;
  esac
done
time_group table.csv --warmup 20 --min-runs 500 "${table_prepare[@]}" -- \
  "${table_rows[@]}"
time_group big.csv --warmup 1 --runs 5 -- "${big_rows[@]}"
time_group long.csv --warmup 2 --runs 10 -- "${long_rows[@]}"
echo
echo "== timing durable changes on disk (hyperfine)"
(
  cd "$disk"
  time_group "$work/in_place.csv" --warmup 10 --min-runs 300 \
    "${in_place_prepare[@]}" -- "${in_place_rows[@]}"
  time_group "$work/rename.csv" --warmup 10 --min-runs 300 -- \
    "${rename_rows[@]}"
)

echo
echo "== timing -rt and the usage screen by the size of the folder (hyperfine)"
# DOOM.EXE in upper case, as the game installs it, and empty files beside.
sizes=(10 1000 10000 100000)
for n in "${sizes[@]}"; do
  (
    mkdir "files-$n"
    cd "files-$n"
    "$build/tests/make_game" DOOM.EXE
    seq -f 'f%.0f' 1 $((n - 1)) | xargs touch
    "$quillorn" -rt t >/dev/null
    time_group "$work/files-$n.csv" --warmup 20 --min-runs 300 -- \
      "quillorn -rt|$quillorn -rt t" "usage screen|$quillorn"
  )
  rm -rf "files-$n"
done

# peak_kib COMMAND...: the largest maximum resident set of five runs.
peak_kib() {
  local most=0 kib i
  for i in 1 2 3 4 5; do
    /usr/bin/time -f %M -o rss.txt "$@" >/dev/null 2>&1
    kib=$(tail -n 1 rss.txt)
    [ "$kib" -gt "$most" ] && most=$kib
  done
  echo "$most"
}

met() {
  if awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; then
    echo met
  else
    echo "NOT met"
  fi
}

# report CSV TARGET FLOOR_ROW ROWS...: each command's median over the floor's.
report() {
  local csv=$1 target=$2
  shift 2
  local floor name median ratio row
  floor=$(awk -F, -v n="${1%%|*}" '$1 == n { print $4 }' "$csv")
  printf '%-24s %9s ms (floor)\n' "${1%%|*}" \
    "$(awk -v f="$floor" 'BEGIN { printf "%.3f", f * 1000 }')"
  shift
  for row in "$@"; do
    name=${row%%|*}
    median=$(awk -F, -v n="$name" '$1 == n { print $4 }' "$csv")
    ratio=$(awk -v m="$median" -v f="$floor" 'BEGIN { printf "%.2f", m / f }')
    if [ "$target" = - ]; then
      printf '%-24s %8sx\n' "$name" "$ratio"
    else
      printf '%-24s %8sx  target <= %sx: %s\n' "$name" "$ratio" "$target" \
        "$(met "$ratio" "$target")"
    fi
  done
}

echo
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== time as a ratio to the floor (medians; load average $load)"
report table.csv 1.5 "${table_rows[@]}"
report big.csv 3 "${big_rows[@]}"
report long.csv - "${long_rows[@]}"

echo
echo "== durable changes on disk ($disk_fs) as a ratio to another tool's (medians)"
report in_place.csv 1.0 "${in_place_rows[@]}"
report rename.csv 1.2 "$floor_text" "$rt" "$cb"
report rename.csv 1.2 "$floor_binary" "$rb" "$ct"
report rename.csv - "$dd_text" "$rt" "$cb"
report rename.csv - "$dd_binary" "$rb" "$ct"

echo
echo "== by the size of the folder, as a ratio to the folder of 10 files (medians)"
for name in "quillorn -rt" "usage screen"; do
  base_time=$(awk -F, -v n="$name" '$1 == n { print $4 }' files-10.csv)
  for n in "${sizes[@]}"; do
    median=$(awk -F, -v n="$name" '$1 == n { print $4 }' "files-$n.csv")
    ratio=$(awk -v m="$median" -v f="$base_time" 'BEGIN { printf "%.2f", m / f }')
    printf '%-14s %7s files %9s ms %6sx  target <= 1.2x: %s\n' "$name" "$n" \
      "$(awk -v m="$median" 'BEGIN { printf "%.3f", m * 1000 }')" "$ratio" \
      "$(met "$ratio" 1.2)"
  done
done

echo
echo "== peak memory (largest maximum resident set of 5 runs)"
floor_kib=$(peak_kib "$empty")
printf '%-24s %7s KiB\n' "empty C++ program" "$floor_kib"
for row in "${table_rows[@]:1}" "${big_rows[@]:1}" "${long_rows[@]:1}"; do
  name=${row%%|*}
  read -r -a cmd <<<"${row#*|}"
  kib=$(peak_kib "${cmd[@]}")
  printf '%-24s %7s KiB  %+6d KiB  target <= +1024 KiB: %s\n' "$name" \
    "$kib" $((kib - floor_kib)) "$(met $((kib - floor_kib)) 1024)"
done
