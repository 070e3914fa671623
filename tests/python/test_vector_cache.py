"""The saved copy of a large store's vectors beside its file (-vectors): the
next store opened on the file loads it instead of reading the table and
answers alike; a copy that no longer matches the store is not used; it is
never kept for an encrypted store; and a delete removes it, so that no
deleted vector survives there."""

import os
import random
import stat
import struct
import subprocess
import sys

import pytest

import kovra
from file_bytes import raw_bytes

DIMS = 384
COUNT = 2800   # over a million floats: large enough to be saved


def vector(rng):
    return [rng.gauss(0.0, 1.0) for _ in range(DIMS)]


def fill(store, count=COUNT, seed=3):
    rng = random.Random(seed)
    store.store_episodes([kovra.PyNewEpisode(f"turn {n}", "user", f"s{n // 50}", 1_700_000_000 + n,
                                             embedding=vector(rng)) for n in range(count)])


def answers(store, queries):
    return [[(m.node_id, round(m.score, 6)) for m in
             store.query(kovra.PyQuery("", 10, embedding=q, weights=[0.0, 1.0, 0.0], reinforce=False))]
            for q in queries]


QUERIES = [vector(random.Random(seed)) for seed in range(100, 106)]


@pytest.fixture
def saved_store(tmp_path):
    """A closed plain store whose vectors were saved beside it; its path."""
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    fill(store)
    answers(store, QUERIES[:1])   # reads the vectors, and saves them
    store.close()
    assert os.path.exists(path + "-vectors")
    return path


def test_the_next_store_loads_the_saved_copy_and_answers_alike(saved_store):
    assert stat.S_IMODE(os.stat(saved_store + "-vectors").st_mode) == 0o600
    store = kovra.Kovra(saved_store)
    loaded = answers(store, QUERIES)
    store.close()
    os.remove(saved_store + "-vectors")
    store = kovra.Kovra(saved_store)
    assert answers(store, QUERIES) == loaded   # read from the table
    store.close()


def test_a_store_written_and_closed_without_a_search_saves_its_copy(tmp_path):
    path = str(tmp_path / "ingested.db")
    store = kovra.Kovra(path)
    fill(store)
    store.close()   # no query made: the vectors are read and saved now, for the next open
    assert os.path.exists(path + "-vectors")
    store = kovra.Kovra(path)
    loaded = answers(store, QUERIES)
    store.close()
    os.remove(path + "-vectors")
    store = kovra.Kovra(path)
    assert answers(store, QUERIES) == loaded   # read from the table
    store.close()
    # A store that only read writes nothing beside it.
    os.remove(path + "-vectors")
    kovra.Kovra(path).close()
    assert not os.path.exists(path + "-vectors")


def test_a_delete_removes_the_saved_copy_at_once_and_leaves_no_vector(saved_store):
    deleted = struct.pack(f"<{DIMS}f", *vector(random.Random(3)))   # episode 1's vector as stored
    assert deleted in raw_bytes(saved_store)["vectors"]
    store = kovra.Kovra(saved_store)
    answers(store, QUERIES[:1])
    store.delete_episode(1)
    assert not os.path.exists(saved_store + "-vectors")
    store.close()   # saves the copy again, without the deleted row
    assert os.path.exists(saved_store + "-vectors")
    assert [name for name, data in raw_bytes(saved_store).items() if deleted in data] == []


def test_another_process_writing_makes_the_saved_copy_unused(saved_store):
    newest = vector(random.Random(77))
    code = ("import kovra, sys\n"
            "s = kovra.Kovra(sys.argv[1])\n"
            f"s.store_episode(kovra.PyNewEpisode('newest', 'user', 'x', 1, embedding={newest!r}))\n"
            "s.close()\n")
    subprocess.run([sys.executable, "-c", code, saved_store], check=True, timeout=120)
    store = kovra.Kovra(saved_store)
    found = store.query(kovra.PyQuery("", 1, embedding=newest, weights=[0.0, 1.0, 0.0], reinforce=False))
    assert [m.content for m in found] == ["newest"]
    store.close()


def test_an_encrypted_store_keeps_no_saved_copy_and_removes_one_beside_it(tmp_path):
    path = str(tmp_path / "secret.db")
    with open(path + "-vectors", "wb") as planted:   # as a plain copy of the same file left it
        planted.write(b"plain vectors")
    store = kovra.Kovra.open_encrypted(path, "a passphrase")
    assert not os.path.exists(path + "-vectors")
    fill(store)
    answers(store, QUERIES[:2])
    store.close()
    assert not os.path.exists(path + "-vectors")
