import copy
import datetime
import inspect
import json
import math
import types

import pytest

import kovra

# The designed arguments first; the keyword-only ones after them are additions.
INPUT_SIGNATURES = {
    "PyQuery": "(text, max_results=5, *, metadata=None, embedding=None, match='all', session_id=None, since=None, until=None, exclude=None, now=None, weights=None, kinds=None, reinforce=True, topics=None, entities=None, sentiment=None, include_superseded=False)",
    "PyNewEpisode": "(content, role, session_id, timestamp, *, metadata=None, embedding=None, topics=None, entities=None, sentiment=None, preceding_episode=None)",
    "PyInteraction": "(text, role, session_id, timestamp)",
    "PyKnowledgeFilter": "(node_type=None, min_confidence=None, limit=None, category=None, *, metadata=None)",
}

# Attributes of every class, in declaration order.
ATTRIBUTES = {
    "PyQuery": ["text", "max_results", "metadata", "embedding", "match", "session_id", "since", "until", "exclude",
                "now", "weights", "kinds", "reinforce", "topics", "entities", "sentiment",
                "include_superseded"],
    "PyNewEpisode": ["content", "role", "session_id", "timestamp", "metadata", "embedding", "topics", "entities",
                     "sentiment", "preceding_episode"],
    "PyInteraction": ["text", "role", "session_id", "timestamp"],
    "PyKnowledgeFilter": ["node_type", "min_confidence", "limit", "category", "metadata"],
    "PyEpisode": ["id", "content", "role", "session_id", "timestamp", "metadata"],
    "PySemanticNode": [
        "id", "content", "node_type", "confidence", "source_episodes", "created_at", "last_corroborated",
        "corroboration_count", "observed_at", "superseded_by",
    ],
    "PyScoredMemory": ["content", "score", "node_type", "node_id", "role", "timestamp", "channels", "bm25_score",
                       "similarity", "stale", "session_id", "confidence", "knowledge_type"],
    "PyCategory": [
        "id", "label", "prototype_node", "member_count", "created_at", "last_updated", "stability", "parent_id",
    ],
    "PyPreference": [
        "id", "domain", "preference", "confidence", "evidence_count", "first_observed", "last_reinforced",
    ],
    "PyImpression": ["id", "domain", "observation", "valence", "timestamp"],
    "PyLink": [
        "id", "source_type", "source_id", "target_type", "target_id", "link_type", "forward_weight",
        "backward_weight", "created_at", "last_activated", "activation_count",
    ],
    "PyMemoryStatus": [
        "episode_count", "semantic_node_count", "preference_count", "impression_count", "link_count",
        "embedding_count", "category_count",
    ],
    "PyPurgeReport": ["episodes_deleted", "nodes_deleted", "links_deleted", "embeddings_deleted"],
    "PyConsolidationReport": ["episodes_processed", "nodes_created", "links_created", "categories_assigned",
                              "contradictions_resolved"],
    "PyPerfumingReport": ["impressions_stored", "preferences_crystallized", "preferences_reinforced"],
    "PyTransformationReport": [
        "duplicates_merged", "links_decayed", "links_pruned", "preferences_decayed", "impressions_pruned",
        "categories_discovered", "categories_merged", "categories_dissolved", "categories_split",
    ],
    "PyForgettingReport": ["nodes_decayed", "nodes_archived", "episodes_expired", "nodes_expired", "tombstones_expired"],
    "PyDreamReport": ["consolidation", "perfuming", "transformation", "forgetting"],
}
READ_ONLY = [name for name in ATTRIBUTES if name not in INPUT_SIGNATURES]


def attributes(cls):
    return [name for name, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType)]


