#!/usr/bin/env bash
# test.sh - installs what is missing, then builds and runs the test suites of
# CMakePresets.json one after the other: a normal build and one under
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer (warnings are
# errors in both), the threaded tests under ThreadSanitizer, then each fuzzing
# harness briefly. Says what it is doing before each long step, prints one
# line per test group as the group finishes, and the failures in full.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'EOF'
usage: ./test.sh [--full] [-h|--help]
Installs the Debian packages the tests need (when missing), builds the toolkit
and runs its tests, suite by suite (the presets of CMakePresets.json):
  normal    every test, on an optimised build (build/test)
  sanitize  under ASan, LSan and UBSan, every test but the packaging ones
            (label packaging), the Dask ones (label integration) and the
            soaks (label threads-soak: every thread count of many scenes, or
            a picture of 2^28 pixels, on paths other threaded tests take
            too), which the normal suite runs; blobscan's sweeps of
            --threads at 2 and 64 threads only (the normal suite: 2, 3, 8
            and 64) (build/sanitize)
  tsan      the threaded tests (label threads) under ThreadSanitizer, but not
            the soaks (build/tsan)
  fuzz      each fuzzing harness for FUZZ_SECONDS, all at once (build/fuzz)
It prints a line before each long step, one line per test group as the group
finishes (its tests, their time, the time since the start), every skipped
test with its reason, and every failure in full.

Options:
  --full      the long runs too: the packaging, Dask and soak tests and every
              thread count under the sanitizers, 60 s per fuzzing harness
  -h, --help  this text
Variables:
  TEST_SUITES   which suites run, any of: normal sanitize tsan fuzz
                (default "normal sanitize tsan fuzz")
  FUZZ_SECONDS  how long each fuzzing harness runs (default 30 s where there
                is a core for each harness, else 10 s; 60 s with --full)
  TEST_JOBS     parallel jobs (default: the number of cores)

Full logs stay in build/SUITE/build.log and build/SUITE/ctest.log (SUITE:
test, sanitize, tsan) and in build/fuzz/findings/NAME/log.txt.
Exit status: 0 when every suite passed, 1 otherwise, 2 usage error.
EOF
}

full=0
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    --full) full=1 ;;
    *) echo "test.sh: unknown argument '$arg' (try --help)" >&2; exit 2 ;;
  esac
done
jobs=${TEST_JOBS:-$(nproc)}
suites=${TEST_SUITES:-normal sanitize tsan fuzz}
for suite in $suites; do
  case $suite in
    normal | sanitize | tsan | fuzz) ;;
    *) echo "test.sh: unknown suite '$suite' in TEST_SUITES (try --help)" >&2; exit 2 ;;
  esac
done
# Fuzzing: every harness at once, so a harness has a core of its own only
# where there are as many cores; with fewer they share them for less time.
harnesses=$(ls fuzz/*_fuzz.cpp | wc -l)
if [ "$full" = 1 ]; then
  fuzz_seconds=${FUZZ_SECONDS:-60}
elif [ "$(nproc)" -ge "$harnesses" ]; then
  fuzz_seconds=${FUZZ_SECONDS:-30}
else
  fuzz_seconds=${FUZZ_SECONDS:-10}
fi
started=$SECONDS
status=0

# elapsed: the time since the start, as M:SS.
elapsed() {
  local s=$((SECONDS - started))
  printf '%d:%02d' $((s / 60)) $((s % 60))
}

# await PID WHAT [LOG] : waits for PID and returns its status; while it runs,
# says every 20 s that WHAT goes on (with the build's progress from LOG).
await() {
  local pid=$1 what=$2 log=${3:-} since=$SECONDS news progress
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if [ $((SECONDS - since)) -ge 20 ] && kill -0 "$pid" 2>/dev/null; then
      news=""
      if [ -n "$log" ]; then
        progress=$(grep -o '^\[ *[0-9]*%\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[] ' || true)
        [ -n "$progress" ] && news=", $progress done"
      fi
      echo "  ... $what$news ($(elapsed))"
      since=$SECONDS
    fi
  done
  wait "$pid"
}

echo "checking the Debian packages the tests need..."
source scripts/packages.sh
scripts/deps.sh "${TEST_PACKAGES[@]}" &
await $! "installing packages" || exit 1

# The processor time of a build from scratch on one core, in seconds, measured
# for each suite; divided by the jobs, the wait to expect.
declare -A build_cpu=([normal]=150 [sanitize]=100 [tsan]=55 [fuzz]=50)

# build SUITE TITLE : configures and builds the preset SUITE, saying so first.
build() {
  local suite=$1 title=$2 dir=$3 about="what changed"
  [ -f "$dir/CMakeCache.txt" ] || about="about $((build_cpu[$suite] / jobs + 5)) s from scratch on $jobs jobs"
  echo "== $title"
  mkdir -p "$dir"
  echo "  configuring ($dir)..."
  cmake --preset "$suite" >"$dir/build.log" 2>&1 &
  if ! await $! "configuring"; then
    echo "  configure FAILED:"
    tail -n 40 "$dir/build.log"
    return 1
  fi
  echo "  building the $suite suite ($about)..."
  cmake --build --preset "$suite" -j "$jobs" >>"$dir/build.log" 2>&1 &
  if ! await $! "building" "$dir/build.log"; then
    echo "  build FAILED:"
    grep -E 'error|Error' "$dir/build.log" | head -n 40
    return 1
  fi
}

# groups_done LIST LOG PRINTED : the line of each test group (the names up to
# their first dot) whose tests of LIST have all finished in LOG and that is
# not in the file PRINTED yet; adds those groups to PRINTED.
groups_done() {
  awk -v printed="$3" -v now="$(elapsed)" '
    function group(line, name) {
      name = line; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
      sub(/\..*/, "", name)
      return name
    }
    FILENAME == ARGV[1] {
      if ($0 ~ /Test +#[0-9]+: /) { g = group($0); if (!(g in want)) order[++n] = g; want[g]++ }
      next
    }
    FILENAME == printed { done[$0] = 1; next }
    /Test +#[0-9]+: .* sec$/ {
      g = group($0); got[g]++; secs[g] += $(NF - 1)
      if ($0 ~ / Passed +[0-9.]+ sec$/) passed[g]++
      else if ($0 ~ /\*\*\*Skipped +[0-9.]+ sec$/) skipped[g]++
      else failed[g]++
    }
    END {
      for (i = 1; i <= n; i++) {
        g = order[i]
        if ((g in done) || got[g] < want[g]) continue
        line = sprintf("  %-12s %4d passed", g, passed[g])
        if (skipped[g]) line = line sprintf(", %d skipped", skipped[g])
        if (failed[g]) line = line sprintf(", %d FAILED", failed[g])
        printf "%-44s %7.1f s of tests, done at %s\n", line, secs[g], now
        print g >>printed
      }
    }' "$1" "$3" "$2"
}

