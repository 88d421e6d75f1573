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

section arguments

case_ "no argument: image.txt in the working directory"
cp sample.txt image.txt
run "$PROG"
expect_status 0
expect_stdout "$REPORT"
expect_no_stderr
expect_file out.txt "$TAGGED"
rm -f image.txt out.txt

case_ "GRID argument: out.txt still in the working directory"
setup
mkdir -p sub
section arguments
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

section errors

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
setup
DATA_DIR=$(dirname "$(realpath -- "$0")")/../../tests/data
section errors
printf 'abc\n2\n11\n11\n' >word.txt
no_grid=(
  "width line abc|word.txt|blobscan: word.txt: line 1: the width is not a number"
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
rm -f word.txt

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
  # Two rows of 200,000,000 cells (sparse), each ended: more than the limit
  # holds, and no row runs past its width.
  printf '200000000\n2\n' >mem/big.txt
  truncate -s $((13 + 200000000)) mem/big.txt
  printf '\n' >>mem/big.txt
  truncate -s +200000000 mem/big.txt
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

# ---- Options beyond the report

setup

CSV='id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y
1,A,2,0,1,0,0,0,0,0.5,0
2,B,4,3,4,1,2,3,1,3.5,1.5
3,C,2,0,1,2,2,0,2,0.5,2
'
TSV=$(printf '%s' "$CSV" | tr ',' '\t')$'\n'
JSON='{"width":5,"height":3,"connectivity":4,"lit":8,"count":3,"blocks":[
{"id":1,"tag":"A","size":2,"xmin":0,"xmax":1,"ymin":0,"ymax":0,"centroid_x":0,"centroid_y":0,"mean_x":0.5,"mean_y":0},
{"id":2,"tag":"B","size":4,"xmin":3,"xmax":4,"ymin":1,"ymax":2,"centroid_x":3,"centroid_y":1,"mean_x":3.5,"mean_y":1.5},
{"id":3,"tag":"C","size":2,"xmin":0,"xmax":1,"ymin":2,"ymax":2,"centroid_x":0,"centroid_y":2,"mean_x":0.5,"mean_y":2}
]}
'
THREE='*A---
---*B
*C-BB
'
grid 5 3 11000 00011 11011 >three.txt

section formats

for entry in "csv|$CSV" "tsv|$TSV" "json|$JSON"; do
  format=${entry%%|*}
  case_ "--format $format: every block, byte for byte, and the tagged grid as in the report"
  rm -f out.txt
  run "$PROG" --format "$format" three.txt
  expect_status 0
  expect_no_stderr
  expect_stdout "${entry#*|}"
  expect_file out.txt "$THREE"
  run "$PROG" --format="$format" --no-output --table t.out three.txt
  expect_status 0
  expect_stdout ""
  expect_file t.out "${entry#*|}"
done
rm -f t.out out.txt

case_ "--format json parses back"
if command -v python3 >/dev/null; then
  run "$PROG" --format json --no-output three.txt
  python3 -c '
import json, sys
t = json.load(open(sys.argv[1]))
assert (t["width"], t["height"], t["lit"], t["count"]) == (5, 3, 8, 3), t
assert [b["size"] for b in t["blocks"]] == [2, 4, 2]
assert t["blocks"][1]["mean_y"] == 1.5 and t["blocks"][2]["tag"] == "C"
' "$OUT" && pass_ || fail_ "the JSON table does not read back"
else
  echo "skipped: JSON read back (no python3)"
fi

case_ "--format: more than 63 blocks is status 0 with every block, 63 tags"
pairs 70 >many.txt
run "$PROG" --format csv --no-output many.txt
expect_status 0
expect_no_stderr
[ "$(wc -l <"$OUT")" = 71 ] && pass_ || fail_ "table has $(wc -l <"$OUT") lines"
[ "$(sed -n '64p' "$OUT" | cut -d, -f1,2)" = $'63,\x7f' ] && [ "$(sed -n '65p' "$OUT" | cut -d, -f1,2)" = "64," ] &&
  pass_ || fail_ "tags of 63 and 64: $(sed -n '64,65p' "$OUT" | cut -d, -f1,2 | od -c | head -2)"
rm -f many.txt

section connectivity
# A checkerboard: every lit cell alone at 4-connectivity, one block at 8.
grid 4 4 1010 0101 1010 0101 >checker.txt
conn_cases=(
  "4|8 blocks|9"
  "8|1 block|2"
)
for entry in "${conn_cases[@]}"; do
  IFS='|' read -r conn name lines <<<"$entry"
  case_ "--connectivity $conn on a checkerboard: $name"
  run "$PROG" --format csv --no-output --connectivity "$conn" checker.txt
  expect_status 0
  [ "$(wc -l <"$OUT")" = "$lines" ] && pass_ || fail_ "$(cat "$OUT")"
done
run "$PROG" --format json --no-output --connectivity 8 checker.txt
grep -q '"connectivity":8,"lit":8,"count":1,' "$OUT" && pass_ || fail_ "json: $(head -1 "$OUT")"
run "$PROG" --connectivity 8 checker.txt
expect_status 0
expect_file out.txt 'A-A-
-*-A
A-A-
-A-A
'
rm -f checker.txt