class TestClassShape:
    @pytest.mark.parametrize("name", list(ATTRIBUTES))
    def test_attributes_and_nothing_else(self, name):
        cls = getattr(kovra, name)
        assert attributes(cls) == ATTRIBUTES[name]
        own = {n for n in vars(cls) if n not in ATTRIBUTES[name]}
        assert own - {"__doc__", "__module__", "__new__", "__repr__", "__text_signature__", "__hash__",
                      "to_dict", "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"} == set()
        assert cls.__doc__  # what it holds, for help()
        assert cls.__eq__ is not object.__eq__ and "to_dict" in own

    @pytest.mark.parametrize("name, signature", list(INPUT_SIGNATURES.items()))
    def test_input_classes_carry_their_text_signature(self, name, signature):
        cls = getattr(kovra, name)
        assert cls.__text_signature__ == signature
        assert str(inspect.signature(cls)) == signature

    @pytest.mark.parametrize("name", READ_ONLY)
    def test_read_only_classes_have_no_constructor(self, name):
        cls = getattr(kovra, name)
        for args in [(), (1,), ("x", 2)]:
            with pytest.raises(TypeError) as info:
                cls(*args)
            assert str(info.value) == f"No constructor defined for {name}"

    @pytest.mark.parametrize("name", ["Kovra", "PyEpisode", "PyQuery", "PyDreamReport"])
    def test_no_way_around_the_constructor(self, name):
        cls = getattr(kovra, name)
        with pytest.raises(TypeError):
            object.__new__(cls)
        with pytest.raises(TypeError):
            cls.__new__(kovra.PyLink)
        with pytest.raises(TypeError):
            class Sub(cls):
                pass

    def test_copying_an_input_object_fails_cleanly(self):
        with pytest.raises(TypeError):
            copy.copy(kovra.PyQuery("x"))

    def test_attribute_docstrings_of_node_pairs(self):
        assert vars(kovra.PyScoredMemory)["node_type"].__doc__ == "(type_str, id) tuple identifying the source node"
        assert vars(kovra.PyLink)["source_type"].__doc__ == "(type_str, id) for source node"
        assert vars(kovra.PyLink)["target_type"].__doc__ == "(type_str, id) for target node"

    def test_instances_compare_by_value_and_are_not_ordered(self):
        a, b = kovra.PyQuery("x"), kovra.PyQuery("x")
        assert a == b and not a != b and a is not b
        assert a.__eq__(kovra.PyNewEpisode("x", "user", "s", 1)) is NotImplemented
        assert a != "x" and a != None  # noqa: E711
        with pytest.raises(TypeError):
            a < b  # noqa: B015


TEXTS = [
    ("coffee", '"coffee"'),
    ("", '""'),
    ('say "hi"', r'"say \"hi\""'),
    ("back\\slash", r'"back\\slash"'),
    ("it's", '"it\'s"'),
    ("tab\tcr\rlf\nnul\0", r'"tab\tcr\rlf\nnul\0"'),
    ("\x07bell\x7f", r'"\u{7}bell\u{7f}"'),
    ("caf\u00e9 \u65e5\u672c \U0001f600", '"caf\u00e9 \u65e5\u672c \U0001f600"'),
    ("zero\u200bwidth\u00a0nbsp", r'"zero\u{200b}width\u{a0}nbsp"'),
]


class TestPyQuery:
    def test_defaults_and_repr(self):
        q = kovra.PyQuery("coffee")
        assert (q.text, q.max_results) == ("coffee", 5)
        assert repr(q) == 'Query(text="coffee", max_results=5)'
        q = kovra.PyQuery(max_results=0, text="x")
        assert repr(q) == 'Query(text="x", max_results=0)'

    @pytest.mark.parametrize("text, quoted", TEXTS)
    def test_repr_quotes_the_text(self, text, quoted):
        q = kovra.PyQuery(text, 2**64 - 1)
        assert repr(q) == f"Query(text={quoted}, max_results=18446744073709551615)"
        assert q.text == text

    @pytest.mark.parametrize(
        "args, kwargs, error, message",
        [
            ((), {}, TypeError, r"PyQuery\(\) missing required argument 'text' \(pos 1\)"),
            ((5,), {}, TypeError, r"argument 'text' must be str, not int"),
            (("x", 1.5), {}, TypeError, r"argument 'max_results' must be int, not float"),
            (("x", "5"), {}, TypeError, r"argument 'max_results' must be int, not str"),
            (("x", None), {}, TypeError, r"argument 'max_results' must be int, not NoneType"),
            (("x", -1), {}, OverflowError, r"argument 'max_results' is out of range"),
            (("x", 2**64), {}, OverflowError, r"argument 'max_results' is out of range"),
            # Keyword-only arguments follow max_results: the interpreter's own wording.
            (("x", 5, 6), {}, TypeError, r"takes at most 2 arguments \(3 given\)"),
            (("x",), {"limit": 3}, TypeError, r"unexpected keyword argument 'limit'"),
            (("x",), {"text": "y"}, TypeError, r"multiple values for argument 'text'"),
            (("\ud800",), {}, ValueError, r"argument 'text' is not valid text"),
        ],
    )
    def test_constructor_errors(self, args, kwargs, error, message):
        with pytest.raises(error, match=message):
            kovra.PyQuery(*args, **kwargs)

    def test_setters_convert_like_the_constructor(self):
        q = kovra.PyQuery("a")
        q.text = "b"
        q.max_results = True  # an int subclass
        assert (q.text, q.max_results) == ("b", 1)
        for attr, value, error in [("text", 5, TypeError), ("max_results", -1, OverflowError),
                                   ("max_results", 2.0, TypeError), ("text", "\udc80", ValueError)]:
            with pytest.raises(error, match=f"attribute '{attr}'"):
                setattr(q, attr, value)
        for attr in ("text", "max_results"):
            with pytest.raises(AttributeError, match="^can't delete attribute$"):
                delattr(q, attr)
        assert (q.text, q.max_results) == ("b", 1)
        with pytest.raises(AttributeError):
            q.other = 1

    def test_each_read_gives_a_new_object(self):
        q = kovra.PyQuery("a longer query text")
        assert q.text == q.text and q.text is not q.text


