"""Knowledge that changes: contradiction resolution during consolidation,
superseded nodes kept out of sight, observed times, knowledge written
directly (add_knowledge), version histories, and consolidation without a
provider leaving the episodes for a later one."""

import pickle
import subprocess
import sys

import pytest

import kovra

T0 = 1_700_000_000


class FactProvider:
    """Turns every episode "fact: <subject> <relation> <object...>" into a node
    with that text; two facts contradict when subject and relation agree and
    the objects differ. Records every judgement it is asked for."""

    def __init__(self, verdict=None):
        self.verdict = verdict  # replaces the rule's answer when given
        self.asked = []

    def extract_knowledge(self, episodes):
        return [Node(e.content[len("fact: "):], [e.id]) for e in episodes if e.content.startswith("fact: ")]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        self.asked.append((a.content, b.content))
        if self.verdict is not None:
            return self.verdict(a, b)
        sa, sb = a.content.split(" ", 2), b.content.split(" ", 2)
        return sa[:2] == sb[:2] and sa[2:] != sb[2:]


class Node:
    def __init__(self, content, sources):
        self.content = content
        self.node_type = "fact"
        self.confidence = 0.9
        self.source_episodes = sources
        self.embedding = None


def raise_value_error(a, b):
    raise ValueError("judge unavailable")


def run_batches(store, batches):
    """Stores each batch (pairs of timestamp offset and fact; padded with small
    talk to a consolidation's minimum of three) and consolidates it."""
    reports = []
    for batch in batches:
        turns = [(t, "fact: " + fact) for t, fact in batch]
        turns += [(turns[-1][0] if turns else 0, "small talk")] * max(0, 3 - len(turns))
        for t, text in turns:
            store.store_episode(kovra.PyNewEpisode(text, "user", "s1", T0 + t))
        reports.append(store.consolidate())
    return reports


def by_content(store):
    """Every node of the store (current or not) by content, through get_node."""
    found = (store.get_node(node_id) for node_id in range(1, 40))
    return {node.content: node for node in found if node is not None}


def stored_rows(path, sql):
    """Rows read from another process (a second SQLite in this one would drop the store's locks)."""
    reader = ("import pickle, sqlite3, sys\n"
              "print(pickle.dumps(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchall()).hex())")
    done = subprocess.run([sys.executable, "-c", reader, path, sql], capture_output=True, text=True, check=True)
    return pickle.loads(bytes.fromhex(done.stdout.strip()))


LISBON, PORTO, BERLIN = "user lives-in Lisbon", "user lives-in Porto", "user lives-in Berlin"
TEA = "user drinks tea"
ACME = "user works-at Acme"


@pytest.mark.parametrize(
    "batches, replaced_by",
    [
        ([[(1, LISBON), (2, PORTO), (3, ACME)]], {LISBON: PORTO}),
        ([[(1, LISBON), (2, ACME)], [(5, PORTO)]], {LISBON: PORTO}),
        # Said earlier, consolidated later: the newer statement stays current.
        ([[(5, PORTO)], [(1, LISBON)]], {LISBON: PORTO}),
        ([[(1, LISBON)], [(2, PORTO)], [(3, BERLIN)]], {LISBON: PORTO, PORTO: BERLIN}),
        ([[(1, LISBON), (2, BERLIN), (3, PORTO)]], {LISBON: BERLIN, BERLIN: PORTO}),
        ([[(1, LISBON), (2, TEA), (3, ACME)]], {}),
    ],
    ids=["one-batch", "later-batch", "out-of-order", "chain-of-three", "chain-in-one-batch", "unrelated"],
)
def test_newer_evidence_supersedes_older(tmp_path, batches, replaced_by):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    provider = FactProvider()
    store.set_consolidation_provider(provider, resolve_contradictions=True)
    reports = run_batches(store, batches)

    nodes = by_content(store)
    facts = {fact for batch in batches for _, fact in batch}
    assert set(nodes) == facts
    assert {c: nodes[c].superseded_by for c in facts} == {
        c: nodes[replaced_by[c]].id if c in replaced_by else None for c in facts}
    current = sorted(facts - set(replaced_by))
    assert sorted(n.content for n in store.knowledge()) == current
    assert store.status().semantic_node_count == len(current)
    assert sum(r.contradictions_resolved for r in reports) == len(replaced_by)
    for r in reports:
        assert ("contradictions_resolved" in repr(r)) == (r.contradictions_resolved != 0)

    # Each version names its successor; the history runs newest first.
    for stale, newer in replaced_by.items():
        assert f"superseded_by={nodes[newer].id})" in repr(nodes[stale])
        assert (stored_rows(path, f"SELECT count(*) FROM links WHERE link_type = 'supersedes' AND source_id = "
                                  f"{nodes[newer].id} AND target_id = {nodes[stale].id}") == [(1,)])
    if replaced_by:
        newest = next(c for c in current if c.startswith("user lives-in"))
        chain = [newest]
        while chain[-1] in replaced_by.values():
            chain.append(next(old for old, new in replaced_by.items() if new == chain[-1]))
        assert [n.content for n in store.node_history(nodes[chain[-1]].id)] == chain
        found = [m.content for m in store.query(kovra.PyQuery("where does the user live", 10, match="any"))]
        assert newest in found and not set(replaced_by) & set(found)
        everything = store.query(kovra.PyQuery("where does the user live", 10, match="any", include_superseded=True))
        assert set(replaced_by) <= {m.content for m in everything}
    conflicts = stored_rows(path, "SELECT status, resolution, winner_id FROM conflicts")
    assert len(conflicts) >= len(replaced_by)
    assert all(status == "resolved" and winner is not None for status, _, winner in conflicts)
    # Unrelated knowledge is asked about at most once per pair, never every pair of the store.
    assert len(provider.asked) <= sum(len(b) for b in batches) * 6


