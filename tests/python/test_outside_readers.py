"""A store read by another program while it is open: the system's `sqlite3` command sees the plain
tables, and the store goes on working after it."""
import shutil
import subprocess

import pytest

import kovra
from conftest import T0

pytestmark = pytest.mark.skipif(shutil.which("sqlite3") is None, reason="the sqlite3 command is not installed")


def system_sqlite3(path, sql):
    """The command's output lines, in its own process (never this one's: it would drop the store's locks)."""
    return subprocess.run(["sqlite3", "-readonly", "-batch", str(path), sql], capture_output=True, text=True)


def system_version():
    done = subprocess.run(["sqlite3", "-version"], capture_output=True, text=True, check=True)
    return tuple(int(part) for part in done.stdout.split()[0].split("."))


@pytest.fixture(scope="module")
def open_store(tmp_path_factory):
    path = tmp_path_factory.mktemp("outside") / "store.db"
    store = kovra.Kovra(str(path))
    said = store.store_episode(kovra.PyNewEpisode("I moved to Lisbon", "user", "s1", T0, embedding=[1.0, 0.0]))
    store.store_episode(kovra.PyNewEpisode("Lisbon is sunny", "assistant", "s1", T0 + 1, embedding=[0.0, 1.0]))
    store.add_knowledge("user lives in Lisbon", source_episodes=[said])
    deleted = store.store_episode(kovra.PyNewEpisode("forget this turn", "user", "s2", T0 + 2))
    store.delete_episode(deleted)   # the full-text index deletes securely from here on
    yield path, store
    store.close()


@pytest.mark.parametrize("sql, lines", [
    ("SELECT id, role, content FROM episodes ORDER BY id", ["1|user|I moved to Lisbon", "2|assistant|Lisbon is sunny"]),
    ("SELECT content, source_episodes_json FROM semantic_nodes", ["user lives in Lisbon|[1]"]),
    ("SELECT source_type, source_id, target_type, target_id, link_type FROM links WHERE link_type = 'causal'",
     ["semantic|1|episode|1|causal"]),
    ("SELECT node_type, node_id FROM embeddings ORDER BY node_id", ["episode|1", "episode|2"]),
    ("SELECT node_type, node_id, reason FROM tombstones WHERE node_id = 3", ["episode|3|delete"]),
])
def test_the_system_sqlite3_reads_the_plain_tables_of_an_open_store(open_store, sql, lines):
    path, store = open_store
    done = system_sqlite3(path, sql)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == lines
    # The store goes on writing and finding by words after the outside reader.
    added = store.store_episode(kovra.PyNewEpisode(f"checked with {len(sql)} characters", "user", "s3", T0 + 5))
    assert added in [m.node_id for m in store.query(kovra.PyQuery(f"checked with {len(sql)}", 5))]
    store.delete_episode(added)


@pytest.mark.skipif(system_version() >= (3, 43, 0) if shutil.which("sqlite3") else True,
                    reason="SQLite 3.43 and later read the full-text format")
def test_an_older_system_sqlite3_cannot_search_the_full_text_index(open_store):
    path, _ = open_store
    done = system_sqlite3(path, "SELECT rowid FROM episodes_fts WHERE episodes_fts MATCH 'Lisbon'")
    assert done.returncode != 0
    assert "invalid fts5 file format (found 5, expected 4)" in done.stderr
