#!/usr/bin/env bash
# cli_test.sh BLOBSCAN - runs the blobscan program as a user would.
set -u
PROG=$(realpath -- "$1")
source "$CLI_LIB"

grid() { printf '%s\n' "$@"; }  # grid W H ROW... : a text grid on standard output
# pairs N: N blocks of two cells each, one above the other, on two rows.
pairs() {
  local row=1 k
  for ((k = 1; k < $1; k++)); do row+=01; done
  grid "${#row}" 2 "$row" "$row"
}

REPORT='Block A: 
   Block size: 3
   X(min,max): 0,1
   Y(min.max): 0,1
   Centroid X: 0
   Centroid Y: 0
Block B: 
   Block size: 1
   X(min,max): 3,3
   Y(min.max): 0,0
   Centroid X: 3
   Centroid Y: 0
'
TAGGED='*--*
AA--
'
grid 4 2 1001 11 >sample.txt

case_ "no argument: image.txt in the working directory"
cp sample.txt image.txt
run "$PROG"
expect_status 0
expect_stdout "$REPORT"
expect_no_stderr
expect_file out.txt "$TAGGED"
rm -f image.txt out.txt

case_ "GRID argument: out.txt still in the working directory"
mkdir -p sub
cp sample.txt sub/grid.txt
run "$PROG" sub/grid.txt
expect_status 0
expect_stdout "$REPORT"
expect_file out.txt "$TAGGED"
expect_only_files . out.txt sample.txt sub
rm -f out.txt

case_ "--grid prints the tagged grid after the report"
run "$PROG" --grid sample.txt
expect_status 0
expect_stdout "$REPORT$TAGGED"
expect_file out.txt "$TAGGED"
run "$PROG" sample.txt --grid
expect_stdout "$REPORT$TAGGED"

case_ "-- ends the options"
cp sample.txt ./-grid.txt
cp sample.txt ./--grid
run "$PROG" -- -grid.txt
expect_status 0
expect_stdout "$REPORT"
run "$PROG" -- --grid
expect_status 0
expect_stdout "$REPORT"
run "$PROG" --grid -- --grid
expect_status 0
expect_stdout "$REPORT$TAGGED"

case_ "a dashed argument that is no option is a grid"
run "$PROG" -grid.txt
expect_status 0
expect_stdout "$REPORT"
rm -f ./-grid.txt ./--grid out.txt
for arg in -x --grids --grid=1 -; do
  run "$PROG" "$arg"
  expect_status 1
  expect_stderr_line "blobscan: $arg: cannot open: No such file or directory"
  expect_stdout ""
done
expect_no_file out.txt

case_ "control bytes in a name are shown escaped"
run "$PROG" $'new\nline.txt'
expect_status 1
expect_stderr_line 'blobscan: new\nline.txt: cannot open: No such file or directory'

case_ "help and version"
for opt in -h --help; do
  run "$PROG" "$opt"
  expect_status 0
  [ "$(head -c 22 "$OUT")" = "usage: blobscan [--gri" ] && pass_ || fail_ "help text: $(head -c 100 "$OUT")"
done
run "$PROG" --version
expect_status 0
grep -qE '^blobscan [0-9]+\.[0-9]+\.[0-9]+$' "$OUT" && pass_ || fail_ "version: $(cat "$OUT")"
expect_no_file out.txt

case_ "usage errors"
for args in "a.txt b.txt" "--grid a b" "-x -y"; do
  # shellcheck disable=SC2086
  run "$PROG" $args
  expect_status 2
  expect_stderr_line "blobscan: "
  [ ! -s "$OUT" ] && pass_ || fail_ "stdout for '$args' should be empty"
done
expect_no_file out.txt

case_ "--threads: any count runs as before, a bad one is a usage error"
for args in "--threads 1" "--threads=7" "--threads 1024"; do
  # shellcheck disable=SC2086
  run "$PROG" $args sample.txt
  expect_status 0; expect_stdout "$REPORT"; expect_file out.txt "$TAGGED"
  rm -f out.txt
done
run "$PROG" --threads 0 sample.txt
expect_status 2; expect_stderr_line "blobscan: --threads: '0' is not a whole number from 1 to 1024"
run env LITGRID_THREADS=lots "$PROG" sample.txt
expect_status 2; expect_stderr_line "blobscan: LITGRID_THREADS: 'lots' is not a whole number from 1 to 1024"
expect_no_file out.txt

case_ "missing grid"
run "$PROG"
expect_status 1
expect_stderr_line "blobscan: image.txt: cannot open: No such file or directory"
expect_no_file out.txt
run "$PROG" nothing/here.txt
expect_status 1
expect_stderr_line "blobscan: nothing/here.txt: cannot open: No such file or directory"

case_ "a directory is not a grid"
run "$PROG" sub
expect_status 1
expect_stderr_line "blobscan: sub: cannot read: Is a directory"