@pytest.mark.parametrize(
    "verdict, message, cause",
    [
        (raise_value_error, "provider error: ValueError: judge unavailable", ValueError),
        (lambda a, b: 1, "provider error: TypeError: result of detect_contradiction must be bool, not int", None),
        (lambda a, b: "yes", "provider error: TypeError: result of detect_contradiction must be bool, not str", None),
        (lambda a, b: None,
         "provider error: TypeError: result of detect_contradiction must be bool, not NoneType", None),
    ],
    ids=["raises", "int", "str", "None"],
)
def test_a_failing_judgement_fails_the_whole_consolidation(verdict, message, cause):
    store = kovra.Kovra.in_memory()
    store.set_consolidation_provider(FactProvider(), resolve_contradictions=True)
    run_batches(store, [[(1, LISBON)]])
    store.set_consolidation_provider(FactProvider(verdict), resolve_contradictions=True)
    for e in ((5, PORTO), (6, ACME), (7, TEA)):
        store.store_episode(kovra.PyNewEpisode("fact: " + e[1], "user", "s1", T0 + e[0]))
    for call in (store.consolidate, store.dream, lambda: store.add_knowledge(BERLIN)):
        with pytest.raises(kovra.ProviderError) as info:
            call()
        assert info.value.args == (message,)
        assert type(info.value.__cause__) is cause if cause else info.value.__cause__ is None
    assert [n.content for n in store.knowledge()] == [LISBON]
    assert len(store.unconsolidated_episodes()) == 3


def test_deleting_the_winner_makes_the_older_version_current_again():
    store = kovra.Kovra.in_memory()
    store.set_consolidation_provider(FactProvider(), resolve_contradictions=True)
    run_batches(store, [[(1, LISBON), (2, PORTO), (3, ACME)]])
    nodes = by_content(store)
    store.delete_node(nodes[PORTO].id)
    assert store.get_node(nodes[LISBON].id).superseded_by is None
    assert sorted(n.content for n in store.knowledge()) == [LISBON, ACME]
    assert [n.id for n in store.node_history(nodes[LISBON].id)] == [nodes[LISBON].id]


ROME = "user lives-in Rome"