section filters
case_ "--min-size and --max-size leave blocks out of every output"
run "$PROG" --format csv --min-size 3 three.txt
expect_stdout 'id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y
1,A,4,3,4,1,2,3,1,3.5,1.5
'
expect_file out.txt '-----
---*A
---AA
'
# The same report as that of the grid without the large block.
grid 5 3 11000 00000 11000 >two.txt
run "$PROG" --no-output two.txt
cp "$OUT" two.out
run "$PROG" --max-size 2 three.txt
expect_status 0
expect_stdout_file two.out
rm -f two.txt two.out
expect_file out.txt '*A---
-----
*B---
'
case_ "a filter that keeps nothing: an empty table, status 0"
run "$PROG" --format csv --min-size 5 --no-output three.txt
expect_status 0
expect_stdout 'id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y
'
run "$PROG" --format json --min-size 3 --max-size 2 --no-output three.txt
expect_stdout '{"width":5,"height":3,"connectivity":4,"lit":8,"count":0,"blocks":[]}
'

case_ "more than 63 blocks after a filter: 63 tagged, status 3"
# 70 pairs and, between them, single cells that the filter drops.
row=1
for ((k = 1; k < 70; k++)); do row+=0101; done
grid "${#row}" 2 "$row" "${row//0101/0001}" >mixed.txt
run "$PROG" --min-size 2 mixed.txt
expect_status 3
[ "$(grep -c '^Block' "$OUT")" = 63 ] && pass_ || fail_ "$(grep -c '^Block' "$OUT") blocks reported"
[ "$(tail -n 1 out.txt | tr -d '\n' | tail -c 4)" = "---1" ] && pass_ || fail_ "the 64th pair should keep 1"
rm -f mixed.txt out.txt

section output
case_ "--output FILE, --output -, --no-output"
run "$PROG" --output sub/tagged.txt three.txt
expect_status 0
expect_file sub/tagged.txt "$THREE"
expect_no_file out.txt
run "$PROG" --output - three.txt
expect_status 0
expect_stdout "$(cat sub/tagged.txt | sed 's/.*//' | head -0)$($PROG --no-output three.txt)
$THREE"
expect_no_file out.txt
run "$PROG" --format csv --output - --table t.csv three.txt
expect_status 0
expect_stdout "$THREE"
expect_file t.csv "$CSV"
run "$PROG" --no-output three.txt
expect_status 0
expect_no_file out.txt
run "$PROG" --output nothing/here.txt three.txt
expect_status 1
expect_stderr_line "blobscan: nothing/here.txt: cannot create output: No such file or directory"
run "$PROG" --format csv --table nothing/t.csv three.txt
expect_status 1
expect_stderr_line "blobscan: nothing/t.csv: cannot create output: No such file or directory"
expect_stdout ""
rm -f t.csv sub/tagged.txt

section bad-values
# Each bad value is status 2 with one line naming the option and the value.
bad_values=(
  "--format xml|blobscan: --format: 'xml' is not csv, tsv or json"
  "--connectivity 6|blobscan: --connectivity: '6' is not 4 or 8"
  "--min-size -1|blobscan: --min-size: '-1' is not a whole number from 0 to"
  "--max-size 1x|blobscan: --max-size: '1x' is not a whole number from 0 to"
  "--picture p.png --picture-size 0|blobscan: --picture-size: '0' is not a whole number from 1 to 16384"
  "--picture p.png --picture-size 16385|blobscan: --picture-size: '16385' is not a whole number"
  "--format csv --threads 0|blobscan: --threads: '0' is not a whole number from 1 to 1024"
  "--lit grean>3|blobscan: --lit: 'grean>3': unknown channel 'grean' (channels: red green blue alpha gray)"
  "--lit red=255 three.txt|blobscan: --lit: three.txt is a text grid, not a picture"
  "--table t.csv|blobscan: --table: a table needs --format"
  "--boxes|blobscan: --boxes: needs --picture FILE"
  "--overlay|blobscan: --overlay: needs --picture FILE"
  "--overlay --picture p.png three.txt|blobscan: --overlay: three.txt is a text grid, not a picture"
  "--format csv --no-output --overlay --picture p.png three.txt|blobscan: --overlay: three.txt is a text grid, not a picture"
  "--format csv --grid|blobscan: --grid goes with the report"
  "--format csv --output -|blobscan: --output -: standard output carries the table"
  "--output o.txt --no-output|blobscan: --output and --no-output both given"
  "--format csv --output o.txt three.txt three.txt|blobscan: --output: a batch writes no tagged grid"
  "--format csv --picture p.png three.txt three.txt|blobscan: --picture: a batch draws no picture"
)
for entry in "${bad_values[@]}"; do
  IFS='|' read -r args line <<<"$entry"
  case_ "bad value: $args"
  # shellcheck disable=SC2086 # the arguments split into words on purpose
  run "$PROG" $args
  expect_status 2
  expect_stderr_line "$line"
  expect_stdout ""
done
case_ "bad value: LITGRID_THREADS"
STATUS=0
LITGRID_THREADS=many "$PROG" --format csv three.txt <&- >"$OUT" 2>"$ERR" || STATUS=$?
expect_status 2
expect_stderr_line "blobscan: LITGRID_THREADS: 'many' is not a whole number from 1 to 1024"
expect_no_file out.txt
expect_no_file p.png

