#!/usr/bin/env bash
# libraries_only_test.sh SOURCE_DIR CXX - configures the toolkit with
# LITGRID_PROGRAMS=OFF where pkg-config finds nothing, builds and installs it into a scratch prefix, and builds the README's host against that
# copy: the libraries need nothing beyond a C++ compiler.
set -u
src=$1 cxx=$2
source "$CLI_LIB"
nopc=$WORK/no-pkgconfig
mkdir "$nopc"
# PKG_CONFIG_LIBDIR replaces the system's search path; PKG_CONFIG_PATH would only add to it.
hide() { PKG_CONFIG_LIBDIR=$nopc PKG_CONFIG_PATH=$nopc "$@"; }

case_ "the decoding libraries are out of pkg-config's sight"
if hide pkg-config --exists libpng; then fail_ "pkg-config still finds libpng"; else pass_; fi

case_ "configure without the programs"
run hide cmake -S "$src" -B "$WORK/build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
  -DLITGRID_PROGRAMS=OFF -DLITGRID_TESTS=OFF -DLITGRID_WERROR=ON
expect_status 0
# None of the picture decoders is looked for.
decoders='^(PNG|JPEG|TIFF|GIF)_(LIBRARY|INCLUDE_DIR)'
if grep -Eq "$decoders" "$WORK/build/CMakeCache.txt"; then
  fail_ "a decoder was searched for: $(grep -E "$decoders" "$WORK/build/CMakeCache.txt" | head -3)"
else pass_; fi

case_ "build and install the libraries"
run hide cmake --build "$WORK/build" -j 4
expect_status 0
run cmake --install "$WORK/build" --prefix "$WORK/prefix"
expect_status 0
missing=""
for f in include/blobscan/image.h include/regionrec/block.h include/floodkit/floodkit.h \
  lib/libblobscan.a lib/libregionrec.a lib/libfloodkit.a lib/liblitgrid_common.a \
  lib/cmake/litgrid/litgridConfig.cmake lib/pkgconfig/litgrid.pc share/doc/litgrid/copyright; do
  [ -f "$WORK/prefix/$f" ] || missing="$missing $f"
done
if [ -z "$missing" ]; then pass_; else fail_ "missing under the prefix:$missing"; fi
if [ ! -e "$WORK/prefix/bin" ]; then pass_; else fail_ "programs installed: $(ls "$WORK/prefix/bin")"; fi

case_ "the README's host builds and runs against the libraries alone"
export PKG_CONFIG_PATH=$WORK/prefix/lib/pkgconfig
# shellcheck disable=SC2046 # pkg-config's answer splits into words on purpose
run "$cxx" "$src/blobscan/tests/host/main.cpp" $(pkg-config --cflags --libs litgrid) -o "$WORK/host"
expect_status 0
mkdir "$WORK/run"
printf '3\n2\n010\n011\n' >"$WORK/run/image.txt"
run_in "$WORK/run" "$WORK/host"
expect_status 0
expect_stdout "Block A: 
   Block size: 3
   X(min,max): 1,2
   Y(min.max): 0,1
   Centroid X: 1
   Centroid Y: 0
"
expect_file "$WORK/run/out.txt" "-*-
-AA
"

finish
