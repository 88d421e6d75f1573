#!/usr/bin/env bash
# pages_test.sh MAN1_DIR LIBRARY_PAGE SAMPLE_BMP PROGRAM... - the manual pages
# against the programs: every option spelling, operand and exit status of a
# program's --help is in the matching section of its rendered page, every page
# (the library page included) renders without a warning, and the examples run
# on the sample picture. Give bmpgrid first: its example makes the grid that
# the others' examples read.
set -u
man1=$1 library_page=$2 sample=$3
shift 3
source "$CLI_LIB"
examples=$WORK/examples
mkdir "$examples"
cp -- "$sample" "$examples/shapes.bmp"

# render PAGE : the page as plain text, lines long enough that no word of a
# paragraph is broken or hyphenated.
render() { groff -man -Tascii -P-cbou -rLL=400n -rHY=0 "$1" 2>/dev/null; }

# section TITLE : the lines of rendered standard input under the heading TITLE.
section() { awk -v title="$1" '/^[A-Z]/ { on = ($0 == title); next } on'; }

# help_items HEADING : the first column of the lines under HEADING of a help
# text on standard input ("-h, --help", "--threads N", "3").
help_items() {
  awk -v heading="$1" '/^[^ ]/ { on = ($0 == heading); next }
    on && /^  [^ ]/ { sub(/^  /, ""); sub(/  .*/, ""); print }'
}

for page in "$man1"/*.1 "$library_page"; do
  name=$(basename "$page")
  case_ "$name renders without warnings (groff)"
  run groff -man -ww -z -rCHECKSTYLE=3 "$page"
  expect_status 0
  expect_no_stderr
  if command -v man >/dev/null; then
    case_ "$name renders without warnings (man -l)"
    run env MANWIDTH=80 man --warnings -l "$page"
    expect_status 0
    expect_no_stderr
  fi
  if command -v lexgrog >/dev/null; then
    case_ "$name has a NAME line that whatis reads"
    # lexgrog fails when its standard input is closed, so it gets an empty one.
    lexgrog "$page" </dev/null >"$OUT" 2>"$ERR"
    STATUS=$?
    expect_status 0
    if grep -q ' - .' "$OUT"; then pass_; else fail_ "lexgrog: $(cat "$OUT")"; fi
  fi
done

for program in "$@"; do
  name=$(basename "$program")
  page=$man1/$name.1
  case_ "$name has a page"
  if [ -f "$page" ]; then pass_; else fail_ "no $page"; continue; fi
  run "$program" --help
  expect_status 0
  help=$(cat "$OUT")
  text=$(render "$page")

  # Words of the OPTIONS section, one per line, commas dropped.
  option_words=$(printf '%s\n' "$text" | section OPTIONS | tr ',' ' ' | tr -s ' ' '\n' | grep -v '^$')
  spellings=$(printf '%s\n' "$help" | help_items "Options:" | tr ',' '\n' | awk '{ print $1 }')
  case_ "$name help has options"
  if [ -n "$spellings" ]; then pass_; else fail_ "no option read from --help"; fi
  for spelling in $spellings; do
    case_ "$name page lists option $spelling"
    if printf '%s\n' "$option_words" | grep -qxF -- "$spelling"; then pass_
    else fail_ "$spelling not in the OPTIONS section of $page"; fi
  done

  operands=$(printf '%s\n' "$help" | help_items "Operands:")
  operand_text=$(printf '%s\n' "$text" | section OPERANDS)
  while IFS= read -r operand; do
    [ -n "$operand" ] || continue
    case_ "$name page lists operand $operand"
    if printf '%s\n' "$operand_text" | grep -qwF -- "$operand"; then pass_
    else fail_ "$operand not in the OPERANDS section of $page"; fi
  done <<<"$operands"

  statuses=$(printf '%s\n' "$help" | help_items "Exit status:")
  status_tags=$(printf '%s\n' "$text" | section "EXIT STATUS" | awk '{ print $1 }')
  for status in $statuses; do
    case_ "$name page lists exit status $status"
    if printf '%s\n' "$status_tags" | grep -qxF -- "$status"; then pass_
    else fail_ "status $status not in the EXIT STATUS section of $page"; fi
  done

  case_ "$name page shows the usage line"
  usage=$(printf '%s\n' "$help" | sed -n '1s/^usage: //p')
  if printf '%s\n' "$text" | section SYNOPSIS | grep -qF -- "$usage"; then pass_
  else fail_ "'$usage' not in the SYNOPSIS of $page"; fi

  # The examples are set 4 columns past the text, which starts in column 7.
  # A plain blobscan reads image.txt: the grid bmpgrid's example made.
  [ -f "$examples/shapes.txt" ] && [ ! -e "$examples/image.txt" ] && cp "$examples/shapes.txt" "$examples/image.txt"
  while IFS= read -r command; do
    [ -n "$command" ] || continue
    read -r -a words <<<"$command"
    case_ "$name example '$command' runs"
    if [ "${words[0]}" != "$name" ]; then fail_ "the example runs ${words[0]}, not $name"; continue; fi
    run_in "$examples" "$program" "${words[@]:1}"
    expect_status 0
    expect_no_stderr
  done < <(printf '%s\n' "$text" | section EXAMPLES | sed -n 's/^           \([^ ]\)/\1/p')
done

finish
