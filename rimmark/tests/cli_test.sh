#!/usr/bin/env bash
# cli_test.sh RIMMARK - runs rimmark as a user would: the worked examples byte
# for byte, output names, line ends, every refusal with its status and no
# output left behind, failing writes, and a grid large enough that
# single-precision sums would drift.
RIMMARK=$1
source "$CLI_LIB"

# grid FILE W H ROW... : writes a text grid.
grid() {
  local file=$1
  shift
  printf '%s\n' "$@" >"$file"
}

section examples
# --- Outline grids: name, grid lines (W, H, rows), centroid lines, outline rows.
# Each entry: NAME|GRID LINES|STDOUT|OUTLINE, lines separated by spaces.
examples=(
  "square 3x3 in 7x7|7 7 0000000 0000000 0011100 0011100 0011100 0000000 0000000|3.000000 3.000000|0000000 0001000 0011100 011X110 0011100 0001000 0000000"
  "square 2x2 in 6x5, centroid truncated|6 5 000000 001100 001100 000000 000000|2.500000 1.500000|000000 00X100 001100 000000 000000"
  "one-cell ring marks its unlit hole|7 7 0000000 0111110 0100010 0100010 0100010 0111110 0000000|3.000000 3.000000|0000000 0111110 0111110 011X110 0111110 0111110 0000000"
  "lone cell is its own centroid|5 5 00000 00000 00100 00000 00000|2.000000 2.000000|00000 00000 00X00 00000 00000"
  "width below 3: border only|2 4 10 01 11 00|0.500000 1.250000|10 01 11 00"
  "height below 3: border only|5 2 01110 10001|2.000000 0.400000|01110 10001"
  "one cell|1 1 1|0.000000 0.000000|1"
  "other characters: copied on the border, unlit inside|5 4 a1b1c 1x1.1 1?1z1 #1-1!|2.000000 1.500000|a1b1c 11X11 11111 #1-1!"
  "centroid on the border: no mark|4 3 1111 0000 0000|1.500000 0.000000|1111 0110 0000"
  "no lit cell: NaN lines, no mark|4 3 0000 0x00 0000|-nan -nan|0000 0000 0000"
  "all lit: centroid truncated to (1, 1)|4 4 1111 1111 1111 1111|1.500000 1.500000|1111 1X01 1001 1111"
)
n=0
for entry in "${examples[@]}"; do
  IFS='|' read -r name lines centroid rows <<<"$entry"
  n=$((n + 1))
  read -r -a g <<<"$lines"
  read -r cx cy <<<"$centroid"
  read -r -a want <<<"$rows"
  grid "ex$n.txt" "${g[@]}"
  case_ "$name"; run "$RIMMARK" "ex$n.txt"
  expect_status 0; expect_no_stderr
  expect_stdout "xCentroid: $cx"$'\n'"yCentroid: $cy"$'\n'
  expect_file "ex${n}_b.txt" "$(printf '%s\n' "${want[@]}")"$'\n'
done

# A grid of mixed counts, checked against the rule applied cell by cell.
grid mixed.txt 6 6 110011 111001 011110 100101 111111 001100
case_ "mixed counts"; run "$RIMMARK" mixed.txt
expect_status 0
expect_file mixed_b.txt $'110011\n101111\n01X110\n110001\n111111\n001100\n'

# --- Line ends: CR LF, no final line feed, and bytes after the last row give
# the same as the plain grid.
setup
grid plain.txt 5 4 00000 01110 01110 00000
printf '5\r\n4\r\n00000\r\n01110\r\n01110\r\n00000\r\n' >crlf.txt
printf '5\n4\n00000\n01110\n01110\n00000' >nofinal.txt
printf '5\n4\n00000\n01110\n01110\n00000\nnot a row\n\n' >trailing.txt
run "$RIMMARK" plain.txt
cp .stdout plain.out
section line-ends
for f in crlf nofinal trailing; do
  case_ "line ends: $f"; run "$RIMMARK" $f.txt
  expect_status 0; expect_no_stderr; expect_stdout_file plain.out; expect_same_file ${f}_b.txt plain_b.txt
done
case_ "outline lines end with a line feed only"; expect_file crlf_b.txt $'00000\n01X10\n01110\n00000\n'