@pytest.mark.parametrize("cls, first", [(kovra.PyNewEpisode, "content"), (kovra.PyInteraction, "text")])
class TestEpisodeLikeInputs:
    def test_fields_and_repr(self, cls, first):
        e = cls("hello there", "bot", "s1", 1700000000)  # the role word is not checked here
        assert [getattr(e, a) for a in (first, "role", "session_id", "timestamp")] == [
            "hello there", "bot", "s1", 1700000000]
        prefix = "NewEpisode" if cls is kovra.PyNewEpisode else "Interaction"
        assert repr(e) == f'{prefix}(role="bot", session_id="s1")'
        e = cls(**{first: "x", "role": "User", "session_id": 'quote"d', "timestamp": -(2**63)})
        assert repr(e) == f'{prefix}(role="User", session_id="quote\\"d")'
        assert e.timestamp == -(2**63)

    @pytest.mark.parametrize(
        "args, error, message",
        [
            (("c", "user", "s"), TypeError, r"missing required argument 'timestamp' \(pos 4\)"),
            (("c", "user", 5, 0), TypeError, r"argument 'session_id' must be str, not int"),
            (("c", None, "s", 0), TypeError, r"argument 'role' must be str, not NoneType"),
            (("c", "user", "s", "0"), TypeError, r"argument 'timestamp' must be int, not str"),
            (("c", "user", "s", 2**63), OverflowError, r"argument 'timestamp' is out of range"),
            (("c", "user", "s", -(2**63) - 1), OverflowError, r"argument 'timestamp' is out of range"),
        ],
    )
    def test_constructor_errors(self, cls, first, args, error, message):
        with pytest.raises(error, match=message):
            cls(*args)

    def test_setters(self, cls, first):
        e = cls("c", "user", "s", 1)
        setattr(e, first, "new")
        e.role, e.session_id, e.timestamp = "system", "s2", 2**63 - 1
        assert [getattr(e, a) for a in (first, "role", "session_id", "timestamp")] == [
            "new", "system", "s2", 2**63 - 1]
        with pytest.raises(OverflowError, match="attribute 'timestamp'"):
            e.timestamp = 2**63
        with pytest.raises(TypeError, match="attribute 'role'"):
            e.role = b"user"
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            del e.session_id
        assert (e.role, e.session_id, e.timestamp) == ("system", "s2", 2**63 - 1)


