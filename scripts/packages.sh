# packages.sh - the Debian packages each job needs; sourced by the top-level scripts.
BUILD_PACKAGES=(cmake g++ make pkg-config libgdk-pixbuf-2.0-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev)
