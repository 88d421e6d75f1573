#!/usr/bin/env bash
# bench/rimmark.sh SCENE - rimmark on $DATA/SCENE.txt beside, in interleaved
# rounds (bench/lib.sh):
#   ours  rimmark's whole run: read, centroid, outline, write;
#   fair  the same job done once with numpy and OpenCV (bench/rimmark_peer.py:
#         one cv2.filter2D call with a 3 x 3 kernel of ones, one thread); its
#         filter2D call alone is recorded too, from its own timer;
#   cp    cp of the grid into a file;
#   rw    the grid read through a 1 MiB buffer and a file of the outline's
#         size written (bench/io_floor.cpp).
# The outline grid and the centroid lines are then compared whole with the
# peer's. Needs BIN, DATA, TOOLS, BENCH_TMP and RESULTS (bench/run.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
: "${BIN:?}" "${DATA:?}" "${TOOLS:?}"
scene=$1
work=$BENCH_TMP/rimmark-$scene
mkdir -p "$work"
cd "$work"
# rimmark writes beside its input: a link keeps the outline out of DATA.
ln -sf "$DATA/$scene.txt" scene.txt
grid_size scene.txt
rm -f filter_time

contestant ours "rimmark" scene_b.txt 0 ours_report.txt "$BIN/rimmark" scene.txt
contestant fair "OpenCV peer, whole run (1 thread)" peer_b.txt 0 peer_report.txt \
  env PYTHONPATH="$here" /usr/bin/python3 "$here/rimmark_peer.py" scene.txt peer_b.txt filter_time
floors "$DATA/$scene.txt" "$((height * (width + 1)))"
echo "-- $scene: rimmark"
run_rounds "$scene" rimmark "$cells"
inner "$scene" rimmark "$cells" "OpenCV filter2D call alone (same runs)" filter_time

same_bytes "rimmark centroid lines vs peer's" ours_report.txt peer_report.txt
same_bytes "outline grid vs peer's" scene_b.txt peer_b.txt
floor_wrote scene_b.txt
rm -f scene_b.txt peer_b.txt
