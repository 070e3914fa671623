"""The memory operations an agent framework needs: records by id, deleting
and correcting them, metadata scopes, perfuming from Python, and the portable
export with its import."""

import io
import json
import pathlib
import subprocess
import sys
from dataclasses import dataclass, field

import pytest

import kovra
from stored_rows import rows

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@dataclass
class Node:
    content: str
    source_episodes: list
    node_type: str = "fact"
    confidence: float = 0.9
    embedding: list | None = None


@dataclass
class Impression:
    domain: str
    observation: str
    valence: float


@dataclass
class Provider:
    """Draws one node with a vector from each episode; every interaction leaves
    one impression of its text in the "drinks" domain."""
    nodes: list = field(default_factory=list)
    fail: bool = False

    def extract_knowledge(self, episodes):
        return [Node(f"knows: {e.content}", [e.id], embedding=[1.0, float(e.id), 0.0]) for e in episodes]

    def extract_impressions(self, interaction):
        if self.fail:
            raise LookupError("no impressions today")
        return [Impression("drinks", interaction.text, 0.8)]

    def detect_contradiction(self, a, b):
        return False


def new_episode(content, session="s1", timestamp=1000, **metadata):
    return kovra.PyNewEpisode(content, "user", session, timestamp, metadata=metadata or None)


@pytest.fixture
def path(tmp_path):
    return tmp_path / "store.db"


@pytest.fixture
def scoped(path):
    """Alice's and Bob's turns (sessions alice/1 and bob/1) and one of nobody's,
    consolidated: node n is drawn from episode n."""
    store = kovra.Kovra(str(path))
    store.set_consolidation_provider(Provider())
    store.store_episode(new_episode("green tea in the morning", "alice/1", 100, user="alice", turn=1))
    store.store_episode(new_episode("green tea after lunch", "bob/1", 101, user="bob", turn=1))
    store.store_episode(new_episode("green tea for everyone", "misc", 102))
    store.consolidate()
    return store


def perfume(store, *texts):
    """One interaction per text; the fifth impression of "drinks" crystallizes preference 1."""
    for text in texts:
        store.observe(kovra.PyInteraction(text, "user", "s1", 1000))


# ---------------------------------------------------------------- metadata


