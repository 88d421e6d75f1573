#!/usr/bin/env bash
# deb_test.sh BUILD_DIR VERSION SAMPLE.bmp CXX "FLAGS" - builds the Debian
# package from the build tree, checks its control fields and that it holds
# exactly what "cmake --install" installs, unpacks it into a scratch folder and
# runs the programs from there on the sample (their results compared with the
# build tree's programs), and builds a host with the unpacked pkg-config file.
# FLAGS go to the host's compile and link lines. Exits 77 (skipped) when the
# Debian tools are missing.
set -u
build=$1 version=$2 sample=$3 cxx=$4 flags=$5
for tool in dpkg-deb dpkg cpack; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (the Debian package tools, package dpkg)"
    exit 77
  fi
done
source "$CLI_LIB"
arch=$(dpkg --print-architecture)

# The install manifest is made at configure time, by the user who builds; an
# install or a package then writes it in place, so that "sudo cmake
# --install" keeps it the user's and a later cpack or user install can write it.
manifest=$build/install_manifest.txt
case_ "the build folder holds its install manifest from the start"
if [ -f "$manifest" ]; then pass_; else fail_ "no $manifest after configure"; fi
inode=$(stat -c %i "$manifest" 2>/dev/null)

case_ "cpack builds the package"
run cpack -G DEB --config "$build/CPackConfig.cmake" -B "$WORK/pkg"
expect_status 0
deb=$WORK/pkg/litgrid_${version}_$arch.deb
if [ -f "$deb" ]; then pass_; else fail_ "no $deb: $(ls "$WORK/pkg")"; fi

case_ "control fields"
run dpkg-deb -f "$deb" Package Version Architecture
expect_status 0
expect_stdout "Package: litgrid
Version: $version
Architecture: $arch
"
run dpkg-deb -I "$deb"
expect_status 0
# Depends names each decoding library's runtime with a version, as
# dpkg-shlibdeps finds it, and no desktop decoding framework.
for lib in 'libpng16-16' 'libjpeg62-turbo' 'libtiff6' 'libgif7'; do
  if grep -Eq "^ Depends:.*$lib \(>= [0-9][0-9a-z.:~+-]*\)" "$OUT"; then pass_
  else fail_ "Depends lacks a versioned $lib: $(grep Depends "$OUT")"; fi
done
if grep -Eq '^ Depends:.*(gdk-pixbuf|glib)' "$OUT"; then fail_ "Depends names $(grep Depends "$OUT")"; else pass_; fi
for field in Maintainer Section; do
  if grep -Eq "^ $field: .+" "$OUT"; then pass_; else fail_ "no $field"; fi
done
if grep -Eq '^ Description: .+' "$OUT" && grep -Eq '^  .*blobscan' "$OUT"; then pass_
else fail_ "Description lacks its summary or its long text"; fi

case_ "the package holds everything that is installed"
run cmake --install "$build" --prefix "$WORK/installed"
expect_status 0
run dpkg-deb -x "$deb" "$WORK/root"
expect_status 0
# The Python package goes to Debian's folder for packages under /usr, and to
# the versioned folder Debian's python3 reads under any other prefix.
(cd "$WORK/installed" && find . -type f | sed -E 's#^\./lib/python3\.[0-9]+/dist-packages/#./lib/python3/dist-packages/#' |
  sort) >"$WORK/installed.list"
(cd "$WORK/root/usr" && find . -type f | sort) >"$WORK/package.list"
if cmp -s "$WORK/installed.list" "$WORK/package.list"; then pass_
else fail_ "package and install differ: $(diff "$WORK/installed.list" "$WORK/package.list" | head -5 | tr '\n' ' ')"; fi
if [ -f "$WORK/root/usr/share/doc/litgrid/copyright" ]; then pass_; else fail_ "no copyright file"; fi
case_ "cpack and cmake --install write the manifest in place"
if [ "$(stat -c %i "$manifest")" = "$inode" ]; then pass_
else fail_ "$manifest was replaced, not written in place: under sudo it would become root's"; fi

# The programs of the package against those of the build tree, on the sample:
# picture to grid, the grid's blocks, its outline.
bin=$WORK/root/usr/bin
mkdir "$WORK/pkgrun" "$WORK/treerun"
cp "$sample" "$WORK/pkgrun/shapes.bmp"
cp "$sample" "$WORK/treerun/shapes.bmp"
for where in pkgrun treerun; do
  if [ "$where" = pkgrun ]; then dir=$bin; else dir=$build/bin; fi
  case_ "$where: bmpgrid on the sample"
  run_in "$WORK/$where" "$dir/bmpgrid" shapes.bmp
  expect_status 0
  case_ "$where: blobscan on its grid"
  run_in "$WORK/$where" "$dir/blobscan" shapes.txt
  expect_status 0
  cp "$OUT" "$WORK/$where/report"
  case_ "$where: rimmark on its grid"
  run_in "$WORK/$where" "$dir/rimmark" shapes.txt
  expect_status 0
  cp "$OUT" "$WORK/$where/centroid"
done
case_ "the packaged programs give the build's results"
for f in shapes.txt report out.txt shapes_b.txt centroid; do
  expect_same_file "$WORK/pkgrun/$f" "$WORK/treerun/$f"
done
if grep -q '^Block A: $' "$WORK/pkgrun/report" && grep -q '^xCentroid: ' "$WORK/pkgrun/centroid"; then pass_
else fail_ "the sample's report or centroid is missing"; fi

case_ "a host builds with the unpacked pkg-config file"
pc_dir=$(dirname "$(find "$WORK/root" -name litgrid.pc)")
# shellcheck disable=SC2046,SC2086 # the flags split into words on purpose
run "$cxx" $flags "$(dirname "$0")/../blobscan/tests/host/main.cpp" \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs litgrid) -o "$WORK/host"
expect_status 0
printf '3\n1\n101\n' >"$WORK/pkgrun/image.txt"
run_in "$WORK/pkgrun" "$WORK/host"
expect_status 0
expect_file "$WORK/pkgrun/out.txt" "*-*
"

# The Python module, in a build that has it: in Debian's place, and the
# Pythons it needs recommended (the programs run without them).
if ls "$WORK/root/usr/lib/python3/dist-packages/litgrid/"_litgrid*.so >/dev/null 2>&1; then
  case_ "the Python module is packaged and its Python recommended"
  run dpkg-deb -f "$deb" Recommends
  expect_status 0
  if grep -Eq '^python3 \(>= 3\.[0-9]+\), python3 \(<< 3\.[0-9]+\), python3-numpy$' "$OUT"; then pass_
  else fail_ "Recommends: $(cat "$OUT")"; fi
fi

finish