section streaming
case_ "header bombs: refused where the grid is kept, free where it streams"
printf '2000000000\n2000000000\n' >bomb.txt
bomb_line="blobscan: bomb.txt: a grid of 2000000000 x 2000000000 cells is beyond the limit of 1073741824 cells"
for args in "--picture p.png" "--format csv" "--format json --picture p.png --no-output"; do
  STATUS=0
  # shellcheck disable=SC2086 # the arguments split into words on purpose
  timeout 20 "$PROG" $args bomb.txt <&- >"$OUT" 2>"$ERR" || STATUS=$?
  expect_status 1
  expect_stderr_line "$bomb_line"
  expect_stdout ""
done
expect_no_file p.png
expect_no_file out.txt
# Rows that never come are unlit: the streaming table takes no time for them.
printf '100000\n2000000000\n1\n' >bomb.txt
STATUS=0
timeout 20 "$PROG" --format json --no-output bomb.txt <&- >"$OUT" 2>"$ERR" || STATUS=$?
expect_status 0
expect_stdout '{"width":100000,"height":2000000000,"connectivity":4,"lit":1,"count":1,"blocks":[
{"id":1,"tag":"A","size":1,"xmin":0,"xmax":0,"ymin":0,"ymax":0,"centroid_x":0,"centroid_y":0,"mean_x":0,"mean_y":0}
]}
'
rm -f bomb.txt

section memory
case_ "the streaming table's memory does not grow with the height"
if ldd "$PROG" 2>/dev/null | grep -q 'lib[at]san'; then
  echo "skipped: peak memory (sanitizer build)"
elif [ ! -x /usr/bin/time ]; then
  echo "skipped: peak memory (no /usr/bin/time)"
else
  # 4000 x 12000 cells, 48 MB: rows of 1001 blocks, one unlit row in two.
  row=$(printf '1101%.0s' $(seq 1 1000))
  { echo 4000; echo 12000; yes "$row"$'\n'"$(printf '%04000d' 0)" | head -n 12000; } >tall.txt
  { echo 4000; echo 24000; yes "$row"$'\n'"$(printf '%04000d' 0)" | head -n 24000; } >taller.txt
  # One thread streams row by row; four stream in chunks of bands, in memory
  # that grows with the threads, not the height; at 64 threads the chunk's
  # cell budget holds it (a million records a chunk, not four), below the
  # bound at twice the height too (its 64 heaps vary by more than a chunk's
  # growth from run to run).
  for mode in "--no-output --threads 1|30000" "--no-output --threads 4|100000" \
    "--no-output --threads 64|400000|400000" \
    "--output tagged.txt --threads 1|48000"; do
    IFS='|' read -r args bound taller_bound <<<"$mode"
    STATUS=0
    # shellcheck disable=SC2086 # the arguments split into words on purpose
    /usr/bin/time -f %M -o rss.txt "$PROG" --format csv $args --table tall.csv tall.txt <&- >"$OUT" 2>"$ERR" || STATUS=$?
    expect_status 0
    rss=$(tail -n 1 rss.txt)
    case $args in
      --no-output*)
        [ "$rss" -lt "$bound" ] && pass_ || fail_ "streaming peak $rss KiB ($args), expected below $bound"
        STATUS=0
        # shellcheck disable=SC2086 # the arguments split into words on purpose
        /usr/bin/time -f %M -o rss.txt "$PROG" --format csv $args --table taller.csv taller.txt <&- >"$OUT" 2>"$ERR" || STATUS=$?
        expect_status 0
        taller=$(tail -n 1 rss.txt)
        # A quarter of slack (at least 8 MB): threads' heaps vary from run to run
        # by a few MB, while memory that follows the height doubles.
        slack=$((rss / 4 > 8000 ? rss / 4 : 8000))
        [ "$taller" -lt "${taller_bound:-$((rss + slack))}" ] && pass_ ||
          fail_ "streaming peak $taller KiB at twice the height, $rss KiB at once ($args)"
        ;;
      *) [ "$rss" -gt "$bound" ] && pass_ || fail_ "the kept grid's peak $rss KiB should exceed $bound (the grid)" ;;
    esac
    [ "$(wc -l <tall.csv)" = $((6000 * 1001 + 1)) ] && pass_ || fail_ "table of $(wc -l <tall.csv) lines ($args)"
  done
  # A size filter that drops every block (none has more than three cells): nothing
  # waits, and the seeds met are forgotten as they finish.
  for grid in tall taller; do
    STATUS=0
    /usr/bin/time -f %M -o rss.txt "$PROG" --format csv --no-output --threads 1 --min-size 4 \
      --table "$grid.csv" "$grid.txt" <&- >"$OUT" 2>"$ERR" || STATUS=$?
    expect_status 0
    [ "$(wc -l <"$grid.csv")" = 1 ] && pass_ || fail_ "a filtered table of $(wc -l <"$grid.csv") lines"
    rss=$(tail -n 1 rss.txt)
    [ "$rss" -lt 30000 ] && pass_ || fail_ "filtered streaming peak $rss KiB on $grid.txt, expected below 30000"
  done
  rm -f tall.txt taller.txt tall.csv taller.csv tagged.txt rss.txt
fi

# ---- Pictures as input

setup

# A PPM written here: 6 x 2, red where lit under red=255, one dark-red pixel.
printf 'P6\n6 2\n255\n' >red.ppm
printf '\xff\x00\x00\xff\x00\x00\x00\x00\x00\xc8\x00\x00\x00\x00\x00\xff\xff\xff' >>red.ppm
printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\xc8\x00\x00\x00\x00\x00\x00\x00\x00' >>red.ppm
cp "$DATA_DIR/bmpsuite/g/pal1.bmp" picture.bmp

