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
run env COLUMNS=100 LINES=60 bash "$run_sh" --out "$WORK/sample"
expect_status 0
expect_no_stderr
for want in "picture: .*shapes.bmp, 64 x 48 cells" "blocks: " "centroid of the lit cells: xCentroid: " \
  "tagged grid:" "outline grid:" "block picture"; do
  if grep -q "$want" "$OUT"; then pass_; else fail_ "no line matching '$want'"; fi
done
for f in shapes.txt shapes_tagged.txt shapes_blocks.csv shapes_blocks.png shapes_b.txt; do
  exists "sample/$f"
done

case_ "a shared --out folder: links another user left there are never written through"
if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1; then
  echo "skipped: needs root and the user nobody to plant another user's links"
else
  shared=$WORK/shared
  mkdir "$shared" && chmod 1777 "$shared"
  echo victim >"$WORK/victim"
  for link in shapes.txt .summary .run-errors .centroid shapes.img; do
    ln -s "$WORK/victim" "$shared/$link" && chown -h nobody "$shared/$link"
  done
  run bash "$run_sh" --no-grids --out "$shared"
  expect_status 0
  if [ "$(cat "$WORK/victim")" = victim ]; then pass_; else fail_ "the victim was written"; fi
  if [ -f "$shared/shapes.txt" ] && [ ! -L "$shared/shapes.txt" ]; then pass_; else fail_ "the grid is not a file of its own"; fi
  if ls -d "$shared"/.run.* >/dev/null 2>&1; then fail_ "a scratch folder was left"; else pass_; fi
fi

# The table comes before any grid, and a grid is printed only when it fits
# the terminal whole: 64 x 48 cells need 66 columns and 49 lines.
case_ "grids: after the table, only when they fit, never with --no-grids"
for entry in "100 60 yes" "66 49 yes" "65 49 no" "100 48 no" "100 24 no"; do
  set -- $entry
  run env COLUMNS=$1 LINES=$2 bash "$run_sh" --out "$WORK/fit"
  expect_status 0
  if [ "$3" = yes ]; then
    table_at=$(grep -n '^  1      A ' "$OUT" | head -1 | cut -d: -f1)
    grid_at=$(grep -n '^tagged grid:' "$OUT" | cut -d: -f1)
    if [ -n "$table_at" ] && [ -n "$grid_at" ] && [ "$table_at" -lt "$grid_at" ]; then pass_
    else fail_ "$1 x $2: the table (line $table_at) is not before the grid (line $grid_at)"; fi
  elif grep -q '^tagged grid:\|^outline grid:' "$OUT"; then fail_ "$1 x $2: a grid that does not fit was printed"
  elif grep -q "^grids: in the files below (64 x 48 cells do not fit this $1 x $2 terminal)" "$OUT"; then pass_
  else fail_ "$1 x $2: no line saying where the grids are"; fi
done
run env COLUMNS=100 LINES=60 bash "$run_sh" --no-grids --out "$WORK/fit"
if grep -q 'grid:$\|^grids:' "$OUT"; then fail_ "--no-grids printed a grid"; else pass_; fi
exists fit/shapes_tagged.txt

# A grey picture of four light objects (one of a single pixel) on a dark
# noisy ground (levels 20..79 and 180..239).
awk 'BEGIN { w = 40; h = 20; print "P2"; print w, h; print 255; srand(7)
  for (y = 0; y < h; y++) { s = ""; for (x = 0; x < w; x++) {
    obj = (x >= 3 && x < 9 && y >= 3 && y < 9) || (x >= 15 && x < 25 && y >= 5 && y < 15) ||
      (x == 33 && y == 10) || (x >= 30 && x < 38 && y >= 2 && y < 6)
    s = s " " (obj ? 180 + int(rand() * 60) : 20 + int(rand() * 60)) }; print s } }' >dots.pgm

