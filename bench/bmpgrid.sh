#!/usr/bin/env bash
# bench/bmpgrid.sh SCENE - bmpgrid on $DATA/SCENE.bmp beside, in interleaved
# rounds (bench/lib.sh):
#   ours  bmpgrid's whole run: read, decode, convert, write the grid;
#   fair  the bare decode (bench/bare_decode.c: the BMP's rows read from the
#         end of its data, a row at a time, as bmpgrid's reader reads them):
#         what bmpgrid cannot avoid;
#   cp    cp of the picture into a file;
#   rw    the picture read through a 1 MiB buffer and a file of the grid's
#         size written (bench/io_floor.cpp).
# bmpgrid's grid is then compared whole with the grid that the decode gives
# (bare_decode --grid, not timed) and with the scene's own text grid.
# Needs BIN, DATA, TOOLS, BENCH_TMP and RESULTS (bench/run.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
: "${BIN:?}" "${DATA:?}" "${TOOLS:?}"
scene=$1
work=$BENCH_TMP/bmpgrid-$scene
mkdir -p "$work"
cd "$work"
# bmpgrid writes beside its picture: a link keeps the grid out of DATA.
ln -sf "$DATA/$scene.bmp" scene.bmp
grid_size "$DATA/$scene.txt"

contestant ours "bmpgrid" scene.txt 0 /dev/null "$BIN/bmpgrid" scene.bmp
contestant fair "bare decode, rows from the end (bmpgrid's way)" - 0 /dev/null "$TOOLS/bare_decode" scene.bmp
floors "$DATA/$scene.bmp" "$(stat -c %s "$DATA/$scene.txt")"
echo "-- $scene: bmpgrid"
run_rounds "$scene" bmpgrid "$cells"

"$TOOLS/bare_decode" scene.bmp --grid decoded.txt >/dev/null
same_bytes "bmpgrid's grid vs the decoded picture's" scene.txt decoded.txt
same_bytes "bmpgrid's grid vs the scene's text grid" scene.txt "$DATA/$scene.txt"
floor_wrote scene.txt
rm -f scene.txt decoded.txt