class TestMetadata:
    def test_kept_on_the_episode_and_shown_only_when_present(self, path):
        store = kovra.Kovra(str(path))
        labels = {"user": "maya", "turn": 3, "score": 0.5, "pinned": True}
        first = store.store_episode(new_episode("one", **labels))
        second = store.store_episode(kovra.PyNewEpisode("two", "user", "s1", 1001))
        stored = store.get_episode(first)
        assert stored.metadata == labels and type(stored.metadata["turn"]) is int
        assert type(stored.metadata["pinned"]) is bool
        assert repr(stored) == ('Episode(id=1, role="user", session_id="s1", '
                                'metadata={"pinned": True, "score": 0.5, "turn": 3, "user": "maya"})')
        plain = store.get_episode(second)
        assert plain.metadata == {}
        assert repr(plain) == 'Episode(id=2, role="user", session_id="s1")'
        assert repr(kovra.PyNewEpisode("two", "user", "s1", 1)) == 'NewEpisode(role="user", session_id="s1")'
        assert repr(kovra.PyQuery("tea")) == 'Query(text="tea", max_results=5)'
        del store
        # The designed context fields come first and unchanged; the labels follow as a sixth key.
        (context,), (plain_context,) = rows(str(path), "SELECT context_json FROM episodes ORDER BY id")
        assert context == ('{"topics":[],"sentiment":0.0,"conversation_turn":0,"mentioned_entities":[],'
                           '"preceding_episode":null,"metadata":{"pinned":true,"score":0.5,"turn":3,"user":"maya"}}')
        assert plain_context == ('{"topics":[],"sentiment":0.0,"conversation_turn":0,"mentioned_entities":[],'
                                 '"preceding_episode":null}')

    def test_input_attribute_is_read_write(self):
        e = kovra.PyNewEpisode("x", "user", "s", 1)
        assert e.metadata == {}
        e.metadata = {"user": "bob"}
        assert e.metadata == {"user": "bob"}
        q = kovra.PyQuery("x", metadata={"user": "bob"})
        assert q.metadata == {"user": "bob"}
        with pytest.raises(TypeError, match=r"PyQuery\(\) takes at most 2 arguments \(3 given\)"):
            kovra.PyQuery("x", 5, {"user": "bob"})

    @pytest.mark.parametrize("metadata, error, message", [
        ([("user", "bob")], TypeError, "argument 'metadata' must be a dict or None, not list"),
        ({1: "bob"}, TypeError, "metadata keys must be str, not int"),
        ({"tags": ["a"]}, TypeError, "metadata values must be str, int, float or bool, not list"),
        ({"none": None}, TypeError, "metadata values must be str, int, float or bool, not NoneType"),
        ({"score": float("nan")}, ValueError, "metadata value of 'score' must be a finite number"),
        ({"big": 2**64}, OverflowError, "out of range"),
    ])
    def test_refused_values(self, metadata, error, message):
        for make in (lambda: kovra.PyNewEpisode("x", "user", "s", 1, metadata=metadata),
                     lambda: kovra.PyQuery("x", metadata=metadata)):
            with pytest.raises(error, match=message):
                make()

    @pytest.mark.parametrize("metadata, message", [
        ({"k" * 257: 1}, r"^invalid input: episode metadata key exceeds 256-byte limit \(257 bytes\)$"),
        ({"note": "x" * 65536}, r"^invalid input: episode metadata exceeds 64KB limit \(65547 bytes\)$"),
        ({f"key {i}": i for i in range(10000)}, r"^invalid input: episode metadata exceeds 64KB limit"),
    ])
    def test_bounded_as_content_is(self, metadata, message):
        store = kovra.Kovra.in_memory()
        made = kovra.PyNewEpisode("x", "user", "s", 1, metadata=metadata)
        with pytest.raises(kovra.InvalidInputError, match=message):
            store.store_episode(made)
        with pytest.raises(kovra.InvalidInputError, match=message.replace("input: ", "input: episodes\\[1\\]: ")):
            store.store_episodes([kovra.PyNewEpisode("y", "user", "s", 1), made])
        assert store.status().episode_count == 0
        # Up to the bounds, kept.
        at_bounds = [{"k" * 256: 1}, {"note": "x" * (65536 - 11)}]
        assert [store.get_episode(store.store_episode(kovra.PyNewEpisode("x", "user", "s", 1, metadata=m))).metadata
                for m in at_bounds] == at_bounds

    @pytest.mark.parametrize("scope, expected", [
        (None, {("episode", 1), ("episode", 2), ("episode", 3)}),
        ({"user": "alice"}, {("episode", 1), ("semantic", 1)}),
        ({"user": "bob"}, {("episode", 2), ("semantic", 2)}),
        ({"user": "alice", "turn": 1.0}, {("episode", 1), ("semantic", 1)}),  # 1 == 1.0
        ({"user": "alice", "turn": 2}, set()),
        ({"turn": True}, set()),      # a boolean equals only a boolean
        ({"user": "carol"}, set()),
    ])
    def test_queries_keep_to_the_scope(self, scoped, scope, expected):
        # Knowledge enters a scoped query through the graph from its episode.
        found = {(m.node_type, m.node_id) for m in scoped.query(kovra.PyQuery("green tea", 10, metadata=scope))}
        if scope is None:
            assert expected <= found
        else:
            assert {hit for hit in found if hit[0] == "episode"} == {e for e in expected if e[0] == "episode"}
            assert {hit for hit in found if hit[0] == "semantic"} <= {e for e in expected if e[0] == "semantic"}

    def test_unreadable_metadata_leaves_the_designed_fields_readable(self, path):
        store = kovra.Kovra(str(path))
        store.store_episode(new_episode("tea", user="alice"))
        del store
        from stored_rows import run_sql
        run_sql(str(path), """UPDATE episodes SET context_json =
            '{"topics":["t"],"sentiment":0.5,"conversation_turn":2,"mentioned_entities":[],"preceding_episode":null,
              "metadata":["not","an","object"]}'""")
        store = kovra.Kovra(str(path))
        assert store.get_episode(1).metadata == {}
        assert store.query(kovra.PyQuery("tea", metadata={"user": "alice"})) == []
        assert [m.node_id for m in store.query(kovra.PyQuery("tea"))] == [1]


