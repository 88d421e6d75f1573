#!/usr/bin/env bash
# robustness_test.sh BMPGRID RIMMARK BLOBSCAN SLOPEPLOT SAMPLE.bmp BADDIR
#
# Runs every program as a user would on inputs that are missing, unreadable,
# empty, truncated, lying about their size, or whose output cannot be written,
# and checks for each: the exit status, one clear line on standard error, and
# that nothing was written (or an existing output was left untouched). Under
# the sanitizer build a finding shows up here as extra lines and a wrong status.
BMPGRID=$1 RIMMARK=$2 BLOBSCAN=$3 SLOPEPLOT=$4 SAMPLE=$5 BADDIR=$6
source "$CLI_LIB"

# Fixtures, one set per kind of input.
mkdir in
cp "$SAMPLE" in/good.bmp
head -c 3000 "$SAMPLE" >in/truncated.bmp
# A BMP header that claims 100000 x 100000 pixels of 24 bits and holds none.
printf 'BM\x36\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00\xa0\x86\x01\x00\xa0\x86\x01\x00\x01\x00\x18\x00\x00\x00\x00\x00\x00\x00\x00\x00\x13\x0b\x00\x00\x13\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >in/bomb.bmp
{ echo 64; echo 48; for _ in $(seq 48); do printf '%064d\n' 0 | tr 0 1; done; } >in/good.txt
{ echo 8; echo 4; echo 11110000; echo 00001111; } >in/truncated.txt
printf '2000000000\n2000000000\n' >in/bomb.txt
: >in/empty.bmp
: >in/empty.txt
mkdir in/dir.bmp in/dir.txt

# One line on stderr naming the program, the status, and no file left behind.
# refused PROGRAM STATUS DIR FILE... : the run was refused; DIR holds only FILE...
refused() {
  local prog=$1 status=$2
  shift 2
  expect_status "$status"
  expect_stderr_line "$prog: "
  expect_only_files "$@"
}

all_inputs=(good.bmp truncated.bmp bomb.bmp good.txt truncated.txt bomb.txt empty.bmp empty.txt dir.bmp dir.txt)

section inputs
# --- bmpgrid and rimmark: a path on the command line, output beside it.
for prog in bmpgrid rimmark; do
  if [ "$prog" = bmpgrid ]; then exe=$BMPGRID ext=bmp; else exe=$RIMMARK ext=txt; fi
  case_ "$prog: no argument"; run "$exe"; expect_status 2; expect_stderr_line "$prog: "
  case_ "$prog: path that does not exist"; run "$exe" in/none.$ext; refused $prog 1 in "${all_inputs[@]}"
  case_ "$prog: a directory"; run "$exe" in/dir.$ext; refused $prog 1 in "${all_inputs[@]}"
  case_ "$prog: empty file"; run "$exe" in/empty.$ext; refused $prog 1 in "${all_inputs[@]}"
  case_ "$prog: truncated file"; run "$exe" in/truncated.$ext; refused $prog 1 in "${all_inputs[@]}"
  case_ "$prog: header bomb"; run "$exe" in/bomb.$ext; refused $prog 1 in "${all_inputs[@]}"
  if ! is_root; then
    cp in/good.$ext in/locked.$ext
    chmod 000 in/locked.$ext
    case_ "$prog: no read permission"; run "$exe" in/locked.$ext; refused $prog 1 in "${all_inputs[@]}" locked.$ext
    rm -f in/locked.$ext
  fi
done

section outputs
# Outputs that cannot be written: a directory in the output's place, and a
# write that fails midway; the existing output stays as it was.
mkdir in/good.tmp && cp in/good.bmp in/good.tmp/pic.bmp && mkdir in/good.tmp/pic.txt
case_ "bmpgrid: output name is a directory"; run "$BMPGRID" in/good.tmp/pic.bmp
refused bmpgrid 1 in "${all_inputs[@]}" good.tmp
rm -rf in/good.tmp
cp in/good.txt in/copy.txt && mkdir in/copy_b.txt
case_ "rimmark: output name is a directory"; run "$RIMMARK" in/copy.txt
refused rimmark 1 in "${all_inputs[@]}" copy.txt copy_b.txt
rm -rf in/copy.txt in/copy_b.txt

