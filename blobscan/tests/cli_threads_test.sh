#!/usr/bin/env bash
# cli_threads_test.sh BLOBSCAN - the table of one text grid (--format) on
# several threads is, byte for byte, what one thread gives: every format,
# connectivity and size filter, files of one layout and of others, pipes,
# grids of several chunks, and the failures.
set -u
PROG=$(realpath -- "$1")
source "$CLI_LIB"
# The thread counts set against one thread; the ThreadSanitizer suite, where
# each run is many times slower, gives fewer.
THREAD_COUNTS=${LITGRID_TEST_THREAD_COUNTS:-2 3 8 64}

# noise W H SEED [P] : a text grid of W x H cells, each lit with chance P (0.5).
noise() {
  awk -v w="$1" -v h="$2" -v seed="$3" -v p="${4:-0.5}" 'BEGIN {
    srand(seed); print w; print h
    for (y = 0; y < h; y++) { row = ""; for (x = 0; x < w; x++) row = row (rand() < p ? "1" : "0"); print row }
  }'
}

# same_for_threads NAME ARGS... : the run with ARGS at --threads 1 and at
# several counts gives the same status, standard output and standard error.
same_for_threads() {
  local name=$1
  shift
  case_ "$name"
  run "$PROG" --threads 1 "$@"
  local status=$STATUS
  cp "$OUT" one.out
  cp "$ERR" one.err
  for threads in $THREAD_COUNTS; do
    run "$PROG" --threads "$threads" "$@"
    expect_status "$status"
    expect_stdout_file one.out
    expect_same_file "$ERR" one.err
  done
}

noise 61 97 1 >small.txt
noise 300 4000 2 >tall.txt  # several chunks of rows at 2 and 3 threads
noise 40 70 3 0.6 >dense.txt
# Two-cell teeth from a full top row, over 9000 rows: records so sparse that
# the chunks after the first grow taller.
awk 'BEGIN { print 300; print 9000; for (y = 0; y < 9000; y++) { row = ""
  for (x = 0; x < 300; x++) row = row (y == 0 || x % 3 != 2 ? "1" : "0"); print row } }' >teeth.txt
# The same grid with CR LF line ends, without its last line feed, with rows
# missing, and with rows of other lengths: early, and late but of the same
# size in all (the rows read in bands then give way to the one reader after
# some chunks).
sed 's/$/\r/' small.txt >crlf.txt
head -c -1 small.txt >nolf.txt
head -n 60 small.txt >short.txt
awk 'NR == 7 { $0 = substr($0, 1, 20) } NR == 3900 { $0 = $0 "111" } { print }' tall.txt >irregular.txt
awk 'NR == 3600 { $0 = substr($0, 1, 297) } NR == 3700 { $0 = $0 "101" } { print }' tall.txt >shifted.txt
cmp -s <(wc -c <shifted.txt) <(wc -c <tall.txt) || echo "shifted.txt should be as long as tall.txt"
: >empty.txt
printf '5\n' >header.txt

section formats
for format in csv tsv json; do
  for grid in small tall dense teeth crlf nolf short irregular shifted empty; do
    same_for_threads "$format, $grid.txt" --format "$format" --no-output "$grid.txt"
  done
  same_for_threads "$format, 8-connectivity" --format "$format" --no-output --connectivity 8 tall.txt
  same_for_threads "$format, sizes 2 to 9" --format "$format" --no-output --min-size 2 --max-size 9 tall.txt
  same_for_threads "$format, at least 40 cells at 8" --format "$format" --no-output --connectivity 8 \
    --min-size 40 dense.txt
done

section wide
# A grid so wide that a chunk holds only 7 rows (the chunk's cell budget):
# chunks of 7, 7 and 2 rows, bands of one row at 8 threads and more. A U
# from the first row to the last, closed in the last chunk, holds back every
# block of noise inside it until the end.
wide=$((1048576 + 3))
awk -v w="$wide" 'BEGIN {
  srand(9); print w; print 16
  for (y = 0; y < 15; y++) {
    tile = ""; for (x = 0; x < 1024; x++) tile = tile (rand() < 0.5 ? "1" : "0")
    mid = tile; for (k = 0; k < 10; k++) mid = mid mid
    print "10" substr(mid, 1, w - 4) "01"
  }
  row = "1"; for (k = 0; k < 21; k++) row = row row
  print substr(row, 1, w)
}' >wide.txt
same_for_threads "csv, a grid of chunks of 7 rows, a U across them" --format csv --no-output wide.txt
same_for_threads "tsv, the same at 8, sizes 2 to 9" --format tsv --no-output --connectivity 8 \
  --min-size 2 --max-size 9 wide.txt
rm -f wide.txt

section tables
case_ "the table is a real labelling: 8-connectivity joins what 4 keeps apart"
run "$PROG" --threads 4 --format csv --no-output dense.txt
four=$(wc -l <"$OUT")
run "$PROG" --threads 4 --format csv --no-output --connectivity 8 dense.txt
[ "$(wc -l <"$OUT")" -lt "$four" ] && pass_ || fail_ "8-connectivity found no fewer blocks"

case_ "--table FILE is the same file for every --threads"
run "$PROG" --threads 1 --format tsv --no-output --table one.tsv tall.txt
expect_status 0
for threads in 2 5; do
  run "$PROG" --threads "$threads" --format tsv --no-output --table many.tsv tall.txt
  expect_status 0
  expect_no_stderr
  expect_same_file many.tsv one.tsv
