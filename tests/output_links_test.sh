#!/usr/bin/env bash
# output_links_test.sh BMPGRID RIMMARK BLOBSCAN SAMPLE.bmp
#
# Every output of every program, planted as a symbolic link in a sticky,
# world-writable folder by a throwaway user: the run fails with status 1 and
# one line, the file the link names is unchanged or still absent, and no
# output of the run appears anywhere. The same link made by the caller is
# written through. Run as root (a user of its own is made for the links and
# removed at exit); skipped otherwise.
BMPGRID=$1 RIMMARK=$2 BLOBSCAN=$3 SAMPLE=$4
source "$CLI_LIB"

if ! is_root; then
  echo "skipped: only root can make a throwaway user whose links to plant"
  exit 77
fi
PLANTER=lgplant$$
if ! useradd --no-create-home --shell /usr/sbin/nologin "$PLANTER" 2>/dev/null; then
  echo "skipped: no throwaway user could be made (useradd)"
  exit 77
fi
# The shared folder lies outside $WORK, which only root may enter, so that
# the planter reaches it as another user of /tmp would.
SHARED=$(mktemp -d "${TMPDIR:-/tmp}/litgrid-shared.XXXXXX")
trap 'rm -rf "$WORK" "$SHARED"; userdel "$PLANTER" 2>/dev/null' EXIT
chmod 1777 "$SHARED"
mkdir victims

# plant OWNER LINK TARGET : LINK made by OWNER (the planter or root).
plant() {
  if [ "$1" = root ]; then
    ln -s "$3" "$2"
  elif command -v setpriv >/dev/null; then
    setpriv --reuid="$PLANTER" --regid="$PLANTER" --clear-groups ln -s "$3" "$2"
  else
    ln -s "$3" "$2" && chown -h "$PLANTER" "$2"
  fi
}

printf '4\n3\n0110\n0110\n0000\n' >grid.txt
# The inputs each program reads from the shared folder, its outputs named by it.
fresh_shared() {
  rm -rf "${SHARED:?}"/* "$WORK/clean"
  cp "$SAMPLE" "$SHARED/pic.bmp"
  cp grid.txt "$SHARED/g.txt"
  mkdir "$WORK/clean"
}

# One row per output kind: the program's name, the output's name in the
# shared folder, the folder to run in (shared or clean) and the command.
cases=(
  "bmpgrid|pic.txt|shared|$BMPGRID pic.bmp"
  "rimmark|g_b.txt|shared|$RIMMARK g.txt"
  "blobscan|out.txt|shared|$BLOBSCAN g.txt"
  "blobscan|o.txt|clean|$BLOBSCAN --output $SHARED/o.txt $WORK/grid.txt"
  "blobscan|t.csv|clean|$BLOBSCAN --format csv --no-output --table $SHARED/t.csv $WORK/grid.txt"
  "blobscan|t.csv|clean|$BLOBSCAN --format csv --table $SHARED/t.csv --threads 4 $WORK/grid.txt"
  "blobscan|p.png|clean|$BLOBSCAN --picture $SHARED/p.png $WORK/grid.txt"
  "blobscan|p.png|clean|$BLOBSCAN --format json --table t.json --picture $SHARED/p.png $WORK/grid.txt"
  "blobscan|o.txt|clean|$BLOBSCAN --format csv --table t.csv --output $SHARED/o.txt $WORK/grid.txt"
  "blobscan|o.txt|clean|$BLOBSCAN --picture p.png --output $SHARED/o.txt $WORK/grid.txt"
  "blobscan|t.csv|clean|$BLOBSCAN --format tsv --table $SHARED/t.csv $WORK/grid.txt $WORK/grid.txt"
)

for row in "${cases[@]}"; do
  IFS='|' read -r prog output where cmd <<<"$row"
  dir=$SHARED
  [ "$where" = clean ] && dir=$WORK/clean
  for target in victim new; do
    for owner in planter root; do
      case_ "$cmd: $output, a link of the $owner to the $target file"
      fresh_shared
      rm -f victims/*
      echo victim >victims/victim
      plant "$owner" "$SHARED/$output" "$WORK/victims/$target"
      shared_before=$(ls -A "$SHARED" | sort | tr '\n' ' ')
      # shellcheck disable=SC2086  # cmd is words on purpose
      run_in "$dir" $cmd
      if [ "$owner" = planter ]; then
        expect_status 1
        expect_stderr_line "$prog: "
        if grep -q "cannot follow symbolic link '.*$output': another user's link in a sticky world-writable directory" "$ERR"
        then pass_; else fail_ "the line does not name the link: $(cat "$ERR")"; fi
        expect_file victims/victim $'victim\n'
        expect_only_files victims victim
        expect_only_files "$WORK/clean"
        if [ "$(ls -A "$SHARED" | sort | tr '\n' ' ')" = "$shared_before" ]; then pass_
        else fail_ "the shared folder changed: $(ls -A "$SHARED" | tr '\n' ' ')"; fi
      else
        if [ "$STATUS" = 0 ]; then pass_; else fail_ "status $STATUS: $(cat "$ERR")"; fi
        if [ -L "$SHARED/$output" ] && [ -s "victims/$target" ] && ! grep -qx victim "victims/$target"
        then pass_; else fail_ "not written through the caller's own link"; fi
      fi
    done
  done
done

# A link in a folder of the output's path, planted likewise: not followed.
case_ "blobscan: a planted link to a folder on the way"
fresh_shared
rm -f victims/*
echo victim >victims/out.txt
plant planter "$SHARED/dir" "$WORK/victims"
run "$BLOBSCAN" --output "$SHARED/dir/out.txt" grid.txt
expect_status 1
expect_stderr_line "blobscan: $SHARED/dir/out.txt: cannot follow symbolic link '$SHARED/dir'"
expect_file victims/out.txt $'victim\n'
expect_only_files victims out.txt

finish