section names
# --- Output names: the last four characters are replaced, whatever they are.
mkdir -p names/data
grid names/picture.dat 3 1 010
grid names/a.gr 3 1 010
grid names/data/run1.txt 3 1 010
grid names/x_b.txt 3 1 010
for pair in "picture.dat picture_b.txt" "a.gr _b.txt" "data/run1.txt data/run1_b.txt" "x_b.txt x_b_b.txt"; do
  read -r in out <<<"$pair"
  case_ "output name of $in"; run_in names "$RIMMARK" "$in"
  expect_status 0; expect_file "names/$out" $'010\n'
done
case_ "outputs land beside their inputs only"
expect_only_files names picture.dat picture_b.txt a.gr _b.txt data x_b.txt x_b_b.txt
expect_only_files names/data run1.txt run1_b.txt

section options
# --- Options and usage errors (status 2).
case_ "--help"; run "$RIMMARK" --help; expect_status 0; expect_no_stderr
[ "$(head -c 15 .stdout)" = "usage: rimmark " ] && pass_ || fail_ "help text: $(head -c 80 .stdout)"
case_ "-h"; run "$RIMMARK" -h; expect_status 0
case_ "--version"; run "$RIMMARK" --version; expect_status 0; expect_no_stderr
grep -qx 'rimmark [0-9][0-9.]*' .stdout && pass_ || fail_ "version line: $(cat .stdout)"
case_ "arguments after the grid are ignored"; run "$RIMMARK" plain.txt extra -x
expect_status 0; expect_stdout_file plain.out
case_ "--help after the grid is still help"; run "$RIMMARK" plain.txt --help
expect_status 0; expect_no_stderr
[ "$(head -c 15 .stdout)" = "usage: rimmark " ] && pass_ || fail_ "help text: $(head -c 80 .stdout)"

section threads
# --- Threads: --threads N or LITGRID_THREADS; every count gives the same
# bytes, and a malformed grid the same message. The grid spans several read
# and write bands.
awk 'BEGIN { w = 2003; h = 1601; print w; print h; srand(7)
  for (y = 0; y < h; y++) { s = ""; for (x = 0; x < w; x++) s = s ((rand() < 0.3 || (x > 500 && x < 900)) ? "1" : "0"); print s } }' >wide.txt
run env -u LITGRID_THREADS "$RIMMARK" --threads 1 wide.txt
cp .stdout wide.out && cp wide_b.txt wide_one_b.txt
for args in "--threads 2" "--threads=7" "--threads 16" "--threads 1024" "LITGRID_THREADS=3" "LITGRID_THREADS=" ""; do
  case_ "threads: $args"
  if [[ $args == LITGRID* ]]; then
    run env "$args" "$RIMMARK" wide.txt
  else
    # shellcheck disable=SC2086
    run "$RIMMARK" $args wide.txt
  fi
  expect_status 0; expect_no_stderr; expect_stdout_file wide.out; expect_same_file wide_b.txt wide_one_b.txt
done
case_ "threads: --threads wins over a bad LITGRID_THREADS"
run env LITGRID_THREADS=many "$RIMMARK" --threads 4 wide.txt
expect_status 0; expect_same_file wide_b.txt wide_one_b.txt
awk 'NR == 900 { print substr($0, 2); next } { print }' wide.txt >wide_short.txt
awk 'NR == 700 { print substr($0, 2) "\r"; next } { print }' wide.txt >wide_cr.txt
awk 'NR == 700 { print $0 "\r"; next } { print }' wide.txt >wide_crlf.txt
for f in wide_short wide_cr wide_crlf; do
  run "$RIMMARK" --threads 1 $f.txt
  one_status=$STATUS
  cp .stderr $f.err && cp .stdout $f.out
  [ -e ${f}_b.txt ] && mv ${f}_b.txt ${f}_one_b.txt
  for t in 2 5 15; do
    case_ "threads: $f.txt with $t threads as with one"
    run "$RIMMARK" --threads $t $f.txt
    expect_status "$one_status"; expect_stdout_file $f.out
    cmp -s .stderr $f.err && pass_ || fail_ "stderr: $(cat .stderr), not $(cat $f.err)"
    if [ -e ${f}_one_b.txt ]; then expect_same_file ${f}_b.txt ${f}_one_b.txt; else expect_no_file ${f}_b.txt; fi
  done
done
for pair in "wide_short|line 900 has 2002 cells, expected 2003" "wide_cr|line 700 has 2002 cells, expected 2003" "wide_crlf|"; do
  IFS='|' read -r f line <<<"$pair"
  case_ "threads: what one thread says of $f.txt"
  want=""
  [ -n "$line" ] && want="rimmark: $f.txt: $line"
  [ "$(cat $f.err)" = "$want" ] && pass_ || fail_ "got: $(cat $f.err)"
