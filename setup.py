"""Builds the extension module `kovra` with the project's CMake build.

Used by `python3 -m pip install . --no-build-isolation` (see pyproject.toml).
The CMake build goes to $KOVRA_PIP_BUILD_DIR (default: build-pip/ beside this
file) and is reused by later installs; ccache, when installed, is used as in
any other build. Environment:

    KOVRA_PIP_BUILD_DIR   where CMake and setuptools build (default: build-pip)
    KOVRA_SQLCIPHER_DIR   an already fetched SQLCipher amalgamation folder
    CMAKE_BUILD_TYPE      default Release
"""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
BUILD = pathlib.Path(os.environ.get("KOVRA_PIP_BUILD_DIR") or ROOT / "build-pip").resolve()
BUILD.mkdir(parents=True, exist_ok=True)


# Debian packages of libraries found through pkg-config, checked before CMake
# runs so that a missing one is named with the package that provides it.
PKG_CONFIG_LIBRARIES = {"openblas": "libopenblas-dev"}


def check_libraries() -> None:
    for library, package in PKG_CONFIG_LIBRARIES.items():
        try:
            found = subprocess.run(["pkg-config", "--exists", library]).returncode == 0
        except FileNotFoundError:
            sys.exit("building kovra needs pkg-config: apt-get install pkg-config")
        if not found:
            sys.exit(f"building kovra needs {library}: apt-get install {package}")


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        check_libraries()
        cmake_dir = BUILD / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(cmake_dir),
                     f"-DPython3_EXECUTABLE={sys.executable}",
                     f"-DCMAKE_BUILD_TYPE={os.environ.get('CMAKE_BUILD_TYPE', 'Release')}",
                     "-DKOVRA_BUILD_TESTS=OFF", "-DKOVRA_BUILD_BENCH=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if os.environ.get("KOVRA_SQLCIPHER_DIR"):
            configure.append(f"-DKOVRA_SQLCIPHER_DIR={os.environ['KOVRA_SQLCIPHER_DIR']}")
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        subprocess.run(["cmake", "--build", str(cmake_dir), "--target", "kovra_module", "--parallel", jobs],
                       check=True)
        built = next((cmake_dir / "python").glob("kovra*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    ext_modules=[Extension("kovra", sources=[])],
    # Beside the module: its type stubs as a stub-only package (PEP 561: type
    # checkers look for `kovra-stubs` in site-packages, while stubs beside a
    # single-file module are not found by mypy), and the pure-Python companions.
    packages=["kovra-stubs", "kovra_tools"],
    package_dir={"": "python"},
    package_data={"kovra-stubs": ["__init__.pyi"]},
    py_modules=[],
    cmdclass={"build_ext": CMakeBuild},
    # Keep setuptools' own build folders out of the source tree.
    options={"build": {"build_base": str(BUILD / "setuptools")}, "egg_info": {"egg_base": str(BUILD)}},
)
