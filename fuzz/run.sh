#!/usr/bin/env bash
# fuzz/run.sh SECONDS [NAME...] - builds the libFuzzer harnesses (the preset
# fuzz of CMakePresets.json: clang, the sanitizers) and runs each (or the
# named ones) for SECONDS, all at once, each on its seed corpus. Findings land
# in build/fuzz/findings/NAME/; the status is non-zero when any harness found
# a crash, a leak, a timeout or ran out of memory. FUZZ_BUILD names another
# build folder, for runs beside a build in use; TEST_JOBS the build's jobs.
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS [NAME...]}
shift
cd "$(dirname "$0")/.."
root=$PWD
build=${FUZZ_BUILD:-$root/build/fuzz}
mkdir -p "$build"
echo "building the fuzzing harnesses ($build)..."
if ! { cmake --preset fuzz -B "$build" && cmake --build "$build" -j "${TEST_JOBS:-$(nproc)}" --target fuzzers; } \
  >"$build/build.log" 2>&1; then
  echo "fuzz/run.sh: the build failed:"
  grep -E 'error|Error' "$build/build.log" | head -n 40
  exit 1
fi

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for exe in "$build"/bin/fuzz_*; do names+=("${exe##*/fuzz_}"); done
fi

if [ "${#names[@]}" -eq 1 ]; then what="the harness ${names[0]}"; else what="${#names[@]} harnesses"; fi
echo "running $what for ${seconds} s, all at once..."
pids=()
for name in "${names[@]}"; do
  corpus=$build/corpus/$name      # grows during runs; not part of the project
  findings=$build/findings/$name
  mkdir -p "$corpus" "$findings"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds+=("$root/fuzz/seeds/$name")
  [ "$name" = bmp ] && seeds+=("$root"/tests/data/bmpsuite/{g,q,b})
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  (
    cd "$findings"
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
      "$build/bin/fuzz_$name" "$corpus" "${seeds[@]}" "${dict[@]}" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 >"$findings/log.txt" 2>&1
  ) &
  pids+=($!)
done

status=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then r=ok; else r=FOUND; status=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/findings/$name/log.txt" | grep -o '[0-9]*$' || true)
  echo "fuzz_$name: $r, ${runs:-?} executions in ${seconds}s"
  [ "$r" = ok ] || tail -n 40 "$build/findings/$name/log.txt"
done
exit "$status"
