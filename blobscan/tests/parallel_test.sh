#!/usr/bin/env bash
# parallel_test.sh BLOBSCAN - the batch spread with GNU parallel of blobscan(1) over
# local cores: every job writes its own table, the tables are joined with one
# header, and the whole is the same as one run on one thread.
set -u
PROG=$(realpath -- "$1")
source "$CLI_LIB"
if ! parallel --version 2>/dev/null | grep -q 'GNU parallel'; then
  echo "skipped: GNU parallel is not installed (Debian package parallel)"
  exit 77
fi

mkdir pictures
for i in $(seq 1 20); do
  {
    echo 8
    echo 3
    for r in 1 2 3; do printf '%08d\n' "$(( (i * 7919 + r * 104729) % 100000000 ))" | tr 2-9 0101 | tr -d '\n'; echo; done
  } >"pictures/p$i.txt"
done
printf 'P6\n2 1\n255\n\xff\x00\x00\x00\x00\x00' >pictures/red.ppm

case_ "GNU parallel, local cores: the joined tables equal one run on one thread"
run "$PROG" --format csv --no-output --threads 1 pictures
expect_status 0
cp "$OUT" whole.csv
mkdir parts
# As in blobscan(1): 7 inputs a job (a job of one input would write no path
# column), every job its own table.
STATUS=0
find pictures -maxdepth 1 -type f | LC_ALL=C sort |
  parallel --will-cite -N 7 -j 4 "$PROG" --format csv --no-output --threads 1 --table 'parts/{#}.csv' {} \
  >"$OUT" 2>"$ERR" || STATUS=$?
expect_status 0
expect_no_stderr
# Joined in job order, one header.
# shellcheck disable=SC2046 # the part names split into words on purpose
awk 'FNR > 1 || NR == 1' $(ls parts/*.csv | sort -t/ -k2 -n) >joined.csv
expect_same_file joined.csv whole.csv
[ "$(ls parts | wc -l)" = 3 ] && pass_ || fail_ "$(ls parts | wc -l) parts"

finish
