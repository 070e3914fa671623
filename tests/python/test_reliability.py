"""Hostile files and hostile timing: files that are not current stores,
read-only stores, passphrases that cannot reach the database, the write-ahead
log deleted under an open store, and a slow provider in another process."""

import os
import sqlite3
import subprocess
import sys
import textwrap
from contextlib import closing

import pytest

import kovra
from conftest import T0


def episode(text, session="s1", offset=0):
    return kovra.PyNewEpisode(text, "user", session, T0 + offset)


def file_state(path):
    """Tables, user_version and journal mode of a file no store has open."""
    with closing(sqlite3.connect(path)) as con:
        tables = sorted(r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))
        return tables, con.execute("PRAGMA user_version").fetchone()[0], con.execute("PRAGMA journal_mode").fetchone()[0]


def run_child(code, *args):
    """Starts `code` in another interpreter that imports kovra; its stdout is piped."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


class TestFilesThatAreNotCurrentStores:
    @pytest.mark.parametrize(
        "setup, message",
        [
            ("CREATE TABLE semantic_nodes (id INTEGER PRIMARY KEY); PRAGMA user_version = 7",
             "invalid input: the store's schema version 7 is newer than this build's 6; open it with a newer build"),
            ("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'mine')",
             "invalid input: not a memory store: the database is not empty and lacks the store's tables"),
        ],
        ids=["newer-schema", "foreign-database"],
    )
    def test_refused_and_left_untouched(self, tmp_path, setup, message):
        path = str(tmp_path / "other.db")
        with closing(sqlite3.connect(path)) as con:
            con.executescript(setup)
        before = file_state(path)
        with pytest.raises(kovra.InvalidInputError) as info:
            kovra.Kovra(path)
        assert info.value.args == (message,)
        assert file_state(path) == before

    def test_an_empty_database_becomes_a_store(self, tmp_path):
        path = str(tmp_path / "empty.db")
        sqlite3.connect(path).close()  # a 0-byte file
        kovra.Kovra(path).close()
        tables, version, mode = file_state(path)
        assert version == 6 and mode == "wal" and "episodes" in tables


class TestReadOnly:
    @pytest.fixture
    def path(self, tmp_path):
        path = str(tmp_path / "store.db")
        with closing(kovra.Kovra(path)) as store:
            for i, text in enumerate(["espresso in the morning", "tea at night", "espresso again"]):
                store.store_episode(episode(text, offset=i))
        return path

    def strengths(self, path):
        with closing(sqlite3.connect(path)) as con:
            return con.execute("SELECT * FROM node_strengths ORDER BY node_type, node_id").fetchall()

    def test_reads_work_queries_skip_their_writes_and_writes_fail(self, path):
        before = self.strengths(path)
        with closing(kovra.Kovra(path, read_only=True)) as store:
            found = store.query(kovra.PyQuery("espresso"))
            assert sorted(m.node_id for m in found) == [1, 3]
            assert store.status().episode_count == 3
            writes = [
                lambda: store.store_episode(episode("new")),
                store.consolidate,
                store.dream,
                lambda: store.purge_by_age(T0 + 10),
            ]
            for write in writes:
                with pytest.raises(kovra.DatabaseError) as info:
                    write()
                assert info.value.args == ("database error: attempt to write a store opened read-only",)
        assert self.strengths(path) == before
        assert file_state(path)[1] == 6
        with closing(kovra.Kovra(path)) as store:
            assert store.status().episode_count == 3

    def test_a_missing_file_is_not_created(self, tmp_path):
        with pytest.raises(kovra.DatabaseError):
            kovra.Kovra(str(tmp_path / "missing.db"), read_only=True)
        assert not (tmp_path / "missing.db").exists()

    def test_read_only_is_keyword_only(self, path):
        with pytest.raises(TypeError):
            kovra.Kovra(path, False, True)


@pytest.mark.parametrize("opener", ["open_encrypted", "rekey"])
def test_a_passphrase_with_a_nul_character_is_a_value_error_and_writes_nothing(tmp_path, opener):
    path = tmp_path / "secret.db"
    if opener == "open_encrypted":
        with pytest.raises(ValueError, match="^argument 'key' must not contain a NUL character$"):
            kovra.Kovra.open_encrypted(str(path), "pass\0word")
        assert not path.exists()
    else:
        with closing(kovra.Kovra.open_encrypted(str(path), "good")) as store:
            with pytest.raises(ValueError, match="^argument 'new_key' must not contain a NUL character$"):
                store.rekey("bad\0key")
        kovra.Kovra.open_encrypted(str(path), "good").close()  # still under the old key


def test_writes_stop_loudly_once_another_sqlite_in_this_process_deleted_the_log(tmp_path):
    # The trap itself: Python's own SQLite opens and closes the file while the
    # store has it open, and deletes the store's write-ahead log on closing.
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    store.store_episode(episode("before"))
    with closing(sqlite3.connect(path)) as con:
        con.execute("SELECT count(*) FROM episodes").fetchall()
    assert not os.path.exists(path + "-wal")
    for call in (lambda: store.store_episode(episode("after")), lambda: store.query(kovra.PyQuery("before"))):
        with pytest.raises(kovra.DatabaseError, match="was deleted while the store was open"):
            call()
    store.close()
    with closing(kovra.Kovra(path)) as reopened:
        assert [e.content for e in reopened.episodes_by_session("s1")] == ["before"]


SLOW_PROVIDER = """
    import sys, time
    import kovra

    class Slow:
        def extract_knowledge(self, episodes):
            print("asked", flush=True)
            time.sleep(float(sys.argv[2]))
            return [type("N", (), {"content": "slow fact", "source_episodes": [e.id for e in episodes]})()]
        def extract_impressions(self, interaction):
            return []
        def detect_contradiction(self, a, b):
            return False

    store = kovra.Kovra(sys.argv[1])
    store.set_consolidation_provider(Slow())
    report = store.consolidate()
    print(report.episodes_processed, report.nodes_created, flush=True)
"""


def test_a_slow_provider_in_another_process_locks_no_one_out(tmp_path):
    # The model call outlasts the 5-second busy timeout: with the write lock
    # held through it, opening and storing here would fail as locked.
    path = str(tmp_path / "store.db")
    with closing(kovra.Kovra(path)) as store:
        for i in range(3):
            store.store_episode(episode("turn %d" % i, offset=i))
    child = run_child(SLOW_PROVIDER, path, 6.0)
    try:
        assert child.stdout.readline() == "asked\n"
        with closing(kovra.Kovra(path)) as store:
            assert store.store_episode(episode("while the model thinks", offset=10)) == 4
            assert len(store.query(kovra.PyQuery("turn"))) == 3
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out == "3 1\n"
    with closing(kovra.Kovra(path)) as store:
        assert [n.content for n in store.knowledge()] == ["slow fact"]
        assert [e.id for e in store.unconsolidated_episodes()] == [4]