@pytest.mark.parametrize(
    "deleted, successor",
    [
        ([PORTO], {LISBON: BERLIN, BERLIN: ROME}),
        ([PORTO, BERLIN], {LISBON: ROME}),
        ([BERLIN, PORTO], {LISBON: ROME}),
        ([ROME], {LISBON: PORTO, PORTO: BERLIN}),
        ([ROME, BERLIN], {LISBON: PORTO}),
        ([LISBON], {PORTO: BERLIN, BERLIN: ROME}),
    ],
    ids=["middle", "two-middle", "two-middle-reversed", "newest", "two-newest", "oldest"],
)
def test_deleting_a_version_hands_what_it_superseded_to_its_successor(tmp_path, deleted, successor):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    ids = {}
    for content in (LISBON, PORTO, BERLIN, ROME):
        ids[content] = store.add_knowledge(content, supersedes=list(ids.values())[-1:])
    for content in deleted:
        store.delete_node(ids[content])
    kept = [content for content in ids if content not in deleted]
    assert {c: store.get_node(ids[c]).superseded_by for c in kept} == {
        c: ids[successor[c]] if c in successor else None for c in kept}
    (current,) = store.knowledge()
    assert current.content == kept[-1]
    assert {n.content for n in store.node_history(current.id)} == set(kept)
    store.close()
    links = set(stored_rows(path, "SELECT source_id, target_id FROM links WHERE link_type = 'supersedes'"))
    assert {(ids[successor[c]], ids[c]) for c in successor} <= links


def test_superseding_an_older_version_replaces_the_current_one():
    store = kovra.Kovra.in_memory()
    lisbon = store.add_knowledge(LISBON)
    porto = store.add_knowledge(PORTO, supersedes=[lisbon])
    # Both name the old version; the later statement wins over the whole chain.
    berlin = store.add_knowledge(BERLIN, supersedes=[lisbon])
    rome = store.add_knowledge(ROME, supersedes=[lisbon, porto, berlin])
    assert [store.get_node(i).superseded_by for i in (lisbon, porto, berlin, rome)] == [porto, berlin, rome, None]
    assert [n.content for n in store.knowledge()] == [ROME]
    for version in (lisbon, porto, berlin, rome):
        assert [n.id for n in store.node_history(version)] == [rome, berlin, porto, lisbon]


def test_without_opting_in_both_versions_stay_as_before():
    store = kovra.Kovra.in_memory()
    provider = FactProvider()
    store.set_consolidation_provider(provider)
    (report,) = run_batches(store, [[(1, LISBON), (2, PORTO), (3, ACME)]])
    assert repr(report) == ("ConsolidationReport(episodes_processed=3, nodes_created=3, links_created=3, "
                            "categories_assigned=0)")
    assert report.contradictions_resolved == 0
    assert provider.asked == []
    assert sorted(n.content for n in store.knowledge()) == sorted([LISBON, PORTO, ACME])
    assert all(n.superseded_by is None and "superseded_by" not in repr(n) for n in store.knowledge())
    found = {m.content for m in store.query(kovra.PyQuery("where does the user live", 10, match="any"))}
    assert {LISBON, PORTO} <= found


def test_superseded_knowledge_leaves_its_category():
    store = kovra.Kovra.in_memory()
    store.set_consolidation_provider(FactProvider(), resolve_contradictions=True)
    lisbon = store.add_knowledge(LISBON, embedding=[1.0, 0.0, 0.0])
    store.add_knowledge(ACME, embedding=[0.8, 0.6, 0.0])
    store.add_knowledge(TEA, embedding=[0.8, 0.0, 0.6])
    store.transform()  # discovers a category over the three
    (category,) = store.categories()
    assert store.node_category(lisbon).id == category.id
    porto = store.add_knowledge(PORTO, embedding=[0.0, 1.0, 0.0])
    assert store.get_node(lisbon).superseded_by == porto
    assert store.node_category(lisbon) is None
    assert [c.member_count for c in store.categories()] == [2]
    store.transform()
    assert store.node_category(lisbon) is None
    assert store.get_node(lisbon).superseded_by == porto