case_ "no lit pixel: one line with the picture's levels and the rule to try"
run bash "$run_sh" --out "$WORK/dots" dots.pgm
expect_status 0
expect_no_stderr
if grep -q '^picture: dots.pgm, 40 x 20 cells, 0 lit by red=255$' "$OUT"; then pass_; else fail_ "$(head -1 "$OUT")"; fi
want="no pixel is lit by red=255; the picture holds red 20..239 green 20..239 blue 20..239 alpha 255..255 gray 20..239: try --lit auto"
if [ "$(grep -c "^$want" "$OUT")" = 1 ]; then pass_; else fail_ "no hint line: $(cat "$OUT")"; fi
if grep -q 'nan' "$OUT"; then fail_ "a centroid of no cell was printed"; else pass_; fi

case_ "--lit auto and the block options reach the programs"
run env COLUMNS=100 LINES=60 bash "$run_sh" --out "$WORK/dots" --lit auto --connectivity 8 --min-size 2 \
  --max-size=90 --picture-size 10 --boxes dots.pgm
expect_status 0
expect_no_stderr
# Every level of the gap 80..179 splits ground from objects alike; the lowest
# of them, the ground's highest, 79, is taken.
if grep -q "^picture: dots.pgm, 40 x 20 cells, 169 lit by gray>79 (the picture's Otsu level is 79)$" "$OUT"
then pass_; else fail_ "$(head -1 "$OUT")"; fi
if grep -q '^blocks: 2 (8-connected, at least 2 cells, at most 90 cells)$' "$OUT"; then pass_
else fail_ "$(grep '^blocks' "$OUT")"; fi
"$LITGRID_BIN/blobscan" --lit auto --connectivity 8 --min-size 2 --max-size 90 --format csv --no-output dots.pgm >want.csv
if cmp -s want.csv dots/dots_blocks.csv; then pass_; else fail_ "the table is not blobscan's own"; fi
# The PNG's width and height, big-endian at bytes 16 and 20.
size=$(od -An -tu1 -j16 -N8 dots/dots_blocks.png | awk '{ print $3 * 256 + $4, $7 * 256 + $8 }')
if [ "$size" = "10 5" ]; then pass_; else fail_ "block picture of $size pixels, not 10 x 5"; fi
if grep -Eq '^ +1 +A +32 ' "$OUT" && grep -Eq '^ +2 +B +36 ' "$OUT" && ! grep -Eq '^ +3 ' "$OUT"; then pass_
else fail_ "the table shown: $(grep -E '^ +[0-9]' "$OUT" | tr '\n' '|')"; fi

case_ "dark objects on a light ground, and no picture of the blocks"
awk 'NR <= 3 { print; next } { s = ""; for (i = 1; i <= NF; i++) s = s " " 255 - $i; print s }' dots.pgm >ink.pgm
run bash "$run_sh" --out "$WORK/ink" --lit 'gray<=otsu' --no-picture ink.pgm
expect_status 0
# Inverted: objects 16..75 and ground 176..235, the level 75.
if grep -q "^picture: ink.pgm, 40 x 20 cells, 169 lit by gray<=75 (the picture's Otsu level is 75)$" "$OUT"
then pass_; else fail_ "$(head -1 "$OUT")"; fi
if grep -q '^blocks: 4 ' "$OUT" && ! grep -q 'block picture' "$OUT" && [ ! -e ink/ink_blocks.png ]; then pass_
else fail_ "$(cat "$OUT")"; fi

case_ "a bad value is the program's usage error; --lit on a text grid is one too"
run bash "$run_sh" --out "$WORK/dots" --lit auto --connectivity 6 dots.pgm
expect_status 2
expect_stderr_line "blobscan: --connectivity: '6' is not 4 or 8"
rm -f dots.txt
printf '2\n1\n10\n' >g.txt
run bash "$run_sh" --out "$WORK/g" --lit auto g.txt
expect_status 2
expect_stderr_line "run.sh: --lit applies to pictures; g.txt is a text grid"
run bash "$run_sh" --min-size
expect_status 2
expect_stderr_line "run.sh: --min-size needs a value"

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
