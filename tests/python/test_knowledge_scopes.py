"""Knowledge carries its own scope: consolidation gives a node the metadata its sources share, add_knowledge
states it, a merge keeps what both sides share; scoped queries and listings match it, it outlives the purge
of its sources and travels in exports, and forget_scope deletes one scope whole, leaving no bytes of it."""
import contextlib
import io
import json
import os
import pathlib
import subprocess
import sys

import pytest

import kovra
from conftest import T0
from file_bytes import decrypted_bytes, holding, raw_bytes
from stored_rows import rows

MAYA, BEN = {"user": "maya"}, {"user": "ben"}
KEY = "correct horse battery staple"
# An older build of the module (its build/python folder), for files made or read by a reader without
# scopes; without one, such a reader is played by this build with the scopes table dropped.
OLDER_BUILD = pathlib.Path(os.environ.get("KOVRA_OLDER_BUILD", "/nonexistent"))


class Node:
    def __init__(self, content, sources, embedding=None):
        self.content, self.node_type, self.confidence = content, "fact", 0.8
        self.source_episodes, self.embedding = sources, embedding


class Provider:
    """One node per entry of `plan`: (content, the episode contents it is drawn from)."""

    def __init__(self, plan):
        self.plan = plan

    def extract_knowledge(self, episodes):
        ids = {e.content: e.id for e in episodes}
        return [Node(content, [ids[s] for s in sources if s in ids]) for content, sources in self.plan
                if any(s in ids for s in sources)]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


def consolidate_all(store, plan):
    store.set_consolidation_provider(Provider(plan))
    while store.consolidate().episodes_processed:
        pass


def listed(store, scope):
    return sorted(n.content for n in store.knowledge(kovra.PyKnowledgeFilter(metadata=scope)))


def found(store, text, scope):
    query = kovra.PyQuery(text, 10, match="any", metadata=scope, reinforce=False)
    return sorted(m.content for m in store.query(query) if m.node_type == "semantic")


def turns(store, pairs, session="s"):
    """Stores (content, metadata) turns; returns their ids."""
    return store.store_episodes([kovra.PyNewEpisode(text, "user", session, T0 + n, metadata=meta)
                                 for n, (text, meta) in enumerate(pairs)])


# -- where a node's scope comes from ---------------------------------------------------------------

@pytest.mark.parametrize("sources, inside, outside", [
    ([{"user": "maya", "topic": "tea"}, {"user": "maya", "topic": "milk"}], [MAYA], [{"topic": "tea"}, BEN]),
    ([MAYA, BEN], [], [MAYA, BEN]),
    ([MAYA, {}], [], [MAYA]),
    ([{"user": "maya", "n": 1}, {"user": "maya", "n": 1.0}], [{"n": 1}, {"user": "maya", "n": 1.0}], []),
    ([{"flag": True}, {"flag": 1}], [], [{"flag": True}, {"flag": 1}]),
    ([{"user": "maya", "team": "a"}], [MAYA, {"team": "a"}, {"user": "maya", "team": "a"}], [{"team": "b"}]),
], ids=["shared-user", "two-users", "one-unlabelled", "numbers-equal", "bool-is-not-int", "one-source"])
def test_consolidation_gives_a_node_the_pairs_all_its_sources_share(sources, inside, outside):
    store = kovra.Kovra.in_memory()
    texts = [f"oat milk turn {n}" for n in range(len(sources))]
    turns(store, list(zip(texts, sources)) + [("padding a", {}), ("padding b", {})])
    consolidate_all(store, [("Someone drinks oat milk", texts)])
    for scope in inside:
        assert listed(store, scope) == ["Someone drinks oat milk"], scope
        assert found(store, "oat milk", scope) == ["Someone drinks oat milk"], scope
    for scope in outside:
        assert listed(store, scope) == [] and found(store, "oat milk", scope) == [], scope
    assert listed(store, {}) == ["Someone drinks oat milk"]


def test_stated_knowledge_is_found_and_listed_in_its_scope_only():
    store = kovra.Kovra.in_memory()
    maya_turn, ben_turn = turns(store, [("I drink oat milk", MAYA), ("I drink soy milk", BEN)])
    store.add_knowledge("Maya drinks oat milk", metadata=MAYA)
    store.add_knowledge("Ben drinks soy milk", source_episodes=[ben_turn])      # the source decides
    store.add_knowledge("Milk is sold by the litre")                          # no source, no scope
    store.add_knowledge("A shared milk fact", source_episodes=[maya_turn], metadata={})  # stated: none
    assert found(store, "milk", MAYA) == listed(store, MAYA) == ["Maya drinks oat milk"]
    assert found(store, "milk", BEN) == listed(store, BEN) == ["Ben drinks soy milk"]
    assert len(found(store, "milk", {})) == len(listed(store, {})) == 4
    # The filter's other criteria still apply inside a scope.
    assert store.knowledge(kovra.PyKnowledgeFilter(node_type="event", metadata=MAYA)) == []
    assert kovra.PyKnowledgeFilter(metadata=MAYA).metadata == MAYA
    assert "metadata={" in repr(kovra.PyKnowledgeFilter(metadata=MAYA))
    assert repr(kovra.PyKnowledgeFilter()) == "KnowledgeFilter(node_type=None, min_confidence=None, limit=None)"


