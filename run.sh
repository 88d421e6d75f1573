#!/usr/bin/env bash
# run.sh [OPTION]... [PICTURE] - installs what is missing, builds, and finds
# the blocks of a picture (the bundled sample when none is given). See --help.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: ./run.sh [OPTION]... [--] [PICTURE]
Installs what is missing (Debian packages), builds the toolkit, and finds the
blocks of PICTURE (BMP, PNG, JPEG, TIFF, GIF, PNM, or a text grid; default: the
bundled sample samples/shapes.bmp). It prints the picture's size and lit cells,
the block table (the first rows and the count when there are many), the
centroid of the lit cells, the grids when they fit the terminal, and the files
it wrote:
  NAME.txt          the text grid (bmpgrid)
  NAME_tagged.txt   the tagged grid, each block by its letter (blobscan)
  NAME_blocks.csv   every block as a table (blobscan --format csv)
  NAME_blocks.png   a picture of the blocks (blobscan --picture)
  NAME_b.txt        the outline grid (rimmark)

Options:
  --lit RULE        which pixels of a picture are lit (default red=255): tests
                    joined by commas, all of which must hold, each CHANNEL OP
                    VALUE. CHANNEL: red green blue alpha gray, where gray is
                    (299 red + 587 green + 114 blue + 500) / 1000 and alpha is
                    255 in a picture without one. OP: = != < <= > >=. VALUE:
                    0 to 255, or otsu with gray, the picture's own threshold by
                    Otsu's method (printed on the run). auto is gray>otsu, the
                    light objects of a dark ground (coins on black cloth);
                    gray<=otsu lights dark objects on a light ground (ink on
                    paper). Examples: auto, 'gray<=otsu', 'red>=200,green<=80'.
                    When objects that touch a bright part of the ground merge,
                    a fixed level a little above the printed one parts them.
  --connectivity N  4 (side neighbours, the default) or 8 (diagonal ones too)
  --min-size N      leave out blocks of fewer than N cells (specks of noise)
  --max-size N      leave out blocks of more than N cells
  --boxes           outline each block's box in the picture of the blocks
  --picture-size N  make the picture of the blocks at most N pixels a side
  --no-picture      write no picture of the blocks
  --no-grids        never print the grids on the terminal (by default they
                    are printed when they fit it: $COLUMNS x $LINES, else what
                    tput tells, else 80 x 24)
  --out DIR         where the files go (default: build/run in this folder)
  -h, --help        this text
Variables:
  LITGRID_BIN  use the programs in this folder instead of building them
  RUN_ROWS     how many table rows to show (default 20)
Every option of the programs: man bmpgrid, man blobscan, man rimmark (man-db
is installed with the build), or man -l build/release/man/man1/blobscan.1.
Exit status: 0 done, 1 the picture could not be read or a file not written,
2 usage error.
EOF
}

bad_usage() {
  echo "run.sh: $1 (try --help)" >&2
  exit 2
}

here=$(cd "$(dirname "$0")" && pwd)
out=$here/build/run
lit=""
picture=""
grids=1
drawn=1
scan_args=()    # passed to blobscan as they are
draw_args=()    # for the picture of the blocks
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --out | --lit | --connectivity | --min-size | --max-size | --picture-size)
      [ $# -ge 2 ] || bad_usage "$1 needs a value"
      set -- "$1=$2" "${@:3}"
      continue ;;
    --out=*) out=${1#--out=} ;;
    --lit=*) lit=${1#--lit=} ;;
    --connectivity=* | --min-size=* | --max-size=*) scan_args+=("${1%%=*}" "${1#*=}") ;;
    --picture-size=*) draw_args+=(--picture-size "${1#*=}") ;;
    --boxes) draw_args+=(--boxes) ;;
    --no-picture) drawn=0 ;;
    --no-grids) grids=0 ;;
    --) shift; break ;;
    *)
      [ -z "$picture" ] || bad_usage "more than one picture given"
      picture=$1 ;;
  esac
  shift
