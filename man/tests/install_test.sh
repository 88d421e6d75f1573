#!/usr/bin/env bash
# install_test.sh BUILD_DIR MAN1_DIR LIBRARY_PAGE - cmake --install puts the
# pages of the build, unchanged, under share/man of a scratch prefix.
set -u
build=$1 man1=$2 library_page=$3
source "$CLI_LIB"
prefix=$WORK/prefix

case_ "install into a scratch prefix"
run cmake --install "$build" --prefix "$prefix"
expect_status 0

for name in bmpgrid rimmark slopeplot blobscan; do
  case_ "$name(1) installed"
  expect_same_file "$prefix/share/man/man1/$name.1" "$man1/$name.1"
done
case_ "litgrid(3) installed"
expect_same_file "$prefix/share/man/man3/litgrid.3" "$library_page"

finish