section pictures
case_ "a picture is told by its content and turned into cells by --lit"
run "$PROG" --format csv --no-output red.ppm
expect_status 0
expect_stdout 'id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y
1,A,2,0,1,0,0,0,0,0.5,0
2,B,1,5,5,0,0,5,0,5,0
'
run "$PROG" --format csv --no-output --lit 'red>=200,green<=80' red.ppm
expect_stdout 'id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y
1,A,2,0,1,0,0,0,0,0.5,0
2,B,2,3,3,0,1,3,0,3,0.5
'
cp red.ppm red.txt
run "$PROG" --no-output red.ppm
cp "$OUT" report.out
run "$PROG" red.txt
expect_status 0
expect_stdout_file report.out
expect_file out.txt '*A---*
------
'
rm -f report.out

# Its grey levels: 0 seven times, 60 and 76 twice, 255 once; the Otsu level is
# 76 (worked out in fractions): auto lights the white pixel alone.
case_ "--lit auto: the picture's Otsu level, in the JSON table"
run "$PROG" --format json --no-output --lit auto red.ppm
expect_status 0
grep -q '^{"width":6,"height":2,"connectivity":4,"threshold":76,"lit":1,"count":1,' "$OUT" && pass_ ||
  fail_ "json: $(head -1 "$OUT")"
run "$PROG" --format json --no-output --lit 'gray<=otsu' red.ppm
grep -q '"threshold":76,"lit":11,"count":1,' "$OUT" && pass_ || fail_ "json: $(head -1 "$OUT")"
run "$PROG" --format json --no-output --lit 'gray>76' red.ppm
grep -q '^{"width":6,"height":2,"connectivity":4,"lit":1,"count":1,' "$OUT" && pass_ ||
  fail_ "a rule without otsu has no threshold: $(head -1 "$OUT")"
run "$PROG" --format csv --no-output --lit auto red.ppm
expect_stdout 'id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y
1,A,1,5,5,0,0,5,0,5,0
'

case_ "a BMP: the report of its lit pixels, the same as its text grid's"
if [ -n "${BMPGRID:-}" ] || command -v bmpgrid >/dev/null; then :; fi
run "$PROG" --format csv --no-output picture.bmp
expect_status 0
blocks=$(($(wc -l <"$OUT") - 1))
[ "$blocks" -gt 63 ] && pass_ || fail_ "$blocks blocks"
run "$PROG" picture.bmp
expect_status 3
[ "$(grep -c '^Block' "$OUT")" = 63 ] && pass_ || fail_ "report of $(grep -c '^Block' "$OUT") blocks"

case_ "a picture that cannot be decoded: status 1, the reason in one line"
head -c 30 picture.bmp >cut.bmp
run "$PROG" --format csv cut.bmp
expect_status 1
expect_stderr_line "blobscan: cut.bmp: "
expect_stdout ""
rm -f cut.bmp out.txt

section huge-picture
case_ "a picture beyond 16384 x 16384 pixels: its table, row by row"
if command -v python3 >/dev/null; then
  # 65536 x 4097 pixels of 1-bit grey, all black but for a white block of 8
  # pixels every 1000 rows (5 blocks): 2^28 + 65536 pixels in 33 KiB.
  python3 -c 'import struct, sys, zlib
w, h = 65536, 4097
rows = b"".join(b"\0" + (b"\0" * (1 + y // 1000) + b"\xff" if y % 1000 == 0 else b"").ljust(w // 8, b"\0") for y in range(h))
chunk = lambda k, b: struct.pack(">I", len(b)) + k + b + struct.pack(">I", zlib.crc32(k + b))
sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 1, 0, 0, 0, 0)) +
                        chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))' >huge.png
  for threads in 1 4; do
    run "$PROG" --format csv --no-output --threads "$threads" --lit gray=255 huge.png
    expect_status 0
    [ "$(tail -n +2 "$OUT" | cut -d, -f3 | sort -u)" = 8 ] && [ "$(tail -n +2 "$OUT" | wc -l)" = 5 ] && pass_ ||
      fail_ "table: $(head -3 "$OUT")"
  done
else
  echo "skipped: writing the picture (no python3)"
fi
rm -f huge.png out.txt

# ---- The picture of the blocks

section picture-output

