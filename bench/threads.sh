#!/usr/bin/env bash
# bench/threads.sh - blobscan at 1, 2, 4, 8 threads and every core, on every
# scene of bench/gen_inputs.py (the six of bench/run.sh, mixed and teeth) at
# BENCH_SIZE x BENCH_SIZE cells (default 8000; BENCH_SCENES, a list split by
# spaces, runs only those scenes), three jobs each:
#   report  the default report (standard output) and the tagged grid, out.txt;
#   csv     --format csv: the table on standard output and out.txt;
#   table   --format csv --no-output --table FILE: the table alone.
# Beside each job, its durable floor (bench/lib.sh's durable_floor): the grid
# read and the job's bytes (all its outputs together, in one file) written as
# the shared writer does it. Best of BENCH_ROUNDS (default 3) interleaved
# rounds; peak memory from /usr/bin/time. Every output of every thread count
# is compared whole with one thread's; a difference fails the run (exit 1).
#
# Then (BENCH_MEMORY=1, the default at the default size) the memory budget
# cases, one run each, peak memory and status:
#   the grid "100000000\n1\n1\n" (a row of 10^8 cells declared, one given):
#   the default report, --format csv and --format csv --no-output, at one
#   thread and at every core; "2147483647\n2\n1\n" with --format csv
#   --no-output --threads 4; and on the 8000 x 8000 mixed scene the default
#   report and the table alone at --threads 1024 against the default count.
#
# Every run is capped: `timeout BENCH_TIMEOUT` (default 120 s) and an address
# space of BENCH_MEM_CAP_MIB (default 8192; prlimit --as), so that a runaway
# run cannot take a shared machine down; the runs at 1024 threads, whose
# stacks alone pass that cap, are capped on resident memory instead
# (bench/rss_cap.py), after one run under the address-space cap. A run that fails, is refused or hits
# a cap is reported with its status and the first line of its standard error,
# and drops out of the later rounds; the script goes on.
#
# Prints the tables, writes them as Markdown to build/bench/threads.md (and
# threads-SIZE.md) and copies them into bench/README.md (section "threads" at
# the default size, "threads-SIZE" at another). Build jobs: BENCH_JOBS
# (default 4). Not part of the tests: figures depend on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" python3 python3-numpy python3-scipy time util-linux
build=$PWD/build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-4}" >/dev/null
export BIN=$build/bin TOOLS=$build/tools BENCH_TMP=$build/tmp
size=${BENCH_SIZE:-8000}
export RESULTS=$build/threads-$size.tsv BENCH_ROUNDS=${BENCH_ROUNDS:-3}
mkdir -p "$TOOLS" "$BENCH_TMP"
rm -f "$RESULTS" "$BENCH_TMP/failed"
g++ -O2 -pthread -o "$TOOLS/io_floor" bench/io_floor.cpp
source bench/lib.sh
unset LITGRID_THREADS  # the default thread count is then every core
cores=$(nproc)
counts=()
for n in 1 2 4 8; do [ "$n" -lt "$cores" ] && counts+=("$n"); done
counts+=("$cores")
cap_mib=${BENCH_MEM_CAP_MIB:-8192}
limit=${BENCH_TIMEOUT:-120}
jobs=(report csv table)
scenes=(large shapes small noise comb snake mixed teeth)
if [ -n "${BENCH_SCENES:-}" ]; then
  read -r -a chosen <<<"$BENCH_SCENES"
  for scene in "${chosen[@]}"; do
    case " ${scenes[*]} " in *" $scene "*) ;; *) echo "threads.sh: no scene $scene (${scenes[*]})" >&2; exit 2 ;; esac
  done
  scenes=("${chosen[@]}")
fi
export BENCH_SCENES=${BENCH_SCENES:-}
BENCH_MACHINE="$cores cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "machine: $BENCH_MACHINE; load: $load_start; threads: ${counts[*]}; best of $BENCH_ROUNDS rounds"
start=$SECONDS
data=$build/data-$size
/usr/bin/python3 bench/gen_inputs.py "$data" "$size" "${scenes[@]}"
memory=${BENCH_MEMORY:-$([ "$size" = 8000 ] && echo 1 || echo 0)}
[ "$memory" = 0 ] || /usr/bin/python3 bench/gen_inputs.py "$build/data-8000" 8000 mixed
echo "scenes ready in $((SECONDS - start)) s"

