#!/usr/bin/env bash
# cli_test.sh BMPGRID - runs the converter as a user would: output names,
# messages, exit statuses and what happens to files on success and failure.
SUITE=$(cd "$(dirname "$0")/../../tests/data/bmpsuite" && pwd)
PNGSUITE=$(cd "$(dirname "$0")/../../tests/data/pngsuite" && pwd)
PROG=$1
source "$CLI_LIB"

# A 2 x 2 24-bit picture: top row white, black; bottom row black, pure red.
# Rows are stored bottom row first, each padded to 8 bytes.
pic() {
  printf 'BM\x46\0\0\0\0\0\0\0\x36\0\0\0'
  printf '\x28\0\0\0\x02\0\0\0\x02\0\0\0\x01\0\x18\0\0\0\0\0\x10\0\0\0\x13\x0b\0\0\x13\x0b\0\0\0\0\0\0\0\0\0\0'
  printf '\0\0\0\0\0\xff\0\0'
  printf '\xff\xff\xff\0\0\0\0\0'
}
GRID=$'2\n2\n10\n01\n'

section names
case_ "output names: only the last three characters change"
mkdir pics
for pair in pics/cat.bmp:pics/cat.txt cat.BMP:cat.txt cat.jpeg:cat.jtxt photo:phtxt abc:txt; do
  in=${pair%%:*} out=${pair#*:}
  CASE="output name of $in"
  pic >"$in"
  run "$PROG" "$in"
  expect_status 0
  expect_stdout ""
  expect_no_stderr
  expect_file "$out" "$GRID"
done
expect_only_files pics cat.bmp cat.txt
rm -rf ./*

case_ "existing grid is rewritten on success"
pic >cat.bmp
printf 'old grid, longer than the new one\n' >cat.txt
run "$PROG" cat.bmp
expect_status 0
expect_file cat.txt "$GRID"
expect_only_files . cat.bmp cat.txt

case_ "extra operands change nothing, dashed ones included"
rm cat.txt
run "$PROG" cat.bmp more -x -
expect_status 0
expect_stdout ""
expect_file cat.txt "$GRID"
rm cat.txt

case_ "--help after the picture is still help, and nothing is written"
run "$PROG" cat.bmp --help
expect_status 0
if head -n 1 "$OUT" | grep -q '^usage: bmpgrid \[--lit RULE\] \[--summary\] \[--threads N\] PICTURE$'; then pass_; else fail_ "no usage line"; fi
expect_only_files . cat.bmp

case_ "-- then a dashed picture"
pic >./-h.bmp
pic >./--version
run "$PROG" -- -h.bmp
expect_status 0
expect_file ./-h.txt "$GRID"
run "$PROG" -- --version
expect_status 0
expect_file ./--verstxt "$GRID"
rm -f ./*

section messages
case_ "control bytes in a name are shown escaped"
run "$PROG" $'no\nsuch\t.bmp'
expect_status 1
expect_stderr_line 'bmpgrid: no\nsuch\t.bmp: No such file or directory'
expect_stdout $'Invalid file name!\n'
pic >$'two\nlines.bmp'
mkdir $'two\nlines.txt'
run "$PROG" $'two\nlines.bmp'
expect_status 1
expect_stderr_line 'bmpgrid: two\nlines.txt: cannot replace output: '
rm -rf ./*

# Reads that fail: the reason on standard error, then "Invalid file name!" on
# standard output, status 1, and an existing grid left as it was.
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x02\x08\x02\0\0\0' >png.bmp
pic | head -c 60 >short.bmp
pic | head -c 30 >header.bmp
mkdir dir.bmp
printf '<svg width="2" height="2"/>\n' >svg.bmp
for pair in "missing.bmp:No such file or directory" \
  "png.bmp:cannot decode: PNG data ends before its last row or its end chunk" \
  "svg.bmp:not a picture format this toolkit reads" \
  "short.bmp:truncated pixel data" "header.bmp:truncated header" "dir.bmp:is a directory" \
  "-hx:No such file or directory"; do
  in=${pair%%:*} reason=${pair#*:}
  CASE="unreadable picture $in"
  out=${in%???}txt
  [ -d "$in" ] || printf 'keep me\n' >"$out"
  run "$PROG" "$in"
  expect_status 1
  expect_stderr_line "bmpgrid: $in: $reason"
  expect_stdout $'Invalid file name!\n'
  if [ -d "$in" ]; then expect_no_file "$out"; else expect_file "$out" $'keep me\n'; fi
done
rm -rf ./*

case_ "the reason comes before Invalid file name!"
"$PROG" missing.bmp >both 2>&1 <&-
STATUS=$?
expect_status 1
expect_file both $'bmpgrid: missing.bmp: No such file or directory\nInvalid file name!\n'
# A PNG cut in its image data: the decoder's reason, then the line, once.
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x02\x08\x02\0\0\0\xfd\xd4\x9a\x73\0\0\0\x0cIDATx' >cut.png
"$PROG" cut.png >both 2>&1 <&-
STATUS=$?
expect_status 1
expect_file both $'bmpgrid: cut.png: cannot decode: PNG data ends before its last row or its end chunk\nInvalid file name!\n'
expect_no_file cut.txt
rm -f both cut.png

section usage
case_ "a picture named like its grid is refused and kept"
pic >pic.txt
run "$PROG" pic.txt
expect_status 2
expect_stderr_line "bmpgrid: pic.txt: "
expect_stdout ""
pic >expected.bmp
expect_same_file pic.txt expected.bmp
expect_only_files . pic.txt expected.bmp
rm -f ./*

for args in "" "ab" "x"; do
  CASE="usage error: '${args}'"
  if [ -z "$args" ]; then run "$PROG"; else run "$PROG" "$args"; fi
  expect_status 2
  expect_stderr_line "bmpgrid: "
  expect_stdout ""
  if [ -z "$(ls -A | grep -v '^\.std')" ]; then pass_; else fail_ "files written: $(ls -A)"; fi
done
case_ "usage error: empty name"
run "$PROG" ""
expect_status 2
expect_stderr_line "bmpgrid: "

for opt in -h --help; do
  case_ "$opt"
  run "$PROG" "$opt"
  expect_status 0
  if head -n 1 "$OUT" | grep -q '^usage: bmpgrid \[--lit RULE\] \[--summary\] \[--threads N\] PICTURE$'; then pass_; else fail_ "no usage line"; fi
  expect_no_stderr
done
case_ "--version"
run "$PROG" --version
expect_status 0
if grep -Eq '^bmpgrid [0-9]+\.[0-9]+\.[0-9]+$' "$OUT"; then pass_; else fail_ "got $(cat "$OUT")"; fi

section writes
# A write that fails midway: the grid of a 127 x 64 picture is larger than
# the 1-block file size limit.
case_ "write failing midway leaves the old grid"
cp "$SUITE/g/pal1.bmp" pal1.bmp
printf 'keep me\n' >pal1.txt
run_fsize_limited "$PROG" pal1.bmp
expect_status 1
expect_stderr_line "bmpgrid: pal1.txt: cannot write output: File too large"
expect_stdout ""
expect_file pal1.txt $'keep me\n'
expect_only_files . pal1.bmp pal1.txt

case_ "write failing midway leaves no grid"
rm pal1.txt
run_fsize_limited "$PROG" pal1.bmp
expect_status 1
expect_only_files . pal1.bmp
rm -f ./*

# The grid always lands in the picture's own directory, so that directory
# exists; it can still refuse new files, or the grid's name can be taken.
case_ "grid name taken by a directory"
pic >cat.bmp
mkdir cat.txt
run "$PROG" cat.bmp
expect_status 1
expect_stderr_line "bmpgrid: cat.txt: cannot replace output: "
expect_stdout ""
expect_only_files . cat.bmp cat.txt
rm -rf ./*

if ! is_root; then
  case_ "directory that refuses new files"
  mkdir ro
  pic >ro/cat.bmp
  chmod 555 ro
  run "$PROG" ro/cat.bmp
  expect_status 1
  expect_stderr_line "bmpgrid: ro/cat.txt: cannot create output: Permission denied"
  expect_only_files ro cat.bmp
  chmod 755 ro
  rm -rf ro
fi

section corpus
case_ "a corpus picture gives its full grid"
cp "$SUITE/g/rgb24.bmp" rgb24.bmp
run "$PROG" rgb24.bmp
expect_status 0
if [ "$(head -n 2 rgb24.txt | tr '\n' ' ')" = "127 64 " ] && [ "$(wc -l <rgb24.txt)" = 66 ] &&
  [ "$(tail -n +3 rgb24.txt | tr -d '01\n' | wc -c)" = 0 ] &&
  [ "$(tail -n +3 rgb24.txt | awk '{ print length($0) }' | sort -u)" = 127 ]; then pass_
else fail_ "rgb24.txt is not a 127 x 64 grid"; fi

# Pictures are told by their content: a PNG named .bmp is read as PNG.
case_ "a PNG named like a BMP"
cp "$PNGSUITE/basn3p01.png" two.bmp
run "$PROG" two.bmp
expect_status 0
expect_no_stderr
if [ "$(head -n 2 two.txt | tr '\n' ' ')" = "32 32 " ] && [ "$(wc -l <two.txt)" = 34 ]; then pass_
else fail_ "two.txt is not a 32 x 32 grid"; fi
rm -f ./*

section lit
# --lit: which pixels are lit. The test picture: white, black / black, red.
for pair in "red=255:$GRID" "red>=200,green<=80:"$'2\n2\n00\n01\n' "gray<128:"$'2\n2\n01\n11\n' \
  "alpha=255,blue!=0:"$'2\n2\n10\n00\n' "red<0:"$'2\n2\n00\n00\n' \
  "auto:"$'2\n2\n10\n00\n' "gray<=otsu:"$'2\n2\n01\n11\n'; do
  rule=${pair%%:*} grid=${pair#*:}
  CASE="--lit $rule"
  pic >cat.bmp
  run "$PROG" --lit "$rule" cat.bmp
  expect_status 0
  expect_no_stderr
  expect_file cat.txt "$grid"
  rm -f ./*
done

# The grey levels 255, 0 / 0, 76: the Otsu level is 76, by hand: splitting
# 0 0 | 76 255 gives (2 x 331)^2 / (2 x 2), 0 0 76 | 255 gives (3 x 331 -
# 4 x 76)^2 / (3 x 1), the larger.
case_ "--summary: the levels, the rule applied and its lit pixels"
pic >cat.bmp
run "$PROG" --summary --lit auto cat.bmp
expect_status 0
expect_no_stderr
expect_stdout $'red 0..255 green 0..255 blue 0..255 alpha 255..255 gray 0..255 rule gray>76 lit 1\n'
run "$PROG" --summary cat.bmp
expect_stdout $'red 0..255 green 0..255 blue 0..255 alpha 255..255 gray 0..255 rule red=255 lit 2\n'
rm -f ./*

case_ "-- ends the options"
pic >--lit
run "$PROG" -- --lit
expect_status 0
expect_file ./--txt "$GRID"
rm -f ./*

for pair in "grean>3:--lit: 'grean>3': unknown channel 'grean' (channels: red green blue alpha gray)" "red=256:--lit: 'red=256': value 256 is above 255" \
  "red=255,:--lit: empty test in the rule" "red:--lit: 'red': no comparison (= != < <= > >=) after 'red'"; do
  rule=${pair%%:*} message=${pair#*:}
  CASE="bad rule $rule"
  pic >cat.bmp
  run "$PROG" --lit "$rule" cat.bmp
  expect_status 2
  expect_stderr_line "bmpgrid: $message"
  expect_stdout ""
  expect_only_files . cat.bmp
  rm -f ./*
done
case_ "--lit without a rule"
run "$PROG" --lit
expect_status 2
expect_stderr_line "bmpgrid: --lit: a value RULE is needed"

section fifo
# A FIFO no one writes to is refused at once, not waited on.
case_ "a FIFO with no writer"
mkfifo fifo.bmp
STATUS=0
timeout 10 "$PROG" fifo.bmp >"$OUT" 2>"$ERR" || STATUS=$?
expect_status 1
expect_stderr_line "bmpgrid: fifo.bmp: not a regular file"
rm -f ./*

section threads
# The grid is the same for every thread count; a bad count is a usage error.
case_ "--threads gives the same grid for every count"
pic >cat.bmp
run "$PROG" --threads 1 cat.bmp
expect_status 0
mv cat.txt one.txt
for n in 2 3 16; do
  run "$PROG" --threads "$n" cat.bmp
  expect_status 0
  if cmp -s one.txt cat.txt; then pass_; else fail_ "--threads $n grid differs from --threads 1"; fi
done
case_ "--threads with a bad count"
run "$PROG" --threads 0 cat.bmp
expect_status 2
expect_stderr_line "bmpgrid: --threads: '0' is not a whole number from 1 to 1024"
rm -f ./*


# ---- One run, one name per file: a grid name that is the picture itself
section same-file
pic >pict.bmp
ln -s pict.bmp lnk.txt  # the grid name of lnk.bmp, a link to another picture
pic >lnk.bmp
ln pict.bmp hard.bmp
ln pict.bmp hard.txt    # the grid name of hard.bmp, a second link of it
ln -s hard.bmp sym.bmp
ln -s hard.bmp sym.txt
for c in "hard.bmp|hard.txt" "sym.bmp|sym.txt"; do
  case_ "clash: the grid ${c#*|} is the picture ${c%%|*}"
  before=$(ls -li --full-time . | md5sum; md5sum pict.bmp)
  run "$PROG" "${c%%|*}"
  expect_status 2
  expect_stderr_line "bmpgrid: picture ${c%%|*} is also the grid's output"
  if [ "$(ls -li --full-time . | md5sum; md5sum pict.bmp)" = "$before" ]; then pass_; else fail_ "the run changed the folder"; fi
done
case_ "no clash: a grid name that is a link to another file is written through"
run "$PROG" lnk.bmp
expect_status 0
rm -f ./*

finish
