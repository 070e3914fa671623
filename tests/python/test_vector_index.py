"""Kovra.set_vector_index: the approximate index answers vector queries as the
exact scan does on a store small enough for it to find every neighbour, and
keeps doing so after reopening, deletions, another process's writes, in an
encrypted store, and after the switch back to the exact scan."""
import json
import math
import random
import subprocess
import sys
import textwrap

import pytest

import kovra

DIMS = 12
T0 = 1_700_000_000


def vectors(count, seed):
    rng = random.Random(seed)
    return [[rng.gauss(0.0, 1.0) for _ in range(DIMS)] for _ in range(count)]


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def fill(store, rows):
    """Episodes with the given vectors, one timestamp (so recency ranks none above another)."""
    return store.store_episodes([
        kovra.PyNewEpisode(f"turn {i}", "user", "s", T0, embedding=v) for i, v in enumerate(rows)])


def vector_query(store, q, n=10):
    """The episode ids a vector-only query returns, best first."""
    found = store.query(kovra.PyQuery("zzqx", n, embedding=q, weights=[0.0, 1.0, 0.0], now=T0))
    return [m.node_id for m in found]


def expected(stored, q, n=10):
    """The ids of the n stored vectors most similar to q (stored: id -> vector)."""
    ranked = sorted(stored, key=lambda i: (-cosine(q, stored[i]), i))
    return [i for i in ranked if cosine(q, stored[i]) > 0][:n]


def check(store, stored, seed):
    for q in vectors(8, seed):
        assert vector_query(store, q) == expected(stored, q)


HNSW = dict(m=8, ef_construction=100, ef=200, exact_below=0)


@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_hnsw_follows_reopening_deletions_and_other_processes(tmp_path, encrypted):
    path = str(tmp_path / "store.db")
    open_store = (lambda: kovra.Kovra.open_encrypted(path, "k3y")) if encrypted else (lambda: kovra.Kovra(path))
    store = open_store()
    rows = vectors(300, 1)
    stored = dict(zip(fill(store, rows), rows))
    store.set_vector_index("hnsw", **HNSW)
    assert store.vector_index() == {"kind": "hnsw", **HNSW}
    check(store, stored, 2)

    for episode_id in list(stored)[:40]:
        store.delete_episode(episode_id)
        del stored[episode_id]
    check(store, stored, 3)
    store.close()

    # Another process writes; it finds the choice in the file.
    opener = f"kovra.Kovra.open_encrypted({path!r}, 'k3y')" if encrypted else f"kovra.Kovra({path!r})"
    code = f"""
        import json, random, sys, kovra
        store = {opener}
        assert store.vector_index()["kind"] == "hnsw"
        rng = random.Random(4)
        rows = [[rng.gauss(0.0, 1.0) for _ in range({DIMS})] for _ in range(30)]
        ids = store.store_episodes([kovra.PyNewEpisode("later", "user", "s", {T0}, embedding=v) for v in rows])
        store.delete_episode({list(stored)[0]})
        print(json.dumps(dict(zip(ids, rows))))
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    stored.update({int(k): v for k, v in json.loads(done.stdout).items()})
    del stored[list(stored)[0]]

    store = open_store()
    assert store.vector_index()["kind"] == "hnsw"
    check(store, stored, 5)
    store.close()


def test_hnsw_follows_a_running_process_and_switches_back(tmp_path):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    rows = vectors(200, 6)
    stored = dict(zip(fill(store, rows), rows))
    store.set_vector_index("hnsw", **HNSW)
    check(store, stored, 7)

    # Written by another process while this one holds its graph.
    code = f"""
        import json, random, kovra
        store = kovra.Kovra({path!r})
        rng = random.Random(8)
        rows = [[rng.gauss(0.0, 1.0) for _ in range({DIMS})] for _ in range(20)]
        ids = store.store_episodes([kovra.PyNewEpisode("later", "user", "s", {T0}, embedding=v) for v in rows])
        print(json.dumps(dict(zip(ids, rows))))
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    stored.update({int(k): v for k, v in json.loads(done.stdout).items()})
    check(store, stored, 9)

    # Only the search settings: nothing is rebuilt, the answers stay.
    store.set_vector_index("hnsw", **{**HNSW, "ef": 150})
    assert store.vector_index()["ef"] == 150
    check(store, stored, 10)

    store.set_vector_index("exact")
    assert store.vector_index() == {"kind": "exact"}
    more = vectors(10, 11)
    stored.update(zip(fill(store, more), more))
    check(store, stored, 12)
    store.close()
    listing = subprocess.run(
        [sys.executable, "-c",
         f"import sqlite3; print(sqlite3.connect({path!r}).execute("
         "\"SELECT count(*) FROM sqlite_master WHERE name LIKE 'vector_index%'\").fetchone()[0])"],
        capture_output=True, text=True, check=True)
    assert listing.stdout.strip() == "0"


