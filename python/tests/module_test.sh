#!/usr/bin/env bash
# module_test.sh BUILD_DIR BUILT PYTHON TEST_PY INSTALL_DIR PRELOAD [NEEDS] - installs
# the Python module of the build into a scratch prefix and runs TEST_PY from
# there, as a user of the installed module would. Exits 77 (skipped), saying
# why, when the module is not built or PYTHON lacks one of the modules NEEDS
# names (default "numpy scipy"). PRELOAD: the sanitizer runtimes a sanitized
# module needs, or "".
set -u
build=$1 built=$2 python=$3 test_py=$4 install_dir=$5 preload=$6 needs=${7:-numpy scipy}
skip() { echo "skipped: $*"; exit 77; }
[ "$built" = 1 ] || skip "the Python module is not built (needs pybind11-dev and python3-dev)"
[ -n "$python" ] && "$python" -c "" 2>/dev/null || skip "no python3 found"
for m in $needs; do
  "$python" -c "import $m" 2>/dev/null || skip "$python cannot import $m (python3-$m)"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" --component python >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: cmake --install of the python component"; exit 1; }
site=$work/prefix/$install_dir
[ -n "$(ls "$site"/litgrid/_litgrid*.so 2>/dev/null)" ] && [ -f "$site/litgrid/__init__.py" ] ||
  { echo "FAIL: no package litgrid under $site"; exit 1; }
if [ -n "$preload" ]; then
  # Python's own allocations are not ours to report; a refused huge
  # allocation is a MemoryError, as without the sanitizers.
  export LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 LITGRID_TEST_SANITIZED=1
fi
cd "$work" && PYTHONPATH=$site "$python" "$test_py"
