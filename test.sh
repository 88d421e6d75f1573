#!/usr/bin/env bash
# test.sh - installs what is missing, builds and runs every test: a normal
# build and one under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors in both), the threaded code
# under ThreadSanitizer, then each fuzzing harness briefly. Prints one line per test group and the failures in full.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'EOF'
usage: ./test.sh [-h|--help]
Installs the Debian packages the tests need (when missing), builds the toolkit
and runs its tests, printing one line per test group, every skipped test with
its reason, and every failure in full.

Variables:
  TEST_SUITES   which suites run, any of: normal sanitize tsan fuzz
                (default "normal sanitize tsan fuzz"; tsan builds and runs
                only the tests of the threaded code)
  FUZZ_SECONDS  how long each fuzzing harness runs, all at once (default 60)
  TEST_JOBS     parallel jobs (default: the number of cores)

Full logs stay in build/test/ctest.log, build/sanitize/ctest.log,
build/tsan/ctest.log and build/fuzz/findings/NAME/log.txt.
Exit status: 0 when every suite passed, 1 otherwise.
EOF
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  "") ;;
  *) echo "test.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
esac

source scripts/packages.sh
scripts/deps.sh "${TEST_PACKAGES[@]}"
jobs=${TEST_JOBS:-$(nproc)}
suites=${TEST_SUITES:-normal sanitize tsan fuzz}
status=0

# summarise LOG: one line per group of tests (the name up to its first dot),
# the skipped tests with their reasons, and the failed tests' output in full.
summarise() {
  local dir=$1 log=$1/ctest.log
  awk '
    /Test +#[0-9]+: / {
      name = $0; sub(/.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
      group = name; sub(/\..*/, "", group)
      if (!(group in seen)) { seen[group] = 1; order[++n] = group }
      if ($0 ~ / +Passed +[0-9.]+ sec$/) passed[group]++
      else if ($0 ~ /\*\*\*Skipped +[0-9.]+ sec$/) { skipped[group]++; print "SKIP " name > "/dev/stderr" }
      else failed[group]++
    }
    END {
      for (i = 1; i <= n; i++) {
        g = order[i]
        line = sprintf("  %-12s %4d passed", g, passed[g])
        if (skipped[g]) line = line sprintf(", %d skipped", skipped[g])
        if (failed[g]) line = line sprintf(", %d FAILED", failed[g])
        print line
      }
    }' "$log" 2>"$dir/skipped.txt" | sort
  local name reason
  while read -r _ name; do
    reason=$(cd "$dir" && ctest -R "^${name//./\\.}\$" -V 2>/dev/null |
      grep -A1 -m1 -E 'Skipped$|skipped' | tail -n 1 | sed -E 's/^[0-9]+: //' || true)
    echo "  skipped $name: ${reason:-no reason given}"
  done <"$dir/skipped.txt"
  if grep -q 'The following tests FAILED' "$log"; then
    echo "  failures in full:"
    sed -n '/The following tests FAILED/,$p' "$log"
    # ctest --output-on-failure puts each failed test's output after its line.
    awk '/Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|Not Run)/ {show = 1; print; next}
         /Test +#[0-9]+: |% tests passed/ {show = 0}
         /^ +Start +[0-9]+: / {next}
         show' "$log"
  fi
}

# run_suite TITLE DIR CMAKE_ARGS... ; SUITE_TARGETS (targets to build, default
# all) and SUITE_TESTS (a ctest -R pattern, default every test) narrow it.
run_suite() {
  local title=$1 dir=$2
  shift 2
  echo "== $title"
  mkdir -p "$dir"
  local targets=() tests=()
  for t in ${SUITE_TARGETS:-}; do targets+=(--target "$t"); done
  [ -n "${SUITE_TESTS:-}" ] && tests=(-R "$SUITE_TESTS")
  if ! cmake -S . -B "$dir" -DLITGRID_WERROR=ON "$@" >"$dir/build.log" 2>&1 ||
    ! cmake --build "$dir" -j "$jobs" "${targets[@]}" >>"$dir/build.log" 2>&1; then
    echo "  build FAILED:"
    grep -E 'error|Error' "$dir/build.log" | head -n 40
    status=1
    return
  fi
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "${tests[@]}" >ctest.log 2>&1); then
    status=1
  fi
  summarise "$dir"
  grep -E '^[0-9]+% tests passed' "$dir/ctest.log" | sed 's/^/  /'
}

for suite in $suites; do
  case $suite in
    normal) run_suite "normal build (-Werror)" build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    sanitize)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_suite "sanitizer build (ASan, LSan, UBSan, -Werror)" build/sanitize \
        -DCMAKE_BUILD_TYPE=Debug -DLITGRID_SANITIZE=ON
      ;;
    tsan)
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 LITGRID_TEST_THREAD_COUNTS=3 \
        SUITE_TARGETS="common_tests rimmark_tests rimmark blobscan_host blobscan_tests" SUITE_TESTS='ThreadPool|Parallel|ChunkLabeler|OnThreads|rimmark[.]cli|blobscan[.]cli' \
        run_suite "ThreadSanitizer build of the threaded code (-Werror)" build/tsan \
        -DCMAKE_BUILD_TYPE=Debug -DLITGRID_TSAN=ON
      ;;
    fuzz)
      echo "== fuzzing, ${FUZZ_SECONDS:-60} s per harness"
      fuzz/run.sh "${FUZZ_SECONDS:-60}" | sed 's/^/  /' || status=1
      ;;
    *) echo "test.sh: unknown suite '$suite' in TEST_SUITES" >&2; exit 2 ;;
  esac
done
[ "$status" -eq 0 ] && echo "all suites passed" || echo "SOME SUITES FAILED"
exit "$status"