# ------------------------------------------------------- records by id


class TestGetById:
    def test_episode_and_node_or_none(self, scoped):
        node = scoped.get_node(1)
        assert (node.content, node.source_episodes) == ("knows: green tea in the morning", [1])
        episode = scoped.get_episode(node.source_episodes[0])
        assert (episode.id, episode.content, episode.metadata["user"]) == (1, "green tea in the morning", "alice")
        assert scoped.get_episode(99) is None and scoped.get_node(99) is None
        assert scoped.get_episode(episode_id=-1) is None

    def test_preference_or_none(self, scoped):
        assert scoped.get_preference(1) is None
        perfume(scoped, *["prefers oolong"] * 5)
        preference = scoped.get_preference(preference_id=1)
        assert (preference.domain, preference.preference, preference.evidence_count) == ("drinks", "prefers oolong", 1)
        assert repr(preference) == repr(scoped.preferences()[0])
        assert scoped.get_preference(2) is None

    @pytest.mark.parametrize("call, error", [
        (lambda s: s.get_episode("1"), TypeError),
        (lambda s: s.get_node(1.0), TypeError),
        (lambda s: s.get_node(2**63), OverflowError),
        (lambda s: s.get_preference("1"), TypeError),
        (lambda s: s.get_episode(), TypeError),
    ])
    def test_argument_errors(self, scoped, call, error):
        with pytest.raises(error):
            call(scoped)


# ------------------------------------------------- deleting and correcting


def row_counts(path):
    return {table: rows(str(path), f"SELECT count(*) FROM {table}")[0][0]
            for table in ("episodes", "semantic_nodes", "embeddings", "links", "node_strengths")}


class TestDelete:
    def test_delete_episode_takes_everything_hanging_off_it(self, scoped, path):
        report = scoped.delete_episode(1)
        assert (report.episodes_deleted, report.nodes_deleted) == (1, 0)
        assert report.links_deleted >= 1  # the causal link from node 1
        assert scoped.get_episode(1) is None
        assert scoped.get_node(1).source_episodes == [1]  # knowledge stays
        assert scoped.query(kovra.PyQuery("morning")) == []
        del scoped
        assert rows(str(path), "SELECT count(*) FROM links WHERE (source_type = 'episode' AND source_id = 1)"
                               " OR (target_type = 'episode' AND target_id = 1)") == [(0,)]
        assert rows(str(path), "SELECT count(*) FROM node_strengths WHERE node_type = 'episode' AND node_id = 1") \
            == [(0,)]
        assert rows(str(path), "SELECT node_type, node_id, reason FROM tombstones") == [("episode", 1, "delete")]

    def test_delete_node_with_its_vector_links_and_tombstone(self, scoped, path):
        report = scoped.delete_node(1)
        assert (report.episodes_deleted, report.nodes_deleted, report.embeddings_deleted) == (0, 1, 1)
        assert scoped.get_node(1) is None and scoped.get_node(2) is not None
        del scoped
        assert rows(str(path), "SELECT count(*) FROM embeddings WHERE node_type = 'semantic' AND node_id = 1") \
            == [(0,)]
        assert rows(str(path), "SELECT node_type, node_id, reason FROM tombstones") == [("semantic", 1, "delete")]

    def test_delete_preference_with_the_impressions_that_carry_its_text(self, scoped, path):
        perfume(scoped, *["prefers oolong"] * 5, "likes sencha")  # the sixth reinforces it
        report = scoped.delete_preference(1)
        assert (report.episodes_deleted, report.nodes_deleted) == (0, 1)
        assert scoped.get_preference(1) is None and scoped.preferences() == []
        assert scoped.status().impression_count == 1   # "likes sencha" never was the preference
        assert scoped.query(kovra.PyQuery("oolong", kinds=["preference"])) == []
        del scoped
        assert rows(str(path), "SELECT observation FROM impressions") == [("likes sencha",)]
        assert rows(str(path), "SELECT node_type, node_id, reason FROM tombstones") == [("preference", 1, "delete")]

    def test_forget_session(self, scoped, path):
        scoped.store_episode(new_episode("more tea", "alice/1", 103))
        report = scoped.forget_session("alice/1")
        assert report.episodes_deleted == 2
        assert scoped.episodes_by_session("alice/1") == []
        assert scoped.forget_session("alice/1").episodes_deleted == 0
        assert [e.id for e in scoped.episodes_by_session("bob/1")] == [2]
        del scoped
        assert rows(str(path), "SELECT node_id FROM tombstones WHERE node_type = 'episode' ORDER BY id") == [(1,), (4,)]

    @pytest.mark.parametrize("call, message", [
        (lambda s: s.delete_episode(99), "not found: episode 99"),
        (lambda s: s.delete_node(99), "not found: semantic node 99"),
        (lambda s: s.delete_preference(99), "not found: preference 99"),
    ])
    def test_missing_ids_raise_and_write_nothing(self, scoped, path, call, message):
        with pytest.raises(RuntimeError, match=message) as raised:
            call(scoped)
        if hasattr(kovra, "NotFoundError"):
            assert isinstance(raised.value, kovra.NotFoundError)
        del scoped
        assert row_counts(path)["episodes"] == 3
        assert rows(str(path), "SELECT count(*) FROM tombstones") == [(0,)]


