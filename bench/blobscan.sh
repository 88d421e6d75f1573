#!/usr/bin/env bash
# bench/blobscan.sh SCENE - blobscan on $DATA/SCENE.txt beside, in interleaved
# rounds (bench/lib.sh):
#   ours  blobscan's whole run: load, search, report, out.txt;
#   fair  the same job done once with numpy and OpenCV (bench/blobscan_peer.py:
#         one connectedComponentsWithStats call, one thread), to the same
#         report and the same tagged grid; its labelling call alone is
#         recorded too, from its own timer;
#   cp    cp of the grid into a file;
#   rw    the grid read through a 1 MiB buffer and a file of out.txt's size
#         written (bench/io_floor.cpp).
# Report and tagged grid are then compared whole with the peer's. On a scene of
# more than 63 blocks both report the first 63 and exit 3, and that run is
# what is timed. Needs BIN, DATA, TOOLS, BENCH_TMP and RESULTS (bench/run.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
: "${BIN:?}" "${DATA:?}" "${TOOLS:?}"
scene=$1
grid=$DATA/$scene.txt
grid_size "$grid"
# blobscan writes out.txt in its working directory: run it in a scratch one.
work=$BENCH_TMP/blobscan-$scene
mkdir -p "$work"
cd "$work"
rm -f label_time
# On a scene of more than 63 blocks status 3 is the right answer: one untimed
# run of the peer tells which status blobscan and the peer must both give.
status=0
PYTHONPATH=$here /usr/bin/python3 "$here/blobscan_peer.py" "$grid" peer_out.txt >/dev/null || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 3 ] || { echo "blobscan peer failed on $scene" >&2; exit 1; }
rm -f peer_out.txt

contestant ours "blobscan" out.txt "$status" ours_report.txt "$BIN/blobscan" "$grid"
contestant fair "OpenCV peer, whole run (1 thread)" peer_out.txt "$status" peer_report.txt \
  env PYTHONPATH="$here" /usr/bin/python3 "$here/blobscan_peer.py" "$grid" peer_out.txt label_time
floors "$grid" "$((height * (width + 1)))"
note=""
[ "$status" -eq 0 ] || note=" (more than 63 blocks: both report 63 and exit 3)"
echo "-- $scene: blobscan$note"
run_rounds "$scene" blobscan "$cells"
inner "$scene" blobscan "$cells" "OpenCV labelling call alone (same runs)" label_time

same_bytes "blobscan report vs peer report" ours_report.txt peer_report.txt
same_bytes "out.txt vs peer's tagged grid" out.txt peer_out.txt
floor_wrote out.txt
rm -f out.txt peer_out.txt