@pytest.mark.parametrize("scope, message", [
    ({"k" * 257: 1}, r"^invalid input: knowledge metadata key exceeds 256-byte limit \(257 bytes\)$"),
    ({"note": "x" * 65536}, r"^invalid input: knowledge metadata exceeds 64KB limit \(65547 bytes\)$"),
])
def test_a_stated_scope_is_bounded_as_episode_metadata_is(scope, message):
    store = kovra.Kovra.in_memory()
    with pytest.raises(kovra.InvalidInputError, match=message):
        store.add_knowledge("Maya drinks oat milk", metadata=scope)
    assert store.knowledge() == []


def test_the_scope_outlives_the_purge_of_its_sources():
    store = kovra.Kovra.in_memory()
    turns(store, [("I moved to Porto", MAYA), ("Porto is lovely", MAYA), ("the weather", MAYA)], "maya/1")
    turns(store, [("Ben moved to Braga", BEN), ("Braga is far", BEN), ("more weather", BEN)], "ben/1")
    consolidate_all(store, [("Maya lives in Porto", ["I moved to Porto", "Porto is lovely"]),
                            ("Ben lives in Braga", ["Ben moved to Braga"])])
    assert store.forget_session("maya/1").episodes_deleted == 3
    assert found(store, "where does she live porto", MAYA) == listed(store, MAYA) == ["Maya lives in Porto"]
    assert listed(store, BEN) == ["Ben lives in Braga"]


@pytest.mark.parametrize("first, second, kept", [
    ({"user": "maya", "team": "a"}, {"user": "maya", "team": "b"}, MAYA),
    (MAYA, BEN, {}),
    (MAYA, {}, {}),
    (MAYA, MAYA, MAYA),
])
def test_a_merge_keeps_the_pairs_both_sides_share(first, second, kept):
    store = kovra.Kovra.in_memory()
    store.add_knowledge("Maya drinks oat milk", embedding=[1.0, 0.0], metadata=first)
    store.add_knowledge("Maya drinks oat milk daily", embedding=[1.0, 0.0], metadata=second)
    assert store.transform().duplicates_merged == 1
    assert len(listed(store, kept)) == 1
    for side in (first, second):
        if side != kept:
            assert listed(store, side) == []


# -- forgetting a scope ------------------------------------------------------------------------------

def test_forget_scope_deletes_the_scope_whole_and_nothing_else():
    store = kovra.Kovra.in_memory()
    turns(store, [("Maya likes oat milk", MAYA), ("Maya lives in Porto", {"user": "maya", "kind": "home"}),
                  ("Ben likes soy milk", BEN), ("We both like tea", {})])
    consolidate_all(store, [("Maya lives in Porto now", ["Maya lives in Porto"]),
                            ("Ben likes soy", ["Ben likes soy milk"]),
                            ("They share milk tastes", ["Maya likes oat milk", "Ben likes soy milk"])])
    old = store.add_knowledge("Maya lived in Lisbon", embedding=None, metadata=MAYA)
    store.add_knowledge("Maya lives in Porto", metadata=MAYA, supersedes=[old])
    assert store.get_node(old).superseded_by is not None
    report = store.forget_scope(MAYA)
    assert (report.episodes_deleted, report.nodes_deleted) == (2, 3)   # superseded knowledge included
    assert [e.content for e in store.episodes_by_session("s")] == ["Ben likes soy milk", "We both like tea"]
    assert listed(store, MAYA) == [] and store.get_node(old) is None
    assert listed(store, {}) == ["Ben likes soy", "They share milk tastes"]
    assert store.forget_scope({"user": "nobody"}).episodes_deleted == 0


@pytest.mark.parametrize("scope, error, message", [
    ({}, kovra.InvalidInputError, "scope must not be empty"),
    (None, kovra.InvalidInputError, "scope must not be empty"),
    ("maya", TypeError, "must be a dict or None"),
    ({"user": ["maya"]}, TypeError, "metadata values must be"),
])
def test_forget_scope_refuses_a_scope_that_names_nothing_or_everything(scope, error, message):
    store = kovra.Kovra.in_memory()
    turns(store, [("Maya likes oat milk", MAYA)])
    with pytest.raises(error, match=message):
        store.forget_scope(scope)
    assert store.status().episode_count == 1