class TestUpdateNode:
    def test_content_and_confidence(self, scoped):
        node = scoped.update_node(1, content="knows: green tea at dawn")
        assert (node.content, node.confidence) == ("knows: green tea at dawn", pytest.approx(0.9))
        node = scoped.update_node(1, confidence=0.25)
        assert (node.content, node.confidence) == ("knows: green tea at dawn", 0.25)
        assert scoped.get_node(1).content == "knows: green tea at dawn"

    def test_embedding_replaced(self, scoped, path):
        scoped.update_node(node_id=1, embedding=[0.0, 1.0, 0.5])
        del scoped
        (blob,), = rows(str(path), "SELECT embedding FROM embeddings WHERE node_type = 'semantic' AND node_id = 1")
        import struct
        assert struct.unpack("<3f", blob) == (0.0, 1.0, 0.5)

    def test_new_content_re_embedded_by_the_embedder(self, scoped, path):
        texts = []
        vectors = {"knows: matcha": [0.0, 0.0, 2.0], "knows: nothing at all": [1.0, 2.0]}
        scoped.set_embedder(lambda batch: [vectors[t] for t in texts.extend(batch) or batch], name="m-3")
        scoped.update_node(1, content="knows: matcha")
        with pytest.raises(ValueError, match="embedding has 2 dimensions but the store holds 3-dimensional"):
            scoped.update_node(2, content="knows: nothing at all")
        assert texts == ["knows: matcha", "knows: nothing at all"]
        assert scoped.get_node(2).content == "knows: green tea after lunch"
        del scoped
        import struct
        stored = rows(str(path), "SELECT node_id, embedding, model FROM embeddings WHERE node_type = 'semantic' "
                                 "ORDER BY node_id")
        assert [(i, struct.unpack("<3f", blob), model) for i, blob, model in stored] == [
            (1, (0.0, 0.0, 2.0), "m-3"), (2, (1.0, 2.0, 0.0), ""), (3, (1.0, 3.0, 0.0), "")]

    def test_a_raising_embedder_keeps_the_old_vector(self, scoped, path):
        def embed(texts):
            raise LookupError("model offline")
        scoped.set_embedder(embed)
        assert scoped.update_node(1, content="knows: matcha").content == "knows: matcha"
        del scoped
        (blob,), = rows(str(path), "SELECT embedding FROM embeddings WHERE node_type = 'semantic' AND node_id = 1")
        import struct
        assert struct.unpack("<3f", blob) == (1.0, 1.0, 0.0)

    @pytest.mark.parametrize("kwargs, error, message", [
        ({"content": "   "}, RuntimeError, "node content must not be empty"),
        ({"content": "changed", "confidence": 1.5}, RuntimeError, "confidence must be between 0.0 and 1.0"),
        ({"content": "changed", "confidence": float("nan")}, RuntimeError, "confidence must be between 0.0 and 1.0"),
        ({"content": "changed", "embedding": [float("inf")]}, RuntimeError,
         "embedding contains NaN or infinity values"),
        ({"content": "changed", "embedding": [1.0, 0.0]}, ValueError,
         "embedding has 2 dimensions but the store holds 3-dimensional embeddings"),
        ({"embedding": []}, ValueError, "embedding must not be empty"),
        ({"content": 5}, TypeError, "argument 'content' must be str"),
    ])
    def test_refused_changes_change_nothing(self, scoped, kwargs, error, message):
        with pytest.raises(error, match=message):
            scoped.update_node(1, **kwargs)
        node = scoped.get_node(1)
        assert (node.content, node.confidence) == ("knows: green tea in the morning", pytest.approx(0.9))

    def test_missing_node_and_positional_keywords(self, scoped):
        with pytest.raises(RuntimeError, match="not found: semantic node 9"):
            scoped.update_node(9, confidence=0.5)
        with pytest.raises(TypeError, match=r"update_node\(\) takes 1 positional argument but 2 were given"):
            scoped.update_node(1, "content")


