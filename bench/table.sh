#!/usr/bin/env bash
# bench/table.sh SCENE - blobscan --format csv (the table of every block, read,
# labelled row by row and written: --no-output, so the streaming path) on
# $DATA/SCENE.txt beside, in interleaved rounds (bench/lib.sh):
#   ours  blobscan --format csv --no-output --table FILE: the whole run, on
#         all cores (the default), and with --threads 1 ("one");
#   fair  numpy loading the grid and one OpenCV connectedComponentsWithStats
#         call (bench/table_peer.py, one thread); the labelling call alone is
#         recorded too, from its own timer: the figure the table is held to;
#   cp    cp of the grid into a file;
#   rw    the grid read through a 1 MiB buffer and a file of the table's size
#         written (bench/io_floor.cpp).
# The table's sizes and boxes are then compared whole with OpenCV's.
#
# bench/table.sh --stream: the same run on a grid of 100000 x 20000 cells (2 GB
# on disk, written here once from a repeating pattern of small blocks) and on
# an 8000 x 8000 grid of the same pattern, for the time per cell of each and
# the peak memory. Needs BIN, DATA, TOOLS, BENCH_TMP and RESULTS (bench/run.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
: "${BIN:?}" "${DATA:?}" "${TOOLS:?}"

if [ "$1" = --stream ]; then
  # Both sizes are contestants of one group, so that their rounds interleave;
  # each row is then written with its own grid's cells.
  work=$BENCH_TMP/table-stream
  mkdir -p "$work"
  cd "$work"
  sizes=("8000 8000" "100000 20000")
  cells_of=()
  for size in "${sizes[@]}"; do
    read -r w h <<<"$size"
    grid=$DATA/bands-${w}x$h.txt
    # Bands of 6 rows of noise (one cell in three lit) and 2 unlit rows:
    # blocks open and close all the way down.
    [ -f "$grid" ] || /usr/bin/python3 - "$grid" "$w" "$h" <<'PY'
import random, sys
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(7)
rows = ["".join("1" if random.random() < 1 / 3 else "0" for _ in range(w)) + "\n" for _ in range(6 * 13)]
blank = "0" * w + "\n"
with open(path, "w") as f:
    f.write("%d\n%d\n" % (w, h))
    for y in range(h):
        f.write(blank if y % 8 >= 6 else rows[(y // 8 * 6 + y % 8) % len(rows)])
PY
    grid_size "$grid"
    cells_of+=("$cells")
    contestant ours "blobscan --format csv --no-output" "table-$w.csv" 0 /dev/null \
      "$BIN/blobscan" --format csv --no-output --table "table-$w.csv" "$grid"
  done
  echo "-- stream: blobscan --format csv on 8000 x 8000 and 100000 x 20000 cells of one pattern"
  for ((r = 0; r < BENCH_ROUNDS; r++)); do
    for ((i = 0; i < ${#C_ROLE[@]}; i++)); do time_one "$i"; done
  done
  for ((i = 0; i < ${#C_ROLE[@]}; i++)); do
    read -r w h <<<"${sizes[i]}"
    row "stream-${w}x$h" table ours "${C_LABEL[i]}" "${C_BEST[i]}" "$((C_PEAK[i] / 1024))" "${cells_of[i]}"
  done
  contestants_reset
  rm -f table-*.csv
  exit 0
fi

scene=$1
grid=$DATA/$scene.txt
grid_size "$grid"
work=$BENCH_TMP/table-$scene
mkdir -p "$work"
cd "$work"
rm -f label_time
"$BIN/blobscan" --format csv --no-output --table table.csv "$grid"
table_bytes=$(stat -c %s table.csv)
contestant ours "blobscan --format csv --no-output (all cores)" table.csv 0 /dev/null \
  "$BIN/blobscan" --format csv --no-output --table table.csv "$grid"
contestant one "blobscan --format csv --no-output --threads 1" table1.csv 0 /dev/null \
  "$BIN/blobscan" --format csv --no-output --threads 1 --table table1.csv "$grid"
contestant fair "OpenCV peer: load + labelling with stats (1 thread)" - 0 /dev/null \
  env PYTHONPATH="$here" /usr/bin/python3 "$here/table_peer.py" "$grid" - label_time
floors "$grid" "$table_bytes"
echo "-- $scene: blobscan --format csv"
run_rounds "$scene" table "$cells"
inner "$scene" table "$cells" "OpenCV labelling with stats alone (same runs)" label_time

PYTHONPATH=$here /usr/bin/python3 "$here/table_peer.py" "$grid" peer_boxes.txt
tail -n +2 table.csv | awk -F, '{ print $3, $4, $5, $6, $7 }' | LC_ALL=C sort >our_boxes.txt
LC_ALL=C sort -o peer_boxes.txt peer_boxes.txt
same_bytes "table sizes and boxes vs OpenCV's" our_boxes.txt peer_boxes.txt
same_bytes "table on all cores vs one thread" table.csv table1.csv
floor_wrote table.csv
rm -f table.csv table1.csv our_boxes.txt peer_boxes.txt