# Words that only the forgotten scope holds (its value too), and what another scope keeps.
GONE = ["qzmayaqz", "vrobnikel", "plumtrevo"]
KEPT = ["glassowen"]


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
def test_a_forgotten_scope_leaves_no_bytes_and_tombstones_behind(tmp_path, key):
    if key:
        pytest.importorskip("cryptography")
    path = tmp_path / "store.db"
    opened = (lambda: kovra.Kovra.open_encrypted(str(path), key)) if key else (lambda: kovra.Kovra(str(path)))
    scope = {"user": GONE[0]}
    with contextlib.closing(opened()) as store:
        turns(store, [(f"my pet is called {GONE[1]}", scope), (f"I visited {KEPT[0]}", BEN),
                      ("small talk", scope), ("more small talk", BEN)])
        consolidate_all(store, [(f"The pet is {GONE[1]}", [f"my pet is called {GONE[1]}"]),
                                (f"Ben visited {KEPT[0]}", [f"I visited {KEPT[0]}"])])
        store.add_knowledge(f"The user grows {GONE[2]}", metadata=scope, embedding=[0.5, 0.5])
    before = decrypted_bytes(path, key) if key else raw_bytes(path)
    assert set(holding(before, GONE)["db"]) == set(GONE)

    with contextlib.closing(opened()) as store:
        report = store.forget_scope(scope)
        assert (report.episodes_deleted, report.nodes_deleted, report.embeddings_deleted) == (2, 2, 1)
    after = decrypted_bytes(path, key) if key else raw_bytes(path)
    assert holding(after, GONE + [word[2:] for word in GONE]) == {}
    assert KEPT[0] in holding(after, KEPT)["db"]
    if not key:
        reasons = rows(str(path), "SELECT node_type, reason FROM tombstones ORDER BY id")
        assert sorted(reasons) == [("episode", "purge")] * 2 + [("semantic", "purge")] * 2


# -- exports -----------------------------------------------------------------------------------------

def scoped_store():
    store = kovra.Kovra.in_memory()
    maya_turn, _, _ = turns(store, [("I drink oat milk", MAYA), ("I drink soy milk", BEN), ("padding", {})])
    consolidate_all(store, [("Ben drinks soy milk", ["I drink soy milk"])])
    store.add_knowledge("Maya drinks oat milk", metadata={"user": "maya", "n": 2, "vip": True, "w": 0.5})
    store.add_knowledge("A fact of no one", source_episodes=[maya_turn], metadata={})
    return store


def exported(store):
    lines = io.StringIO()
    store.export(lines)
    return lines.getvalue().splitlines()


def imported(lines):
    copy = kovra.Kovra.in_memory()
    copy.import_from(iter(lines))
    return copy


SCOPES = [MAYA, BEN, {"n": 2.0, "vip": True}, {"w": 0.5}, {}]


def test_an_export_carries_the_scopes_and_an_import_restores_them():
    store = scoped_store()
    copy = imported(exported(store))
    assert {str(s): listed(copy, s) for s in SCOPES} == {str(s): listed(store, s) for s in SCOPES}
    assert listed(copy, MAYA) == ["Maya drinks oat milk"]
    # Only the scopes the sources do not give travel; a copy of the copy is the same again.
    carried = [json.loads(line) for line in exported(store) if '"knowledge_scope"' in line]
    assert sorted(json.loads(r["metadata_json"]).get("user", "") for r in carried[:-1]) == ["", "maya"]
    assert exported(imported(exported(copy)))[1:] == exported(copy)[1:]


def test_an_export_from_before_scopes_gives_each_node_the_scope_of_its_sources():
    lines = [json.loads(line) for line in exported(scoped_store())]
    lines = [line for line in lines if line.get("record") != "knowledge_scope"]
    lines[-1]["counts"].pop("knowledge_scope")
    copy = imported([json.dumps(line) for line in lines])
    # Only the sources speak now: the stated scope is gone, the fact of no one is Maya's.
    assert listed(copy, MAYA) == ["A fact of no one"]
    assert listed(copy, BEN) == ["Ben drinks soy milk"]


# -- files of readers without scopes ---------------------------------------------------------------