case_ "header bombs are refused before anything is allocated"
printf '2000000000\n2000000000\n' >bomb.txt
run "$PROG" bomb.txt
expect_status 1
expect_stderr_line "blobscan: bomb.txt: a grid of 2000000000 x 2000000000 cells is beyond the limit of 1073741824 cells"
printf -- '-4\n2\n' >bomb.txt
run "$PROG" bomb.txt
expect_status 1
expect_stderr_line "blobscan: bomb.txt: line 1: width -4 is below 0"
expect_no_file out.txt
rm -f bomb.txt

# A file that is no grid, or an input that never ends, is refused promptly:
# no report, no out.txt.
DATA_DIR=$(dirname "$(realpath -- "$0")")/../../tests/data
printf 'abc\n2\n11\n11\n' >word.txt
cp "$DATA_DIR/bmpsuite/g/pal1.bmp" picture.bmp
no_grid=(
  "width line abc|word.txt|blobscan: word.txt: line 1: the width is not a number"
  "a picture|picture.bmp|blobscan: picture.bmp: line 1: the width is not a number"
  "an endless input|/dev/zero|blobscan: /dev/zero: line 1: the width is not a number"
)
for entry in "${no_grid[@]}"; do
  IFS='|' read -r name file line <<<"$entry"
  case_ "not a grid: $name"
  STATUS=0
  timeout 20 "$PROG" "$file" <&- >"$OUT" 2>"$ERR" || STATUS=$?
  expect_status 1
  expect_stderr_line "$line"
  expect_stdout ""
  expect_no_file out.txt
done
rm -f word.txt picture.bmp

case_ "a pipe delivers the grid: /dev/stdin"
STATUS=0
cat sample.txt | "$PROG" /dev/stdin >"$OUT" 2>"$ERR" || STATUS=$?
expect_status 0
expect_stdout "$REPORT"
expect_no_stderr
expect_file out.txt "$TAGGED"
rm -f out.txt

# Memory limits are of no use under the sanitizers, which reserve terabytes.
if ldd "$PROG" 2>/dev/null | grep -q 'lib[at]san'; then
  echo "skipped: memory limit (sanitizer build)"
else
  case_ "a grid beyond the memory limit: status 1, one line, nothing left"
  mkdir mem
  printf '16000\n16000\n' >mem/big.txt
  truncate -s 256100000 mem/big.txt
  STATUS=0
  (cd mem && ulimit -v 200000 && exec "$PROG" big.txt) <&- >"$OUT" 2>"$ERR" || STATUS=$?
  expect_status 1
  expect_stderr_line "blobscan: big.txt: not enough memory"
  expect_stdout ""
  expect_only_files mem big.txt
  rm -rf mem
fi

case_ "more than 63 blocks: status 3, the 63 are still reported"
pairs 64 >many.txt
run "$PROG" many.txt
expect_status 3
expect_stderr_line "blobscan: many.txt: more than 63 blocks; only the first 63 are tagged, the others keep '1'"
[ "$(wc -l <"$OUT")" = $((63 * 6)) ] && pass_ || fail_ "report has $(wc -l <"$OUT") lines"
[ "$(tail -c 2 out.txt | head -c 1)" = 1 ] && pass_ || fail_ "the 64th block should keep '1'"
pairs 63 >many.txt
run "$PROG" many.txt
expect_status 0
expect_no_stderr
rm -f many.txt out.txt

case_ "out.txt in a read-only directory"
if is_root; then
  echo "skipped (root ignores permissions)"
else
  mkdir ro
  cp sample.txt ro/image.txt
  printf 'old\n' >ro/out.txt
  chmod 555 ro
  run_in ro "$PROG"
  expect_status 1
  expect_stderr_line "blobscan: out.txt: cannot create output: Permission denied"
  expect_file ro/out.txt "old
"
  chmod 755 ro
  rm -rf ro
fi

case_ "out.txt write failing midway leaves the old file"
mkdir big
# 3000 x 3000 unlit cells: out.txt would be 9 MB, far past the 1-block limit.
{ echo 3000; echo 3000; yes "$(printf '%03000d' 0)" | head -n 3000; } >big/grid.txt
printf 'old\n' >big/out.txt
cd big
run_fsize_limited "$PROG" grid.txt
cd "$WORK"
expect_stderr_line "blobscan: out.txt: cannot write output: File too large"
expect_status 1
expect_file big/out.txt "old
"
expect_only_files big grid.txt out.txt
rm -rf big

case_ "standard output that cannot be written"
if [ -w /dev/full ]; then
  cp sample.txt image.txt
  "$PROG" >/dev/full 2>"$ERR" </dev/null
  STATUS=$?
  expect_status 1
  expect_stderr_line "blobscan: cannot write standard output"
  rm -f image.txt out.txt
else
  echo "skipped (no /dev/full)"
fi

finish