# running LOG : the tests started in LOG and not finished yet.
running() {
  awk '/^ +Start +[0-9]+: / { on[$3] = 1 }
       /Test +#[0-9]+: .* sec$/ { name = $0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name); delete on[name] }
       END { n = 0; for (t in on) { if (n++ < 4) s = s (s == "" ? "" : ", ") t }; if (n > 4) s = s ", ..."; print s }' "$1"
}

# run_tests PRESET DIR : runs the preset's tests, a line per group as it
# finishes, then the skipped tests with their reasons and the failures.
run_tests() {
  local preset=$1 dir=$2 log=$2/ctest.log rc=0 since=$SECONDS total pid news
  ctest --preset "$preset" -N 2>/dev/null | grep -E 'Test +#[0-9]+: ' >"$dir/tests.txt" || true
  total=$(wc -l <"$dir/tests.txt")
  : >"$dir/groups.txt"
  echo "  running $total tests on $jobs jobs..."
  ctest --preset "$preset" -j "$jobs" >"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    news=$(groups_done "$dir/tests.txt" "$log" "$dir/groups.txt")
    if [ -n "$news" ]; then
      echo "$news"
      since=$SECONDS
    elif [ $((SECONDS - since)) -ge 20 ]; then
      echo "  ... $(grep -cE 'Test +#[0-9]+: .* sec$' "$log" || true) of $total tests done, running: $(running "$log") ($(elapsed))"
      since=$SECONDS
    fi
  done
  wait "$pid" || rc=1
  groups_done "$dir/tests.txt" "$log" "$dir/groups.txt"
  report "$dir"
  return "$rc"
}

# report DIR : the skipped tests with their reasons, the failures in full and
# ctest's count.
report() {
  local dir=$1 log=$1/ctest.log name reason
  { grep -E 'Test +#[0-9]+: .*\*\*\*Skipped +[0-9.]+ sec$' "$log" || true; } |
    sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | while read -r name; do
      reason=$(cd "$dir" && ctest -R "^${name//./\\.}\$" -V 2>/dev/null |
        grep -A1 -m1 -E 'Skipped$|skipped' | tail -n 1 | sed -E 's/^[0-9]+: //' || true)
      echo "  skipped $name: ${reason:-no reason given}"
    done
  if grep -q 'The following tests FAILED' "$log"; then
    echo "  failures in full:"
    sed -n '/The following tests FAILED/,$p' "$log"
    # ctest --output-on-failure puts each failed test's output after its line.
    awk '/Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|Not Run)/ {show = 1; print; next}
         /Test +#[0-9]+: |% tests passed/ {show = 0}
         /^ +Start +[0-9]+: / {next}
         show' "$log"
  fi
  grep -E '^[0-9]+% tests passed' "$log" | sed "s/\$/ ($(elapsed))/; s/^/  /" || true
}

# suite NAME TITLE DIR [TEST_PRESET] : builds the suite and runs its tests.
suite() {
  build "$1" "$2" "$3" || { status=1; return; }
  run_tests "${4:-$1}" "$3" || status=1
}

for s in $suites; do
  case $s in
    normal) suite normal "normal build (-Werror)" build/test ;;
    sanitize)
      if [ "$full" = 1 ]; then preset=sanitize-full; else preset=sanitize; fi
      suite sanitize "sanitizer build (ASan, LSan, UBSan, -Werror)" build/sanitize "$preset"
      ;;
    tsan)
      if [ "$full" = 1 ]; then preset=tsan-full; else preset=tsan; fi
      suite tsan "ThreadSanitizer build of the threaded tests (-Werror)" build/tsan "$preset"
      ;;
    fuzz)
      echo "== fuzzing, $fuzz_seconds s per harness"
      TEST_JOBS=$jobs fuzz/run.sh "$fuzz_seconds" | sed -u 's/^/  /' || status=1
      ;;
  esac
done
if [ "$status" -eq 0 ]; then echo "all suites passed ($(elapsed))"; else echo "SOME SUITES FAILED ($(elapsed))"; fi
exit "$status"
