# packages.sh - the Debian packages each job needs; sourced by the top-level scripts.
BUILD_PACKAGES=(cmake g++ make pkg-config libgdk-pixbuf-2.0-dev)
# clang and its runtime build the fuzzing harnesses that the tests run briefly.
# OpenCV is the peer of the labelling benchmark (bench/labeler.sh).
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev clang libclang-rt-14-dev libopencv-core-dev libopencv-imgproc-dev)
