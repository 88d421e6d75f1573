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

set -u
WORK=$(mktemp -d "${TMPDIR:-/tmp}/litgrid-cli.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1

PASSED=0
FAILED=0
CASE=""
STATUS=0
OUT="$WORK/.stdout"
ERR="$WORK/.stderr"

case_() { CASE="$*"; }

pass_() { PASSED=$((PASSED + 1)); }
fail_() {
  FAILED=$((FAILED + 1))
  printf 'FAIL [%s]: %s\n' "$CASE" "$*"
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

finish() {
  echo "$PASSED passed, $FAILED failed"
  [ "$FAILED" = 0 ]
}