# ------------------------------------------------------------- perfuming


class TestPerfuming:
    def test_observe_crystallizes_a_preference_at_the_fifth_impression(self):
        store = kovra.Kovra.in_memory()
        store.set_consolidation_provider(Provider())
        reports = [store.observe(kovra.PyInteraction(f"I'd like a flat white ({n})", "user", "s", n))
                   for n in range(5)]
        assert [r.impressions_stored for r in reports] == [1] * 5
        assert [r.preferences_crystallized for r in reports] == [0, 0, 0, 0, 1]
        (preference,) = store.preferences("drinks")
        assert preference.preference.startswith("I'd like a flat white") and preference.confidence == 0.25
        report = store.dream(interaction=kovra.PyInteraction("another flat white", "user", "s", 9))
        assert report.perfuming.preferences_reinforced == 1
        assert store.dream().perfuming is None
        assert store.status().impression_count == 6

    def test_provider_failure_stores_nothing(self):
        store = kovra.Kovra.in_memory()
        store.set_consolidation_provider(Provider(fail=True))
        with pytest.raises(RuntimeError, match="LookupError: no impressions today") as raised:
            store.observe(kovra.PyInteraction("tea", "user", "s", 1))
        if hasattr(kovra, "ProviderError"):
            assert isinstance(raised.value, kovra.ProviderError)
        assert store.status().impression_count == 0

    @pytest.mark.parametrize("call, error, message", [
        (lambda s: s.observe("tea"), TypeError, "argument 'interaction' must be PyInteraction, not str"),
        (lambda s: s.observe(kovra.PyInteraction("tea", "bot", "s", 1)), ValueError, 'invalid role: "bot"'),
        (lambda s: s.dream(kovra.PyInteraction("tea", "user", "s", 1)), TypeError,
         r"dream\(\) takes no arguments \(1 given\)"),
        (lambda s: s.dream(interaction=5), TypeError, "argument 'interaction' must be PyInteraction, not int"),
    ])
    def test_argument_errors(self, call, error, message):
        with pytest.raises(error, match=message):
            call(kovra.Kovra.in_memory())


# ------------------------------------------------------ export and import


