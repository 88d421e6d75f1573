"""setup.py - builds the extension litgrid._litgrid with the toolkit's own
CMake build (the target litgrid_python) for the Python that runs it, beside
the package's Python files; pyproject.toml holds the rest."""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(litgrid VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        configure = ["cmake", "-S", HERE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DLITGRID_TESTS=OFF", "-DLITGRID_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"]
        # litgrid.read comes with the picture reader, which needs the decoders.
        decoders = ["libpng", "libjpeg", "libtiff-4", "libgif"]
        if subprocess.run(["pkg-config", "--exists"] + decoders).returncode != 0:
            configure.append("-DLITGRID_PROGRAMS=OFF")
            print("litgrid: libpng, libjpeg, libtiff or giflib (libpng-dev, libjpeg62-turbo-dev, "
                  "libtiff-dev, libgif-dev) not found: built without litgrid.read")
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 6))
        subprocess.run(["cmake", "--build", build, "--target", "litgrid_python", "-j", jobs], check=True)
        built = os.path.join(build, "python", "module", "litgrid")
        names = [n for n in os.listdir(built) if n.startswith("_litgrid") and n.endswith(".so")]
        if len(names) != 1:
            raise RuntimeError(f"litgrid: expected one extension in {built}, found {names}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(built, names[0]), target)


setup(version=version(), ext_modules=[Extension("litgrid._litgrid", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