@pytest.mark.parametrize("kwargs, message", [
    (dict(kind="ivf"), "unknown vector index kind: 'ivf'"),
    (dict(kind="hnsw", m=1), "m must be between 2 and 4096, not 1"),
    (dict(kind="hnsw", ef=0), "ef must be between 1"),
    (dict(kind="hnsw", ef_construction=0), "ef_construction must be between 1"),
    (dict(kind="hnsw", ef=-1), "ef must be between 1 and 1048576, not -1"),
    (dict(kind="hnsw", exact_below=-1), "exact_below must be between 0 and 1099511627776, not -1"),
])
def test_set_vector_index_refuses_bad_values(kwargs, message):
    store = kovra.Kovra.in_memory()
    with pytest.raises(kovra.InvalidInputError, match=message):
        store.set_vector_index(**kwargs)
    assert store.vector_index() == {"kind": "exact"}


def test_set_vector_index_on_a_read_only_store(tmp_path):
    path = str(tmp_path / "store.db")
    kovra.Kovra(path).close()
    store = kovra.Kovra(path, read_only=True)
    with pytest.raises(kovra.DatabaseError):
        store.set_vector_index("hnsw")
    assert store.vector_index() == {"kind": "exact"}


@pytest.mark.parametrize("setting", ["m", "ef_construction", "ef", "exact_below"])
def test_set_vector_index_refuses_a_bool_for_a_setting(setting):
    store = kovra.Kovra.in_memory()
    with pytest.raises(TypeError, match=f"argument '{setting}' must be int, not bool"):
        store.set_vector_index("hnsw", **{setting: True})
    assert store.vector_index() == {"kind": "exact"}


def stored_index(path):
    """The settings row and the graph's chunks, read by another process."""
    code = ("import json, sqlite3, sys\n"
            "db = sqlite3.connect(sys.argv[1])\n"
            "row = db.execute('SELECT m, ef_construction, ef, exact_below, installed FROM vector_index').fetchone()\n"
            "chunks = [c.hex() for (c,) in db.execute('SELECT data FROM vector_index_chunks ORDER BY 1')]\n"
            "print(json.dumps([row, chunks]))")
    done = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


BUILT = dict(m=8, ef_construction=40, ef=30, exact_below=0)


@pytest.mark.parametrize("asked, rebuilt", [
    ({}, False),
    ({"ef": 5}, False),
    ({"exact_below": 3}, False),
    ({"ef": 7, "exact_below": 1}, False),
    ({"m": 12}, True),
    ({"ef_construction": 41, "ef": 9}, True),
])
def test_settings_left_out_keep_the_stored_values(tmp_path, asked, rebuilt):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    rows = vectors(60, 13)
    stored = dict(zip(fill(store, rows), rows))
    store.set_vector_index("hnsw", **BUILT)
    (_, _, _, _, installed), chunks = stored_index(path)
    store.set_vector_index("hnsw", **asked)
    assert store.vector_index() == {"kind": "hnsw", **BUILT, **asked}
    (*settings, installed_now), chunks_now = stored_index(path)
    assert settings == [{**BUILT, **asked}[k] for k in ("m", "ef_construction", "ef", "exact_below")]
    assert (installed_now != installed) is rebuilt
    if not rebuilt:
        assert chunks_now == chunks
    check(store, stored, 14)
    store.close()


def damage(path, sql):
    code = "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\ndb.execute(sys.argv[2])\ndb.commit()"
    subprocess.run([sys.executable, "-c", code, path, sql], check=True)


@pytest.mark.parametrize("column, value", [("m", 2 ** 63 - 1), ("m", 1), ("ef_construction", 0), ("ef", -5),
                                           ("exact_below", -1)])
def test_damaged_stored_settings_fall_back_to_the_defaults_and_a_rebuild(tmp_path, column, value):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    rows = vectors(60, 15)
    stored = dict(zip(fill(store, rows), rows))
    store.set_vector_index("hnsw", **BUILT)
    store.close()
    damage(path, f"UPDATE vector_index SET {column} = {value}")

    store = kovra.Kovra(path)
    choice = store.vector_index()
    assert choice["repaired"].startswith("the stored settings of the vector index were damaged")
    assert f"{column} must be between" in choice["repaired"]
    assert {k: choice[k] for k in ("m", "ef_construction", "ef", "exact_below")} == dict(
        m=16, ef_construction=200, ef=64, exact_below=20000)
    check(store, stored, 16)   # the first search builds the graph again and stores it, with the settings
    store.close()
    (*settings, _), chunks = stored_index(path)
    assert settings == [16, 200, 64, 20000] and chunks
    store = kovra.Kovra(path)
    assert "repaired" not in store.vector_index()
    store.set_vector_index("hnsw", exact_below=0)   # the graph answers, at the defaults
    check(store, stored, 17)
    store.close()