@pytest.fixture(scope="module")
def example_store(tmp_path_factory):
    """The example's thirteen conversations replayed into a file store."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        import agent_session
        from reference_provider import ReferenceProvider
    finally:
        sys.path.remove(str(EXAMPLES))
    path = tmp_path_factory.mktemp("example") / "memory.db"
    memory = agent_session.AgentMemory(kovra.Kovra(str(path)), ReferenceProvider(user_name="Maya"))
    agent_session.replay(memory, agent_session.load_sessions(agent_session.DATA), verbose=False)
    for n, text in enumerate(["I love oat milk flat whites", "I love oat milk in porridge"] * 3):
        memory.store.observe(kovra.PyInteraction(text, "user", "s12", 1712000000 + n))
    return memory.store


QUERIES = ["oat milk", "half marathon", "knee", "Biscuit", "ryokan vegetarian", "Lisbon flat"]


def results(store, text):
    return [(m.node_type, m.node_id, m.content, m.score) for m in store.query(kovra.PyQuery(text, 5))]


def status_counts(s):
    return (s.episode_count, s.semantic_node_count, s.preference_count, s.impression_count, s.link_count,
            s.embedding_count, s.category_count)


def end(**counts):
    """An end record with these counts (the others 0)."""
    kinds = ["episode", "semantic_node", "category", "impression", "preference", "embedding", "link", "strength",
             "tombstone", "consolidated_episode", "id_counter"]
    return json.dumps({"record": "end", "counts": {**dict.fromkeys(kinds, 0), **counts}})


def embedding(vector, id=1):
    """An embedding record of episode 1."""
    return json.dumps({"record": "embedding", "id": id, "node_type": "episode", "node_id": 1, "embedding": vector,
                       "model": "", "created_at": 1})


class TestExportImport:
    def test_round_trip_gives_the_same_answers(self, example_store, tmp_path):
        target = tmp_path / "memory.jsonl"
        written = example_store.export(target)
        # The facts the last conversation changed are exported too: superseded, uncounted by status.
        old = sum(len(example_store.node_history(n.id)) - 1 for n in example_store.knowledge())
        assert old > 0
        assert status_counts(written) == status_counts(example_store.status())[:1] + (
            example_store.status().semantic_node_count + old,) + status_counts(example_store.status())[2:]
        copy = kovra.Kovra(str(tmp_path / "copy.db"))
        read = copy.import_from(target)
        assert status_counts(read) == status_counts(written)
        assert status_counts(copy.status()) == status_counts(example_store.status())
        assert [p.preference for p in copy.preferences()] == [p.preference for p in example_store.preferences()]
        again = io.StringIO()
        copy.export(again)
        assert again.getvalue() == target.read_text(encoding="utf-8")  # every row, bit for bit
        for text in QUERIES:
            assert results(copy, text) == results(example_store, text), text

    def test_lines_name_their_records_and_keep_ids(self, example_store):
        lines = io.StringIO()
        example_store.export(lines, embeddings=False)
        records = [json.loads(line) for line in lines.getvalue().splitlines()]
        assert records[0] == {"format": "kovra-export", "version": 2, "schema_version": records[0]["schema_version"],
                              "embeddings": False}
        kinds = {r["record"] for r in records[1:]}
        assert kinds == {"episode", "semantic_node", "category", "impression", "preference", "link", "strength",
                         "tombstone", "consolidated_episode", "id_counter", "end"}
        assert records[-1]["counts"]["link"] == example_store.status().link_count
        first = next(r for r in records if r.get("record") == "episode")
        assert first["id"] == 1 and first["content"] == example_store.get_episode(1).content
        assert all(r["centroid_embedding"] is None for r in records if r.get("record") == "category")

    def test_way_out_of_an_encrypted_store_and_back_in(self, tmp_path):
        secret = kovra.Kovra.open_encrypted(str(tmp_path / "a.db"), "first key")
        secret.store_episode(new_episode("the safe code is 4711", user="maya"))
        secret.export(tmp_path / "plain.jsonl")
        other = kovra.Kovra.open_encrypted(str(tmp_path / "b.db"), "second key")
        other.import_from(str(tmp_path / "plain.jsonl"))
        del other
        reopened = kovra.Kovra.open_encrypted(str(tmp_path / "b.db"), "second key")
        assert reopened.get_episode(1).metadata == {"user": "maya"}
        assert [m.content for m in reopened.query(kovra.PyQuery("safe code"))] == ["the safe code is 4711"]

    def test_only_into_an_empty_store(self, scoped):
        lines = io.StringIO()
        scoped.export(lines)
        with pytest.raises(RuntimeError, match="invalid input: import needs an empty store"):
            scoped.import_from(io.StringIO(lines.getvalue()))

    HEADER = '{"format":"kovra-export","version":2}'
    EPISODE = ('{"record":"episode","id":1,"content":"tea","role":"user","session_id":"s","timestamp":1,'
               '"context_json":"{}"}')
    NODE = ('{"record":"semantic_node","id":1,"content":"x","node_type":"fact","confidence":0.5,'
            '"source_episodes_json":"[]","created_at":1,"last_corroborated":1,"corroboration_count":1}')
    @pytest.mark.parametrize("lines, message", [
        ([], "not a kovra export"),
        (['{"format":"other"}'], "line 1: not a kovra export"),
        (['{"format":"kovra-export","version":3}'], "line 1: export format version 3 is newer"),
        (['{"format":"kovra-export","version":1}', EPISODE],
         "line 1: export format version 1 has no end record, so a file cut short cannot be told from a whole one; "
         "import it with accept_version_1=True only if it is known to be whole"),
        ([HEADER, EPISODE, "not json"], "line 3: not a JSON object"),
        ([HEADER, '{"record":"dream"}'], 'line 2: unknown record "dream"'),
        ([HEADER, EPISODE.replace('"id":1', '"colour":1')], 'line 2: unknown column "colour" in a episode record'),
        ([HEADER, EPISODE.replace('"timestamp":1', '"timestamp":"1"')],
         'line 2: episode column "timestamp" must be an integer'),
        ([HEADER, EPISODE.replace('"content":"tea",', '')], 'line 2: episode record without "content"'),
        ([HEADER, EPISODE, EPISODE], "line 3: episode not stored: UNIQUE constraint failed"),
        # Values the store cannot use, refused as a write through the API refuses them.
        ([HEADER, EPISODE.replace('"user"', '"pirate"')], 'line 2: episode column "role" is not a role: "pirate"'),
        ([HEADER, EPISODE.replace('"{}"', json.dumps(json.dumps({"metadata": {"note": "x" * 65536}})))],
         r'line 2: episode column "context_json" .*episode metadata exceeds 64KB limit \(65547 bytes\)'),
        ([HEADER, EPISODE.replace('"tea"', json.dumps("x" * 102401))],
         r"line 2: episode content exceeds 100KB limit \(102401 bytes\)"),
        ([HEADER, EPISODE, NODE.replace('"content":"x"', json.dumps({"content": "y" * 102401})[1:-1])],
         r"line 3: node content exceeds 100KB limit \(102401 bytes\)"),
        ([HEADER, EPISODE, NODE.replace('"fact"', '"opinion"')],
         'line 3: semantic_node column "node_type" is not a node type: "opinion"'),
        ([HEADER, EPISODE, NODE[:-1] + ',"category_id":7}', end(episode=1, semantic_node=1)],
         'line 3: semantic_node column "category_id" names category 7, which the export does not hold'),
        ([HEADER, EPISODE, embedding([0.5, None])], 'line 3: embedding column "embedding" must be an array of '
                                                    'finite numbers'),
        ([HEADER, EPISODE, embedding([0.5, 1.0, 2.0]), embedding([1.0] * 64, id=2)],
         "line 4: embedding column \"embedding\" cannot be stored: embedding has 64 dimensions but the store holds "
         "3-dimensional embeddings"),
        ([HEADER, EPISODE, '{"record":"link","id":1,"source_type":"planet","source_id":1,"target_type":"episode",'
          '"target_id":1,"forward_weight":0.5,"backward_weight":0.25,"link_type":"temporal","created_at":1,'
          '"last_activated":1,"activation_count":0}'], 'line 3: link column "source_type" is not a node kind'),
        # A file cut short, or not the file its end record describes.
        ([HEADER, EPISODE], "export is incomplete: the end record is missing after line 2"),
        ([HEADER, EPISODE, end(episode=2)], "export is incomplete: expected 2 episodes, read 1"),
        ([HEADER, EPISODE, end()], "export does not match its end record: expected 0 episodes, read 1"),
        ([HEADER, EPISODE, end(episode=1), EPISODE], "line 4: a record after the end record"),
        # Nesting deep enough to exhaust the stack of a recursive copy.
        ([HEADER, '{"record":"episode","id":1,"content":' + "[" * 100000 + "]" * 100000 + "}"],
         "line 2: JSON nested deeper than 64 levels"),
    ])
    def test_malformed_input_stores_nothing(self, lines, message):
        store = kovra.Kovra.in_memory()
        with pytest.raises(kovra.InvalidInputError, match=message):
            store.import_from(lines)
        assert status_counts(store.status()) == (0,) * 7
        assert store.import_from([self.HEADER, "", self.EPISODE, end(episode=1)]).episode_count == 1

    def test_a_version_1_file_imports_when_accepted(self):
        store = kovra.Kovra.in_memory()
        lines = ['{"format":"kovra-export","version":1}', self.EPISODE]
        assert store.import_from(lines, accept_version_1=True).episode_count == 1
        with pytest.raises(TypeError):
            kovra.Kovra.in_memory().import_from(lines, True)

    def test_the_crash_of_a_deep_line_is_gone(self):
        # Before, the interpreter died of a stack overflow (SIGSEGV) here.
        program = ("import kovra\n"
                   "s = kovra.Kovra.in_memory()\n"
                   "try:\n"
                   "    s.import_from(['{\"format\":\"kovra-export\",\"version\":1}',\n"
                   "                   '{\"record\":\"episode\",\"id\":1,\"content\":' + '[' * 100000 + "
                   "']' * 100000 + '}'], accept_version_1=True)\n"
                   "except kovra.InvalidInputError as e:\n"
                   "    print(e)\n")
        done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert "line 2: JSON nested deeper than 64 levels" in done.stdout

    def test_bookkeeping_survives_the_round_trip(self, tmp_path):
        original = kovra.Kovra.in_memory()
        for n in range(4):
            original.store_episode(new_episode(f"turn {n}"))
        original.delete_episode(3)
        original.delete_episode(4)
        lines = io.StringIO()
        original.export(lines)
        records = [json.loads(line) for line in lines.getvalue().splitlines()]
        assert [(r["node_type"], r["node_id"], r["reason"]) for r in records if r.get("record") == "tombstone"] == [
            ("episode", 3, "delete"), ("episode", 4, "delete")]
        copy = kovra.Kovra.in_memory()
        copy.import_from(io.StringIO(lines.getvalue()))
        # Deleted ids are not given again: the next id is the one the original gives.
        assert copy.store_episode(new_episode("next")) == original.store_episode(new_episode("next")) == 5
        again = io.StringIO()
        copy.export(again)
        assert [r for r in again.getvalue().splitlines() if '"record":"tombstone"' in r] == [
            r for r in lines.getvalue().splitlines() if '"record":"tombstone"' in r]

    def test_answered_batches_are_not_offered_again_after_an_import(self):
        class Provider:
            def __init__(self):
                self.offered = []

            def extract_knowledge(self, episodes):
                self.offered += [e.id for e in episodes]
                return []  # cites nothing: the episodes stay unlinked

            def extract_impressions(self, interaction):
                return []

            def detect_contradiction(self, a, b):
                return False

        original = kovra.Kovra.in_memory()
        for n in range(3):
            original.store_episode(new_episode(f"turn {n}"))
        original.set_consolidation_provider(Provider())
        original.consolidate()
        lines = io.StringIO()
        original.export(lines)
        copy = kovra.Kovra.in_memory()
        copy.import_from(io.StringIO(lines.getvalue()))
        provider = Provider()
        copy.set_consolidation_provider(provider)
        copy.consolidate()
        assert provider.offered == []

    def test_failing_writer_and_source_pass_their_errors_on(self, scoped, tmp_path):
        class Full:
            def write(self, text):
                raise OSError(28, "No space left on device")

        with pytest.raises(OSError, match="No space left"):
            scoped.export(Full())

        def source():
            yield self.HEADER
            raise KeyError("gone")

        empty = kovra.Kovra.in_memory()
        with pytest.raises(KeyError, match="gone"):
            empty.import_from(source())
        assert empty.status().episode_count == 0

    def test_file_errors_and_no_partial_file(self, scoped, tmp_path):
        with pytest.raises(FileNotFoundError):
            kovra.Kovra.in_memory().import_from(tmp_path / "missing.jsonl")
        with pytest.raises(FileNotFoundError):
            scoped.export(tmp_path / "no" / "such" / "dir.jsonl")
        old = tmp_path / "old.jsonl"
        old.write_text("kept")
        with pytest.raises(TypeError, match="argument 'embeddings' must be bool"):
            scoped.export(old, embeddings="yes")
        assert old.read_text() == "kept" and list(tmp_path.glob("*.part")) == []
        scoped.export(old)
        assert old.read_text().startswith('{"format":"kovra-export"') and list(tmp_path.glob("*.part")) == []
        with pytest.raises(TypeError, match="argument 'target' must be a path or an object with a write method"):
            scoped.export(5)
        with pytest.raises(TypeError, match="argument 'source' must be a path or an iterable of str lines"):
            scoped.import_from(5)