mkdir fsize && cp in/good.bmp fsize/p.bmp && cp in/good.txt fsize/g.txt
echo old >fsize/p.txt && echo old >fsize/g_b.txt
case_ "bmpgrid: write fails midway"; run_fsize_limited "$BMPGRID" fsize/p.bmp
expect_status 1; expect_stderr_line "bmpgrid: "; expect_file fsize/p.txt $'old\n'
case_ "rimmark: write fails midway"; run_fsize_limited "$RIMMARK" fsize/g.txt
expect_status 1; expect_stderr_line "rimmark: "; expect_file fsize/g_b.txt $'old\n'
expect_only_files fsize p.bmp p.txt g.txt g_b.txt

section bad-pictures
# Every bad picture of the corpus is refused cleanly or read whole.
for bad in "$BADDIR"/*.bmp; do
  name=${bad##*/}
  mkdir bad && cp "$bad" bad/
  case_ "bmpgrid: bad file $name"; run "$BMPGRID" "bad/$name"
  if [ "$STATUS" = 0 ]; then
    expect_no_stderr; expect_only_files bad "$name" "${name%???}txt"
  else
    refused bmpgrid 1 bad "$name"
  fi
  rm -rf bad
done

section blobscan
# --- blobscan: a grid path (or image.txt), out.txt in the working directory.
mkdir blob && cd blob
case_ "blobscan: no argument and no image.txt"; run "$BLOBSCAN"; expect_status 1; expect_stderr_line "blobscan: "; expect_only_files .
case_ "blobscan: path that does not exist"; run "$BLOBSCAN" ../in/none.txt; expect_status 1; expect_stderr_line "blobscan: "; expect_only_files .
case_ "blobscan: a directory"; run "$BLOBSCAN" ../in/dir.txt; expect_status 1; expect_stderr_line "blobscan: "; expect_only_files .
case_ "blobscan: header bomb"; run "$BLOBSCAN" ../in/bomb.txt; expect_status 1; expect_stderr_line "blobscan: "; expect_only_files .
# An empty grid is an empty image, and missing rows are unlit: both analyse.
case_ "blobscan: empty file"; run "$BLOBSCAN" ../in/empty.txt; expect_status 0; expect_no_stderr; expect_file out.txt ""
case_ "blobscan: truncated file"; run "$BLOBSCAN" ../in/truncated.txt; expect_status 0; expect_no_stderr
expect_file out.txt $'A*AA----\n----B*BB\n--------\n--------\n'
rm -f out.txt
if ! is_root; then
  cp ../in/good.txt locked.txt && chmod 000 locked.txt
  case_ "blobscan: no read permission"; run "$BLOBSCAN" locked.txt; expect_status 1; expect_stderr_line "blobscan: "; expect_only_files . locked.txt
  rm -f locked.txt
fi
echo old >out.txt
case_ "blobscan: write fails midway"; run_fsize_limited "$BLOBSCAN" ../in/good.txt
expect_status 1; expect_stderr_line "blobscan: "; expect_file out.txt $'old\n'; expect_only_files . out.txt
cd ..
# A working directory that no longer exists: out.txt has nowhere to go.
mkdir gone
case_ "blobscan: output directory does not exist"
(cd gone && rmdir ../gone && exec "$BLOBSCAN" "$WORK/in/good.txt") <&- >"$OUT" 2>"$ERR"
STATUS=$?
expect_status 1; expect_stderr_line "blobscan: "

