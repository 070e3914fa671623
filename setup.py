"""Builds the extension module `kovra` with the project's CMake build.

Used by `python3 -m pip install . --no-build-isolation` (see pyproject.toml).
The CMake build goes to $KOVRA_PIP_BUILD_DIR (default: build-pip/ beside this
file) and is reused by later installs; ccache, when installed, is used as in
any other build. Environment:

    KOVRA_PIP_BUILD_DIR   where CMake and setuptools build (default: build-pip)
    KOVRA_SQLCIPHER_DIR   an already fetched SQLCipher amalgamation folder
    CMAKE_BUILD_TYPE      default Release

Before anything runs, the prerequisites are checked: a missing one stops the
build with one line naming it and the Debian package that provides it. The
build prints its progress to stderr (shown by `pip install -v`) and, when pip
hides that and there is a terminal, a short progress line on the terminal.
"""
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def sqlcipher_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("KOVRA_SQLCIPHER_DIR") or ROOT / "third_party" / "sqlcipher")


def include_dirs() -> list[pathlib.Path]:
    dirs = [pathlib.Path(sysconfig.get_paths()["include"]), pathlib.Path("/usr/include"),
            pathlib.Path("/usr/local/include")]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        dirs.append(pathlib.Path("/usr/include") / multiarch)
    return dirs


def has_header(name: str) -> bool:
    return any((d / name).exists() for d in include_dirs())


def has_pkg_config(library: str) -> bool:
    try:
        return subprocess.run(["pkg-config", "--exists", library]).returncode == 0
    except FileNotFoundError:
        return False


# (what is missing, the Debian package that provides it, whether it is there).
def prerequisites():
    yield "wheel", "python3-wheel", lambda: importlib.util.find_spec("wheel") is not None
    yield "cmake", "cmake", lambda: shutil.which("cmake") is not None
    yield "a C++ compiler", "g++", lambda: any(shutil.which(c) for c in ("c++", "g++"))
    yield "pkg-config", "pkg-config", lambda: shutil.which("pkg-config") is not None
    yield "npm (it fetches SQLCipher)", "npm", lambda: (
        (sqlcipher_dir() / "sqlite3.c").exists() or shutil.which("npm") is not None)
    yield "Python.h", "python3-dev", lambda: (pathlib.Path(sysconfig.get_paths()["include"]) / "Python.h").exists()
    yield "openssl/evp.h", "libssl-dev", lambda: has_header("openssl/evp.h")
    yield "unicode/uchar.h", "libicu-dev", lambda: has_header("unicode/uchar.h")
    yield "nlohmann/json.hpp", "nlohmann-json3-dev", lambda: has_header("nlohmann/json.hpp")
    yield "OpenBLAS", "libopenblas-dev", lambda: has_pkg_config("openblas")
    yield "hnswlib/hnswlib.h", "libhnswlib-dev", lambda: has_header("hnswlib/hnswlib.h")


def check_prerequisites() -> None:
    missing = [(what, package) for what, package, present in prerequisites() if not present()]
    if missing:
        sys.exit("kovra: cannot build, missing " + ", ".join(what for what, _ in missing) +
                 ": apt-get install " + " ".join(package for _, package in missing))


class Progress:
    """Build output to stderr; the share of ninja's steps done to the terminal, when pip hides stderr."""

    def __init__(self) -> None:
        self.terminal = None
        if not sys.stderr.isatty():
            try:
                self.terminal = open("/dev/tty", "w")
            except OSError:
                pass
        self.shown = -1

    def say(self, text: str) -> None:
        print(f"kovra: {text}", file=sys.stderr, flush=True)
        if self.terminal is not None:
            self.terminal.write(f"\nkovra: {text}")
            self.terminal.flush()

    def run(self, command: list[str], stage: str) -> None:
        self.say(stage)
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              errors="replace") as process:
            for line in process.stdout:
                sys.stderr.write(line)
                step = re.match(r"\[(\d+)/(\d+)\]", line)
                if step and self.terminal is not None:
                    percent = 100 * int(step.group(1)) // int(step.group(2))
                    if percent // 10 > self.shown:
                        self.shown = percent // 10
                        self.terminal.write(f"\nkovra: compiling, {percent}%")
                        self.terminal.flush()
        if process.returncode != 0:
            raise subprocess.CalledProcessError(process.returncode, command)

    def close(self) -> None:
        if self.terminal is not None:
            self.terminal.write("\n")
            self.terminal.close()


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = pathlib.Path(os.environ.get("KOVRA_PIP_BUILD_DIR") or ROOT / "build-pip").resolve()
        cmake_dir = build / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(cmake_dir),
                     f"-DPython3_EXECUTABLE={sys.executable}",
                     f"-DCMAKE_BUILD_TYPE={os.environ.get('CMAKE_BUILD_TYPE', 'Release')}",
                     "-DKOVRA_BUILD_TESTS=OFF", "-DKOVRA_BUILD_BENCH=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        if os.environ.get("KOVRA_SQLCIPHER_DIR"):
            configure.append(f"-DKOVRA_SQLCIPHER_DIR={os.environ['KOVRA_SQLCIPHER_DIR']}")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        progress = Progress()
        try:
            first = not (cmake_dir / "CMakeCache.txt").exists()
            progress.run(configure, "configuring" + (" (the first build fetches SQLCipher from the npm registry "
                                                      "and takes a few minutes)" if first else ""))
            progress.run(["cmake", "--build", str(cmake_dir), "--target", "kovra_module", "--parallel", jobs],
                         "compiling")
            built = next((cmake_dir / "python").glob("kovra*.so"))
            target = pathlib.Path(self.get_ext_fullpath(ext.name))
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(built, target)
            progress.say("built")
        finally:
            progress.close()


check_prerequisites()
BUILD = pathlib.Path(os.environ.get("KOVRA_PIP_BUILD_DIR") or ROOT / "build-pip").resolve()
BUILD.mkdir(parents=True, exist_ok=True)

setup(
    ext_modules=[Extension("kovra", sources=[])],
    # Beside the module: its type stubs as a stub-only package (PEP 561: type
    # checkers look for `kovra-stubs` in site-packages, while stubs beside a
    # single-file module are not found by mypy), and the pure-Python companions.
    packages=["kovra-stubs", "kovra_tools"],
    package_dir={"": "python"},
    package_data={"kovra-stubs": ["__init__.pyi"],
                  "kovra_tools": ["py.typed", "*.pyi", "inspect_page.js", "inspect_page.css"]},
    py_modules=[],
    cmdclass={"build_ext": CMakeBuild},
    # Keep setuptools' own build folders out of the source tree.
    options={"build": {"build_base": str(BUILD / "setuptools")}, "egg_info": {"egg_base": str(BUILD)}},
)