done
mkdir threads
grid threads/g.txt 3 1 010
thread_cases=(
  "--threads 0|rimmark: --threads: '0' is not a whole number from 1 to 1024"
  "--threads 1025|rimmark: --threads: '1025' is not a whole number from 1 to 1024"
  "--threads=x|rimmark: --threads: 'x' is not a whole number from 1 to 1024"
  "LITGRID_THREADS=0|rimmark: LITGRID_THREADS: '0' is not a whole number from 1 to 1024"
  "LITGRID_THREADS=2x|rimmark: LITGRID_THREADS: '2x' is not a whole number from 1 to 1024"
)
for entry in "${thread_cases[@]}"; do
  IFS='|' read -r args line <<<"$entry"
  case_ "usage: $args"
  # shellcheck disable=SC2086
  if [[ $args == LITGRID* ]]; then run_in threads env "$args" "$RIMMARK" g.txt; else run_in threads "$RIMMARK" $args g.txt; fi
  expect_status 2; expect_stderr_line "$line"; expect_only_files threads g.txt
done
case_ "usage: --threads without its value"; run_in threads "$RIMMARK" g.txt --threads
expect_status 2; expect_stderr_line "rimmark: --threads: a value N is needed"; expect_only_files threads g.txt

section dashed
# --- Dashed names are grids: only -h, --help and --version are options.
mkdir dashed
grid dashed/-g.txt 3 1 010
grid dashed/--help 3 1 010
for args in "-g.txt|-g_b.txt" "-- -g.txt|-g_b.txt" "-- --help|--_b.txt"; do
  IFS='|' read -r line out <<<"$args"
  case_ "dashed grid: rimmark $line"
  # shellcheck disable=SC2086
  run_in dashed "$RIMMARK" $line
  expect_status 0; expect_no_stderr; expect_stdout $'xCentroid: 1.000000\nyCentroid: 0.000000\n'
  expect_file "dashed/$out" $'010\n'
  rm -f "dashed/$out"
done
case_ "dashed name that does not exist"; run_in dashed "$RIMMARK" -x.txt
expect_status 1; expect_stderr_line "rimmark: -x.txt: cannot open: No such file or directory"
expect_only_files dashed -g.txt --help

mkdir usage
grid usage/abc 3 1 010
usage_cases=(
  "no argument||rimmark: usage: rimmark GRID"
  "name under four characters|abc|rimmark: abc: the name is shorter than four characters"
)
for entry in "${usage_cases[@]}"; do
  IFS='|' read -r name arg line <<<"$entry"
  case_ "usage: $name"
  if [ -n "$arg" ]; then run_in usage "$RIMMARK" "$arg"; else run_in usage "$RIMMARK"; fi
  expect_status 2; expect_stderr_line "$line"; expect_only_files usage abc
done

section refusals
# --- Refusals of the input (status 1): one line naming the file and the
# line, and no output file.
mkdir bad
printf '3\n2\n01\n000\n' >bad/short.txt
printf '3\n2\n000\n0101\n' >bad/long.txt
printf '3\n3\n010\n000\n' >bad/rows.txt
printf 'three\n2\n010\n000\n' >bad/width.txt
printf '3\n0\n' >bad/zero.txt
printf '3\n-4\n' >bad/negative.txt
printf '2000000000\n2000000000\n' >bad/bomb.txt
printf '3\r\n2\r\n01\r\n000\r\n' >bad/crshort.txt
: >bad/empty.txt
mkdir bad/dir.txt
bad_cases=(
  "short.txt|short.txt: line 3 has 2 cells, expected 3"
  "long.txt|long.txt: line 4 has 4 cells, expected 3"
  "rows.txt|rows.txt: line 5 is missing: the file ends after 2 of 3 rows"
  "width.txt|width.txt: line 1: the width is not a number"
  "zero.txt|zero.txt: line 2: the height 0 is below 1"
  "negative.txt|negative.txt: line 2: the height -4 is below 1"
  "bomb.txt|bomb.txt: line 2: a grid of 2000000000 x 2000000000 cells is beyond the limit of 4294967296 cells"
  "crshort.txt|crshort.txt: line 3 has 2 cells, expected 3"
  "empty.txt|empty.txt: line 1 is missing: the file ends before the width"
  "none.txt|none.txt: cannot open: No such file or directory"
  "dir.txt|dir.txt: cannot read: Is a directory"
)
all_bad=(short.txt long.txt rows.txt width.txt zero.txt negative.txt bomb.txt crshort.txt empty.txt dir.txt)
for entry in "${bad_cases[@]}"; do
  IFS='|' read -r file line <<<"$entry"
  case_ "refused: $file"; run_in bad "$RIMMARK" "$file"
  expect_status 1; expect_stderr_line "rimmark: $line"; expect_stdout ""
  expect_only_files bad "${all_bad[@]}"