# capped DIR STDOUT CMD...: one run of CMD in DIR under the caps and
# /usr/bin/time; sets status, secs, kib and why (the first stderr line). The
# memory cap is one on the address space, or with cap_kind=resident one on the
# resident memory (bench/rss_cap.py), for runs of many threads whose stacks and
# arenas pass any cap on the address space.
cap_kind=address
capped() {
  local dir=$1 out=$2 t0 t1 guard
  shift 2
  if [ "$cap_kind" = resident ]; then
    guard=(/usr/bin/python3 bench/rss_cap.py "$cap_mib")
  else
    guard=(prlimit --as=$((cap_mib << 20)) --)
  fi
  t0=$EPOCHREALTIME
  set +e
  /usr/bin/time -f %M -o "$BENCH_TMP/time" timeout "$limit" "${guard[@]}" \
    env -C "$dir" "$@" >"$out" 2>"$BENCH_TMP/stderr"
  status=$?
  set -e
  t1=$EPOCHREALTIME
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
  kib=$(tail -n 1 "$BENCH_TMP/time")
  case $kib in '' | *[!0-9]*) kib=0 ;; esac
  why=$(head -n 1 "$BENCH_TMP/stderr" | tr '\t' ' ' | cut -c1-160)
  why=${why//"$PWD/"/}  # the paths as seen from the top of the tree
  case $status in
    124) why="timed out after $limit s${why:+: $why}" ;;
    137) why="killed${why:+: $why}" ;;
  esac
}

# The arguments and the file each job writes besides its standard output.
job_args() {
  case $1 in
    report) args=() file=out.txt ;;
    csv) args=(--format csv) file=out.txt ;;
    table) args=(--format csv --no-output --table table.csv) file=table.csv ;;
  esac
}

# One contestant a job and thread count, and one floor a job: parallel arrays.
K_JOB=() K_N=() K_DIR=() K_CMD=() K_FILE=() K_OK=() K_BEST=() K_PEAK=() K_WHY=() K_STATUS=()