section sigxfsz
# --- A write past the file size limit is a write failure even when the
# caller does not ignore SIGXFSZ: each program ignores it itself.
mkdir xfsz && cp in/good.bmp xfsz/p.bmp && cp in/good.txt xfsz/g.txt
for entry in "bmpgrid|$BMPGRID|p.bmp" "rimmark|$RIMMARK|g.txt" "blobscan|$BLOBSCAN|g.txt"; do
  IFS='|' read -r prog exe arg <<<"$entry"
  case_ "$prog: write past the file size limit, SIGXFSZ not ignored by the caller"
  (cd xfsz && ulimit -f 1 && trap - XFSZ && exec "$exe" "$arg") <&- >"$OUT" 2>"$ERR"
  STATUS=$?
  expect_status 1; expect_stderr_line "$prog: "; expect_only_files xfsz p.bmp g.txt
done

section help
# --- One command line and one help layout for every program.
for entry in "bmpgrid|$BMPGRID" "rimmark|$RIMMARK" "blobscan|$BLOBSCAN" "slopeplot|$SLOPEPLOT"; do
  IFS='|' read -r prog exe <<<"$entry"
  case_ "$prog: help layout"
  run "$exe" --help
  expect_status 0; expect_no_stderr
  cp "$OUT" help.txt
  if head -n 1 help.txt | grep -Eq "^usage: $prog( |\$)"; then pass_; else fail_ "usage line: $(head -n 1 help.txt)"; fi
  sections=$(grep -E '^[A-Z][a-z ]*:$' help.txt | tr '\n' '|')
  if [ "$sections" = "Operands:|Options:|Exit status:|" ]; then pass_; else fail_ "sections: $sections"; fi
  # Every item line of the sections starts its words in one column.
  columns=$(sed -n '/^Operands:$/,$p' help.txt | grep '^  [^ ]' | awk '{ match($0, /^  [^ ]+( [^ ]+)*  +/); print RLENGTH }' | sort -u | tr '\n' ' ')
  if [ "$(wc -w <<<"$columns")" = 1 ]; then pass_; else fail_ "item columns: $columns"; fi
  if grep -Eq '^  -h, --help +show this help and exit$' help.txt &&
    grep -Eq '^  --version +show the version and exit$' help.txt; then pass_; else fail_ "help and version lines"; fi
  statuses=$(sed -n '/^Exit status:$/,$p' help.txt | sed 1d | awk '{ print $1 }' | tr '\n' ' ')
  want="0 1 2 "
  [ "$prog" = blobscan ] && want="0 1 2 3 "
  if [ "$statuses" = "$want" ]; then pass_; else fail_ "exit statuses: $statuses"; fi
  if awk 'length($0) > 79 { bad = 1 } END { exit bad }' help.txt; then pass_; else fail_ "a help line is longer than 79"; fi
  run "$exe" -h
  expect_stdout_file help.txt
  rm -f help.txt

  case_ "$prog: help and version that cannot be written"
  if [ -w /dev/full ]; then
    for opt in --help -h --version; do
      "$exe" "$opt" >/dev/full 2>"$ERR" <&-
      STATUS=$?
      expect_status 1
      expect_stderr_line "$prog: cannot write standard output: No space left on device"
    done
  fi
done

