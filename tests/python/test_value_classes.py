import copy
import inspect
import math
import types

import pytest

import kovra

# The designed arguments first; the keyword-only ones after them are additions.
INPUT_SIGNATURES = {
    "PyQuery": "(text, max_results=5, *, metadata=None, embedding=None, match='all', session_id=None, since=None, until=None, exclude=None, now=None, weights=None, kinds=None, reinforce=True, topics=None, entities=None, sentiment=None, include_superseded=False)",
    "PyNewEpisode": "(content, role, session_id, timestamp, *, metadata=None, embedding=None, topics=None, entities=None, sentiment=None, preceding_episode=None)",
    "PyInteraction": "(text, role, session_id, timestamp)",
    "PyKnowledgeFilter": "(node_type=None, min_confidence=None, limit=None, category=None)",
}

# Attributes of every class, in declaration order.
ATTRIBUTES = {
    "PyQuery": ["text", "max_results", "metadata", "embedding", "match", "session_id", "since", "until", "exclude",
                "now", "weights", "kinds", "reinforce", "topics", "entities", "sentiment",
                "include_superseded"],
    "PyNewEpisode": ["content", "role", "session_id", "timestamp", "metadata", "embedding", "topics", "entities",
                     "sentiment", "preceding_episode"],
    "PyInteraction": ["text", "role", "session_id", "timestamp"],
    "PyKnowledgeFilter": ["node_type", "min_confidence", "limit", "category"],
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
        assert own - {"__doc__", "__module__", "__new__", "__repr__", "__text_signature__"} == set()
        assert cls.__doc__  # what it holds, for help()
        for special in ("__eq__", "__hash__", "__lt__"):
            assert getattr(cls, special) is getattr(object, special)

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

    def test_instances_compare_by_identity(self):
        a, b = kovra.PyQuery("x"), kovra.PyQuery("x")
        # No comparison by value: equality is the object's identity.
        assert a.__eq__(b) is NotImplemented and a.__eq__(a) is True
        assert a != b
        assert hash(a) != hash(b)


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
            (("c", "user", "s", 1.0), TypeError, r"argument 'timestamp' must be int, not float"),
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
            ({"kind": "fact"}, TypeError, "unexpected keyword argument 'kind'"),
        ],
    )
    def test_constructor_errors(self, kwargs, error, message):
        with pytest.raises(error, match=message):
            kovra.PyKnowledgeFilter(**kwargs)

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