class TestAddKnowledge:
    def test_a_node_takes_the_consolidation_path(self, tmp_path):
        path = str(tmp_path / "store.db")
        store = kovra.Kovra(path)
        store.set_embedder(lambda texts: [[1.0, float(len(t))] for t in texts], name="toy")
        early = store.store_episode(kovra.PyNewEpisode("I moved to Porto", "user", "s1", T0 + 5))
        late = store.store_episode(kovra.PyNewEpisode("Porto is lovely", "user", "s1", T0 + 9))
        node_id = store.add_knowledge(PORTO, node_type="relationship", confidence=0.8, source_episodes=[late, early])
        node = store.get_node(node_id)
        assert (node.content, node.node_type, node.source_episodes) == (PORTO, "relationship", [late, early])
        assert abs(node.confidence - 0.8) < 1e-6
        assert node.observed_at == T0 + 9 and node.superseded_by is None
        assert sorted(stored_rows(path, f"SELECT target_type, target_id, link_type FROM links WHERE source_id = "
                                        f"{node_id} AND source_type = 'semantic'")) == sorted(
            [("episode", late, "causal"), ("episode", early, "causal")])
        assert store.status().embedding_count == 3
        bare = store.get_node(store.add_knowledge("user likes jazz"))
        assert (bare.node_type, bare.confidence, bare.source_episodes, bare.observed_at) == ("fact", 1.0, [], None)

    def test_supersedes_replaces_the_named_nodes(self):
        store = kovra.Kovra.in_memory()
        lisbon = store.add_knowledge(LISBON)
        porto = store.add_knowledge(PORTO, supersedes=[lisbon])
        berlin = store.add_knowledge(BERLIN, supersedes=(porto,))
        assert [n.content for n in store.knowledge()] == [BERLIN]
        assert [n.id for n in store.node_history(lisbon)] == [berlin, porto, lisbon]
        assert [n.id for n in store.node_history(berlin)] == [berlin, porto, lisbon]
        assert store.get_node(lisbon).superseded_by == porto

    def test_goes_through_contradiction_resolution_when_on(self):
        store = kovra.Kovra.in_memory()
        store.set_consolidation_provider(FactProvider(), resolve_contradictions=True)
        said = store.store_episode(kovra.PyNewEpisode("I live in Lisbon", "user", "s1", T0 + 50))
        lisbon = store.add_knowledge(LISBON, source_episodes=[said])
        # Told now, without sources: newer than what the user said at T0 + 50.
        porto = store.add_knowledge(PORTO)
        assert store.get_node(lisbon).superseded_by == porto
        # Older evidence loses even when written later.
        old = store.store_episode(kovra.PyNewEpisode("I lived in Berlin", "user", "s1", T0))
        berlin = store.add_knowledge(BERLIN, source_episodes=[old])
        assert store.get_node(berlin).superseded_by == porto
        assert [n.content for n in store.knowledge()] == [PORTO]

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            ({"content": "  "}, kovra.InvalidInputError, "invalid input: node content must not be empty"),
            ({"content": "x", "confidence": 1.5}, kovra.InvalidInputError,
             "invalid input: confidence must be between 0.0 and 1.0"),
            ({"content": "x", "node_type": "idea"}, kovra.InvalidInputError, 'invalid node_type: "idea"'),
            ({"content": "x", "source_episodes": [99]}, kovra.NotFoundError, "not found: episode 99"),
            ({"content": "x", "supersedes": [99]}, kovra.NotFoundError, "not found: semantic node 99"),
            ({"content": "x", "embedding": [1.0, 2.0, 3.0]}, kovra.InvalidInputError, None),
            ({"content": 5}, TypeError, None),
            ({"content": "x", "source_episodes": "1"}, TypeError, None),
        ],
        ids=["blank", "confidence", "node-type", "source", "supersedes", "dimension", "content-int", "sources-str"],
    )
    def test_refusals_store_nothing(self, kwargs, error, message):
        store = kovra.Kovra.in_memory()
        store.add_knowledge("first", embedding=[1.0, 0.0])
        with pytest.raises(error) as info:
            store.add_knowledge(**kwargs)
        if message:
            assert info.value.args == (message,)
        assert [n.content for n in store.knowledge()] == ["first"]

    def test_node_history_of_a_missing_node(self):
        store = kovra.Kovra.in_memory()
        with pytest.raises(kovra.NotFoundError):
            store.node_history(7)
        only = store.add_knowledge("alone")
        assert [n.id for n in store.node_history(only)] == [only]


def test_observed_time_drives_the_recency_of_knowledge_in_natural_queries():
    store = kovra.Kovra.in_memory()
    said = store.store_episode(kovra.PyNewEpisode("I adopted a beagle", "user", "s1", T0))
    node_id = store.add_knowledge("user owns a beagle", source_episodes=[said])
    (hit,) = [m for m in store.query(kovra.PyQuery("beagle", match="any")) if m.node_type == "semantic"]
    assert hit.timestamp == T0
    assert store.get_node(node_id).created_at > T0


