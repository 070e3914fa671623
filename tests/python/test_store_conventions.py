"""What Python's own sqlite3 has taught callers to expect: path-like paths, close(), contextlib.closing."""
import contextlib
import os
import pathlib
import subprocess
import sys

import pytest

import kovra
from conftest import T0
from store_calls import EVERY_CALL

CLOSED = "^cannot operate on a closed store$"


def episode(text, session="s1", i=0):
    return kovra.PyNewEpisode(text, "user", session, T0 + i)


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class TestPathLike:
    @pytest.mark.parametrize("wrap", [pathlib.Path, lambda p: FsPath(str(p))], ids=["pathlib", "fspath"])
    def test_plain_and_encrypted_stores_open_from_path_like_objects(self, tmp_path, wrap):
        plain = kovra.Kovra(wrap(tmp_path / "plain.db"))
        plain.store_episode(episode("kept in a path-like file"))
        encrypted = kovra.Kovra.open_encrypted(wrap(tmp_path / "secret.db"), "key")
        encrypted.store_episode(episode("secret"))
        del plain, encrypted
        assert kovra.Kovra(str(tmp_path / "plain.db")).status().episode_count == 1
        assert kovra.Kovra.open_encrypted(str(tmp_path / "secret.db"), "key").status().episode_count == 1

    @pytest.mark.parametrize(
        "path, error, message",
        [
            (FsPath(b"bytes.db"), TypeError, r"argument 'path' must be str, not bytes"),
            (FsPath(5), TypeError, r"expected FsPath.__fspath__\(\) to return str or bytes, not int"),
            (FsPath("bad\udcff.db"), ValueError, r"argument 'path'"),
        ],
        ids=["bytes", "int", "not-utf8"],
    )
    def test_unusable_path_like_objects_are_refused_before_opening(self, tmp_path, monkeypatch, path, error, message):
        monkeypatch.chdir(tmp_path)
        for open_store in (lambda: kovra.Kovra(path), lambda: kovra.Kovra.open_encrypted(path, "k")):
            with pytest.raises(error, match=message):
                open_store()
        assert os.listdir(tmp_path) == []

    def test_an_exception_in_fspath_propagates(self, tmp_path):
        class Broken:
            def __fspath__(self):
                raise LookupError("no path today")

        with pytest.raises(LookupError, match="no path today"):
            kovra.Kovra(Broken())


def make_store(kind, tmp_path):
    if kind == "memory":
        return kovra.Kovra.in_memory()
    if kind == "encrypted":
        return kovra.Kovra.open_encrypted(tmp_path / "s.db", "key")
    return kovra.Kovra(tmp_path / "s.db")


# Every method but close and the with-statement.
CALLS = EVERY_CALL


def test_every_method_is_covered():
    own = {name for name in vars(kovra.Kovra) if not name.startswith("__")}
    assert own - set(CALLS) == {"close", "in_memory", "open_encrypted"}