done
# Control bytes in a name are shown escaped, so that the message stays one line.
for pair in $'line\nfeed.txt|line\\nfeed.txt' $'esc\x1b[2J\r.txt|esc\\x1b[2J\\r.txt'; do
  file=${pair%%|*} shown=${pair#*|}
  case_ "refused: name $shown"; run_in bad "$RIMMARK" "$file"
  expect_status 1; expect_stderr_line "rimmark: $shown: cannot open: No such file or directory"
done
if ! is_root; then
  cp plain.txt bad/locked.txt && chmod 000 bad/locked.txt
  case_ "refused: no read permission"; run_in bad "$RIMMARK" locked.txt
  expect_status 1; expect_stderr_line "rimmark: locked.txt: cannot open: Permission denied"
  rm -f bad/locked.txt
fi

section pipes
# --- An input that never ends is refused at once; a FIFO that delivers the
# grid is read as the file would be.
case_ "refused: an endless input"
STATUS=0
timeout 20 "$RIMMARK" /dev/zero <&- >"$OUT" 2>"$ERR" || STATUS=$?
expect_status 1; expect_stderr_line "rimmark: /dev/zero: line 1: the width is not a number"; expect_stdout ""

mkdir fifo
mkfifo fifo/pipe.txt
case_ "a FIFO delivers the grid"
cat plain.txt >fifo/pipe.txt &
STATUS=0
(cd fifo && timeout 20 "$RIMMARK" pipe.txt) <&- >"$OUT" 2>"$ERR" || STATUS=$?
wait
expect_status 0; expect_stdout_file plain.out; expect_no_stderr
expect_same_file fifo/pipe_b.txt plain_b.txt
# The writer is already waiting when rimmark starts: with threads, the FIFO
# must still be opened once only, or what was sent to the first open is lost.
rm -f fifo/pipe_b.txt
case_ "a FIFO whose writer waits already, 4 threads"
cat plain.txt >fifo/pipe.txt &
sleep 0.3
STATUS=0
(cd fifo && timeout 20 "$RIMMARK" --threads 4 pipe.txt) <&- >"$OUT" 2>"$ERR" || STATUS=$?
wait
expect_status 0; expect_stdout_file plain.out; expect_no_stderr
expect_same_file fifo/pipe_b.txt plain_b.txt
rm -rf fifo

section memory
# --- Out of memory: status 1, one line, nothing left behind; both for a file
# whose size is known at once and for a pipe whose grid grows as it comes.
# Memory limits are of no use under the sanitizers, which reserve terabytes.
if ldd "$RIMMARK" 2>/dev/null | grep -q 'lib[at]san'; then
  echo "skipped: memory limit (sanitizer build)"
else
  mkdir mem
  printf '16000\n16000\n' >mem/big.txt
  truncate -s 256100000 mem/big.txt
  case_ "a grid beyond the memory limit"
  STATUS=0
  (cd mem && ulimit -v 200000 && exec "$RIMMARK" big.txt) <&- >"$OUT" 2>"$ERR" || STATUS=$?
  expect_status 1
  expect_stderr_line "rimmark: big.txt: not enough memory for a grid of 16000 x 16000 cells"
  expect_stdout ""
  expect_only_files mem big.txt
  case_ "a piped grid outgrowing the memory limit"
  STATUS=0
  row=$(printf '%016000d' 0)
  mkfifo mem/pipe.txt
  { printf '16000\n16000\n'; yes "$row" | head -n 16000; } >mem/pipe.txt 2>/dev/null &
  (cd mem && ulimit -v 200000 && exec "$RIMMARK" pipe.txt) <&- >"$OUT" 2>"$ERR" || STATUS=$?
  wait
  expect_status 1
  expect_stderr_line "rimmark: pipe.txt: not enough memory"
  expect_stdout ""
  expect_only_files mem big.txt pipe.txt
  rm -rf mem
fi

section failures
# --- A failure never touches an existing outline grid.
mkdir keep
printf '3\n2\n01\n000\n' >keep/g.txt
echo old >keep/g_b.txt
case_ "malformed input leaves the existing output"; run_in keep "$RIMMARK" g.txt
expect_status 1; expect_file keep/g_b.txt $'old\n'; expect_only_files keep g.txt g_b.txt

# A write that fails midway (file size limit): status 1, the old file stays,
# no temporary file is left.
mkdir fsize
{ echo 200; echo 100; for _ in $(seq 100); do printf '%0200d\n' 0 | tr 0 1; done; } >fsize/g.txt
echo old >fsize/g_b.txt
case_ "write fails midway"; (cd fsize && run_fsize_limited "$RIMMARK" g.txt)
expect_status 1; expect_stderr_line "rimmark: g_b.txt: cannot write output: File too large"
expect_file fsize/g_b.txt $'old\n'; expect_only_files fsize g.txt g_b.txt

mkdir outdir && cp plain.txt outdir/p.txt && mkdir outdir/p_b.txt
case_ "output name is a directory"; run_in outdir "$RIMMARK" p.txt
expect_status 1; expect_stderr_line "rimmark: p_b.txt: cannot replace output: "
expect_only_files outdir p.txt p_b.txt
if ! is_root; then
  mkdir ro && cp plain.txt ro/p.txt && chmod 555 ro
  case_ "output directory not writable"; run_in ro "$RIMMARK" p.txt
  expect_status 1; expect_stderr_line "rimmark: p_b.txt: cannot create output: Permission denied"
  chmod 755 ro
  expect_only_files ro p.txt
fi

# Standard output that cannot be written is a failure too, and the outline
# grid is then not written.
if [ -w /dev/full ]; then
  mkdir full && cp plain.txt full/p.txt
  case_ "standard output full"
  (cd full && exec "$RIMMARK" p.txt) <&- >/dev/full 2>"$ERR"
  STATUS=$?
  expect_status 1; expect_stderr_line "rimmark: standard output: No space left on device"
  expect_only_files full p.txt
fi

section large
# --- A 3000 x 3000 grid whose top-left 2000 x 2000 cells are lit: the mean
# column and row are exactly 999.5. Sums of the column and row numbers reach
# 4e9, far beyond the 2^24 up to which single-precision sums stay exact; such
# sums print 998.556702 and 999.459717.
{
  echo 3000; echo 3000
  lit=$(printf '%02000d' 0 | tr 0 1)$(printf '%01000d' 0)
  yes "$lit" | head -n 2000
  yes "$(printf '%03000d' 0)" | head -n 1000
} >large.txt
case_ "large grid: exact centroid"; run "$RIMMARK" large.txt
expect_status 0; expect_stdout $'xCentroid: 999.500000\nyCentroid: 999.500000\n'
case_ "large grid: one mark, at column 999 of row 999"
[ "$(grep -o X large_b.txt | wc -l)" = 1 ] && pass_ || fail_ "marks: $(grep -o X large_b.txt | wc -l)"
[ "$(sed -n 1000p large_b.txt | cut -c1000)" = X ] && pass_ || fail_ "mark not at (999, 999)"
# Deep inside the block every count is 9 ("0"); the block's last column and
# the one after it form the band (6 and 3).
[ "$(sed -n 500p large_b.txt)" = "1$(printf '%01998d' 0)11$(printf '%0999d' 0)" ] && pass_ || fail_ "row 499 differs"


# ---- One run, one name per file: an outline name that is the grid itself
section same-file
mkdir clash
grid clash/g.txt 3 3 111 111 111
ln -s g.txt clash/g_b.txt
ln clash/g.txt clash/h.txt
ln clash/g.txt clash/h_b.txt
for c in "clash/g.txt|clash/g_b.txt" "clash/h.txt|clash/h_b.txt"; do
  case_ "clash: the outline ${c#*|} is the grid ${c%%|*}"
  before=$(ls -li --full-time clash | md5sum; md5sum clash/g.txt)
  run "$RIMMARK" "${c%%|*}"
  expect_status 2
  expect_stderr_line "rimmark: input ${c%%|*} is also the outline grid's output"
  expect_stdout ""
  if [ "$(ls -li --full-time clash | md5sum; md5sum clash/g.txt)" = "$before" ]; then pass_; else fail_ "the run changed clash/"; fi
done
rm -rf clash

finish
