#!/usr/bin/env bash
# packaging_test.sh BUILD_DIR SOURCE_DIR BUILT PYTHON PRELOAD - the Python package as a
# Python user installs it: from the Debian package made of the build tree
# (unpacked with dpkg -x, in the folder Debian's python3 reads), and with
# `pip install .` from a copy of the clone into a virtual environment that
# takes its build dependencies from the system; each is imported from a
# scratch folder and runs one call. Also: a build folder configured without
# pybind11 builds the package once pybind11 is found. Exits 77 (skipped),
# saying why, when the package is not built or a tool is missing. PRELOAD:
# the sanitizer runtimes a sanitized build's package needs, or "" (the pip
# build is a release build of its own).
set -u
build=$1 source_dir=$2 built=$3 python=$4 preload=$5
skip() { echo "skipped: $*"; exit 77; }
[ "$built" = 1 ] || skip "the Python package is not built (needs pybind11-dev and python3-dev)"
"$python" -c "import numpy" 2>/dev/null || skip "$python cannot import numpy (python3-numpy)"
for tool in dpkg-deb cpack; do
  command -v "$tool" >/dev/null || skip "$tool is missing (the Debian package tools, package dpkg)"
done
"$python" -c "import ensurepip, setuptools, wheel" 2>/dev/null ||
  skip "$python lacks venv, setuptools or wheel (python3-venv python3-setuptools python3-wheel)"
source "$CLI_LIB"

# One call of the installed package, from a folder that holds no copy of it:
# prints where it was imported from and the sizes of a mask's blocks.
call='import litgrid, numpy as np
m = np.array([[1, 0, 1], [1, 0, 0], [0, 0, 1]], dtype=">f4")
print(litgrid.__file__)
print(litgrid.blocks(m, threads=2)["size"].tolist(), sorted(n for n in dir(litgrid) if not n.startswith("_")))'
expect_call() {  # expect_call ROOT: imported from under ROOT, and the right sizes
  expect_status 0
  if [ "$(head -n 1 "$OUT")" = "$1/litgrid/__init__.py" ]; then pass_
  else fail_ "imported from $(head -n 1 "$OUT"), not $1"; fi
  if grep -q "^\[2, 1, 1\] \['blocks', 'labels'" "$OUT"; then pass_; else fail_ "the call printed: $(tail -n 1 "$OUT")"; fi
}
mkdir "$WORK/elsewhere"

case_ "the Debian package carries the package where Debian's python3 reads it"
run cpack -G DEB --config "$build/CPackConfig.cmake" -B "$WORK/pkg"
expect_status 0
deb=$(ls "$WORK"/pkg/litgrid_*.deb 2>/dev/null | head -n 1)
run dpkg -x "$deb" "$WORK/root"
expect_status 0
site=$WORK/root/usr/lib/python3/dist-packages
sanitized=()
if [ -n "$preload" ]; then
  sanitized=(LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1)
fi
run_in "$WORK/elsewhere" env "${sanitized[@]}" PYTHONPATH="$site" "$python" -c "$call"
expect_call "$site"

case_ "pip install . from the clone into a virtual environment, no index"
mkdir "$WORK/clone"
# The clone as it is checked out: no build folders, no repository data.
tar -C "$source_dir" --exclude='./build*' --exclude=./.git --exclude='*.egg-info' -cf - . |
  tar -C "$WORK/clone" -xf -
run "$python" -m venv --system-site-packages "$WORK/venv"
expect_status 0
run_in "$WORK/clone" "$WORK/venv/bin/pip" install --no-build-isolation --no-index .
expect_status 0
venv_site=$("$WORK/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
run_in "$WORK/elsewhere" "$WORK/venv/bin/python" -c "$call"
expect_call "$venv_site"
run "$WORK/venv/bin/pip" uninstall -y litgrid
expect_status 0
if [ -z "$(ls "$venv_site" | grep -i litgrid)" ]; then pass_; else fail_ "left after uninstall: $(ls "$venv_site" | grep -i litgrid)"; fi

case_ "a build folder configured without pybind11 builds the package once it is found"
run cmake -S "$source_dir" -B "$WORK/later" -DLITGRID_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON
expect_status 0
if grep -q "Python package litgrid not built" "$OUT"; then pass_; else fail_ "no line says the package is left out"; fi
run cmake -S "$source_dir" -B "$WORK/later" -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=OFF
expect_status 0
run cmake --build "$WORK/later" --target help
if grep -q "litgrid_python" "$OUT"; then pass_; else fail_ "the second configure has no package target"; fi

finish
