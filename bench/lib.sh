# lib.sh - sourced by the benchmark pieces: contestants, interleaved rounds,
# output checks and the results file.
#
#   contestant ROLE LABEL OUTPUT STATUS STDOUT CMD...
#       registers one contestant of the current group. ROLE is ours, fair (the
#       fairest peer: the ratio is taken against it), peer (another peer), cp
#       or rw (the two I/O floors). OUTPUT is a file removed before each run
#       ('-' for none), so that no run pays for replacing the previous run's
#       file (on ext4 a rename over an existing file starts writing it out);
#       STATUS the exit status that counts as success; STDOUT the file that
#       takes the standard output ('/dev/null' to drop it).
#   run_rounds SCENE PROGRAM CELLS
#       runs $BENCH_ROUNDS rounds (default 5), each running every contestant
#       once in the order registered, under /usr/bin/time; appends each
#       contestant's best wall time and largest peak RSS to $RESULTS and
#       prints them. Then forgets the contestants.
#   floors INPUT BYTES
#       registers the two I/O floors of a program that reads INPUT and writes
#       BYTES bytes: cp of INPUT into a file, and INPUT read through a 1 MiB
#       buffer while a file of BYTES bytes is written (bench/io_floor.cpp).
#   durable_floor ROLE LABEL INPUT BYTES OUTPUT
#       registers the floor of the same job done durably, as the shared writer
#       does it: INPUT read and BYTES bytes written to a hidden file beside
#       OUTPUT, with write-back started every 8 MiB and the file synced
#       behind the writes every 4 MiB on a second thread (the writer's
#       steps), fdatasync, rename over OUTPUT and the directory synced
#       (io_floor --durable). floor_wrote removes its OUTPUT too.
#   inner SCENE PROGRAM CELLS LABEL FILE
#       records the least of the times in FILE (one a line, a peer's own timer
#       for one call inside its whole run) as an extra figure.
#   same_bytes WHAT A B
#       compares two outputs whole; a difference is printed loudly and marks
#       the run as failed (the mark is $BENCH_TMP/failed).
#   floor_wrote OUTPUT
#       checks that the read-plus-write floor wrote as many bytes as OUTPUT
#       holds (a mismatch fails the run, like same_bytes), then removes the
#       floors' files.
#   grid_size GRID
#       sets width, height and cells from a text grid's header.
# $RESULTS rows: scene, program, role, label, seconds, peak MiB, cells (tabs).

: "${BENCH_TMP:?set BENCH_TMP to a scratch folder}" "${RESULTS:?set RESULTS to the results file}"
BENCH_ROUNDS=${BENCH_ROUNDS:-5}

contestants_reset() {
  C_ROLE=() C_LABEL=() C_OUT=() C_STATUS=() C_STDOUT=() C_CMD=() C_BEST=() C_PEAK=()
}
contestants_reset

contestant() {
  local i=${#C_ROLE[@]}
  C_ROLE[i]=$1 C_LABEL[i]=$2 C_OUT[i]=$3 C_STATUS[i]=$4 C_STDOUT[i]=$5
  shift 5
  C_CMD[i]=$(printf '%q ' "$@")
  C_BEST[i]="" C_PEAK[i]=0
}

# time_one I : one timed run of contestant I; updates its best time and peak.
time_one() {
  local i=$1 start end status secs kb
  [ "${C_OUT[i]}" = - ] || rm -f "${C_OUT[i]}"
  start=$EPOCHREALTIME
  set +e
  eval "/usr/bin/time -f %M -o \"\$BENCH_TMP/time\" ${C_CMD[i]}" >"${C_STDOUT[i]}" 2>"$BENCH_TMP/stderr"
  status=$?
  set -e
  end=$EPOCHREALTIME
  if [ "$status" -ne "${C_STATUS[i]}" ]; then
    echo "${C_LABEL[i]}: exit status $status, expected ${C_STATUS[i]}: $(tail -n 3 "$BENCH_TMP/stderr")" >&2
    exit 1
  fi
  secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
  kb=$(tail -n 1 "$BENCH_TMP/time")
  if [ -z "${C_BEST[i]}" ] || awk -v a="$secs" -v b="${C_BEST[i]}" 'BEGIN { exit !(a < b) }'; then
    C_BEST[i]=$secs
  fi
  [ "$kb" -gt "${C_PEAK[i]}" ] && C_PEAK[i]=$kb
  return 0
}

floors() {
  contestant cp "cp input file" cp_out.txt 0 /dev/null cp "$1" cp_out.txt
  contestant rw "read + write, 1 MiB buffer" rw_out.txt 0 /dev/null "$TOOLS/io_floor" "$1" rw_out.txt "$2"
}

# The shared writer's steps: write-back started (kWriteBackStep in
# common/atomic_file.cpp), synced behind the writes (AtomicFile::kSyncStep).
DURABLE_WRITEBACK=$((8 << 20)) DURABLE_SYNC=$((4 << 20))

durable_floor() {
  contestant "$1" "$2" "$5" 0 /dev/null "$TOOLS/io_floor" --durable --writeback "$DURABLE_WRITEBACK" \
    --sync-behind "$DURABLE_SYNC" "$3" "$5" "$4"
}

row() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$RESULTS"
  awk -v l="$4" -v s="$5" -v p="$6" -v c="$7" 'BEGIN {
    line = sprintf("  %-44s %8.3f s %7.2f ns/cell", l, s, s * 1e9 / c)
    if (p != "") line = line sprintf(" %6d MiB", p)
    print line }'
}

run_rounds() {
  local scene=$1 program=$2 cells=$3 r i
  for ((r = 0; r < BENCH_ROUNDS; r++)); do
    for ((i = 0; i < ${#C_ROLE[@]}; i++)); do time_one "$i"; done
  done
  for ((i = 0; i < ${#C_ROLE[@]}; i++)); do
    row "$scene" "$program" "${C_ROLE[i]}" "${C_LABEL[i]}" "${C_BEST[i]}" "$((C_PEAK[i] / 1024))" "$cells"
  done
  contestants_reset
}

inner() {
  row "$1" "$2" inner "$4" "$(sort -g "$5" | head -n 1)" "" "$3"
}

same_bytes() {
  if cmp -s "$2" "$3"; then
    echo "  $1: identical ($(stat -c %s "$2") bytes)"
  else
    echo "!! MISMATCH: $1 differ: $(cmp "$2" "$3" 2>&1 | head -n 1)" >&2
    echo "!! MISMATCH: $1" >>"$BENCH_TMP/failed"
  fi
}

floor_wrote() {
  if [ "$(stat -c %s "$1")" -ne "$(stat -c %s rw_out.txt)" ]; then
    echo "!! MISMATCH: the floor wrote $(stat -c %s rw_out.txt) bytes, $1 holds $(stat -c %s "$1")" >&2
    echo "!! MISMATCH: floor size for $1" >>"$BENCH_TMP/failed"
  fi
  rm -f cp_out.txt rw_out.txt rwd_out.txt
}

grid_size() {
  width=$(sed -n 1p "$1")
  height=$(sed -n 2p "$1")
  cells=$((width * height))
}
