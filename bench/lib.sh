# lib.sh - sourced by the benchmark pieces.
#
#   measure LABEL CELLS CMD...   runs CMD $REPEAT times (default 3) under
#                                /usr/bin/time, prints one row with the best
#                                wall time, ns per cell and the peak resident
#                                memory, and leaves SECS and PEAK_MB set.
#   report LABEL CELLS SECS [PEAK_MB]  prints a row for a figure measured
#                                elsewhere (a peer's own timer).
#   ratio LABEL A B              prints A / B.
#   grid_size GRID               sets width, height and cells of a text grid.
# CMD's standard output is discarded; its standard error is shown on failure.

BENCH_TMP=${BENCH_TMP:-$(mktemp -d)}
REPEAT=${REPEAT:-3}

report() {
  local label=$1 cells=$2 secs=$3 peak=${4:-}
  awk -v l="$label" -v c="$cells" -v s="$secs" -v p="$peak" 'BEGIN {
    line = sprintf("%-46s %9.3f s %8.2f ns/cell", l, s, s * 1e9 / c)
    if (p != "") line = line sprintf(" %8d MiB peak", p)
    print line }'
}

measure() {
  local label=$1 cells=$2
  shift 2
  local best="" peak=0 i start end secs kb
  for ((i = 0; i < REPEAT; i++)); do
    start=$EPOCHREALTIME
    if ! /usr/bin/time -f '%M' -o "$BENCH_TMP/time" "$@" >/dev/null 2>"$BENCH_TMP/stderr"; then
      echo "$label: failed: $(tail -n 3 "$BENCH_TMP/stderr")"
      return 1
    fi
    end=$EPOCHREALTIME
    secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    kb=$(tail -n 1 "$BENCH_TMP/time")
    if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$secs; fi
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  SECS=$best
  PEAK_MB=$((peak / 1024))
  report "$label" "$cells" "$SECS" "$PEAK_MB"
}

ratio() {
  awk -v l="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-46s %9.2f x\n", l, a / b }'
}

# grid_size GRID : sets width, height and cells from a text grid's header and
# prints one line about it.
grid_size() {
  width=$(sed -n 1p "$1")
  height=$(sed -n 2p "$1")
  cells=$((width * height))
  echo "grid: ${width} x ${height} = $cells cells, $(stat -c %s "$1") bytes"
}