class TestPyKnowledgeFilter:
    def test_defaults_and_repr(self):
        f = kovra.PyKnowledgeFilter()
        assert (f.node_type, f.min_confidence, f.limit, f.category) == (None, None, None, None)
        assert repr(f) == "KnowledgeFilter(node_type=None, min_confidence=None, limit=None)"
        f = kovra.PyKnowledgeFilter(node_type="fact", min_confidence=0.5, limit=10, category="food")
        assert repr(f) == 'KnowledgeFilter(node_type=Some("fact"), min_confidence=Some(0.5), limit=Some(10))'
        assert f.category == "food"
        f = kovra.PyKnowledgeFilter("idea", None, 2**64 - 1, None)  # the word is not checked here
        assert repr(f) == 'KnowledgeFilter(node_type=Some("idea"), min_confidence=None, limit=Some(18446744073709551615))'

    @pytest.mark.parametrize(
        "value, shown",
        [
            (0.5, "0.5"),
            (1, "1.0"),
            (0.1, "0.1"),
            (0.9, "0.9"),
            (-0.0, "-0.0"),
            (123.456, "123.456"),
            (0.0001, "0.0001"),
            (0.00012, "0.00012"),
            (1e-5, "1e-5"),
            (2.5e-7, "2.5e-7"),
            (1e15, "1000000000000000.0"),
            (1e16, "1e16"),
            (3.4e38, "3.4e38"),
            (1e39, "inf"),
            (-1e300, "-inf"),
            (math.nan, "NaN"),
        ],
    )
    def test_min_confidence_repr_is_the_shortest_float32_text(self, value, shown):
        f = kovra.PyKnowledgeFilter(min_confidence=value)
        assert repr(f) == f"KnowledgeFilter(node_type=None, min_confidence=Some({shown}), limit=None)"

    def test_min_confidence_is_held_as_float32(self):
        f = kovra.PyKnowledgeFilter(min_confidence=0.9)
        assert f.min_confidence == 0.8999999761581421

        class Number:
            def __float__(self):
                return 0.25

        f.min_confidence = Number()
        assert f.min_confidence == 0.25
        f.min_confidence = 3
        assert f.min_confidence == 3.0

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            ({"node_type": 1}, TypeError, "argument 'node_type' must be str, not int"),
            ({"min_confidence": "0.5"}, TypeError, "argument 'min_confidence' must be a real number, not str"),
            ({"min_confidence": 10**400}, OverflowError, "argument 'min_confidence' is out of range"),
            ({"limit": -1}, OverflowError, "argument 'limit' is out of range"),
            ({"limit": 2**64}, OverflowError, "argument 'limit' is out of range"),
            ({"limit": 1.0}, TypeError, "argument 'limit' must be int, not float"),
            ({"category": 0}, TypeError, "argument 'category' must be str, not int"),
            ({"metadata": "maya"}, TypeError, "'metadata' must be a dict or None, not str"),
            ({"metadata": {"user": ["maya"]}}, TypeError, "metadata values must be str, int, float or bool"),
            ({"kind": "fact"}, TypeError, "unexpected keyword argument 'kind'"),
        ],
    )
    def test_constructor_errors(self, kwargs, error, message):
        with pytest.raises(error, match=message):
            kovra.PyKnowledgeFilter(**kwargs)

    def test_the_scope_is_keyword_only(self):
        with pytest.raises(TypeError, match=r"takes at most 4 arguments \(5 given\)"):
            kovra.PyKnowledgeFilter("fact", 0.5, 10, "food", {"user": "maya"})
        f = kovra.PyKnowledgeFilter(metadata={"user": "maya"})
        assert f.metadata == {"user": "maya"}
        f.metadata = None
        assert f.metadata == {}

    def test_none_clears_and_delete_is_refused(self):
        f = kovra.PyKnowledgeFilter("fact", 0.5, 10, "food")
        f.limit = None
        f.node_type = None
        assert repr(f) == "KnowledgeFilter(node_type=None, min_confidence=Some(0.5), limit=None)"
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            del f.category
        assert f.category == "food"
        f.category = None
        assert f.category is None
        f.limit, f.node_type = 3, "event"
        assert (f.limit, f.node_type) == (3, "event")
        with pytest.raises(OverflowError, match="attribute 'limit'"):
            f.limit = -5
        assert f.limit == 3


# ---------------------------------------------------------------------------
# Values: equality, hashing, to_dict, timestamps given as float or datetime.

class _Node:
    def __init__(self, content, embedding, sources):
        self.content, self.embedding, self.source_episodes = content, embedding, sources
        self.node_type, self.confidence = "fact", 0.9


class _Impression:
    def __init__(self, observation):
        self.observation, self.domain, self.valence = observation, "drinks", 0.5


