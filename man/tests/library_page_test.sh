#!/usr/bin/env bash
# library_page_test.sh LIBRARY_PAGE HEADER... - every declaration in the
# SYNOPSIS of the hand-written litgrid(3) is one of the installed headers', so
# that a changed signature cannot leave the page behind.
set -u
page=$1
shift
source "$CLI_LIB"

# Whitespace carries no meaning in a declaration: compare without it.
headers=$(cat -- "$@" | tr -d ' \t\n')

synopsis=$(groff -man -Tascii -P-cbou -rLL=400n "$page" 2>/dev/null |
  awk '/^[A-Z]/ { on = ($0 == "SYNOPSIS"); next } on')
# A declaration ends in ';'; one that runs over lines breaks after a ','.
declarations=$(printf '%s\n' "$synopsis" |
  awk '{ sub(/^ +/, "") } /,[ ]*$/ { line = line $0 " "; next } /\);[ ]*$/ { print line $0 } { line = "" }')

case_ "the page declares functions"
if [ -n "$declarations" ]; then pass_; else fail_ "no declaration read from the SYNOPSIS of $page"; fi
while IFS= read -r declaration; do
  [ -n "$declaration" ] || continue
  # Members are declared inside their class, without "image::" or "block::".
  wanted=$(printf '%s' "$declaration" | sed -E 's/(^|[ (])[A-Za-z_]+::([A-Za-z_~]+\()/\1\2/' | tr -d ' \t')
  case_ "declared as in the headers: $declaration"
  case "$headers" in
    *"$wanted"*) pass_ ;;
    *) fail_ "'$wanted' is in no header" ;;
  esac
done <<<"$declarations"

# Read on an 80-column terminal, the synopsis needs no line to wrap.
case_ "the SYNOPSIS fits 80 columns"
wide=$(groff -man -Tascii -P-cbou -rLL=78n "$page" 2>/dev/null |
  awk '/^[A-Z]/ { on = ($0 == "SYNOPSIS"); next } on && length($0) > 79')
if [ -z "$wide" ]; then pass_; else fail_ "lines wider than 79 columns: $wide"; fi

finish