add() {  # JOB N DIR FILE STATUS CMD...
  local i=${#K_JOB[@]}
  K_JOB[i]=$1 K_N[i]=$2 K_DIR[i]=$3 K_FILE[i]=$4 K_STATUS[i]=$5
  shift 5
  K_CMD[i]=$(printf '%q ' "$@")
  K_OK[i]=1 K_BEST[i]="" K_PEAK[i]=0 K_WHY[i]=""
}

for scene in "${scenes[@]}"; do
  grid=$data/$scene.txt
  grid_size "$grid"
  work=$BENCH_TMP/threads-$size-$scene
  rm -rf "$work"
  mkdir -p "$work"
  K_JOB=() K_N=() K_DIR=() K_CMD=() K_FILE=() K_OK=() K_BEST=() K_PEAK=() K_WHY=() K_STATUS=()
  for job in "${jobs[@]}"; do
    job_args "$job"
    # One untimed run at every core: the status to expect (3: more than 63
    # blocks for the report), the bytes for the floor, and the grid cached.
    mkdir -p "$work/$job-warm"
    capped "$work/$job-warm" "$work/$job-warm/stdout" "$BIN/blobscan" --threads "$cores" "${args[@]}" "$grid"
    expect=$status bytes=$(stat -c %s "$work/$job-warm/stdout")
    [ -f "$work/$job-warm/$file" ] && bytes=$((bytes + $(stat -c %s "$work/$job-warm/$file")))
    if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
      echo "  $scene $job: the run at $cores threads gave status $status: $why" >&2
      expect=0 bytes=$((height * (width + 1)))
    fi
    rm -rf "$work/$job-warm"
    mkdir -p "$work/$job-floor"
    add "$job" floor "$work/$job-floor" floor.out 0 "$TOOLS/io_floor" --durable --writeback "$DURABLE_WRITEBACK" \
      --sync-behind "$DURABLE_SYNC" "$grid" floor.out "$bytes"
    for n in "${counts[@]}"; do
      mkdir -p "$work/$job-$n"
      add "$job" "$n" "$work/$job-$n" "$file" "$expect" "$BIN/blobscan" --threads "$n" "${args[@]}" "$grid"
    done
  done
  echo "-- $scene at $size x $size"
  for ((r = 0; r < BENCH_ROUNDS; r++)); do
    for ((i = 0; i < ${#K_JOB[@]}; i++)); do
      [ "${K_OK[i]}" = 1 ] || continue
      rm -f "${K_DIR[i]}/${K_FILE[i]}"
      eval "capped \"\${K_DIR[i]}\" \"\${K_DIR[i]}/stdout\" ${K_CMD[i]}"
      if [ "$status" -ne "${K_STATUS[i]}" ]; then
        K_OK[i]=0 K_WHY[i]="status $status${why:+: $why}"
        echo "  ${K_JOB[i]} at ${K_N[i]}: ${K_WHY[i]}" >&2
        continue
      fi
      if [ -z "${K_BEST[i]}" ] || awk -v a="$secs" -v b="${K_BEST[i]}" 'BEGIN { exit !(a < b) }'; then
        K_BEST[i]=$secs
      fi
      [ "$kib" -gt "${K_PEAK[i]}" ] && K_PEAK[i]=$kib
    done
  done
  for ((i = 0; i < ${#K_JOB[@]}; i++)); do
    printf 'run\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$scene" "${K_JOB[i]}" "${K_N[i]}" "${K_BEST[i]:--}" \
      "$((K_PEAK[i] / 1024))" "$([ "${K_OK[i]}" = 1 ] && echo ok || echo failed)" "${K_WHY[i]}" "$cells" >>"$RESULTS"
    if [ "${K_OK[i]}" = 1 ]; then
      printf '  %-6s %-5s %8.3f s %6d MiB\n' "${K_JOB[i]}" "${K_N[i]}" "${K_BEST[i]}" "$((K_PEAK[i] / 1024))"
    fi
  done
  # Each thread count's outputs against one thread's (or the first count that ran).
  for job in "${jobs[@]}"; do
    base=""
    for ((i = 0; i < ${#K_JOB[@]}; i++)); do
      [ "${K_JOB[i]}" = "$job" ] && [ "${K_N[i]}" != floor ] && [ "${K_OK[i]}" = 1 ] || continue
      if [ -z "$base" ]; then base=$i; continue; fi
      same_bytes "$scene $job: standard output, ${K_N[i]} threads vs ${K_N[base]}" \
        "${K_DIR[i]}/stdout" "${K_DIR[base]}/stdout"
      same_bytes "$scene $job: ${K_FILE[i]}, ${K_N[i]} threads vs ${K_N[base]}" \
        "${K_DIR[i]}/${K_FILE[i]}" "${K_DIR[base]}/${K_FILE[i]}"
    done
  done
  rm -rf "$work"
done

if [ "$memory" = 1 ]; then echo "-- memory cases (one run each)"; fi
work=$BENCH_TMP/threads-memory
rm -rf "$work"
mkdir -p "$work"
printf '100000000\n1\n1\n' >"$work/wide.txt"
printf '2147483647\n2\n1\n' >"$work/widest.txt"
memory_case() {  # LABEL THREADS ARGS...
  local label=$1 threads=$2
  shift 2
  rm -f "$work/out.txt" "$work/table.csv"
  capped "$work" /dev/null "$BIN/blobscan" "$@"
  printf 'mem\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$threads" "$secs" "$((kib / 1024))" "$status" "$why" \
    "$cap_kind" >>"$RESULTS"
  printf '  %-58s %-8s status %-3s %8.3f s %6d MiB (%s cap) %s\n' "$label" "$threads" "$status" "$secs" \
    "$((kib / 1024))" "$cap_kind" "$why"
}
[ "$memory" = 1 ] || memory_case() { :; }
wide='`100000000\n1\n1\n`'
for n in 1 "$cores"; do
  memory_case "$wide, default report" "$n" --threads "$n" wide.txt
  memory_case "$wide, --format csv" "$n" --threads "$n" --format csv wide.txt
  memory_case "$wide, --format csv --no-output" "$n" --threads "$n" --format csv --no-output wide.txt
done
memory_case '`2147483647\n2\n1\n`, --format csv --no-output' 4 --threads 4 --format csv --no-output widest.txt
# 1024 threads reserve more address space (8 MiB of stack each, and the
# allocator's arenas) than the cap allows: one run under that cap, then both
# counts under the cap on resident memory.
mixed8000=$build/data-8000/mixed.txt
memory_case "mixed 8000 x 8000, default report" 1024 --threads 1024 "$mixed8000"
cap_kind=resident
for args in "" "--format csv --no-output"; do
  # shellcheck disable=SC2086
  memory_case "mixed 8000 x 8000, ${args:-default report}" "default" $args "$mixed8000"
  # shellcheck disable=SC2086
  memory_case "mixed 8000 x 8000, ${args:-default report}" 1024 --threads 1024 $args "$mixed8000"
done
cap_kind=address
rm -rf "$work"

load_end=$(cut -d' ' -f1-3 /proc/loadavg)
name=threads
[ "$size" = 8000 ] || name=threads-$size
echo
/usr/bin/python3 bench/threads_table.py "$RESULTS" "$build/$name.md" "$size" "$BENCH_ROUNDS" \
  "$BENCH_MACHINE" "$load_start" "$load_end" "$cap_mib" "$limit"
echo "tables written to build/bench/$name.md; run took $((SECONDS - start)) s; load: $load_end"
if [ -s "$BENCH_TMP/failed" ]; then
  echo "!! outputs differ between thread counts:" >&2
  cat "$BENCH_TMP/failed" >&2
  exit 1
fi
/usr/bin/python3 bench/publish.py "$name" "$build/$name.md"
