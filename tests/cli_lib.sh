# cli_lib.sh - sourced by the shell drivers that run the programs as a user would.
#
#   source "$CLI_LIB"
#   case_ "no argument"; run "$PROG"; expect_status 2; expect_stderr_line "bmpgrid: "
#   ...
#   finish
#
# Each driver runs in a fresh scratch directory ($WORK, also the working
# directory) that is removed at exit. A failed check names the case and goes
# on; finish prints "N passed, N failed" and sets the exit status.
#
# Sections: a line `section NAME` (at the start of the line, never inside a
# loop or a function) opens the section NAME, which runs to the next such line,
# and a line `setup` opens lines that make what several sections use (files,
# variables; no checks). A section may be opened again further down: it goes
# on there. A failed check names its section, and finish prints each
# section's counts. With CLI_SECTION=NAME in the environment the driver runs
# its lines before the first section, every setup and section NAME alone, in
# the order they are written: CMake registers one test per section that way
# (cmake/testing.cmake), so each section makes for itself, or takes from a
# setup, whatever it uses.

set -u
# The driver and the line that sources this file, before leaving for $WORK.
CLI_DRIVER=$(realpath -- "${BASH_SOURCE[${#BASH_SOURCE[@]}-1]}")
CLI_SOURCED_AT=${BASH_LINENO[0]}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/litgrid-cli.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1

PASSED=0
FAILED=0
CASE=""
STATUS=0
OUT="$WORK/.stdout"
ERR="$WORK/.stderr"
SECTION=""
SECTIONS=()                  # the names in the order first opened
declare -A SECTION_PASSED=() SECTION_FAILED=()

case_() { CASE="$*"; }

# section NAME : the checks from here on count for the section NAME.
section() {
  SECTION=$1
  if [ -z "${SECTION_PASSED[$1]+set}" ]; then
    SECTIONS+=("$1")
    SECTION_PASSED[$1]=0 SECTION_FAILED[$1]=0
  fi
}

# setup : lines that every section runs (see above).
setup() { SECTION=""; }

pass_() {
  PASSED=$((PASSED + 1))
  [ -z "$SECTION" ] || SECTION_PASSED[$SECTION]=$((SECTION_PASSED[$SECTION] + 1))
}
fail_() {
  FAILED=$((FAILED + 1))
  [ -z "$SECTION" ] || SECTION_FAILED[$SECTION]=$((SECTION_FAILED[$SECTION] + 1))
  printf 'FAIL [%s%s]: %s\n' "${SECTION:+$SECTION: }" "$CASE" "$*"
}

# run CMD ARGS... : runs with no standard input, keeps stdout, stderr and status.
run() {
  "$@" <&- >"$OUT" 2>"$ERR"
  STATUS=$?
}

# run_fsize_limited CMD ARGS... : like run, with a 1-block file size limit and
# SIGXFSZ ignored, so that a large write fails midway with EFBIG.
run_fsize_limited() {
  (ulimit -f 1; trap '' XFSZ; exec "$@") <&- >"$OUT" 2>"$ERR"
  STATUS=$?
}

# run_in DIR CMD ARGS... : like run, with DIR as the working directory.
run_in() {
  local dir=$1
  shift
  (cd "$dir" && exec "$@") <&- >"$OUT" 2>"$ERR"
  STATUS=$?
}

is_root() { [ "$(id -u)" = 0 ]; }

expect_status() {
  if [ "$STATUS" = "$1" ]; then pass_; else fail_ "status $STATUS, expected $1; stderr: $(head -c 400 "$ERR")"; fi
}

# expect_stdout TEXT : standard output is exactly TEXT (printf %s, so add \n yourself via $'...').
expect_stdout() {
  if [ "$(cat "$OUT"; echo x)" = "$1"x ]; then pass_; else fail_ "stdout differs: got $(head -c 400 "$OUT" | od -c | head -5)"; fi
}

expect_stdout_file() {
  if cmp -s "$OUT" "$1"; then pass_; else fail_ "stdout differs from $1"; fi
}

expect_no_stderr() {
  if [ ! -s "$ERR" ]; then pass_; else fail_ "unexpected stderr: $(head -c 400 "$ERR")"; fi
}

# expect_stderr_line PREFIX : standard error is exactly one line starting with PREFIX.
expect_stderr_line() {
  local lines
  lines=$(wc -l <"$ERR")
  if [ "$lines" = 1 ] && [ "$(head -c ${#1} "$ERR")" = "$1" ]; then pass_
  else fail_ "stderr should be one line starting '$1', got: $(head -c 400 "$ERR")"; fi
}

# expect_file PATH TEXT : the file holds exactly TEXT.
expect_file() {
  if [ -f "$1" ] && [ "$(cat "$1"; echo x)" = "$2"x ]; then pass_; else fail_ "file $1 differs or is missing"; fi
}

expect_same_file() {
  if cmp -s "$1" "$2"; then pass_; else fail_ "$1 differs from $2"; fi
}

expect_no_file() {
  if [ ! -e "$1" ]; then pass_; else fail_ "$1 should not exist"; fi
}

# expect_only_files DIR NAME... : DIR holds exactly these entries (hidden ones
# included), so that a stray temporary file is caught.
expect_only_files() {
  local dir=$1
  shift
  local got want
  got=$(cd "$dir" && ls -A | grep -v '^\.stdout$' | grep -v '^\.stderr$' | sort | tr '\n' ' ')
  want=""
  [ "$#" -gt 0 ] && want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  if [ "$got" = "$want" ]; then pass_; else fail_ "directory holds '$got', expected '$want'"; fi
}

# finish : prints the counts (each section's, then the whole) and ends the
# driver: status 0 when no check failed, 1 otherwise.
finish() {
  local name
  if [ "${#SECTIONS[@]}" -gt 1 ]; then
    for name in "${SECTIONS[@]}"; do
      echo "  section $name: ${SECTION_PASSED[$name]} passed, ${SECTION_FAILED[$name]} failed"
    done
  fi
  echo "$PASSED passed, $FAILED failed"
  [ "$FAILED" = 0 ] && exit 0
  exit 1
}

# CLI_SECTION=NAME: the driver's lines after the one that sourced this file
# up to its first section, its setups and section NAME; run here, at the top
# level of the driver, which ends with them.
if [ -n "${CLI_SECTION:-}" ]; then
  if ! grep -qE "^section[[:space:]]+$CLI_SECTION[[:space:]]*\$" "$CLI_DRIVER"; then
    echo "cli_lib.sh: $CLI_DRIVER has no section '$CLI_SECTION'"
    exit 2
  fi
  CLI_SECTION_TEXT=$(awk -v from="$CLI_SOURCED_AT" -v want="$CLI_SECTION" '
    NR <= from { next }
    /^section[ \t]/ { on = $2 == want; seen = 1 }
    /^setup[ \t]*$/ { on = 1 }
    on || !seen' "$CLI_DRIVER")
  eval "$CLI_SECTION_TEXT"$'\nfinish'
fi
