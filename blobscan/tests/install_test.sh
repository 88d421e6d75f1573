#!/usr/bin/env bash
# install_test.sh BUILD_DIR HOST_SOURCE CXX "FLAGS" - installs the build into a
# scratch prefix, builds the example host against it with find_package(litgrid)
# and with pkg-config and runs both on a small grid; then builds a host that
# odr-uses image's limits as C++11, C++14 and C++17, with pkg-config and with
# CMake. FLAGS go to the host's compile and link lines (the sanitizers, when
# the toolkit was built with them).
set -u
build=$1 host_src=$2 cxx=$3 flags=$4
constants_host=$(cd "$(dirname "$0")" && pwd)/constants_host.cpp
table_host=$(cd "$(dirname "$0")" && pwd)/table_host
blobscan=$build/bin/blobscan
png=$(cd "$(dirname "$0")" && pwd)/../../tests/data/pngsuite/basn0g02.png
source "$CLI_LIB"
prefix=$WORK/prefix

case_ "install into a scratch prefix"
run cmake --install "$build" --prefix "$prefix"
expect_status 0
if [ -f "$prefix/include/blobscan/image.h" ] && [ -f "$prefix/include/regionrec/block.h" ] &&
   [ -f "$prefix/include/floodkit/floodkit.h" ] && [ -x "$prefix/bin/blobscan" ]; then pass_
