# packages.sh - the Debian packages each job needs; sourced by the top-level scripts.
# man-db reads the manual pages the build makes, which run.sh's help points at.
# pybind11, the Python headers and numpy build the Python module with the programs.
# libpng, libjpeg-turbo, libtiff and giflib decode the pictures, one format each.
BUILD_PACKAGES=(cmake g++ make pkg-config libpng-dev libjpeg62-turbo-dev libtiff-dev libgif-dev zlib1g-dev man-db
  pybind11-dev python3-dev python3-numpy)
# clang and its runtime build the fuzzing harnesses that the tests run briefly.
# dpkg-dev and file let the package test derive the Debian package's Depends.
# groff and man-db render the manual pages in their tests.
# scipy checks the Python module; venv, setuptools and wheel install it with pip in its packaging test.
# Dask, distributed and zarr check litgrid.dask on chunked arrays and a local cluster.
# parallel (GNU parallel) runs the spread of a batch that blobscan(1) shows.
# strace shows that each message line reaches the kernel in one write().
# PIL (python3-pil) is the reference decoder the picture reader's cells are held against.
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev clang libclang-rt-14-dev dpkg-dev file groff man-db
  python3-scipy python3-venv python3-setuptools python3-wheel
  python3-dask python3-distributed python3-zarr parallel strace python3-pil)