class _Provider:
    """Three similar nodes per batch (a category forms), five impressions per interaction (a
    preference crystallizes)."""

    def extract_knowledge(self, episodes):
        ids = [e.id for e in episodes]
        vectors = [[1.0, 0.0, 0.0], [1.0, 0.5, 0.0], [1.0, 0.0, 0.5]]
        return [_Node(f"{e.content} noted", v, ids) for e, v in zip(episodes, vectors)]

    def extract_impressions(self, interaction):
        return [_Impression("likes coffee")] * 5

    def detect_contradiction(self, a, b):
        return False


@pytest.fixture(scope="module")
def records():
    """Per returned class: two equal objects (read separately where the store allows it) and a
    different one (None where there is no natural one)."""
    store = kovra.Kovra.in_memory()
    for i in range(6):
        store.store_episode(kovra.PyNewEpisode(f"coffee talk {i}", "user", "s1", 1700000000 + i,
                                               metadata={"user": "maya", "n": i, "x": 0.5, "pinned": True}))
    store.set_consolidation_provider(_Provider())
    dream = store.dream(interaction=kovra.PyInteraction("coffee please", "user", "s1", 1700000100))
    idle = kovra.Kovra.in_memory().dream()
    query = kovra.PyQuery("coffee talk", 3, reinforce=False, now=1700000200)
    reads = {name: (read(), read()) for name, read in {
        "PyEpisode": lambda: store.episodes_by_session("s1"), "PySemanticNode": store.knowledge,
        "PyScoredMemory": lambda: store.query(query), "PyCategory": store.categories,
        "PyPreference": store.preferences}.items()}
    out = {name: (first[0], second[0], first[1] if len(first) > 1 else None)
           for name, (first, second) in reads.items()}
    purged = store.delete_episode(store.store_episode(kovra.PyNewEpisode("gone", "user", "s9", 1700000300)))
    out["PyPurgeReport"] = (store.forget_session("none"), store.forget_session("none"), purged)
    out["PyMemoryStatus"] = (store.status(), store.status(), kovra.Kovra.in_memory().status())
    out["PyDreamReport"] = (dream, dream, idle)
    for part in ("consolidation", "perfuming", "transformation", "forgetting"):
        out[type(getattr(dream, part)).__name__] = (getattr(dream, part), getattr(dream, part),
                                                    getattr(idle, part))
    return out


def plain_json(value):
    """Whether `value` is made of plain JSON types only."""
    if isinstance(value, dict):
        return all(type(k) is str and plain_json(v) for k, v in value.items())
    if type(value) is list:
        return all(plain_json(v) for v in value)
    return value is None or type(value) in (str, int, float, bool)


INPUTS = {
    "PyQuery": lambda: kovra.PyQuery("coffee", 3, metadata={"user": "maya"}, embedding=[0.5, 1.0],
                                     kinds=["episode"], weights=[1.0, 0.5, 0.0], sentiment=0.25),
    "PyNewEpisode": lambda: kovra.PyNewEpisode("hi", "user", "s1", 7, metadata={"n": 1}, embedding=[0.5],
                                               topics=["travel"], preceding_episode=3),
    "PyInteraction": lambda: kovra.PyInteraction("hi", "user", "s1", 7),
    "PyKnowledgeFilter": lambda: kovra.PyKnowledgeFilter("fact", 0.5, 4, "food"),
}