def run_with(build, script, *args):
    """Runs `script` in a child that imports kovra from `build`."""
    env = dict(os.environ, PYTHONPATH=str(build))
    env.pop("KOVRA_MODULE_PATH", None)
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def older_build():
    return OLDER_BUILD if (OLDER_BUILD / "kovra_tools").exists() else pathlib.Path(kovra.__file__).parent


MAKE_OLD_STORE = """
import sys, kovra
class Node:
    def __init__(self, content, sources):
        self.content, self.node_type, self.confidence = content, "fact", 0.8
        self.source_episodes, self.embedding = sources, None
class Provider:
    def extract_knowledge(self, episodes):
        ids = {e.content: e.id for e in episodes}
        return [Node("Maya lives in Porto", [ids["I moved to Porto"], ids["Porto is lovely"]]),
                Node("They both like tea", [ids["I moved to Porto"], ids["Ben likes tea"]])]
    def extract_impressions(self, interaction): return []
    def detect_contradiction(self, a, b): return False
store = kovra.Kovra(sys.argv[1])
for n, (text, user) in enumerate([("I moved to Porto", "maya"), ("Porto is lovely", "maya"), ("Ben likes tea", "ben")]):
    store.store_episode(kovra.PyNewEpisode(text, "user", user + "/1", 1700000000 + n, metadata={"user": user}))
store.set_consolidation_provider(Provider())
assert store.consolidate().nodes_created == 2
store.close()
"""
# A reader without scopes: the table goes if the build made one, and a node stored later has no row.
DROP_SCOPES = """
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1])
conn.execute("DROP TABLE IF EXISTS knowledge_scopes")
conn.commit()
conn.close()
"""


@pytest.fixture(scope="module")
def old_store(tmp_path_factory):
    path = tmp_path_factory.mktemp("old") / "old.db"
    run_with(older_build(), MAKE_OLD_STORE, path)
    run_with(older_build(), DROP_SCOPES, path)
    return path


@pytest.mark.parametrize("read_only", [False, True], ids=["read-write", "read-only"])
def test_an_older_file_gets_scopes_from_the_sources_of_its_nodes(old_store, tmp_path, read_only):
    path = tmp_path / "old.db"
    path.write_bytes(old_store.read_bytes())
    with contextlib.closing(kovra.Kovra(str(path), read_only=read_only)) as store:
        assert found(store, "porto", MAYA) == listed(store, MAYA) == ["Maya lives in Porto"]
        assert listed(store, BEN) == []
        if read_only:
            return
        assert store.forget_session("maya/1").episodes_deleted == 2
    if read_only:
        return
    with contextlib.closing(kovra.Kovra(str(path))) as store:   # the scope was kept in the file
        assert listed(store, MAYA) == ["Maya lives in Porto"]


def test_a_node_an_older_reader_stored_gets_its_scope_on_the_next_open(tmp_path):
    path = tmp_path / "store.db"
    with contextlib.closing(kovra.Kovra(str(path))) as store:
        turns(store, [("I moved to Porto", MAYA), ("padding", {}), ("more padding", {})])
        consolidate_all(store, [("Maya lives in Porto", ["I moved to Porto"])])
    run_with(pathlib.Path(kovra.__file__).parent, "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n"
             "c.execute('DELETE FROM knowledge_scopes')\nc.commit()", path)
    with contextlib.closing(kovra.Kovra(str(path))) as store:
        assert listed(store, MAYA) == ["Maya lives in Porto"]


READ_WITH_OLDER = """
import io, sys, kovra
store = kovra.Kovra(sys.argv[1])
print(sorted(m.content for m in store.query(kovra.PyQuery("porto", 10, match="any", reinforce=False))
             if "Porto" in m.content))
copy = kovra.Kovra.in_memory()
copy.import_from(io.StringIO(open(sys.argv[2]).read()))
print(copy.status().semantic_node_count)
"""


def test_files_written_here_open_in_an_older_reader(tmp_path):
    if not (OLDER_BUILD / "kovra_tools").exists():
        pytest.skip("no older build")
    path, export = tmp_path / "store.db", tmp_path / "export.jsonl"
    with contextlib.closing(kovra.Kovra(str(path))) as store:
        turns(store, [("I moved to Porto", MAYA), ("padding", {}), ("more padding", {})])
        consolidate_all(store, [("Maya lives in Porto", ["I moved to Porto"])])
        store.add_knowledge("Porto is in the north")
        # Every scope here is the one its sources give: the export carries none, nothing such a reader
        # does not know.
        store.export(str(export))
    assert "knowledge_scope" not in export.read_text()
    out = run_with(OLDER_BUILD, READ_WITH_OLDER, path, export).splitlines()
    assert out == ["['I moved to Porto', 'Maya lives in Porto', 'Porto is in the north']", "2"]
