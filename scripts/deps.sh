#!/usr/bin/env bash
# deps.sh PACKAGE... - installs those Debian packages that are not installed yet.
# Runs apt-get as root, or through sudo for another user; does nothing when
# every package is already there.
set -euo pipefail
missing=()
for p in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "Installing missing packages: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp "${TMPDIR:-/tmp}/litgrid-apt.XXXXXX")
# The package manager's progress goes to a log, shown only when it fails.
if ! { "${sudo[@]}" apt-get update -qq && "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1 </dev/null; then
  cat "$log" >&2
  rm -f "$log"
  echo "deps.sh: could not install: ${missing[*]}" >&2
  exit 1
fi
rm -f "$log"
