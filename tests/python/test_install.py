"""`pip install .` builds the module from this CMake project and installs it, with its stubs, into a fresh venv.

The stubs are the stub-only package kovra-stubs, which mypy finds there by
itself (PEP 561): the venv's mypy run needs no MYPYPATH.
"""
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import kovra

ROOT = pathlib.Path(__file__).resolve().parents[2]


def missing_tools():
    missing = [tool for tool in ("cmake", "c++") if shutil.which(tool) is None]
    missing += [m for m in ("setuptools", "wheel", "pip", "venv") if importlib.util.find_spec(m) is None]
    return missing


def cmake_cache(build_dir: pathlib.Path) -> dict[str, str]:
    entries = {}
    cache = build_dir / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if ":" in line and "=" in line and not line.startswith(("//", "#")):
                key, _, value = line.partition("=")
                entries[key.split(":")[0]] = value
    return entries


@pytest.mark.skipif(bool(missing_tools()), reason=f"build tooling missing: {missing_tools()}")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="packaging is tested by the plain build, not under the sanitizers")
def test_pip_install_into_fresh_venv(tmp_path):
    # The module under test lives in <build>/python: reuse that build's SQLCipher source and keep
    # the install's own build inside it, so that the next run only rebuilds what changed.
    build_dir = pathlib.Path(kovra.__file__).resolve().parent.parent
    cache = cmake_cache(build_dir)
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["KOVRA_PIP_BUILD_DIR"] = str(build_dir / "pip-install-test")
    if cache.get("KOVRA_SQLCIPHER_DIR"):
        env["KOVRA_SQLCIPHER_DIR"] = cache["KOVRA_SQLCIPHER_DIR"]

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)], check=True)
    python = venv / "bin" / "python"
    install = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", "-v", str(ROOT)],
        env=env, capture_output=True, text=True, timeout=1800)
    assert install.returncode == 0, install.stdout + install.stderr
    # The build says what it is doing.
    assert "kovra: compiling" in install.stdout + install.stderr
    assert "kovra: built" in install.stdout + install.stderr

    probe = subprocess.run(
        [str(python), "-c", "import kovra; s = kovra.Kovra.in_memory(); "
         "s.store_episode(kovra.PyNewEpisode('installed', 'user', 's', 1)); "
         "print(kovra.__file__); print(len(s.episodes_by_session('s')))"],
        env=env, cwd=tmp_path, capture_output=True, text=True)
    assert probe.returncode == 0, probe.stderr
    location, count = probe.stdout.split()
    site = pathlib.Path(subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                                       capture_output=True, text=True, check=True).stdout.strip())
    assert pathlib.Path(location).parent == site
    assert count == "1"
    stubs = ROOT / "python" / "kovra-stubs" / "__init__.pyi"
    assert (site / "kovra-stubs" / "__init__.pyi").read_bytes() == stubs.read_bytes()
    assert not (site / "kovra.pyi").exists()
    assert (venv / "bin" / "kovra-inspect").exists()
    assert (venv / "bin" / "kovra-fleet").exists()
    served = subprocess.run([str(venv / "bin" / "kovra-mcp"), "--store", str(tmp_path / "mcp.db")],
                            input='{"jsonrpc": "2.0", "id": 1, "method": "ping"}\n', env=env, cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert served.stdout == '{"jsonrpc":"2.0","id":1,"result":{}}\n' and served.returncode == 0, served.stderr
    # The pure-Python companions are installed beside it.
    tools = subprocess.run([str(python), "-c", "import kovra_tools.providers as p; print(p.__file__)"],
                           env=env, cwd=tmp_path, capture_output=True, text=True)
    assert tools.returncode == 0, tools.stderr
    assert pathlib.Path(tools.stdout.strip()).parent == site / "kovra_tools"
    assert (site / "kovra_tools" / "py.typed").exists()   # its inline annotations count for type checkers
    assert (site / "kovra_tools" / "inspect_page.js").exists() and (site / "kovra_tools" / "inspect_page.css").exists()

    if importlib.util.find_spec("mypy") is not None:
        checked = tmp_path / "checked.py"
        checked.write_text("import kovra\nn: str = kovra.Kovra.in_memory().status().episode_count\n")
        typed = subprocess.run([str(python), "-m", "mypy", "--no-incremental", "--cache-dir", "/dev/null",
                                str(checked)], env=env, cwd=tmp_path, capture_output=True, text=True)
        assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' \
            in typed.stdout, typed.stdout + typed.stderr
    # The install built nothing inside the source tree.
    assert not list(ROOT.glob("*.egg-info"))


def test_setup_stops_early_naming_what_is_missing_and_its_package(tmp_path):
    env = {"PATH": str(tmp_path / "empty"), "KOVRA_PIP_BUILD_DIR": str(tmp_path / "build"),
           "KOVRA_SQLCIPHER_DIR": str(tmp_path / "no-sqlcipher")}
    result = subprocess.run([sys.executable, str(ROOT / "setup.py"), "bdist_wheel"], env=env, cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("kovra: cannot build, missing cmake, a C++ compiler, pkg-config, npm")
    assert lines[0].endswith(": apt-get install cmake g++ pkg-config npm libopenblas-dev")
    assert list(tmp_path.iterdir()) == []  # nothing was started
