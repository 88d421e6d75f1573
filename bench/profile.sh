#!/usr/bin/env bash
# bench/profile.sh - the whole-run profile of every program on every scene at
# PROFILE_SIZE x PROFILE_SIZE cells (default 16000: 256 Mcell), at one thread
# and at all cores: `perf record -g -e cpu-clock` (one sample per millisecond
# of CPU on any thread; hardware counters are not needed), each sample put in
# read, write, sync, page faults, other kernel work or the program's own work
# by bench/profile_table.py. Off-CPU time (waiting for the disk in fdatasync,
# threads waiting for each other) is the gap between wall time and CPU time
# at one thread. Writes build/bench/profile.md. Needs perf (Debian
# linux-perf) and perf_event_paranoid <= 2. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/deps.sh "${BUILD_PACKAGES[@]}" python3 python3-numpy linux-perf
build=$PWD/build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF >/dev/null
cmake --build "$build" -j8 >/dev/null
bin=$build/bin size=${PROFILE_SIZE:-16000} cores=$(nproc)
data=$build/data-$size
/usr/bin/python3 bench/gen_inputs.py "$data" "$size"
work=$build/tmp/profile
rm -rf "$work"
mkdir -p "$work"
cd "$work"
has_csv=0 bmp_threads=0
"$bin/blobscan" --help | grep -q -- '--format' && has_csv=1
"$bin/bmpgrid" --help | grep -q -- '--threads' && bmp_threads=1
runs=()
# profile LABEL CMD...: the best wall time of PROFILE_ROUNDS (default 3)
# plain runs, then one recorded run, in the current folder.
profile() {
  local label=$1 start end dump best="" secs r
  shift
  dump=$work/$(echo "$label" | tr -c 'a-zA-Z0-9\n' _).txt
  for ((r = 0; r < ${PROFILE_ROUNDS:-3}; r++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || [ $? -eq 3 ]
    end=$EPOCHREALTIME
    secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$secs; fi
  done
  perf record -q -g -e cpu-clock -c 1000000 -o perf.data -- "$@" >/dev/null 2>perf.err || [ $? -eq 3 ]
  perf script -i perf.data 2>/dev/null >"$dump"
  rm -f perf.data
  runs+=("$label=$best=$dump")
}
echo "machine: $cores cores; load: $(cut -d' ' -f1-3 /proc/loadavg); $size x $size cells"
for scene in large shapes small noise comb snake; do
  grid=$data/$scene.txt
  for t in 1 "$cores"; do
    profile "blobscan $scene $t" "$bin/blobscan" --threads "$t" "$grid"
    [ "$has_csv" = 0 ] || profile "csv $scene $t" "$bin/blobscan" --format csv --threads "$t" "$grid"
    ln -sf "$grid" r.txt
    profile "rimmark $scene $t" "$bin/rimmark" --threads "$t" r.txt
    ln -sf "$data/$scene.bmp" m.bmp
    if [ "$bmp_threads" = 1 ]; then
      profile "bmpgrid $scene $t" "$bin/bmpgrid" --threads "$t" m.bmp
    elif [ "$t" = 1 ]; then
      profile "bmpgrid $scene" "$bin/bmpgrid" m.bmp
    fi
    rm -f out.txt r_b.txt m.txt
  done
done
/usr/bin/python3 "$OLDPWD/bench/profile_table.py" "$build/profile.md" "${runs[@]}"
echo "table written to build/bench/profile.md; load: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$OLDPWD/bench/publish.py" profile "$build/profile.md"
