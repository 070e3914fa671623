"""`kovra-inspect STORE export OUT` and `kovra-inspect STORE import EXPORT`,
and the progress bar they and the views draw on a terminal."""
import io
import json
import os
import pathlib
import stat
import subprocess
import sys

import pytest

import kovra

from kovra_tools.progress import Progress

CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([str(pathlib.Path(kovra.__file__).parent),
                                                         os.environ.get("PYTHONPATH", "")]))
KEY = "open sesame"


def inspect(path, *args, passphrase=None):
    code = "import sys; from kovra_tools.inspect import main; sys.exit(main(sys.argv[1:]))"
    if passphrase is not None:
        code = f"import getpass; getpass.getpass = lambda prompt='': {passphrase!r}; " + code
    return subprocess.run([sys.executable, "-c", code, str(path), *args], env=CHILD_ENV, capture_output=True,
                          text=True, timeout=120)


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    path = tmp_path_factory.mktemp("source") / "source.db"
    store = kovra.Kovra(str(path))
    ids = [store.store_episode(kovra.PyNewEpisode(f"turn {n} about the garden", "user", f"s{n % 3}",
                                                  1700000000 + n, metadata={"user": "ana"})) for n in range(30)]
    store.add_knowledge("Ana grows tomatoes", source_episodes=ids[:2])
    store.close()
    return path


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_export_then_import_gives_the_same_memory(source, tmp_path, encrypted):
    exported = tmp_path / "memory.jsonl"
    run = inspect(source, "export", str(exported), "--json")
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert json.loads(run.stdout)["counts"]["episode_count"] == 30
    assert stat.S_IMODE(exported.stat().st_mode) == 0o600
    target = tmp_path / "copy.db"
    extra = ("--key",) if encrypted else ()
    run = inspect(target, "import", str(exported), *extra, passphrase=KEY if encrypted else None)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"imported 30 episodes and 1 semantic nodes into {target}\n"
    store = kovra.Kovra.open_encrypted(str(target), KEY) if encrypted else kovra.Kovra(str(target))
    assert store.status().episode_count == 30 and [n.content for n in store.knowledge()] == ["Ana grows tomatoes"]
    store.close()


def test_a_failed_import_leaves_no_store_and_spares_a_full_one(source, tmp_path):
    broken = tmp_path / "broken.jsonl"
    broken.write_text('{"format": "kovra-export", "version": 2}\n{"record": "episode"}\n')
    fresh = tmp_path / "fresh.db"
    run = inspect(fresh, "import", str(broken))
    assert run.returncode == 1 and "cannot import" in run.stderr and "Traceback" not in run.stderr
    assert list(tmp_path.iterdir()) == [broken]           # the store it created is gone again
    exported = tmp_path / "memory.jsonl"
    assert inspect(source, "export", str(exported)).returncode == 0
    before = source.read_bytes()
    run = inspect(source, "import", str(exported))
    assert run.returncode == 1 and "needs an empty store" in run.stderr
    assert source.read_bytes() == before


def test_export_refuses_a_symbolic_link_and_keeps_its_target(source, tmp_path):
    kept = tmp_path / "kept.jsonl"
    kept.write_text("kept")
    link = tmp_path / "link.jsonl"
    link.symlink_to(kept)
    run = inspect(source, "export", str(link))
    assert run.returncode == 1 and "symbolic link" in run.stderr
    assert kept.read_text() == "kept"


def test_the_export_of_an_encrypted_store_is_confirmed(tmp_path):
    secret = tmp_path / "secret.db"
    store = kovra.Kovra.open_encrypted(str(secret), KEY)
    store.store_episode(kovra.PyNewEpisode("a secret", "user", "s", 1700000000))
    store.close()
    out = tmp_path / "secret.jsonl"
    refused = inspect(secret, "--key", "export", str(out), passphrase=KEY)
    assert refused.returncode == 1 and "not encrypted" in refused.stderr and not out.exists()
    done = inspect(secret, "--key", "--yes", "export", str(out), passphrase=KEY)
    assert done.returncode == 0 and "a secret" in out.read_text()


class Terminal(io.StringIO):
    def isatty(self):
        return True


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


@pytest.mark.parametrize("stream, seconds, drawn", [
    (Terminal(), 5.0, True),       # long work on a terminal: a bar, cleared at the end
    (Terminal(), 1.0, False),      # short work: nothing
    (io.StringIO(), 5.0, False),   # not a terminal: nothing
], ids=["terminal-long", "terminal-short", "pipe"])
def test_progress_shows_only_long_work_on_a_terminal(stream, seconds, drawn):
    clock = Clock()
    with Progress("reading", 100, stream=stream, clock=clock) as progress:
        for step in range(100):
            clock.now = seconds * step / 99
            progress.advance()
        shown = stream.getvalue()
    assert ("reading [" in shown) == drawn
    if drawn:
        assert "%" in shown and stream.getvalue().endswith("\r\x1b[K")
        assert "100%" not in shown     # an estimate is never shown as done before the end
    else:
        assert stream.getvalue() == ""


def test_the_backlog_counts_the_turns_no_consolidation_took(source, tmp_path):
    """The fixture's store was never consolidated, but two of its turns are
    the sources of its knowledge: those are not waiting."""
    store = kovra.Kovra(str(source), read_only=True)
    waiting = len(store.unconsolidated_episodes())
    store.close()
    assert waiting == 28   # the two sources of its knowledge are not waiting
    assert json.loads(inspect(source, "--json").stdout)["backlog"] == waiting
    assert f"backlog: {waiting} episodes waiting for consolidation\n" in inspect(source).stdout