# Decodes an 8-bit RGB PNG (the filters of PNG, no interlace) and checks it
# against the grid: size, one colour per block, distinct colours for
# neighbours, unlit pixels dark, a cross at each centroid.
check_picture() {
  python3 - "$@" <<'PY'
import struct, sys, zlib
png, grid_path, table_path = sys.argv[1:4]
data = open(png, "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
at, idat = 8, b""
while at < len(data):
    n, kind = struct.unpack(">I4s", data[at:at + 8])
    body = data[at + 8:at + 8 + n]
    if kind == b"IHDR":
        w, h, depth, colour = struct.unpack(">IIBB", body[:10])
    elif kind == b"IDAT":
        idat += body
    at += 12 + n
assert (depth, colour) == (8, 2), (depth, colour)
raw, stride, rows, prev = zlib.decompress(idat), 3 * w, [], bytearray(3 * w)
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - 3] if i >= 3 else 0
        b, c = prev[i], prev[i - 3] if i >= 3 else 0
        p = a + b - c
        pred = [0, a, b, (a + b) // 2,
                a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c][f]
        line[i] = (line[i] + pred) & 255
    rows.append(line)
    prev = line
pix = lambda x, y: tuple(rows[y][3 * x:3 * x + 3])
cells = open(grid_path).read().split("\n")
gw, gh = int(cells[0]), int(cells[1])
assert (w, h) == (gw, gh), ((w, h), (gw, gh))
lines = open(table_path).read().splitlines()[1:]
blocks = [list(map(float, l.split(",")[2:9])) for l in lines]
cross = set()
for b in blocks:
    cx, cy = int(b[5]), int(b[6])
    for dx, dy in [(0, 0), (1, 0), (2, 0), (-1, 0), (-2, 0), (0, 1), (0, 2), (0, -1), (0, -2)]:
        if 0 <= cx + dx < w and 0 <= cy + dy < h:
            cross.add((cx + dx, cy + dy))
    c = pix(cx, cy)
    assert c in [(0, 0, 0), (255, 255, 255)], ("centre of a cross", c)
colour = {}
for k, b in enumerate(blocks):
    xmin, xmax, ymin, ymax = map(int, b[1:5])
    for y in range(ymin, ymax + 1):
        for x in range(xmin, xmax + 1):
            if cells[2 + y][x] == "1" and (x, y) not in cross:
                colour.setdefault(k, set()).add(pix(x, y))
for k, cs in colour.items():
    assert len(cs) == 1, ("block", k + 1, cs)
    assert cs != {(24, 24, 24)}
for y in range(h):
    for x in range(w):
        if cells[2 + y][x] != "1" and (x, y) not in cross:
            assert pix(x, y) == (24, 24, 24), ((x, y), pix(x, y))
flat = [next(iter(colour[k])) for k in sorted(colour)]
# Blocks 2 and 3 lie one unlit cell apart: neighbours, so distinct colours.
assert flat[1] != flat[2], flat
PY
}

case_ "--picture: the PNG's size, one colour a block, a cross at each centroid"
grid 9 6 110000011 100001011 000000000 001100000 001100011 000000011 >blocks.txt
run "$PROG" --format csv --picture blocks.png blocks.txt
expect_status 0
cp "$OUT" blocks.csv
if command -v python3 >/dev/null; then
  check_picture blocks.png blocks.txt blocks.csv && pass_ || fail_ "the picture does not show the blocks"
else
  echo "skipped: reading the picture back (no python3)"
fi
run "$PROG" --picture report.png blocks.txt
expect_status 0
expect_same_file blocks.png report.png
run "$PROG" --picture report.png --threads 8 blocks.txt
expect_status 0
expect_same_file blocks.png report.png
run "$PROG" --format csv --no-output --picture boxes.png --boxes blocks.txt
expect_status 0
if cmp -s blocks.png boxes.png; then fail_ "--boxes changed nothing"; else pass_; fi

case_ "--picture-size: an overview no larger than asked"
run "$PROG" --no-output --picture small.png --picture-size 3 blocks.txt
expect_status 0
[ "$(od -An -tu1 -j16 -N8 small.png | tr -s ' ')" = " 0 0 0 3 0 0 0 2" ] && pass_ ||
  fail_ "size: $(od -An -tu1 -j16 -N8 small.png)"

case_ "--overlay: the blocks over the input picture, its unlit pixels dimmed"
# 9 x 1: full red at both ends (two blocks, their crosses' arms reach 2
# pixels in), a purple middle that stays unlit.
printf 'P6\n9 1\n255\n\377\0\0' >overlay.ppm
for k in 1 2 3 4 5 6 7; do printf '\144\062\310' >>overlay.ppm; done
printf '\377\0\0' >>overlay.ppm
run "$PROG" --no-output --picture plain.png overlay.ppm
expect_status 0
run "$PROG" --no-output --overlay --picture over.png overlay.ppm
expect_status 0
run "$PROG" --format csv --no-output --overlay --picture table.png overlay.ppm
expect_status 0
expect_same_file over.png table.png
if command -v python3 >/dev/null; then
  # Rows of the PNG (one IDAT stream, filter bytes dropped): the middle
  # pixel is the purple (100, 50, 200) dimmed to two fifths, the plain
  # picture's is the unlit grey.
  middle() {
    python3 -c 'import struct, sys, zlib
d = open(sys.argv[1], "rb").read(); at, idat = 8, b""
while at < len(d):
    n, k = struct.unpack(">I4s", d[at:at + 8]); idat += d[at + 8:at + 8 + n] if k == b"IDAT" else b""; at += 12 + n
raw = zlib.decompress(idat); print(*raw[1 + 3 * 4:1 + 3 * 5])' "$1"
  }
  [ "$(middle over.png)" = "40 20 80" ] && pass_ || fail_ "overlay middle pixel: $(middle over.png)"
  [ "$(middle plain.png)" = "24 24 24" ] && pass_ || fail_ "plain middle pixel: $(middle plain.png)"
else
  echo "skipped: reading the picture back (no python3)"
fi
rm -f overlay.ppm plain.png over.png table.png

case_ "--picture that cannot be written: status 1, one line"
run "$PROG" --picture nothing/p.png blocks.txt
expect_status 1
expect_stderr_line "blobscan: nothing/p.png: cannot create output: No such file or directory"
rm -f blocks.png report.png boxes.png small.png blocks.csv out.txt