def test_a_merge_keeps_the_later_observed_time():
    store = kovra.Kovra.in_memory()
    early = store.store_episode(kovra.PyNewEpisode("beagle", "user", "s1", T0))
    late = store.store_episode(kovra.PyNewEpisode("beagle again", "user", "s1", T0 + 100))
    survivor = store.add_knowledge("user owns a beagle", embedding=[1.0, 0.0], source_episodes=[early])
    store.add_knowledge("the user owns a beagle", embedding=[1.0, 0.0], source_episodes=[late])
    assert store.transform().duplicates_merged == 1
    assert store.get_node(survivor).observed_at == T0 + 100


def test_consolidation_without_a_provider_leaves_the_episodes_for_a_later_one():
    store = kovra.Kovra.in_memory()
    for i in range(5):
        store.store_episode(kovra.PyNewEpisode(f"fact: user fact-{i} yes", "user", "s1", T0 + i))
    report = store.consolidate()
    assert (report.episodes_processed, report.nodes_created) == (5, 0)
    assert store.dream().consolidation.episodes_processed == 5
    assert len(store.unconsolidated_episodes()) == 5
    store.set_consolidation_provider(FactProvider())
    assert store.consolidate().nodes_created == 5
    assert store.unconsolidated_episodes() == []


DESIGNED_READER = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
assert db.execute("PRAGMA user_version").fetchone() == (6,)
db.execute("PRAGMA foreign_keys = ON")
db.execute("INSERT INTO semantic_nodes (content, node_type, source_episodes_json, created_at, last_corroborated) "
           "VALUES ('user plays cello', 'fact', '[1, 2]', 5, 5)")
db.execute("DELETE FROM semantic_nodes WHERE id = 1")
db.commit()
"""


def test_files_stay_readable_both_ways(tmp_path):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    first = store.store_episode(kovra.PyNewEpisode("Lisbon", "user", "s1", T0))
    second = store.store_episode(kovra.PyNewEpisode("Porto", "user", "s1", T0 + 7))
    lisbon = store.add_knowledge(LISBON, source_episodes=[first])
    store.add_knowledge(PORTO, source_episodes=[second], supersedes=[lisbon])
    store.close()
    # A reader of the designed schema writes and deletes nodes; their observed times follow.
    subprocess.run([sys.executable, "-c", DESIGNED_READER, path], check=True)
    assert stored_rows(path, "SELECT node_id FROM semantic_observations") == [(2,)]
    store = kovra.Kovra(path)
    cello = store.get_node(3)
    assert (cello.content, cello.observed_at, cello.superseded_by) == ("user plays cello", T0 + 7, None)
    assert store.get_node(2).observed_at == T0 + 7
    store.close()
    # A file without the side table (as the designed schema writes it) opens read-only too.
    subprocess.run([sys.executable, "-c", "import sqlite3, sys; db = sqlite3.connect(sys.argv[1]); "
                    "db.execute('DROP TABLE semantic_observations'); db.commit()", path], check=True)
    store = kovra.Kovra(path, read_only=True)
    assert store.get_node(2).observed_at == T0 + 7
    assert sorted(n.content for n in store.knowledge()) == sorted([PORTO, "user plays cello"])
    store.close()
    assert stored_rows(path, "SELECT count(*) FROM sqlite_master WHERE name = 'semantic_observations'") == [(0,)]
    kovra.Kovra(path).close()
    assert stored_rows(path, "SELECT count(*) FROM sqlite_master WHERE name = 'semantic_observations'") == [(1,)]


@pytest.mark.parametrize(
    "versions",
    [
        # Said again after a change: the repeat is a new version, not a return of the old node.
        [(LISBON, [1.0, 0.0]), (PORTO, [0.0, 1.0]), (LISBON, [1.0, 0.0])],
        # Nearly the same words, so nearly the same vector, and still a change.
        [("user flat-in Alfama", [1.0, 0.0]), ("user flat-in Ribeira", [0.99, 0.14])],
    ],
    ids=["said-again", "near-duplicate-change"],
)
def test_deduplication_leaves_superseded_versions_alone(versions):
    store = kovra.Kovra.in_memory()
    store.set_consolidation_provider(FactProvider(), resolve_contradictions=True)
    ids = [store.add_knowledge(content, embedding=vector) for content, vector in versions]
    assert [store.get_node(i).superseded_by for i in ids] == ids[1:] + [None]
    assert store.transform().duplicates_merged == 0
    assert [n.content for n in store.knowledge()] == [versions[-1][0]]
    assert [n.id for n in store.node_history(ids[-1])] == ids[::-1]
