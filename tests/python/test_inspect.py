"""`kovra-inspect`, run as the command a user runs: a child process over a
store made here."""

import hashlib
import os
import pathlib
import signal
import subprocess
import sys

import pytest

import kovra

# The child imports kovra and kovra_tools from where this process found them.
CHILD_PATH = os.pathsep.join([str(pathlib.Path(kovra.__file__).parent), os.environ.get("PYTHONPATH", "")])


class Node:
    def __init__(self, content, source):
        self.content, self.node_type, self.confidence = content, "fact", 0.8
        self.source_episodes, self.embedding = [source], None


class Provider:
    """One node per episode, drawn from its last word."""

    def extract_knowledge(self, episodes):
        return [Node(f"Talked about {e.content.split()[-1]}", e.id) for e in episodes]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


def make_store(path, key=None):
    """Six episodes in two sessions, consolidated, one of them recalled."""
    store = kovra.Kovra.open_encrypted(str(path), key) if key else kovra.Kovra(str(path))
    store.set_consolidation_provider(Provider())
    for n, word in enumerate(["espresso", "Lisbon", "running", "ramen", "piano", "tea"]):
        store.store_episode(kovra.PyNewEpisode(f"Today I thought about {word}", "user", f"s{n // 3}",
                                               1700000000 + 60 * n))
    store.consolidate()
    store.query(kovra.PyQuery("espresso"))
    del store


def inspect(path, *args, passphrase=None):
    """Runs the command's main() in a child; a passphrase is given to its prompt."""
    code = "import sys; from kovra_tools.inspect import main; sys.exit(main(sys.argv[1:]))"
    if passphrase is not None:
        code = f"import getpass; getpass.getpass = lambda prompt='': {passphrase!r}; " + code
    env = dict(os.environ, PYTHONPATH=CHILD_PATH)
    return subprocess.run([sys.executable, "-c", code, str(path), *args], env=env, capture_output=True, text=True,
                          timeout=120)


def fingerprint(path):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(path.parent.iterdir())}


def test_prints_every_section_and_writes_nothing(tmp_path):
    path = tmp_path / "store.db"
    make_store(path)
    before = fingerprint(path)
    run = inspect(path)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    assert out.startswith(f"kovra store {path}, ")
    assert "status: 6 episodes, 6 semantic nodes" in out
    assert "knowledge: 6 fact" in out
    assert "categories (" in out
    assert "strongest links (of " in out and "causal" in out
    assert "last episodes (of 6):" in out
    newest = out.index("Today I thought about tea")
    assert newest < out.index("Today I thought about piano")  # newest first
    assert "Today I thought about espresso" not in out.split("last episodes")[1]  # only the five newest
    assert "storage strength of 12 nodes:" in out and "retrieval strength of 12 nodes:" in out
    assert "    [0.9, 1.0] " in out and "#" in out
    assert fingerprint(path) == before  # the store's files are untouched, no file was added


def test_encrypted_store_needs_the_key(tmp_path):
    path = tmp_path / "secret.db"
    make_store(path, key="open sesame")
    before = fingerprint(path)
    refused = inspect(path)
    assert refused.returncode == 1 and "is encrypted" in refused.stderr and "--key" in refused.stderr
    wrong = inspect(path, "--key", passphrase="guess")
    assert wrong.returncode == 1 and "cannot open" in wrong.stderr and "wrong encryption key" in wrong.stderr
    right = inspect(path, "--key", "--show", "2", passphrase="open sesame")
    assert right.returncode == 0, right.stderr
    assert right.stdout.startswith(f"kovra store {path} (encrypted), ")
    assert "status: 6 episodes" in right.stdout
    assert fingerprint(path) == before


@pytest.mark.parametrize("name, message", [("missing.db", "no store at"), ("notes.txt", "is encrypted (or not a kovra store)")])
def test_refuses_what_is_not_a_store(tmp_path, name, message):
    (tmp_path / "notes.txt").write_text("just some notes, not a database at all")
    run = inspect(tmp_path / name)
    assert run.returncode == 1 and message in run.stderr
    assert not (tmp_path / "missing.db").exists()


# Opens the store, writes four episodes (left in the write-ahead log), says so,
# then either waits for a line on stdin or ends without closing the store.
HOLDER = """
import os, sys, kovra
store = kovra.Kovra(sys.argv[1])
for n in range(4):
    store.store_episode(kovra.PyNewEpisode(f"written while held {n}", "user", "held", 1800000000 + n))
print("written", flush=True)
if sys.argv[2] == "crash":
    os._exit(0)
sys.stdin.readline()
"""


@pytest.mark.parametrize("ending", ["held", "crash"])
def test_a_store_another_process_wrote_is_shown_whole_and_left_untouched(tmp_path, ending):
    """Its -wal holds the latest writes and its -shm their index: the report
    shows them, and not a byte of either file (nor of the store) changes."""
    path = tmp_path / "store.db"
    make_store(path)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), ending], env=dict(os.environ, PYTHONPATH=CHILD_PATH),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "written\n"
        if ending == "crash":
            holder.wait(timeout=60)
        before = fingerprint(path)
        assert {"store.db-wal", "store.db-shm"} <= before.keys()
        run = inspect(path)
        assert run.returncode == 0, run.stderr
        assert "status: 10 episodes" in run.stdout and "written while held 3" in run.stdout
        assert fingerprint(path) == before
    finally:
        if holder.poll() is None:
            holder.communicate("done\n", timeout=60)


STOPPED_CHILD = r"""
import os, stat, sys, time
import kovra_tools.inspect as command

def report(store, shown, out):
    copy = next(os.scandir(next(p for p in os.scandir(os.environ["TMPDIR"]) if p.name.startswith("kovra-inspect-"))))
    print(oct(stat.S_IMODE(os.stat(os.path.dirname(copy.path)).st_mode)), oct(stat.S_IMODE(copy.stat().st_mode)),
          flush=True)
    time.sleep(60)

command.report = report
sys.exit(command.main([sys.argv[1]]))
"""


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, None],
                         ids=["SIGTERM", "SIGINT", "SIGHUP", "normal_exit"])
def test_the_private_copy_is_removed_however_the_command_ends(tmp_path, signum):
    path = tmp_path / "store.db"
    make_store(path)
    temp = tmp_path / "tmp"
    temp.mkdir()
    if signum is None:
        run = subprocess.run([sys.executable, "-m", "kovra_tools.inspect", str(path)], timeout=120,
                             env=dict(os.environ, PYTHONPATH=CHILD_PATH, TMPDIR=str(temp)), capture_output=True)
        assert run.returncode == 0, run.stderr
    else:
        child = subprocess.Popen([sys.executable, "-c", STOPPED_CHILD, str(path)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, PYTHONPATH=CHILD_PATH, TMPDIR=str(temp)))
        try:
            while not (line := child.stdout.readline()).startswith("0o"):   # after the report's first line
                assert line
            assert line.split() == ["0o700", "0o600"]
            child.send_signal(signum)
            child.wait(timeout=60)
        finally:
            child.kill()
            child.communicate()
        assert child.returncode == -signum
    assert list(temp.iterdir()) == []