done

case_ "a pipe is read by the one reader, labelled on threads"
run "$PROG" --threads 1 --format csv --no-output tall.txt
cp "$OUT" one.out
STATUS=0
cat tall.txt | "$PROG" --threads 6 --format csv --no-output /dev/stdin >"$OUT" 2>"$ERR" || STATUS=$?
expect_status 0
expect_stdout_file one.out

section tagged-grid
# same_grid_for_threads NAME ARGS... : the table and the tagged grid (--output)
# of the run with ARGS are the same at --threads 1 and at several counts.
same_grid_for_threads() {
  local name=$1
  shift
  case_ "the tagged grid and the table beside it: $name"
  rm -f one.txt
  run "$PROG" --threads 1 --output one.txt "$@"
  local status=$STATUS
  cp "$OUT" one.out
  cp "$ERR" one.err
  for threads in $THREAD_COUNTS; do
    rm -f many.txt
    run "$PROG" --threads "$threads" --output many.txt "$@"
    expect_status "$status"
    expect_stdout_file one.out
    expect_same_file "$ERR" one.err
    if [ -e one.txt ]; then expect_same_file many.txt one.txt; else expect_no_file many.txt; fi
  done
}
for grid in small tall dense crlf short irregular empty; do
  same_grid_for_threads "csv, $grid.txt" --format csv "$grid.txt"
done
same_grid_for_threads "json, 8-connectivity" --format json --connectivity 8 tall.txt
same_grid_for_threads "tsv, sizes 2 to 9" --format tsv --min-size 2 --max-size 9 tall.txt
same_grid_for_threads "csv, at least 40 cells at 8" --format csv --connectivity 8 --min-size 40 dense.txt
same_grid_for_threads "a missing input" --format csv missing.txt
same_grid_for_threads "a grid without its height" --format csv header.txt

case_ "the tagged grid and the table of a pipe: one read, as on one thread"
rm -f one.txt many.txt
run "$PROG" --threads 1 --format csv --output one.txt --table one.csv dense.txt
for threads in $THREAD_COUNTS; do
  rm -f many.txt many.csv
  STATUS=0
  cat dense.txt | "$PROG" --threads "$threads" --format csv --output many.txt --table many.csv /dev/stdin \
    >"$OUT" 2>"$ERR" || STATUS=$?
  expect_status 0
  expect_no_stderr
  expect_same_file many.txt one.txt
  expect_same_file many.csv one.csv
done

case_ "the tagged grid on standard output beside the table file, as on one thread"
run "$PROG" --threads 1 --format tsv --min-size 2 --output - --table one.tsv tall.txt
cp "$OUT" one.out
for threads in $THREAD_COUNTS; do
  run "$PROG" --threads "$threads" --format tsv --min-size 2 --output - --table many.tsv tall.txt
  expect_status 0
  expect_no_stderr
  expect_stdout_file one.out
  expect_same_file many.tsv one.tsv
done

section one-read
# Every combination of outputs comes from one read and one labelling: the
# table is the same whichever outputs ride along, and a pipe, read once,
# gives the files the regular file gives.
case_ "the table is the same alone, beside the tagged grid, beside the picture and beside both"
for format in csv json; do
  run "$PROG" --format "$format" --no-output tall.txt
  cp "$OUT" alone.out
  for threads in 1 $THREAD_COUNTS; do
    for outputs in "--output t.txt" "--no-output --picture p.png" "--output t.txt --picture p.png"; do
      # shellcheck disable=SC2086 # the arguments split into words on purpose
      run "$PROG" --threads "$threads" --format "$format" $outputs tall.txt
      expect_status 0
      expect_no_stderr
      expect_stdout_file alone.out
    done
  done
done
rm -f t.txt p.png alone.out

case_ "the table, the tagged grid and the picture of a pipe: one read, the files of the regular file"
run "$PROG" --threads 1 --format csv --output one.txt --table one.csv --picture one.png --min-size 2 dense.txt
expect_status 0
for threads in 1 $THREAD_COUNTS; do
  rm -f many.txt many.csv many.png
  STATUS=0
  cat dense.txt | "$PROG" --threads "$threads" --format csv --output many.txt --table many.csv --picture many.png \
    --min-size 2 /dev/stdin >"$OUT" 2>"$ERR" || STATUS=$?
  expect_status 0
  expect_no_stderr
  expect_stdout ""
  expect_same_file many.txt one.txt
  expect_same_file many.csv one.csv
  expect_same_file many.png one.png
done
rm -f one.png many.png

section failures
case_ "a table that cannot be written: status 1, one line, no file"
if [ -w /dev/full ]; then
  STATUS=0
  "$PROG" --threads 4 --format csv --no-output tall.txt <&- >/dev/full 2>"$ERR" || STATUS=$?
  expect_status 1
  expect_stderr_line "blobscan: cannot write standard output: No space left on device"
fi
mkdir -p locked
chmod 500 locked
if ! is_root; then
  run "$PROG" --threads 4 --format csv --no-output --table locked/t.csv tall.txt
  expect_status 1
  expect_stderr_line "blobscan: locked/t.csv: "
  expect_no_file locked/t.csv
fi
chmod 700 locked

case_ "an input that cannot be read names it, as on one thread"
same_for_threads "a missing input" --format csv --no-output missing.txt
same_for_threads "a folder without grids" --format json --no-output locked
same_for_threads "a grid without its height" --format csv --no-output header.txt

finish