else fail_ "headers or program missing under the prefix"; fi
pc=$(find "$prefix" -name litgrid.pc -path '*/pkgconfig/*')
if [ -n "$pc" ]; then pass_; else fail_ "no litgrid.pc under the prefix"; fi
export PKG_CONFIG_PATH=${pc%/*}

# Every installed header is usable on its own: it compiles alone with the
# installed include directory only, so each header it needs is installed too.
case_ "every installed header compiles on its own"
headers=$(cd "$prefix/include" && find . -name '*.h' | sed 's|^\./||' | sort)
if [ -n "$headers" ]; then pass_; else fail_ "no headers under the prefix"; fi
for h in $headers; do
  printf '#include <%s>\n' "$h" >"$WORK/alone.cpp"
  # shellcheck disable=SC2086 # the flags split into words on purpose
  run "$cxx" -std=c++17 $flags -Wall -Wextra -Wpedantic -Werror \
    -fsyntax-only -I"$prefix/include" "$WORK/alone.cpp"
  expect_status 0
done

# cmake_host SOURCE BUILD: configures and builds a host against the prefix.
cmake_host() {
  run cmake -S "$1" -B "$2" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
  expect_status 0
  run cmake --build "$2"
  expect_status 0
}

case_ "host builds against the installed toolkit"
cmake_host "$host_src" "$WORK/host-build"

expected_report="Block A: 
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
expected_grid="*A---
---*B
*C-BB
"
mkdir "$WORK/run"
printf '5\n3\n11000\n00011\n11011\n' >"$WORK/run/image.txt"

case_ "host runs"
run_in "$WORK/run" "$WORK/host-build/host"
expect_status 0
expect_stdout "$expected_report"
expect_file "$WORK/run/out.txt" "$expected_grid"

case_ "host reports a missing grid"
mkdir "$WORK/empty"
run_in "$WORK/empty" "$WORK/host-build/host"
expect_status 1

case_ "host builds with pkg-config alone"
# shellcheck disable=SC2046,SC2086 # the flags split into words on purpose
run "$cxx" $flags -Wall -Wextra -Wpedantic -Werror "$host_src/main.cpp" \
  $(pkg-config --cflags --libs litgrid) -o "$WORK/pc-host"
expect_status 0
rm -f "$WORK/run/out.txt"
run_in "$WORK/run" "$WORK/pc-host"
expect_status 0
expect_stdout "$expected_report"
expect_file "$WORK/run/out.txt" "$expected_grid"

# The table and the core on threads take the caller's pool: a host can make
# one from the installed headers and run the core on it.
case_ "host labels on a pool of its own, built with pkg-config"
cat >"$WORK/pool-host.cpp" <<'CPP'
#include <core/chunk_labeler.h>
#include <common/threads.h>

#include <cstdio>
#include <vector>

int main() {
  litgrid::ThreadPool pool(2);
  litgrid::ChunkLabeler labeler;
  const char* rows[] = {"11000", "00011", "11011"};
  std::vector<litgrid::BlockStats> blocks;
  if (!labeler.begin(5, litgrid::LabelOptions(), pool).ok() || !labeler.addRows(rows, 3).ok() ||
      !labeler.end().ok() || !labeler.takeFinished(blocks).ok())
    return 1;
  std::printf("%zu\n", blocks.size());
  return 0;
}
CPP
# shellcheck disable=SC2046,SC2086 # the flags split into words on purpose
run "$cxx" -std=c++17 $flags -Wall -Wextra -Wpedantic -Werror "$WORK/pool-host.cpp" \
  $(pkg-config --cflags --libs litgrid) -o "$WORK/pool-host"
expect_status 0
run "$WORK/pool-host"
expect_status 0
expect_stdout "3
"

# The limits are static constexpr members; before C++17 a host that binds one
# to a reference needs the library's definition to link.
expected_limits="63 1073741824 48 262144 1 1.5
"
for std in 11 14 17; do
  case_ "C++$std host odr-uses the limits, built with pkg-config"
  # shellcheck disable=SC2046,SC2086 # the flags split into words on purpose
  run "$cxx" -std=c++$std $flags -Wall -Wextra -Wpedantic -Werror "$constants_host" \
    $(pkg-config --cflags --libs litgrid) -o "$WORK/limits-$std"
  expect_status 0
  run "$WORK/limits-$std"
  expect_status 0
  expect_stdout "$expected_limits"
done

case_ "C++11 host odr-uses the limits, built with CMake"
mkdir "$WORK/limits-src"
cp "$constants_host" "$WORK/limits-src/"
cat >"$WORK/limits-src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(limits LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 11)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
find_package(litgrid REQUIRED)
add_executable(limits constants_host.cpp)
target_link_libraries(limits PRIVATE litgrid::blobscan)
CMAKE
run cmake -S "$WORK/limits-src" -B "$WORK/limits-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags"
expect_status 0
run cmake --build "$WORK/limits-build" -v
expect_status 0
if grep -q -- '-std=c++11' "$OUT" && ! grep -q -- '-std=c++1[47]' "$OUT"; then pass_
else fail_ "the host was not compiled as C++11"; fi
run "$WORK/limits-build/limits"
expect_status 0
expect_stdout "$expected_limits"

# The README's host that prints the table of a PNG: the same table as
# "blobscan --format csv --no-output".
run "$blobscan" --format csv --no-output "$png"
cp "$OUT" "$WORK/table.csv"
case_ "table host builds with CMake against the installed toolkit and prints the table"
cmake_host "$table_host" "$WORK/table-build"
run "$WORK/table-build/table_host" "$png"
expect_status 0
expect_stdout_file "$WORK/table.csv"
[ "$(wc -l <"$OUT")" -gt 2 ] && pass_ || fail_ "the table has no blocks"
run "$WORK/table-build/table_host" "$WORK/none.png"
expect_status 1
expect_stderr_line "host: No such file or directory"

case_ "table host builds with pkg-config alone"
# shellcheck disable=SC2046,SC2086 # the flags split into words on purpose
run "$cxx" $flags -std=c++17 -Wall -Wextra -Wpedantic -Werror "$table_host/main.cpp" \
  $(pkg-config --cflags --libs litgrid-picture) -o "$WORK/pc-table-host"
expect_status 0
run "$WORK/pc-table-host" "$png"
expect_status 0
expect_stdout_file "$WORK/table.csv"

finish