section overlay-streamed
# A Python with PIL (python3-pil), which another python3 first on the path
# may lack.
PIL_PYTHON=""
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import PIL' 2>/dev/null; then
    PIL_PYTHON=$candidate
    break
  fi
done
# Each pixel of over.png against plain.png (the same picture without
# --overlay) and the source picture as PIL decodes it, at the first cell of
# the pixel's square (scale cells a side): an unlit pixel is the source
# dimmed to two fifths, a block's three quarters its colour and one quarter
# the source, a cross's black or white as in the plain one; channels within
# tolerance (JPEG: PIL's decoder is not ours). Unlit and block pixels must
# both occur.
check_overlay() {
  "$PIL_PYTHON" - "$@" <<'PY'
import struct, sys, zlib
from PIL import Image
def rows(path):
    d, at, idat = open(path, "rb").read(), 8, b""
    while at < len(d):
        n, k = struct.unpack(">I4s", d[at:at + 8])
        if k == b"IHDR":
            w, h = struct.unpack(">II", d[at + 8:at + 16])
        elif k == b"IDAT":
            idat += d[at + 8:at + 8 + n]
        at += 12 + n
    raw, s = zlib.decompress(idat), 3 * w
    assert all(raw[y * (s + 1)] == 0 for y in range(h))
    return w, h, [raw[y * (s + 1) + 1:(y + 1) * (s + 1)] for y in range(h)]
plain, over, source, scale, tol = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
w, h, P = rows(plain)
assert rows(over)[:2] == (w, h)
O = rows(over)[2]
src = Image.open(source).convert("RGB")
assert -(-src.size[0] // scale) == w and -(-src.size[1] // scale) == h, (src.size, w, h)
close = lambda a, b: all(abs(i - j) <= tol for i, j in zip(a, b))
seen = set()
for y in range(h):
    for x in range(w):
        p, o = tuple(P[y][3 * x:3 * x + 3]), tuple(O[y][3 * x:3 * x + 3])
        s = src.getpixel((x * scale, y * scale))
        if p == (24, 24, 24):
            assert close(o, tuple(v * 2 // 5 for v in s)), ("unlit", x, y, p, o, s)
            seen.add("unlit")
        elif close(o, tuple((3 * c + v) // 4 for c, v in zip(p, s))):
            seen.add("block")
        else:
            assert o == p and p in ((0, 0, 0), (255, 255, 255)), ("block", x, y, p, o, s)
assert seen == {"unlit", "block"}, seen
PY
}

case_ "--overlay: a picture wider than 16384 pixels read again row by row for an overview"
if [ -n "$PIL_PYTHON" ]; then
  # 20000 x 8: bright green blocks in rows 2 to 5 of every third stretch of
  # 700 columns, colours elsewhere that vary along the row.
  "$PIL_PYTHON" -c 'from PIL import Image
w, h = 20000, 8
im = Image.new("RGB", (w, h))
im.putdata([((x * 7 + y * 29) % 256, 255 if (x // 700) % 3 == 0 and 2 <= y <= 5 else (x * 13 + y * 5) % 200,
             (x * 11) % 256) for y in range(h) for x in range(w)])
im.save("wide.png")'
  for size in 200:100 5000:4; do
    run "$PROG" --format csv --no-output --lit green=255 --picture-size "${size%:*}" --picture plain.png wide.png
    expect_status 0
    run "$PROG" --format csv --no-output --lit green=255 --picture-size "${size%:*}" --overlay --picture over.png wide.png
    expect_status 0
    check_overlay plain.png over.png wide.png "${size#*:}" 0 && pass_ || fail_ "--picture-size ${size%:*}"
  done
  run "$PROG" --no-output --lit green=255 --picture-size 200 --overlay --picture report.png wide.png
  expect_status 0
  run "$PROG" --format csv --no-output --lit green=255 --picture-size 200 --overlay --picture over.png wide.png
  expect_same_file report.png over.png
else
  echo "skipped: writing the picture (no python3 with PIL)"
fi
rm -f wide.png plain.png over.png report.png out.txt

case_ "--overlay over pictures decoded out of order or progressive: interlaced PNG and GIF, progressive JPEG"
if [ -n "$PIL_PYTHON" ]; then
  "$PIL_PYTHON" -c 'from PIL import Image
w, h = 90, 61
im = Image.new("RGB", (w, h))
im.putdata([((x * 5 + y * 3) % 256, 255 if (x // 15 + y // 10) % 3 == 0 else (x * 2 + y) % 150, (y * 4) % 256)
            for y in range(h) for x in range(w)])
im.save("progressive.jpg", quality=95, progressive=True)
im.quantize(colors=64).save("interlaced.gif", interlace=True)'
  cp "$DATA_DIR/pngsuite/ibasn2c08.png" interlaced.png
  for kind in progressive.jpg:green\>=200:1:3 interlaced.gif:green\>=200:1:0 interlaced.gif:green\>=200:4:0 \
              interlaced.png:green\>=128:1:0 interlaced.png:green\>=128:3:0; do
    IFS=: read -r file rule scale tol <<<"$kind"
    size=16384
    [ "$scale" = 1 ] || size=$(( ($("$PIL_PYTHON" -c "from PIL import Image; print(max(Image.open('$file').size))") + scale - 1) / scale ))
    run "$PROG" --format csv --no-output --lit "$rule" --picture-size "$size" --picture plain.png "$file"
    expect_status 0
    run "$PROG" --format csv --no-output --lit "$rule" --picture-size "$size" --overlay --picture over.png "$file"
    expect_status 0
    check_overlay plain.png over.png "$file" "$scale" "$tol" && pass_ || fail_ "$kind"
  done
else
  echo "skipped: writing the pictures (no python3 with PIL)"
fi
rm -f progressive.jpg interlaced.gif interlaced.png plain.png over.png out.txt

# ---- Batches

section batches

printf 'not a picture at all\n' >bad.txt
printf '\x89PNG\r\n\x1a\nbroken' >broken.png
mkdir -p batch
cp three.txt batch/a.txt
cp red.ppm batch/b.ppm
grid 3 1 101 >batch/c.txt
mkdir batch/inner
cp three.txt batch/inner/ignored.txt

case_ "a batch of three inputs, one unreadable: the other two in the table, status 1"
run "$PROG" --format csv three.txt broken.png red.ppm
expect_status 1
expect_stderr_line "blobscan: broken.png: "
expect_stdout 'path,id,tag,size,xmin,xmax,ymin,ymax,centroid_x,centroid_y,mean_x,mean_y
three.txt,1,A,2,0,1,0,0,0,0,0.5,0
three.txt,2,B,4,3,4,1,2,3,1,3.5,1.5
three.txt,3,C,2,0,1,2,2,0,2,0.5,2
red.ppm,1,A,2,0,1,0,0,0,0,0.5,0
red.ppm,2,B,1,5,5,0,0,5,0,5,0
'
expect_no_file out.txt

case_ "a folder: its regular files in name order, not its folders"
run "$PROG" --format csv batch
expect_status 0
[ "$(cut -d, -f1 "$OUT" | uniq | tr '\n' ' ')" = "path batch/a.txt batch/b.ppm batch/c.txt " ] && pass_ ||
  fail_ "paths: $(cut -d, -f1 "$OUT" | uniq | tr '\n' ' ')"
run "$PROG" --format json batch/
expect_status 0
if command -v python3 >/dev/null; then
  python3 -c '
import json, sys
t = json.load(open(sys.argv[1]))
assert [o["path"] for o in t] == ["batch/a.txt", "batch/b.ppm", "batch/c.txt"], t
assert [o["count"] for o in t] == [3, 2, 2]
' "$OUT" && pass_ || fail_ "the JSON batch does not read back"
fi

case_ "a batch is the same for every --threads"
for i in $(seq 1 12); do grid 6 2 "$(printf '%06d' $((i * 37 % 1000000)) | tr 2-9 1)" 101101 >"batch/g$i.txt"; done
for format in csv tsv json; do
  run "$PROG" --format "$format" --threads 1 batch bad.txt batch/c.txt
  expect_status 1
  expect_stderr_line "blobscan: bad.txt: line 1: the width is not a number"
  cp "$OUT" one.out
  for threads in 2 8; do
    run "$PROG" --format "$format" --threads "$threads" batch bad.txt batch/c.txt
    expect_status 1
    expect_stdout_file one.out
  done
  STATUS=0
  LITGRID_THREADS=3 "$PROG" --format "$format" batch bad.txt batch/c.txt <&- >"$OUT" 2>"$ERR" || STATUS=$?
  expect_status 1
  expect_stdout_file one.out
done
rm -rf batch bad.txt broken.png one.out red.ppm red.txt picture.bmp three.txt blocks.txt


# ---- One run, one name per file: clashes, standard output, JSON names, descriptors
section one-name

# state DIR : every entry of DIR (hidden ones included) with its inode, size,
# time and content, so that a run that wrote or created anything shows.
state() { (cd "$1" && find . -printf '%p %i %s %T@ %y\n' | LC_ALL=C sort && find . -type f -exec md5sum {} + | LC_ALL=C sort); }

mkdir -p clash/sub clash/b
grid 4 2 1001 11 >clash/g.txt
cp clash/g.txt clash/b/one.txt
cp clash/g.txt clash/b/two.txt
echo old >clash/out.txt
ln -s g.txt clash/link.txt
ln clash/g.txt clash/hard.txt
ln -s new.txt clash/dangle
# Each: arguments (run in clash/) | the one line on standard error.
for c in \
  "--format csv --table out.txt g.txt|--table out.txt is also the tagged grid's output" \
  "--format csv --table t.csv --output t.csv g.txt|--table t.csv is also the tagged grid's output" \
  "--format csv --table t.csv --picture t.csv --no-output g.txt|--picture t.csv is also the table's output" \
  "--format csv --output o.txt --table t.csv --picture ./o.txt g.txt|--picture ./o.txt is also the tagged grid's output" \
  "--output o.txt --picture sub/../o.txt g.txt|--picture sub/../o.txt is also the tagged grid's output" \
  "out.txt|input out.txt is also the tagged grid's output" \
  "--format csv ./out.txt|input ./out.txt is also the tagged grid's output" \
  "--output g.txt g.txt|input g.txt is also the tagged grid's output" \
  "--output ../clash/g.txt g.txt|input g.txt is also the tagged grid's output" \
  "--no-output --picture g.txt g.txt|input g.txt is also the picture's output" \
  "--format csv --no-output --table sub/../g.txt g.txt|input g.txt is also the table's output" \
  "--output link.txt g.txt|input g.txt is also the tagged grid's output" \
  "--format csv --no-output --table g.txt link.txt|input link.txt is also the table's output" \
  "--format csv --no-output --table hard.txt g.txt|input g.txt is also the table's output" \
  "--format csv --table dangle --output new.txt g.txt|--table dangle is also the tagged grid's output" \
  "--format csv --table b/two.txt g.txt b|input b/two.txt is also the table's output" \
  "--format json --table g.txt g.txt g.txt|input g.txt is also the table's output" \
  "--format csv --table - --output - g.txt|--table - is also the tagged grid's output" \
  "--format csv --no-output --picture - g.txt|--picture - is also the table's output" \
  "--format csv --no-output --table - --picture - g.txt|--picture - is also the table's output" \
  "--format csv --table t.csv --output - --picture - g.txt|--picture - is also the tagged grid's output" \
  "--picture - g.txt|--picture - is also the report's output" \
  ; do
  args=${c%%|*}
  case_ "clash: blobscan $args"
  before=$(state clash)
  # shellcheck disable=SC2086
  run_in clash "$PROG" $args
  expect_status 2
  expect_stderr_line "blobscan: ${c#*|}"
  expect_stdout ""
  if [ "$(state clash)" = "$before" ]; then pass_; else fail_ "the run changed clash/"; fi
done
rm -rf clash

section standard-output
case_ "'-' is standard output for every output option, ./- a file named '-'"
mkdir dash
grid 4 2 1001 11 >dash/g.txt
run_in dash "$PROG" --format csv --no-output g.txt
cp "$OUT" dash.table
run_in dash "$PROG" --format csv --no-output --table - g.txt
expect_status 0
expect_stdout_file dash.table
run_in dash "$PROG" --format csv --table t.csv --output - g.txt
expect_status 0
expect_stdout "$TAGGED"
run_in dash "$PROG" --format csv --no-output --table t.csv --picture p.png g.txt
run_in dash "$PROG" --format csv --no-output --table t.csv --picture - g.txt
expect_status 0
expect_stdout_file dash/p.png
run_in dash "$PROG" --output - g.txt
expect_stdout "$REPORT$TAGGED"
expect_only_files dash g.txt t.csv p.png
run_in dash "$PROG" --format csv --no-output --table ./- g.txt
expect_status 0
expect_stdout ""
expect_same_file dash/- dash.table
rm dash/-
run_in dash "$PROG" --output ./- g.txt
expect_stdout "$REPORT"
expect_file dash/- "$TAGGED"
run_in dash "$PROG" --no-output --picture ./- g.txt
expect_same_file dash/- dash/p.png
rm -rf dash dash.table

section json-names
case_ "JSON paths that are not UTF-8 stay apart and read back with surrogateescape"
mkdir names
for n in $'\xff.txt' $'\xfe.txt' $'caf\xc3\xa9.txt' $'caf\xe9.txt' $'\xc3.txt' $'\xed\xa0\x80.txt' plain.txt; do
  grid 4 2 1001 11 >"names/$n"
done
run "$PROG" --format json --no-output names
expect_status 0
/usr/bin/python3 -c '
import json, os, sys
raw = open(sys.argv[1], "rb").read()
table = json.loads(raw.decode("utf-8"))  # the table itself is UTF-8
got = [o["path"].encode("utf-8", "surrogateescape") for o in table]
want = sorted(b"names/" + n for n in os.listdir(b"names"))
assert got == want, (got, want)
assert len(set(o["path"] for o in table)) == len(want)
' "$OUT" && pass_ || fail_ "the JSON paths do not read back"
rm -rf names

section descriptors
# run_fd_limited N CMD ARGS... : like run, with descriptors 0, 1 and 2 alone
# open (the driver's others closed) and at most N of them.
run_fd_limited() {
  local limit=$1
  shift
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
    done
    ulimit -n "$limit"
    exec "$@"
  ) </dev/null >"$OUT" 2>"$ERR"
  STATUS=$?
}

# The sanitizers' own checks of memory need a free descriptor (a pipe) and
# fail in a process whose table is full.
if ldd "$PROG" 2>/dev/null | grep -q 'lib[at]san'; then
  echo "skipped: full descriptor table (sanitizer build)"
else
  case_ "a batch on more threads than free descriptors waits for them"
  mkdir many
  for i in $(seq 1 150); do grid 4 2 1001 $((i % 2))1 >"many/g$i.txt"; done
  for i in $(seq 1 20); do printf 'P6\n2 1\n255\n\xff\x00\x00\x00\x00\x00' >"many/p$i.ppm"; done
  run "$PROG" --format csv --no-output --threads 1 many
  cp "$OUT" many.csv
  for limit in 16 40; do
    run_fd_limited "$limit" "$PROG" --format csv --no-output --threads 64 many
    expect_status 0
    expect_no_stderr
    expect_stdout_file many.csv
  done
  case_ "a batch that can have no descriptor stops with one line"
  # 0, 1, 2 and the table's two leave none under 5.
  run_fd_limited 5 "$PROG" --format csv --no-output --threads 4 --table t.csv many
  expect_status 1
  expect_stderr_line "blobscan: no file descriptor can be had for the inputs (ulimit -n)"
  expect_no_file t.csv
  rm -rf many many.csv
fi

finish
