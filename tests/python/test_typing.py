"""mypy (Debian's) over the README's examples, against the stubs beside the built module.

The provider in the README returns its own list type: the stubs' provider
protocol must accept it (a `list[_NodeLike]` result would not, list being
invariant). A deliberate mistake shows that the stubs are really in use.
"""
import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

import kovra

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBS_DIR = pathlib.Path(kovra.__file__).resolve().parent

pytestmark = [
    pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed (apt-get install mypy)"),
    pytest.mark.skipif(not (STUBS_DIR / "kovra.pyi").exists(), reason="no stubs beside the module under test"),
]


def mypy(*files):
    env = {"MYPYPATH": str(STUBS_DIR), "PATH": "/usr/bin:/bin"}
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", "/dev/null",
                           "--no-error-summary", *map(str, files)],
                          capture_output=True, text=True, env=env, cwd=files[0].parent, timeout=300)


def test_readme_examples_type_check(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S)
    assert len(blocks) >= 2
    files = []
    for i, block in enumerate(blocks):
        files.append(tmp_path / f"readme_{i}.py")
        files[-1].write_text(block, encoding="utf-8")
    result = mypy(*files)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mistakes_are_caught(tmp_path):
    source = tmp_path / "wrong.py"
    source.write_text(
        "from collections.abc import Sequence\n"
        "import kovra\n"
        "store = kovra.Kovra.in_memory()\n"
        "count: str = store.store_episode(kovra.PyNewEpisode('hi', 'user', 's', 1))\n"
        "class Provider:\n"
        "    def extract_knowledge(self, episodes: Sequence[kovra.PyEpisode]) -> tuple[int, ...]:\n"
        "        return ()\n"
        "    def extract_impressions(self, interaction: kovra.PyInteraction) -> list[object]:\n"
        "        return []\n"
        "    def detect_contradiction(self, a: kovra.PySemanticNode, b: kovra.PySemanticNode) -> bool:\n"
        "        return False\n"
        "store.set_consolidation_provider(Provider())\n"
        "try:\n"
        "    store.status()\n"
        "except kovra.ProviderError as error:\n"
        "    cause: BaseException | None = error.__cause__\n",
        encoding="utf-8")
    out = mypy(source).stdout
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["4", "12"], out