class TestValueSemantics:
    @pytest.mark.parametrize("name", sorted(INPUTS))
    def test_inputs_are_equal_by_value_and_unhashable(self, name):
        a, b = INPUTS[name](), INPUTS[name]()
        assert a == b and a is not b
        changed = {"PyQuery": ("max_results", 4), "PyNewEpisode": ("embedding", [0.25]),
                   "PyInteraction": ("timestamp", 8), "PyKnowledgeFilter": ("category", None)}[name]
        setattr(b, *changed)
        assert a != b and not a == b
        assert getattr(type(a), "__hash__") is None
        with pytest.raises(TypeError, match="unhashable"):
            hash(a)

    @pytest.mark.parametrize("name", sorted(set(ATTRIBUTES) - set(INPUTS) - {"PyLink", "PyImpression"}))
    def test_records_are_equal_and_hash_alike_by_value(self, records, name):
        first, second, other = records[name]
        assert first == second and hash(first) == hash(second)
        assert len({first, second}) == 1
        if other is not None:
            assert first != other
        assert first != first.to_dict()

    @pytest.mark.parametrize("name", sorted(set(ATTRIBUTES) - {"PyLink", "PyImpression"}))
    def test_to_dict_is_plain_json_of_every_attribute(self, records, name):
        value = INPUTS[name]() if name in INPUTS else records[name][0]
        data = value.to_dict()
        assert list(data) == ATTRIBUTES[name]
        assert plain_json(data), data
        assert json.loads(json.dumps(data)) == data
        for attribute, item in data.items():
            read = getattr(value, attribute)
            if type(read).__name__.startswith("Py"):
                assert item == read.to_dict()
            elif isinstance(read, tuple):
                assert item == list(read)
            else:
                assert item == read
        assert value.to_dict() is not data  # a new dict every time

    def test_nested_reports_and_metadata_come_out_whole(self, records):
        dream = records["PyDreamReport"][0].to_dict()
        assert set(dream["consolidation"]) == set(ATTRIBUTES["PyConsolidationReport"])
        assert dream["perfuming"]["impressions_stored"] == 5
        episode = records["PyEpisode"][0].to_dict()
        assert episode["metadata"] == {"user": "maya", "n": 0, "x": 0.5, "pinned": True}
        hit = records["PyScoredMemory"][0].to_dict()
        assert type(hit["channels"]) is list and hit["channels"]


class TestTimestamps:
    """PyNewEpisode's timestamp: an int, a float (whole seconds, rounded down) or an aware
    datetime; a naive datetime is refused."""

    UTC = datetime.timezone.utc
    LISBON_SUMMER = datetime.timezone(datetime.timedelta(hours=1))

    @pytest.mark.parametrize("given, seconds", [
        (1700000000, 1700000000),
        (1700000000.999, 1700000000),
        (-0.5, -1),
        (0.0, 0),
        (float(2**62), 2**62),
        (datetime.datetime(2023, 11, 14, 22, 13, 20, 999999, tzinfo=UTC), 1700000000),
        (datetime.datetime(2023, 11, 14, 23, 13, 20, tzinfo=LISBON_SUMMER), 1700000000),
        (datetime.datetime(1969, 12, 31, 23, 59, 59, 500000, tzinfo=UTC), -1),
    ])
    def test_accepted(self, given, seconds):
        e = kovra.PyNewEpisode("c", "user", "s", given)
        assert e.timestamp == seconds and type(e.timestamp) is int
        e.timestamp = 5
        e.timestamp = given
        assert e.timestamp == seconds

    @pytest.mark.parametrize("given, error, message", [
        (datetime.datetime(2023, 11, 14, 22, 13, 20), ValueError, "must be an aware datetime"),
        (float("nan"), ValueError, "must be a finite number of seconds, not nan"),
        (float("-inf"), ValueError, "must be a finite number of seconds, not -inf"),
        (1e30, OverflowError, "is out of range for a signed 64-bit integer"),
        (datetime.date(2023, 11, 14), TypeError, "must be int, not datetime.date"),
        ("1700000000", TypeError, "must be int, not str"),
    ])
    def test_refused_by_constructor_and_setter(self, given, error, message):
        with pytest.raises(error, match=f"argument 'timestamp' {message}"):
            kovra.PyNewEpisode("c", "user", "s", given)
        e = kovra.PyNewEpisode("c", "user", "s", 7)
        with pytest.raises(error, match=f"attribute 'timestamp' {message}"):
            e.timestamp = given
        assert e.timestamp == 7

    def test_stored_as_given(self):
        store = kovra.Kovra.in_memory()
        when = datetime.datetime(2024, 9, 9, 8, 0, 30, tzinfo=self.UTC)
        ids = [store.store_episode(kovra.PyNewEpisode("c", "user", "s", t)) for t in (when, when.timestamp() + 0.9)]
        assert [store.get_episode(i).timestamp for i in ids] == [int(when.timestamp())] * 2

    def test_interaction_timestamps_stay_int(self):
        with pytest.raises(TypeError, match="argument 'timestamp' must be int, not float"):
            kovra.PyInteraction("c", "user", "s", 1.0)
