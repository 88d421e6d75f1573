#!/usr/bin/env bash
# run.sh [--out DIR] [--lit RULE] [PICTURE] - installs what is missing, builds,
# and analyses a picture (the bundled sample when none is given). See --help.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: ./run.sh [--out DIR] [--lit RULE] [--] [PICTURE]
Installs what is missing (Debian packages), builds the toolkit, and analyses
PICTURE (BMP, PNG, JPEG, TIFF, GIF, PNM, or a text grid; default: the bundled
sample samples/shapes.bmp). It prints the picture's size and lit cells, the
block table (the first rows and the count when there are many), the centroid
of the lit cells, and the files it wrote:
  NAME.txt          the text grid (bmpgrid)
  NAME_tagged.txt   the tagged grid, each block by its letter (blobscan)
  NAME_blocks.csv   every block as a table (blobscan --format csv)
  NAME_blocks.png   a picture of the blocks (blobscan --picture)
  NAME_b.txt        the outline grid (rimmark)
Grids are printed on the terminal only when they are at most 80 columns wide.

Options:
  --out DIR    where the files go (default: build/run in this folder)
  --lit RULE   which pixels are lit, e.g. 'red>=200,green<=80' (default red=255)
  -h, --help   this text
Variables:
  LITGRID_BIN  use the programs in this folder instead of building them
  RUN_ROWS     how many table rows to show (default 20)
Exit status: 0 done, 1 the picture could not be read or a file not written,
2 usage error.
EOF
}

here=$(cd "$(dirname "$0")" && pwd)
out=$here/build/run
lit=""
picture=""
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --out)
      [ $# -ge 2 ] || { echo "run.sh: --out needs a folder (try --help)" >&2; exit 2; }
      out=$2; shift 2 ;;
    --out=*) out=${1#--out=}; shift ;;
    --lit)
      [ $# -ge 2 ] || { echo "run.sh: --lit needs a rule (try --help)" >&2; exit 2; }
      lit=$2; shift 2 ;;
    --lit=*) lit=${1#--lit=}; shift ;;
    --) shift; break ;;
    *)
      [ -z "$picture" ] || { echo "run.sh: more than one picture given (try --help)" >&2; exit 2; }
      picture=$1; shift ;;
  esac
done
if [ $# -gt 0 ]; then
  [ -z "$picture" ] && [ $# -eq 1 ] || { echo "run.sh: more than one picture given (try --help)" >&2; exit 2; }
  picture=$1
fi
shown=${picture:-$here/samples/shapes.bmp}
[ -n "$picture" ] || picture=$here/samples/shapes.bmp
if [ ! -f "$picture" ] || [ ! -r "$picture" ]; then
  echo "run.sh: $shown: no such readable file" >&2
  exit 1
fi
picture=$(realpath -- "$picture")

if [ -n "${LITGRID_BIN:-}" ]; then
  bin=$LITGRID_BIN
else
  cd "$here"
  source scripts/packages.sh
  scripts/deps.sh "${BUILD_PACKAGES[@]}"
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF >/dev/null
  cmake --build build/release -j "$(nproc)" >/dev/null
  bin=$here/build/release/bin
fi

mkdir -p -- "$out"
out=$(realpath -- "$out")
name=$(basename -- "$picture")
name=${name%.*}
[ -n "$name" ] || name=picture
grid=$out/$name.txt
tagged=$out/${name}_tagged.txt
table=$out/${name}_blocks.csv
blocks_png=$out/${name}_blocks.png
outline=$out/${name}_b.txt
errors=$out/.run-errors

# Runs a program; its messages name the user's picture, not the copies here.
step() {
  local status=0
  "$@" 2>"$errors" || status=$?
  [ "$status" -eq 0 ] && return 0
  sed -e "s|$out/$name\.img|$shown|g" -e "s|$grid|$shown|g" "$errors" >&2
  rm -f -- "$errors"
  exit "$status"
}

# A picture is told by its first bytes, as the programs tell it.
magic=$(head -c 8 -- "$picture" | od -An -tx1 | tr -d ' \n')
case $magic in
  424d* | 89504e47* | ffd8ff* | 47494638* | 49492a00* | 4d4d002a* | 503[1-6]*) is_picture=1 ;;
  *) is_picture=0 ;;
esac
lit_args=()
[ -n "$lit" ] && lit_args=(--lit "$lit")
if [ "$is_picture" -eq 1 ]; then
  # bmpgrid writes beside its picture (its last three characters become
  # "txt"): a copy here keeps the user's folder as it is.
  cp -- "$picture" "$out/$name.img"
  step "$bin/bmpgrid" "${lit_args[@]}" -- "$out/$name.img"
  rm -f -- "$out/$name.img"
else
  [ -z "$lit" ] || { echo "run.sh: --lit applies to pictures; $shown is a text grid" >&2; exit 2; }
  [ "$picture" = "$grid" ] || cp -- "$picture" "$grid"
fi

width=$(sed -n 1p "$grid" | tr -dc '0-9')
height=$(sed -n 2p "$grid" | tr -dc '0-9')
step "$bin/blobscan" --format csv --table "$table" --output "$tagged" --picture "$blocks_png" -- "$grid"
step "$bin/rimmark" -- "$grid" >"$out/.centroid"
rm -f -- "$errors"

count=$(($(wc -l <"$table") - 1))
lit_cells=$(awk -F, 'NR > 1 { n += $3 } END { print n + 0 }' "$table")
echo "picture: $shown, ${width:-0} x ${height:-0} cells, $lit_cells lit"
echo "blocks: $count (4-connected)"
if [ "$count" -gt 0 ]; then
  rows=${RUN_ROWS:-20}
  head -n $((rows + 1)) "$table" | cut -d, -f1-9 |
    awk -F, '{ printf "  %-6s %-3s %9s %6s %6s %6s %6s %10s %10s\n", $1, $2, $3, $4, $5, $6, $7, $8, $9 }'
  [ "$count" -le "$rows" ] || echo "  ... and $((count - rows)) more in the table"
fi
echo "centroid of the lit cells: $(tr '\n' ' ' <"$out/.centroid" | sed 's/ $//')"
rm -f -- "$out/.centroid"
if [ "${width:-0}" -le 80 ]; then
  echo "tagged grid:"
  sed 's/^/  /' "$tagged"
  echo "outline grid:"
  sed 's/^/  /' "$outline"
fi
echo "files:"
printf '  %-13s %s\n' "text grid" "$grid" "tagged grid" "$tagged" "block table" "$table" \
  "block picture" "$blocks_png" "outline grid" "$outline"
