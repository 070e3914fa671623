import inspect
import re

import pytest

import kovra
from conftest import T0


@pytest.fixture
def store():
    return kovra.Kovra.in_memory()


def add(store, content, role="user", session="s1", timestamp=T0):
    return store.store_episode(kovra.PyNewEpisode(content, role, session, timestamp))


@pytest.fixture
def coffee(store):
    """Three episodes of one session; a query for coffee finds the first two."""
    ids = [
        add(store, "I love black coffee", "user", "s1", T0),
        add(store, "Coffee is best in the morning", "assistant", "s1", T0 + 1),
        add(store, "Tea is fine too", "system", "s1", T0 + 2),
    ]
    return store, ids


class TestStoreEpisode:
    def test_returns_the_new_id_and_stores_the_fields(self, coffee):
        store, ids = coffee
        assert ids == [1, 2, 3]
        episodes = store.episodes_by_session("s1")
        assert [(e.id, e.content, e.role, e.session_id, e.timestamp) for e in episodes] == [
            (1, "I love black coffee", "user", "s1", T0),
            (2, "Coffee is best in the morning", "assistant", "s1", T0 + 1),
            (3, "Tea is fine too", "system", "s1", T0 + 2),
        ]
        assert repr(episodes[1]) == 'Episode(id=2, role="assistant", session_id="s1")'

    @pytest.mark.parametrize("role", ["bot", "User", "Assistant", " user", ""])
    def test_unknown_role_is_a_value_error_and_stores_nothing(self, store, role):
        with pytest.raises(ValueError) as info:
            store.store_episode(kovra.PyNewEpisode("hi", role, "s1", T0))
        assert str(info.value) == 'invalid role: "%s"' % role
        assert store.episodes_by_session("s1") == []

    @pytest.mark.parametrize(
        "episode, message",
        [
            (kovra.PyNewEpisode("", "user", "s1", T0), "invalid input: episode content must not be empty"),
            (kovra.PyNewEpisode("x", "user", "", T0), "invalid input: session_id must not be empty"),
            (kovra.PyNewEpisode("x" * 102401, "user", "s1", T0),
             "invalid input: episode content exceeds 100KB limit (102401 bytes)"),
        ],
    )
    def test_library_validation_is_a_runtime_error(self, store, episode, message):
        with pytest.raises(RuntimeError) as info:
            store.store_episode(episode)
        assert info.value.args == (message,)
        assert store.unconsolidated_episodes() == []

    @pytest.mark.parametrize(
        "arg", [kovra.PyInteraction("hi", "user", "s1", T0), {"content": "hi"}, None, "hi"]
    )
    def test_only_a_new_episode_is_accepted(self, store, arg):
        with pytest.raises(TypeError, match="argument 'episode' must be PyNewEpisode"):
            store.store_episode(arg)
        with pytest.raises(TypeError, match="missing required argument 'episode'"):
            store.store_episode()

    def test_in_memory_stores_are_independent(self):
        a, b = kovra.Kovra.in_memory(), kovra.Kovra.in_memory()
        add(a, "only in a")
        assert len(a.unconsolidated_episodes()) == 1
        assert b.unconsolidated_episodes() == []
        assert b.query(kovra.PyQuery("only")) == []

    def test_file_store_keeps_episodes_across_opens(self, tmp_path):
        path = str(tmp_path / "m.db")
        add(kovra.Kovra.open_encrypted(path, "k"), "remember me")
        assert [e.content for e in kovra.Kovra.open_encrypted(path, "k").episodes_by_session("s1")] == ["remember me"]


class TestQuery:
    def test_returns_scored_memories(self, coffee):
        store, ids = coffee
        results = store.query(kovra.PyQuery("coffee"))
        assert [(m.node_type, m.node_id, m.content, m.timestamp) for m in results] == [
            ("episode", 1, "I love black coffee", T0),
            ("episode", 2, "Coffee is best in the morning", T0 + 1),
        ]
        assert [m.role for m in results] == ["user", "assistant"]
        assert all(isinstance(m.score, float) and m.score > 0 for m in results)
        assert results[0].score >= results[1].score
        assert re.fullmatch(r'ScoredMemory\(score=\d\.\d{4}, node_type="episode", node_id=1\)', repr(results[0]))
        assert repr(results[0]) == 'ScoredMemory(score=%.4f, node_type="episode", node_id=1)' % results[0].score

    def test_max_results_cuts_the_list(self, coffee):
        store, _ = coffee
        assert len(store.query(kovra.PyQuery("coffee", max_results=1))) == 1

    @pytest.mark.parametrize(
        "q, message",
        [
            (kovra.PyQuery(""), "invalid input: query text must not be empty"),
            (kovra.PyQuery("coffee", 0), "invalid input: max_results must be greater than 0"),
            (kovra.PyQuery("x" * 102401), "invalid input: query text exceeds 100KB limit (102401 bytes)"),
        ],
    )
    def test_validation(self, store, q, message):
        with pytest.raises(RuntimeError) as info:
            store.query(q)
        assert info.value.args == (message,)

    def test_argument_must_be_a_query(self, store):
        with pytest.raises(TypeError, match="argument 'q' must be PyQuery, not str"):
            store.query("coffee")
        assert store.query(q=kovra.PyQuery("nothing here")) == []


