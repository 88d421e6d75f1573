#!/usr/bin/env bash
# run_test.sh RUN_SH BIN - the main-job command as a user runs it, on the
# programs of this build (LITGRID_BIN skips its install and build steps).
source "$CLI_LIB"
exists() { if [ -s "$1" ]; then pass_; else fail_ "$1 is missing or empty"; fi; }
run_sh=$1
export LITGRID_BIN=$2

case_ "--help explains it"
run bash "$run_sh" --help
expect_status 0
if head -n 1 "$OUT" | grep -q '^usage: ./run.sh'; then pass_; else fail_ "no usage line"; fi

case_ "the bundled sample: size, table, centroid, grids and the files written"
run bash "$run_sh" --out "$WORK/sample"
expect_status 0
expect_no_stderr
for want in "picture: .*shapes.bmp, 64 x 48 cells" "blocks: " "centroid of the lit cells: xCentroid: " \
  "tagged grid:" "outline grid:" "block picture"; do
  if grep -q "$want" "$OUT"; then pass_; else fail_ "no line matching '$want'"; fi
done
for f in shapes.txt shapes_tagged.txt shapes_blocks.csv shapes_blocks.png shapes_b.txt; do
  exists "sample/$f"
done

# Many blocks: no stop at the 63rd, a bounded table, no wide grid on the terminal.
awk 'BEGIN { print 120; print 100
  for (y = 0; y < 100; y++) { s = ""; for (x = 0; x < 120; x++) s = s ((x % 2 == 0 && y % 2 == 0) ? "1" : "0"); print s } }' >many.txt
case_ "a grid of 3000 blocks"
run bash "$run_sh" --out "$WORK/many" many.txt
expect_status 0
expect_no_stderr
if grep -q '^blocks: 3000 ' "$OUT"; then pass_; else fail_ "the count is not 3000"; fi
if grep -q '\.\.\. and 2980 more in the table' "$OUT"; then pass_; else fail_ "no 'and 2980 more' line"; fi
lines=$(wc -l <"$OUT")
if [ "$lines" -le 40 ]; then pass_; else fail_ "$lines lines on the terminal"; fi
if grep -q '^tagged grid:' "$OUT"; then fail_ "a 120-column grid was printed"; else pass_; fi
exists many/many_blocks.csv
if [ "$(($(wc -l <many/many_blocks.csv) - 1))" -eq 3000 ]; then pass_; else fail_ "the table has not 3000 rows"; fi
exists many.txt   # the user's file stays where it was

case_ "an unreadable picture is named as the user gave it"
printf '\x89PNG\r\n\x1a\nbroken' >broken.png
run bash "$run_sh" --out "$WORK/broken" broken.png
expect_status 1
if grep -q "broken.png" "$ERR" && ! grep -q "\.img" "$ERR"; then pass_; else fail_ "stderr: $(cat "$ERR")"; fi

case_ "a missing picture"
run bash "$run_sh" nothere.bmp
expect_status 1
expect_stderr_line "run.sh: nothere.bmp: no such readable file"

case_ "two pictures"
run bash "$run_sh" a.bmp b.bmp
expect_status 2

finish