section one-write
# --- Every line a program writes of its own reaches the kernel in one write(),
# so that runs sharing a terminal never interleave: a usage error, a message
# longer than the stack buffer it is made in, and the help.
long_name=$(printf 'x/%.0s' $(seq 2500))none.txt
# LeakSanitizer cannot run under ptrace: a sanitizer build checks leaks elsewhere.
traced() { ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -e trace=write -o trace.txt "$@"; }
if command -v strace >/dev/null && strace -f -o /dev/null true 2>/dev/null; then
  for entry in "bmpgrid|2|$BMPGRID" "rimmark|2|$RIMMARK" "blobscan|2|$BLOBSCAN --format" \
    "slopeplot|2|$SLOPEPLOT 0 0 99999999999 1" "rimmark|1|$RIMMARK $long_name" \
    "blobscan|1|$BLOBSCAN --grid $long_name"; do
    IFS='|' read -r prog status cmd <<<"$entry"
    case_ "$prog: one write for the line of ${cmd:0:60}"
    # shellcheck disable=SC2086  # cmd is words on purpose
    traced $cmd <&- >"$OUT" 2>"$ERR"
    STATUS=$?
    expect_status "$status"
    expect_stderr_line "$prog: "
    writes=$(grep -c 'write(2, ' trace.txt)
    if [ "$writes" = 1 ]; then pass_; else fail_ "$writes writes to standard error"; fi
  done
  for entry in "bmpgrid|$BMPGRID" "rimmark|$RIMMARK" "blobscan|$BLOBSCAN" "slopeplot|$SLOPEPLOT"; do
    IFS='|' read -r prog exe <<<"$entry"
    case_ "$prog: one write for the help"
    traced "$exe" --help <&- >"$OUT" 2>"$ERR"
    STATUS=$?
    expect_status 0
    writes=$(grep -c 'write(1, ' trace.txt)
    if [ "$writes" = 1 ]; then pass_; else fail_ "$writes writes to standard output"; fi
  done
  rm -f trace.txt
else
  echo "skipped: the one-write checks need strace, and ptrace allowed"
fi

section endless-rows
# --- A text grid whose row never ends (no line feed after the width's cells)
# is refused once it runs 1 MiB past its width, by every reader of grids:
# through a pipe, as a regular file on one thread and on several, for the
# report, the streaming table and the table with the tagged grid.
mkdir endless && cd endless
{ printf '3\n2\n'; head -c 3000000 /dev/zero; } >../zeros.txt
for entry in "|" "--threads 4|" "--format csv --no-output|" "--format csv --no-output --threads 4|" \
  "--format csv --threads 4|"; do
  IFS='|' read -r opts _ <<<"$entry"
  for input in file pipe; do
    case_ "blobscan $opts: an endless row from a $input"
    if [ "$input" = file ]; then
      # shellcheck disable=SC2086
      run "$BLOBSCAN" $opts ../zeros.txt
      name=../zeros.txt
    else
      # shellcheck disable=SC2086
      "$BLOBSCAN" $opts /dev/stdin <../zeros.txt >"$OUT" 2>"$ERR"
      STATUS=$?
      name=/dev/stdin
    fi
    expect_status 1
    expect_stderr_line "blobscan: $name: line 3 is longer than 1048579 bytes"
    expect_only_files .
  done
done
# No end at all: refused as promptly (the timeout only guards the test).
for entry in "blobscan|$BLOBSCAN|line 3 is longer than 1048579 bytes" \
  "blobscan|$BLOBSCAN --format csv --no-output|line 3 is longer than 1048579 bytes" \
  "rimmark|$RIMMARK|line 3 is longer than 4099 bytes"; do
  IFS='|' read -r prog cmd message <<<"$entry"
  case_ "$cmd: a row that never ends"
  # shellcheck disable=SC2086
  { printf '3\n2\n'; yes 0 | tr -d '\n'; } | timeout 120 $cmd /dev/stdin >"$OUT" 2>"$ERR"
  STATUS=$?
  expect_status 1
  expect_stderr_line "$prog: /dev/stdin: $message"
  expect_only_files .
done
cd .. && rm -rf endless zeros.txt

section slopeplot
# --- slopeplot reads and writes no file: only its arguments can be wrong.
case_ "slopeplot: no argument"; run "$SLOPEPLOT"; expect_status 2; expect_stdout $'incorrect input format, exiting\n'
case_ "slopeplot: value beyond int"; run "$SLOPEPLOT" 0 0 99999999999 1; expect_status 2; expect_stderr_line "slopeplot: "

finish
