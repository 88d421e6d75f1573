#!/usr/bin/env bash
# install_test.sh BUILD_DIR HOST_SOURCE CXX "FLAGS" - installs the build into a
# scratch prefix, builds the example host against it with find_package(litgrid)
# and runs it on a small grid. FLAGS go to the host's compile and link lines
# (the sanitizers, when the toolkit was built with them).
set -u
build=$1 host_src=$2 cxx=$3 flags=$4
source "$CLI_LIB"
prefix=$WORK/prefix

case_ "install into a scratch prefix"
run cmake --install "$build" --prefix "$prefix"
expect_status 0
if [ -f "$prefix/include/blobscan/image.h" ] && [ -f "$prefix/include/regionrec/block.h" ] &&
   [ -f "$prefix/include/floodkit/floodkit.h" ] && [ -x "$prefix/bin/blobscan" ]; then pass_
else fail_ "headers or program missing under the prefix"; fi

case_ "host builds against the installed toolkit"
run cmake -S "$host_src" -B "$WORK/host-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
expect_status 0
run cmake --build "$WORK/host-build"
expect_status 0

case_ "host runs"
mkdir "$WORK/run"
printf '5\n3\n11000\n00011\n11011\n' >"$WORK/run/image.txt"
run_in "$WORK/run" "$WORK/host-build/host"
expect_status 0
expect_stdout "Block A: 
   Block size: 2
   X(min,max): 0,1
   Y(min.max): 0,0
   Centroid X: 0
   Centroid Y: 0
Block B: 
   Block size: 4
   X(min,max): 3,4
   Y(min.max): 1,2
   Centroid X: 3
   Centroid Y: 1
Block C: 
   Block size: 2
   X(min,max): 0,1
   Y(min.max): 2,2
   Centroid X: 0
   Centroid Y: 2
"
expect_file "$WORK/run/out.txt" "*A---
---*B
*C-BB
"

case_ "host reports a missing grid"
mkdir "$WORK/empty"
run_in "$WORK/empty" "$WORK/host-build/host"
expect_status 1

finish