done
if [ $# -gt 0 ]; then
  [ -z "$picture" ] && [ $# -eq 1 ] || bad_usage "more than one picture given"
  picture=$1
fi
[ "$drawn" -eq 1 ] || [ "${#draw_args[@]}" -eq 0 ] || bad_usage "--boxes and --picture-size draw the picture that --no-picture leaves out"
case $out in /*) ;; *) out=$PWD/$out ;; esac   # as given, before the build's cd
sample=$here/samples/shapes.bmp
[ "$PWD" != "$here" ] || sample=samples/shapes.bmp   # as the README shows it
shown=${picture:-$sample}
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
  bin=$here/build/release/bin
  # The compilers' progress goes to a log, shown only when the build fails.
  mkdir -p build/release
  log=build/release/run-build.log
  { cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DLITGRID_TESTS=OFF &&
    cmake --build build/release -j "$(nproc)"; } >"$log" 2>&1 &
  build=$!
  if [ ! -x "$bin/blobscan" ]; then
    echo "building litgrid (first run, about 20 s)..."
  else
    # A later run rebuilds what changed, mostly nothing: a line only when
    # that takes a while.
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
      kill -0 "$build" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$build" 2>/dev/null; then echo "building litgrid (what changed since the last build)..."; fi
  fi
  if ! wait "$build"; then
    cat "$log" >&2
    echo "run.sh: the build failed (its log: $here/$log)" >&2
    exit 1
  fi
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
# run.sh's own side files (messages, the copy of the picture, the summary)
# live in a folder of its own, made fresh, so that nothing another user left
# in a shared --out folder is written through.
scratch=$(mktemp -d -- "$out/.run.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT
errors=$scratch/errors
rm -f -- "$blocks_png"   # a picture of an earlier run is not this one's

# Runs a program; its messages name the user's picture, not the copies here.
step() {
  local status=0
  "$@" 2>"$errors" || status=$?
  [ "$status" -eq 0 ] && return 0
  sed -e "s|$scratch/$name\.img|$shown|g" -e "s|$scratch/$name\.txt|$shown|g" -e "s|$grid|$shown|g" "$errors" >&2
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
summary=""
if [ "$is_picture" -eq 1 ]; then
  # bmpgrid writes beside its picture (its last three characters become
  # "txt"): a copy here keeps the user's folder as it is. Its summary tells
  # the picture's levels, the rule applied and the lit pixels.
  cp -- "$picture" "$scratch/$name.img"
  step "$bin/bmpgrid" --summary "${lit_args[@]}" -- "$scratch/$name.img" >"$scratch/summary"
  summary=$(cat "$scratch/summary")
  mv -f -- "$scratch/$name.txt" "$grid"   # a rename: a link at the name is replaced, not followed
else
  [ -z "$lit" ] || bad_usage "--lit applies to pictures; $shown is a text grid"
  if [ "$picture" != "$grid" ]; then
    cp -- "$picture" "$scratch/$name.txt"
    mv -f -- "$scratch/$name.txt" "$grid"
  fi
fi

width=$(sed -n 1p "$grid" | tr -dc '0-9')
height=$(sed -n 2p "$grid" | tr -dc '0-9')
width=${width:-0} height=${height:-0}
picture_args=()
[ "$drawn" -eq 0 ] || picture_args=(--picture "$blocks_png" "${draw_args[@]}")
step "$bin/blobscan" --format csv --table "$table" --output "$tagged" "${picture_args[@]}" "${scan_args[@]}" -- "$grid"
step "$bin/rimmark" -- "$grid" >"$scratch/centroid"

count=$(($(wc -l <"$table") - 1))
if [ -n "$summary" ]; then
  lit_cells=${summary##* lit }
  rule=${summary##* rule }
  rule=${rule%% lit *}
  levels=${summary%% rule *}
else
  lit_cells=$(tail -n +3 -- "$grid" | tr -cd 1 | wc -c)
fi
line="picture: $shown, $width x $height cells, $lit_cells lit"
if [ -n "$summary" ]; then
  line="$line by $rule"
  # The level that stands for otsu: the applied test in the place of the
  # first test given with otsu.
  IFS=, read -ra given <<<"${lit:-red=255}"
  IFS=, read -ra applied <<<"$rule"
  for i in "${!given[@]}"; do
    case ${given[i]} in
      auto | *otsu) line="$line (the picture's Otsu level is ${applied[i]##*[!0-9]})"; break ;;
    esac
  done
fi
echo "$line"
if [ "$lit_cells" -eq 0 ]; then
  case ,$lit, in *otsu* | *,auto,*) by_level=1 ;; *) by_level=0 ;; esac
  if [ -n "$summary" ] && [ "$by_level" -eq 0 ]; then
    echo "no pixel is lit by $rule; the picture holds $levels: try --lit auto (light objects on a dark ground) or --lit 'gray<=otsu' (dark on light)"
  elif [ -n "$summary" ]; then
    # otsu lit nothing: the levels tell why (one grey level, or another test).
    echo "no pixel is lit by $rule; the picture holds $levels: try a rule of those levels"
  else
    echo "no cell is lit: a text grid lights only the cells '1'"
  fi
fi
kept=""
for ((i = 0; i < ${#scan_args[@]}; i += 2)); do
  case ${scan_args[i]} in
    --min-size) kept="$kept, at least ${scan_args[i + 1]} cells" ;;
    --max-size) kept="$kept, at most ${scan_args[i + 1]} cells" ;;
  esac
done
connectivity=$(printf '%s\n' "${scan_args[@]}" | awk 'prev == "--connectivity" { c = $0 } { prev = $0 } END { print c ? c : 4 }')
echo "blocks: $count (${connectivity}-connected$kept)"
if [ "$count" -gt 0 ]; then
  rows=${RUN_ROWS:-20}
  head -n $((rows + 1)) "$table" | cut -d, -f1-9 |
    awk -F, '{ printf "  %-6s %-3s %9s %6s %6s %6s %6s %10s %10s\n", $1, $2, $3, $4, $5, $6, $7, $8, $9 }'
  [ "$count" -le "$rows" ] || echo "  ... and $((count - rows)) more in the table"
fi
if [ "$lit_cells" -eq 0 ]; then
  echo "centroid of the lit cells: none"
else
  echo "centroid of the lit cells: $(tr '\n' ' ' <"$scratch/centroid" | sed 's/ $//')"
fi

# The grids come after the table, and only when each fits the terminal
# whole (its rows indented by two, a title line above): a grid that scrolls
# the table away helps no one, and the files hold them.
columns=${COLUMNS:-}
lines=${LINES:-}
if [ -t 1 ]; then
  [ -n "$columns" ] || columns=$(tput cols 2>/dev/null || true)
  [ -n "$lines" ] || lines=$(tput lines 2>/dev/null || true)
fi
case $columns in '' | *[!0-9]*) columns=80 ;; esac
case $lines in '' | *[!0-9]*) lines=24 ;; esac
if [ "$grids" -eq 1 ] && [ "$((width + 2))" -le "$columns" ] && [ "$((height + 1))" -le "$lines" ]; then
  echo "tagged grid:"
  sed 's/^/  /' "$tagged"
  echo "outline grid:"
  sed 's/^/  /' "$outline"
elif [ "$grids" -eq 1 ]; then
  echo "grids: in the files below ($width x $height cells do not fit this $columns x $lines terminal)"
fi
echo "files:"
printf '  %-13s %s\n' "text grid" "$grid" "tagged grid" "$tagged" "block table" "$table"
[ "$drawn" -eq 0 ] || printf '  %-13s %s\n' "block picture" "$blocks_png"
printf '  %-13s %s\n' "outline grid" "$outline"
