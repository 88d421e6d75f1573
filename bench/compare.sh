#!/usr/bin/env bash
# bench/compare.sh OLD_BIN NEW_BIN DATA [ROUNDS] - two builds of the programs
# side by side on the scenes of bench/run.sh (DATA holds SCENE.txt and
# SCENE.bmp): bmpgrid on each picture, blobscan's default report run and
# rimmark on each grid, rounds interleaved (old, new, old, new, ...), best of
# ROUNDS (default 5), in a scratch folder. Prints seconds and new / old.
# Preload bench/nosync.c into one side to see the sync to disk on its own.
set -u
old=$(cd "$1" && pwd) new=$(cd "$2" && pwd) data=$(cd "$3" && pwd) rounds=${4:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/litgrid-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
seconds() { local s e; s=$(now); "$@" >/dev/null 2>&1; e=$(now); awk -v s="$s" -v e="$e" 'BEGIN { print e - s }'; }
printf "%-8s %-9s %8s %8s %7s\n" scene program old new new/old
for scene in large shapes small noise comb snake; do
  for prog in bmpgrid blobscan rimmark; do
    : >"$work/old.times"
    : >"$work/new.times"
    for ((r = 0; r < rounds; r++)); do
      for side in old new; do
        if [ "$side" = old ]; then bin=$old; else bin=$new; fi
        d=$work/run
        rm -rf "$d"
        mkdir -p "$d"
        cd "$d" || exit 1
        case $prog in
          bmpgrid) ln -s "$data/$scene.bmp" p.bmp; x=$(seconds "$bin/bmpgrid" p.bmp) ;;
          blobscan) ln -s "$data/$scene.txt" g.txt; x=$(seconds "$bin/blobscan" g.txt) ;;
          rimmark) cp "$data/$scene.txt" g.txt; x=$(seconds "$bin/rimmark" g.txt) ;;
        esac
        echo "$x" >>"$work/$side.times"
        cd "$work" || exit 1
      done
    done
    o=$(sort -g "$work/old.times" | head -n 1)
    n=$(sort -g "$work/new.times" | head -n 1)
    awk -v s="$scene" -v p="$prog" -v o="$o" -v n="$n" 'BEGIN { printf "%-8s %-9s %8.3f %8.3f %7.2f\n", s, p, o, n, n / o }'
  done
done
