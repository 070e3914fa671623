"""The consolidation provider: installing a Python object and the bridge that
calls it during consolidation (argument objects, reading result items by
attribute, defaults, failures and rollback, re-entrant use of the store)."""

import collections
import dataclasses
import gc
import inspect
import pickle
import struct
import subprocess
import sys
import weakref

import pytest

import kovra
from conftest import T0


SET_PROVIDER_DOC = (
    "Replace the consolidation provider.  Pass a Python object that\n"
    "implements the provider protocol (duck-typed: needs `extract_knowledge`,\n"
    "`extract_impressions`, and `detect_contradiction` methods)."
)


# ------------------------------------------------------------------- helpers


class Provider:
    """Returns what `answer(episodes)` gives and records each call's episodes."""

    def __init__(self, answer=lambda episodes: []):
        self.answer = answer
        self.calls = []

    def extract_knowledge(self, episodes):
        self.calls.append(episodes)
        return self.answer(episodes)

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


class Node:
    """A plain object with the given attributes."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def returning(*items):
    return Provider(lambda episodes: list(items))


def rows(path, sql, *args):
    """Reads the store's file from another process: Python's own SQLite, closing
    the file in this process, would drop the open store's locks and delete its
    write-ahead log under it."""
    reader = (
        "import pickle, sqlite3, sys\n"
        "path, sql, args = pickle.load(sys.stdin.buffer)\n"
        "con = sqlite3.connect(path)\n"
        "sys.stdout.buffer.write(pickle.dumps(con.execute(sql, args).fetchall()))\n"
    )
    done = subprocess.run([sys.executable, "-c", reader], input=pickle.dumps((path, sql, args)),
                          capture_output=True, check=True)
    return pickle.loads(done.stdout)


def semantic_rows(path):
    """(id, content, node_type, confidence, source_episodes_json) of every semantic node."""
    return rows(path, "SELECT id, content, node_type, confidence, source_episodes_json FROM semantic_nodes ORDER BY id")


def counts(path):
    """Semantic nodes, links touching a semantic node, semantic strength rows, semantic embeddings."""
    return (
        rows(path, "SELECT count(*) FROM semantic_nodes")[0][0],
        rows(path, "SELECT count(*) FROM links WHERE source_type = 'semantic' OR target_type = 'semantic'")[0][0],
        rows(path, "SELECT count(*) FROM node_strengths WHERE node_type = 'semantic'")[0][0],
        rows(path, "SELECT count(*) FROM embeddings WHERE node_type = 'semantic'")[0][0],
    )


@pytest.fixture
def db(tmp_path):
    """A plain file store holding three episodes (ids 1 to 3), and its path."""
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    for i, (text, role) in enumerate([("I like tea", "user"), ("Noted", "assistant"), ("And biscuits", "user")]):
        store.store_episode(kovra.PyNewEpisode(text, role, "s1", T0 + i))
    return store, path


def consolidate_with(store, provider):
    store.set_consolidation_provider(provider)
    return store.consolidate()


# ----------------------------------------------------- installing a provider


class TestSetConsolidationProvider:
    def test_signature_and_docstring(self):
        method = kovra.Kovra.set_consolidation_provider
        assert method.__text_signature__ == "($self, provider, *, resolve_contradictions=False)"
        assert str(inspect.signature(method)) == "(self, /, provider, *, resolve_contradictions=False)"
        # The designed text first; what it returns and raises follows it.
        assert method.__doc__.startswith(SET_PROVIDER_DOC + "\n\n")

    @pytest.mark.parametrize("provider", [Provider(), None, 42, "text", object()], ids=repr)
    def test_accepts_any_object_by_position_or_keyword(self, provider):
        store = kovra.Kovra.in_memory()
        assert store.set_consolidation_provider(provider) is None
        assert store.set_consolidation_provider(provider=provider) is None

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, "missing required argument 'provider'"),
            ((1, 2), {}, r"takes exactly 1 argument \(2 given\)"),
            ((), {"obj": 1}, "unexpected keyword argument 'obj'"),
        ],
    )
    def test_argument_errors(self, args, kwargs, message):
        with pytest.raises(TypeError, match=message):
            kovra.Kovra.in_memory().set_consolidation_provider(*args, **kwargs)

    def test_store_keeps_the_provider_alive_and_releases_it_when_replaced_or_closed(self):
        store = kovra.Kovra.in_memory()
        first, second = Provider(), Provider()
        first_ref, second_ref = weakref.ref(first), weakref.ref(second)
        store.set_consolidation_provider(first)
        store.set_consolidation_provider(second)
        del first, second
        gc.collect()
        assert first_ref() is None  # released when replaced
        assert second_ref() is not None  # held by the store
        del store
        gc.collect()
        assert second_ref() is None

    def test_a_provider_that_holds_its_store_is_collected_with_it(self):
        store = kovra.Kovra.in_memory()
        provider = Provider()
        provider.store = store  # a cycle: store -> provider -> store
        store.set_consolidation_provider(provider)
        provider_ref = weakref.ref(provider)
        del store, provider
        gc.collect()
        assert provider_ref() is None

    def test_previous_provider_is_released_after_the_store_leaves_exclusive_use(self):
        # The old object's finaliser runs once the call has given the store up,
        # so it may itself use the store.
        store = kovra.Kovra.in_memory()
        outcome = []

        class Finalised(Provider):
            def __del__(self):
                try:
                    outcome.append(store.set_consolidation_provider(Provider()))
                except BaseException as e:  # noqa: B036 - record whatever it is
                    outcome.append(e)

        store.set_consolidation_provider(Finalised())
        store.set_consolidation_provider(Provider())
        gc.collect()
        assert outcome == [None]


# ----------------------------------------------------------- the bridge


class TestExtractKnowledgeArguments:
    def test_provider_receives_a_new_list_of_episode_objects_oldest_first(self, db):
        store, _ = db
        provider = Provider()
        report = consolidate_with(store, provider)
        assert report.episodes_processed == 3 and report.nodes_created == 0
        [episodes] = provider.calls
        assert type(episodes) is list
        assert all(type(e) is kovra.PyEpisode for e in episodes)
        assert [(e.id, e.content, e.role, e.session_id, e.timestamp) for e in episodes] == [
            (1, "I like tea", "user", "s1", T0),
            (2, "Noted", "assistant", "s1", T0 + 1),
            (3, "And biscuits", "user", "s1", T0 + 2),
        ]

    def test_methods_are_looked_up_on_every_call(self, db):
        store, path = db
        provider = Provider()
        store.set_consolidation_provider(provider)
        store.consolidate()
        for i in range(3):
            store.store_episode(kovra.PyNewEpisode("more %d" % i, "user", "s1", T0 + 10 + i))
        provider.extract_knowledge = lambda episodes: [Node(content="swapped in")]
        assert store.consolidate().nodes_created == 1
        assert [r[1] for r in semantic_rows(path)] == ["swapped in"]


Point = collections.namedtuple("Point", "content node_type confidence source_episodes embedding")


@dataclasses.dataclass
class DataNode:
    content: str
    node_type: str = "fact"
    confidence: float = 1.0
    source_episodes: list = dataclasses.field(default_factory=list)
    embedding: object = None


class PropertyNode:
    @property
    def content(self):
        return "from a property"

    @property
    def node_type(self):
        return "event"

    @property
    def source_episodes(self):
        return [3]


class TestNodeItems:
    @pytest.mark.parametrize(
        "item, expected, sources",
        [
            (Node(content="plain", node_type="concept", confidence=0.5, source_episodes=[1, 2], embedding=None),
             ("plain", "concept", 0.5, "[1,2]"), [1, 2]),
            (Point("named tuple", "relationship", 0.25, [2], None), ("named tuple", "relationship", 0.25, "[2]"), [2]),
            (DataNode("data class", "event", 0.75, [1]), ("data class", "event", 0.75, "[1]"), [1]),
            (PropertyNode(), ("from a property", "event", 1.0, "[3]"), [3]),
        ],
        ids=["plain", "namedtuple", "dataclass", "properties"],
    )
    def test_items_are_read_by_attribute(self, db, item, expected, sources):
        store, path = db
        report = consolidate_with(store, returning(item))
        assert (report.nodes_created, report.links_created) == (1, len(sources))
        assert semantic_rows(path)[0][1:] == expected
        causal = rows(path, "SELECT source_type, source_id, target_type, target_id, forward_weight FROM links "
                            "WHERE link_type = 'causal' ORDER BY target_id")
        assert causal == [("semantic", 1, "episode", e, pytest.approx(0.7)) for e in sources]

    def test_only_content_gives_a_fact_with_full_confidence_and_nothing_else(self, db):
        store, path = db
        report = consolidate_with(store, returning(Node(content="bare")))
        assert (report.nodes_created, report.links_created) == (1, 0)
        assert semantic_rows(path) == [(1, "bare", "fact", 1.0, "[]")]
        assert counts(path) == (1, 0, 1, 0)  # node and its strength row; no link, no embedding
        assert rows(path, "SELECT storage_strength, retrieval_strength, access_count FROM node_strengths "
                          "WHERE node_type = 'semantic'") == [(0.5, 1.0, 1)]

    @pytest.mark.parametrize(
        "node_type, stored",
        [("fact", "fact"), ("relationship", "relationship"), ("event", "event"), ("concept", "concept"),
         ("Fact", "fact"), ("CONCEPT", "fact"), ("opinion", "fact"), ("", "fact"), (None, "fact"), (3, "fact"),
         (b"concept", "fact")],
    )
    def test_node_type_words_are_exact_and_anything_else_is_a_fact(self, db, node_type, stored):
        store, path = db
        consolidate_with(store, returning(Node(content="x", node_type=node_type)))
        assert semantic_rows(path)[0][2] == stored

    @pytest.mark.parametrize(
        "confidence, stored",
        [(0.9, 0.8999999761581421), (7.5, 7.5), (-3, -3.0), (True, 1.0), ("high", 1.0), (None, 1.0), ([0.5], 1.0)],
    )
    def test_confidence_is_narrowed_unbounded_or_defaults_to_one(self, db, confidence, stored):
        store, path = db
        consolidate_with(store, returning(Node(content="x", confidence=confidence)))
        assert semantic_rows(path)[0][3] == stored

    @pytest.mark.parametrize(
        "sources, stored",
        [((1, 2), "[1,2]"), ([3, 3], "[3,3]"), (range(1, 3), "[1,2]"), ([], "[]"),
         ("12", "[]"), ([1, "x"], "[]"), ([1.0], "[]"), (7, "[]"), (None, "[]"), ({1, 2}, "[]"), ([2**64], "[]")],
        ids=["tuple", "repeated", "range", "empty", "str", "mixed", "float", "int", "None", "set", "too-large"],
    )
    def test_source_episodes(self, db, sources, stored):
        store, path = db
        report = consolidate_with(store, returning(Node(content="x", source_episodes=sources)))
        assert semantic_rows(path)[0][4] == stored
        cited = stored.strip("[]")
        assert report.links_created == (len(cited.split(",")) if cited else 0)
        assert rows(path, "SELECT count(*) FROM links WHERE link_type = 'causal'")[0][0] == len(set(cited.split(",")) - {""})

    @pytest.mark.parametrize(
        "embedding, blob",
        [(None, None), ([], b""), ([0.5, -2], struct.pack("<2f", 0.5, -2.0)), ((1.0,), struct.pack("<f", 1.0)),
         ("ab", None), ([1.0, "x"], None), (3.0, None)],
        ids=["None", "empty", "list", "tuple", "str", "mixed", "scalar"],
    )
    def test_embedding(self, db, embedding, blob):
        store, path = db
        consolidate_with(store, returning(Node(content="x", embedding=embedding)))
        stored = rows(path, "SELECT embedding FROM embeddings WHERE node_type = 'semantic'")
        assert stored == ([] if blob is None else [(blob,)])

    def test_optional_attributes_that_raise_fall_back_to_their_defaults(self, db):
        class Raising:
            content = "guarded"

            def __getattr__(self, name):
                raise KeyError(name)

        store, path = db
        report = consolidate_with(store, returning(Raising()))  # no exception is left pending
        assert report.nodes_created == 1
        assert semantic_rows(path) == [(1, "guarded", "fact", 1.0, "[]")]

    def test_result_may_be_a_list_subclass_and_items_are_read_in_order(self, db):
        class Results(list):
            pass

        store, path = db
        consolidate_with(store, Provider(lambda e: Results([Node(content="a"), Node(content="b")])))
        assert [r[1] for r in semantic_rows(path)] == ["a", "b"]

    def test_host_code_changing_the_result_list_while_it_is_read(self, db):
        store, path = db
        result = []

        class Clearing:
            @property
            def content(self):
                result.clear()  # drops the list's references to both items
                return "first"

        result.extend([Clearing(), Node(content="second")])
        consolidate_with(store, Provider(lambda e: result))
        assert [r[1] for r in semantic_rows(path)] == ["first", "second"]

    @pytest.mark.parametrize(
        "attribute, hook, stored",
        [("source_episodes", "__index__", "[1,1,1,1,1,1,1,1]"), ("embedding", "__float__", "[]")],
    )
    def test_host_code_emptying_a_sequence_while_its_elements_are_converted(self, db, attribute, hook, stored):
        # Each element empties the very list it sits in when converted; the
        # bridge must still read eight live elements, not freed memory.
        store, path = db
        values = []

        class Emptying:
            def __index__(self):
                values.clear()
                return 1

            __float__ = lambda self: float(self.__index__())  # noqa: E731

        values.extend(Emptying() for _ in range(8))
        report = consolidate_with(store, returning(Node(content="x", **{attribute: values})))
        assert report.nodes_created == 1
        assert semantic_rows(path)[0][4] == stored
        if attribute == "embedding":
            assert rows(path, "SELECT embedding FROM embeddings")[0][0] == struct.pack("<8f", *[1.0] * 8)


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no text")


class Extractor:
    pass


def raising(exception):
    def answer(episodes):
        raise exception

    return Provider(answer)


class TestFailures:
    @pytest.mark.parametrize(
        "provider, message, cause",
        [
            (raising(ValueError("model unavailable")), "provider error: ValueError: model unavailable", ValueError),
            (raising(KeyError("k")), "provider error: KeyError: 'k'", KeyError),
            (raising(BadStr("x")), "provider error: BadStr: <exception str() failed>", BadStr),
            (Extractor(), "provider error: AttributeError: 'Extractor' object has no attribute 'extract_knowledge'",
             AttributeError),
            (None, "provider error: AttributeError: 'NoneType' object has no attribute 'extract_knowledge'",
             AttributeError),
            (Provider(lambda e: None), "provider error: result of extract_knowledge must be list, not NoneType", None),
            (Provider(lambda e: "x"), "provider error: result of extract_knowledge must be list, not str", None),
            (returning({"content": "x"}), "provider error: AttributeError: 'dict' object has no attribute 'content'",
             AttributeError),
            (returning(Node(content=5)), "provider error: TypeError: attribute 'content' must be str, not int",
             TypeError),
            (returning(Node(content=None)), "provider error: TypeError: attribute 'content' must be str, not NoneType",
             TypeError),
            (returning(Node(content="x", confidence=float("nan"))),
             "provider error: ValueError: attribute 'confidence' must be a finite number, not nan", None),
            (returning(Node(content="x", confidence=1e300)),
             "provider error: ValueError: attribute 'confidence' must be a finite number, not inf", None),
            (returning(Node(content="x", embedding=[0.5, float("-inf")])),
             "provider error: ValueError: attribute 'embedding' must be a finite number, not -inf", None),
        ],
        ids=["raises", "key-error", "str-fails", "missing-method", "None", "result-None", "result-str", "dict",
             "content-int", "content-None", "confidence-nan", "confidence-beyond-float", "embedding-inf"],
    )
    def test_failure_messages(self, db, provider, message, cause):
        store, path = db
        with pytest.raises(RuntimeError) as info:
            consolidate_with(store, provider)
        assert type(info.value) is kovra.ProviderError
        assert isinstance(info.value, kovra.Error)
        assert info.value.args == (message,)
        # The host's own exception is the cause; the bridge's own refusals have none.
        assert type(info.value.__cause__) is (type(None) if cause is None else cause)
        assert info.value.__context__ is None
        assert counts(path) == (0, 0, 0, 0)

    def test_any_sequence_of_nodes_serves(self, db):
        store, path = db
        node = Node(content="from a tuple", node_type="fact", source_episodes=[1, 2, 3])
        consolidate_with(store, Provider(lambda e: (node,)))
        assert [n.content for n in store.knowledge()] == ["from a tuple"]

    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
    def test_an_interrupt_in_the_provider_rolls_back_and_propagates_as_itself(self, db, interrupt):
        store, path = db
        wrote = Node(content="half done", source_episodes=[1, 2, 3])
        calls = []

        def answer(episodes):
            calls.append(len(episodes))
            if len(calls) == 1:
                raise interrupt()
            return [wrote]

        with pytest.raises(interrupt):
            consolidate_with(store, Provider(answer))
        assert counts(path) == (0, 0, 0, 0)
        # Nothing is left half-done: the store works and the same batch comes back.
        assert store.consolidate().nodes_created == 1
        assert calls == [3, 3]

    def test_a_failing_item_rolls_back_the_nodes_stored_before_it(self, db):
        store, path = db
        good = Node(content="kept?", node_type="concept", source_episodes=[1, 2, 3], embedding=[1.0, 0.0])
        tables = ["links", "node_strengths", "embeddings", "semantic_nodes"]
        before = {t: rows(path, f"SELECT * FROM {t}") for t in tables}
        with pytest.raises(RuntimeError, match="^provider error: AttributeError: "):
            consolidate_with(store, returning(good, Node(text="no content")))
        assert {t: rows(path, f"SELECT * FROM {t}") for t in tables} == before
        assert counts(path) == (0, 0, 0, 0)
        # The episodes are still unconsolidated: the next run offers them again.
        provider = returning(good)
        report = consolidate_with(store, provider)
        assert [e.id for e in provider.calls[0]] == [1, 2, 3]
        assert (report.nodes_created, report.links_created) == (1, 3)

    def test_dream_stops_at_a_failing_provider(self, db):
        store, path = db
        store.set_consolidation_provider(raising(ValueError("model unavailable")))
        with pytest.raises(RuntimeError) as info:
            store.dream()
        assert info.value.args == ("provider error: ValueError: model unavailable",)
        assert counts(path) == (0, 0, 0, 0)


class TestReentrantUse:
    def test_provider_may_use_the_same_store_during_its_callback(self, db):
        # The provider is asked with no transaction open, so it may read and
        # even store; the batch it was given is applied afterwards.
        store, path = db
        seen = {}

        def answer(episodes):
            seen["query"] = [(m.node_type, m.node_id) for m in store.query(kovra.PyQuery("tea"))]
            seen["knowledge"] = store.knowledge()
            seen["stored"] = store.store_episode(kovra.PyNewEpisode("nested", "user", "s1", T0 + 9))
            return [Node(content="tea drinker", source_episodes=[1])]

        report = consolidate_with(store, Provider(answer))
        assert seen["query"] == [("episode", 1)]
        assert seen["knowledge"] == []
        assert seen["stored"] == 4
        assert (report.episodes_processed, report.nodes_created) == (3, 1)
        assert [n.content for n in store.knowledge()] == ["tea drinker"]
        assert rows(path, "SELECT count(*) FROM episodes")[0][0] == 4
        assert [e.id for e in store.unconsolidated_episodes()] == [4]

    def test_replacing_the_provider_from_its_own_callback_is_refused(self, db):
        store, _ = db
        outcome = []
        replacement = Provider()

        def answer(episodes):
            try:
                store.set_consolidation_provider(replacement)
            except BaseException as e:  # noqa: B036 - record whatever it is
                outcome.append(e)
            return []

        original = Provider(answer)
        consolidate_with(store, original)
        assert len(outcome) == 1
        assert type(outcome[0]) is RuntimeError and "already borrowed" in str(outcome[0]).lower()
        # The provider is unchanged: the next consolidation calls it again.
        for i in range(3):
            store.store_episode(kovra.PyNewEpisode("more %d" % i, "user", "s1", T0 + 10 + i))
        store.consolidate()
        assert len(original.calls) == 2 and replacement.calls == []


def test_calls_leave_no_reference_to_the_provider_behind(db):
    store, _ = db
    provider = Provider()
    store.set_consolidation_provider(provider)
    before = sys.getrefcount(provider)
    for _ in range(5):
        store.consolidate()
    provider.calls.clear()
    assert sys.getrefcount(provider) == before