class TestClose:
    @pytest.mark.parametrize("kind", ["file", "encrypted", "memory"])
    @pytest.mark.parametrize("name", list(CALLS))
    def test_every_later_call_raises_a_database_error(self, tmp_path, kind, name):
        store = make_store(kind, tmp_path)
        assert store.close() is None
        with pytest.raises(kovra.DatabaseError, match=CLOSED) as info:
            CALLS[name](store)
        assert isinstance(info.value, RuntimeError)
        assert store.close() is None  # closing again is harmless

    def test_close_releases_the_file_and_keeps_what_was_written(self, tmp_path):
        path = tmp_path / "s.db"
        store = kovra.Kovra(path)
        store.store_episode(episode("written before closing"))
        store.close()
        # The last connection is gone: SQLite checkpointed and removed the write-ahead log.
        assert not os.path.exists(f"{path}-wal")
        # Another process sees everything.
        out = subprocess.run([sys.executable, "-c", "import kovra, sys; "
                              "print(kovra.Kovra(sys.argv[1]).status().episode_count)", str(path)],
                             capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert out.stdout.strip() == "1", out.stderr

    def test_close_releases_the_provider(self):
        released = []

        class Provider:
            def __del__(self):
                released.append(True)

        store = kovra.Kovra.in_memory()
        store.set_consolidation_provider(Provider())
        store.close()
        assert released == [True]

    def test_close_is_refused_while_a_call_of_the_store_runs(self):
        store = kovra.Kovra.in_memory()
        for i in range(3):
            store.store_episode(episode(f"turn {i}", i=i))
        seen = []

        class Provider:
            def extract_knowledge(self, episodes):
                with pytest.raises(RuntimeError, match="Already borrowed") as info:
                    store.close()
                seen.append(info.value)
                return []

        store.set_consolidation_provider(Provider())
        store.consolidate()
        assert len(seen) == 1
        assert store.status().episode_count == 3  # still open

    def test_contextlib_closing_closes_and_the_plain_with_statement_does_not(self, tmp_path):
        with kovra.Kovra(tmp_path / "a.db") as store:
            store.store_episode(episode("still open after the block"))
        assert store.status().episode_count == 1

        with contextlib.closing(kovra.Kovra(tmp_path / "b.db")) as closing:
            closing.store_episode(episode("closed after the block"))
        with pytest.raises(kovra.DatabaseError, match=CLOSED):
            closing.status()
        # __exit__ of a closed store is harmless too.
        assert closing.__exit__(None, None, None) is False


def test_version_matches_the_package_metadata():
    import tomllib

    root = pathlib.Path(__file__).resolve().parents[2]
    project = tomllib.loads((root / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    assert kovra.__version__ == project["version"]


# --------------------------------------------------------------------------- ids and re-entry

ID_CALLS = {
    "get_episode": lambda s, i: s.get_episode(i),
    "get_node": lambda s, i: s.get_node(i),
    "update_node": lambda s, i: s.update_node(i, confidence=0.5),
    "delete_episode": lambda s, i: s.delete_episode(i),
    "delete_node": lambda s, i: s.delete_node(i),
    "subcategories": lambda s, i: s.subcategories(i),
    "node_category": lambda s, i: s.node_category(i),
    "neighbors": lambda s, i: s.neighbors("episode", i, 1),
    "node_content": lambda s, i: s.node_content("episode", i),
    "node_history": lambda s, i: s.node_history(i),
    "add_knowledge-supersedes": lambda s, i: s.add_knowledge("x", supersedes=[i]),
    "add_knowledge-sources": lambda s, i: s.add_knowledge("x", source_episodes=[1, i]),
}


@pytest.mark.parametrize("flag", [True, False])
@pytest.mark.parametrize("call", ID_CALLS.values(), ids=ID_CALLS.keys())
def test_a_bool_is_never_taken_for_an_id(call, flag):
    store = kovra.Kovra.in_memory()
    store.store_episode(episode("kept"))
    with pytest.raises(TypeError, match="must be int, not bool"):
        call(store, flag)
    assert store.get_episode(1).content == "kept"


COUNT_CALLS = {
    "neighbors-depth": lambda s, n: s.neighbors("episode", 1, n),
    "unconsolidated_episodes": lambda s, n: s.unconsolidated_episodes(n),
    "set_vector_index-ef": lambda s, n: s.set_vector_index("hnsw", ef=n),
    "set_retention-max_episodes": lambda s, n: s.set_retention(max_episodes=n),
    "set_retention-max_age": lambda s, n: s.set_retention(max_age=n),
}


@pytest.mark.parametrize("flag", [True, False])
@pytest.mark.parametrize("call", COUNT_CALLS.values(), ids=COUNT_CALLS.keys())
def test_a_bool_is_never_taken_for_a_count(call, flag):
    store = kovra.Kovra.in_memory()
    store.store_episode(episode("kept"))
    with pytest.raises(TypeError, match="must be int, not bool"):
        call(store, flag)
    assert store.vector_index() == {"kind": "exact"} and store.retention()["max_episodes"] is None


class Writer:
    def __init__(self, inner):
        self.inner = inner
        self.outcomes = []

    def write(self, text):
        self.outcomes.append(outcome_of(self.inner))
        return len(text)


class Lines:
    def __init__(self, inner, lines):
        self.inner = inner
        self.lines = iter(lines)
        self.outcomes = []

    def __iter__(self):
        return self

    def __next__(self):
        self.outcomes.append(outcome_of(self.inner))
        return next(self.lines)


def outcome_of(call):
    try:
        call()
        return "ran"
    except RuntimeError as e:
        return str(e)


@pytest.mark.parametrize("inner", ["status", "store_episode", "close"])
def test_a_store_call_from_an_export_writer_or_an_import_source_is_already_borrowed(inner):
    source = kovra.Kovra.in_memory()
    source.store_episode(episode("exported"))
    lines = []
    source.export(type("Collect", (), {"write": lambda self, t: lines.append(t.rstrip("\n"))})())
    calls = {"status": lambda s: s.status(), "store_episode": lambda s: s.store_episode(episode("nested")),
             "close": lambda s: s.close()}

    writer = Writer(lambda: calls[inner](source))
    source.export(writer)
    target = kovra.Kovra.in_memory()
    reader = Lines(lambda: calls[inner](target), lines)
    target.import_from(reader)
    for outcomes in (writer.outcomes, reader.outcomes):
        assert outcomes and all(o.startswith("Already borrowed") for o in outcomes), outcomes
    assert [e.content for e in target.episodes_by_session("s1")] == ["exported"]
    assert source.status().episode_count == target.status().episode_count == 1
