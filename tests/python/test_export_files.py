"""Where an export to a path writes: a file only its owner can read, which
nobody sees until it is complete; a FIFO or a device written in place; and
no other kind of target replaced."""

import os
import pathlib
import signal
import stat
import subprocess
import sys
import threading

import pytest

import kovra

CHILD_PATH = os.pathsep.join([str(pathlib.Path(kovra.__file__).parent), os.environ.get("PYTHONPATH", "")])


@pytest.fixture
def store():
    s = kovra.Kovra.in_memory()
    s.store_episodes([kovra.PyNewEpisode(f"private note {n}", "user", "s", 1700000000 + n) for n in range(20)])
    return s


def records(text):
    return [line for line in text.splitlines() if line]


def test_the_export_is_readable_by_its_owner_only_and_no_part_file_stays(store, tmp_path):
    target = tmp_path / "out.jsonl"
    (tmp_path / "out.jsonl.part").write_text("left by an export killed long ago")
    old_umask = os.umask(0)
    try:
        store.export(target)
    finally:
        os.umask(old_umask)
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.jsonl"]
    assert len(records(target.read_text())) > 20


def test_a_fifo_is_written_in_place(store, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    read = []
    reader = threading.Thread(target=lambda: read.append(fifo.read_text()))
    reader.start()
    store.export(fifo)
    reader.join(timeout=60)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and len(records(read[0])) > 20
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pipe"]


def test_a_character_device_is_written_in_place(store):
    assert store.export("/dev/null") is not None
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


@pytest.mark.parametrize("kind", ["symlink_to_file", "dangling_symlink", "directory"])
def test_a_target_that_is_not_a_regular_file_is_refused_and_left_alone(store, tmp_path, kind):
    target = tmp_path / "out.jsonl"
    kept = tmp_path / "kept.txt"
    kept.write_text("mine")
    if kind == "directory":
        target.mkdir()
    else:
        target.symlink_to(kept if kind == "symlink_to_file" else tmp_path / "nowhere")
    with pytest.raises(OSError, match="cannot export to .*(symbolic link|directory)"):
        store.export(target)
    assert kept.read_text() == "mine"
    assert target.is_dir() if kind == "directory" else target.is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.txt", "out.jsonl"]


KILLED = r"""
import sys, kovra
store = kovra.Kovra.in_memory()
store.store_episodes([kovra.PyNewEpisode("private note %d " % n * 8, "user", "s", 1700000000 + n)
                      for n in range(20000)])
print("ready", flush=True)
while True:
    store.export(sys.argv[1])
"""


def test_an_export_killed_part_way_leaves_no_partial_file(tmp_path):
    target = tmp_path / "out.jsonl"
    child = subprocess.Popen([sys.executable, "-c", KILLED, str(target)], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, PYTHONPATH=CHILD_PATH))
    try:
        assert child.stdout.readline() == "ready\n"
        while not target.exists():   # one export done: the next is under way
            pass
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    finally:
        child.kill()
        child.communicate()
    assert [p.name for p in tmp_path.iterdir()] == ["out.jsonl"]
    assert target.read_text().endswith("\n")