class TestKnowledge:
    def test_empty_store(self, store):
        unset = kovra.PyKnowledgeFilter()
        assert store.knowledge() == store.knowledge(None) == store.knowledge(filter=unset) == []
        assert store.knowledge(kovra.PyKnowledgeFilter("concept", 0.5, 3, "food")) == []
        assert store.knowledge_breakdown() == {}

    @pytest.mark.parametrize("word", ["idea", "Fact", "facts"])
    def test_unknown_node_type_is_a_value_error(self, store, word):
        with pytest.raises(ValueError) as info:
            store.knowledge(kovra.PyKnowledgeFilter(node_type=word))
        assert str(info.value) == 'invalid node_type: "%s"' % word

    def test_argument_must_be_a_filter(self, store):
        with pytest.raises(TypeError, match="argument 'filter' must be PyKnowledgeFilter, not dict"):
            store.knowledge({"limit": 1})


class TestGraph:
    def test_empty_graph(self, store):
        assert store.strongest_link() is None
        assert store.neighbors("semantic", 3, None) == []

    def test_co_retrieval_links_show_as_neighbours(self, coffee):
        store, ids = coffee
        store.query(kovra.PyQuery("coffee"))  # links the two results
        link = store.strongest_link()
        assert link[:2] == (("episode", 1), ("episode", 2)) and isinstance(link[2], float)
        found = store.neighbors("episode", 1, None)
        assert found == store.neighbors(node_type="episode", node_id=1, depth=1)
        assert [(t, i) for t, i, _ in found] == [("episode", 2)]
        assert isinstance(found[0][2], float) and found[0][2] > 0

    @pytest.mark.parametrize(
        "args, error, message",
        [
            (("node", 3, 1), ValueError, "^invalid node type: node$"),
            (("Episode", 3, 1), ValueError, "^invalid node type: Episode$"),
            (("episode", 3), TypeError, "missing required argument 'depth'"),
            (("episode", 3, -1), OverflowError, "argument 'depth' is out of range"),
            (("episode", 3, 2**32), OverflowError, "argument 'depth' is out of range"),
            (("episode", 2**63, 1), OverflowError, "argument 'node_id' is out of range"),
            ((3, 3, 1), TypeError, "argument 'node_type' must be str, not int"),
        ],
    )
    def test_argument_errors(self, store, args, error, message):
        with pytest.raises(error, match=message):
            store.neighbors(*args)


class TestEpisodeListings:
    def test_sessions_are_kept_apart(self, store):
        add(store, "a", session="s1")
        add(store, "b", session="s2")
        assert [e.content for e in store.episodes_by_session("s2")] == ["b"]
        assert store.episodes_by_session("none") == []
        with pytest.raises(TypeError, match="argument 'session_id' must be str"):
            store.episodes_by_session(None)

    def test_unconsolidated_limit(self, coffee):
        store, ids = coffee
        assert [e.id for e in store.unconsolidated_episodes()] == ids
        assert [e.id for e in store.unconsolidated_episodes(None)] == ids
        assert [e.id for e in store.unconsolidated_episodes(limit=2)] == ids[:2]
        assert store.unconsolidated_episodes(0) == []
        assert len(store.unconsolidated_episodes(2**32 - 1)) == 3
        for bad in (-1, 2**32):
            with pytest.raises(OverflowError, match="argument 'limit'"):
                store.unconsolidated_episodes(bad)

    def test_episode_records_are_read_only_copies(self, coffee):
        store, _ = coffee
        episode = store.episodes_by_session("s1")[0]
        with pytest.raises(AttributeError):
            episode.content = "changed"
        with pytest.raises(AttributeError):
            del episode.id
        with pytest.raises(TypeError, match="^No constructor defined for PyEpisode$"):
            type(episode)()
        del store
        assert episode.content == "I love black coffee"  # outlives the store


DOCS = {
    "store_episode": ("(self, /, episode)", "Store a new episode.  Accepts a `NewEpisode` object."),
    "query": ("(self, /, q)", "Query memories.  Accepts a `Query` object."),
    "knowledge": ("(self, /, filter=None)", "Get semantic knowledge nodes with optional filtering."),
    "knowledge_breakdown": ("(self, /)", "Count semantic nodes grouped by type.  Returns `{type_str: count}`."),
    "neighbors": (
        "(self, /, node_type, node_id, depth)",
        'Get graph neighbours of a node.  `node_type` is one of:\n"episode", "semantic", "preference", "category".',
    ),
    "strongest_link": (
        "(self, /)",
        "Return the strongest link in the graph as\n`((src_type, src_id), (dst_type, dst_id), weight)`, or `None`.",
    ),
    "episodes_by_session": ("(self, /, session_id)", "All episodes belonging to a session, ordered by timestamp."),
    "unconsolidated_episodes": ("(self, /, limit=None)", "Episodes not yet consolidated into semantic nodes."),
}


@pytest.mark.parametrize("name", list(DOCS))
def test_signatures_and_docstrings(name):
    method = getattr(kovra.Kovra, name)
    signature, doc = DOCS[name]
    assert str(inspect.signature(method)) == signature
    # The designed text first; what it returns and raises follows it.
    assert method.__doc__.startswith(doc + "\n\n")
