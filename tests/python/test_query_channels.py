"""Which channels a query runs and what it writes: a channel of weight 0 does
no work and adds nothing, a query may be made by its vector alone, and a
query made with reinforce=False leaves the store's file as it was."""

import pytest

import kovra
from file_bytes import raw_bytes


def ep(content, session, ts, embedding):
    return kovra.PyNewEpisode(content, "user", session, ts, embedding=embedding)


COFFEE = [1.0, 0.0, 0.0]
RIVER = [0.0, 1.0, 0.0]


def fill(store):
    store.store_episodes([
        ep("coffee in the morning", "s1", 1000, COFFEE),
        ep("coffee with Ana at noon", "s2", 2000, [0.9, 0.1, 0.0]),
        ep("evening cake", "s2", 3000, [0.8, 0.0, 0.6]),
        ep("running by the river", "s3", 4000, RIVER),
        ep("swimming in the lake", "s3", 5000, [0.1, 0.9, 0.1]),
        ep("a quiet afternoon", "s4", 6000, [0.0, 0.0, 1.0]),
    ])
    # Queries that learn: co-retrieval links for the graph channel to follow.
    store.query(kovra.PyQuery("coffee morning afternoon", 10, match="any"))
    store.query(kovra.PyQuery("morning river", 10, match="any"))


@pytest.fixture
def store():
    s = kovra.Kovra.in_memory()
    fill(s)
    return s


def answer(store, text, **kwargs):
    hits = store.query(kovra.PyQuery(text, 10, reinforce=False, **kwargs))
    return [(h.node_id, h.score, h.channels) for h in hits]


@pytest.mark.parametrize("match", ["all", "any"])
@pytest.mark.parametrize(
    "zeroed, weights, same_as",
    [
        # Full text at 0: as if the text found nothing (an empty text).
        ("full_text", [0.0, 1.0, 1.0], {"text": "", "embedding": COFFEE}),
        ("full_text", [0.0, 0.5, 2.0], {"text": "", "embedding": COFFEE, "weights": [1.0, 0.5, 2.0]}),
        # Vector at 0: as if the query had no vector.
        ("vector", [1.0, 0.0, 1.0], {"text": "coffee", "embedding": None}),
        ("vector", [2.0, 0.0, 0.5], {"text": "coffee", "embedding": None, "weights": [2.0, 1.0, 0.5]}),
    ],
)
def test_a_zero_weight_channel_returns_what_the_others_return(store, match, zeroed, weights, same_as):
    got = answer(store, "coffee", embedding=COFFEE, weights=weights, match=match)
    same_as = dict(same_as)
    text = same_as.pop("text")
    assert got == answer(store, text, match=match, **same_as)
    assert got and all(zeroed not in channels for _, _, channels in got)


@pytest.mark.parametrize("match", ["all", "any"])
def test_a_zero_weight_graph_channel_adds_nothing(store, match):
    with_graph = answer(store, "coffee", embedding=COFFEE, match=match)
    assert any(channels == ("graph",) for _, _, channels in with_graph)
    without = answer(store, "coffee", embedding=COFFEE, match=match, weights=[1.0, 1.0, 0.0])
    assert without and all("graph" not in channels for _, _, channels in without)
    found = {node for node, _, channels in with_graph if set(channels) & {"full_text", "vector"}}
    assert {node for node, _, _ in without} == found


def test_a_query_by_its_vector_alone(store):
    hits = store.query(kovra.PyQuery("", 2, embedding=RIVER, weights=[0.0, 1.0, 0.0]))
    assert [(h.node_id, h.channels) for h in hits] == [(4, ("vector",)), (5, ("vector",))]
    assert [h.node_id for h in store.query(kovra.PyQuery("  ", 1, embedding=RIVER))] == [4]
    # Without a vector an empty text stays an error.
    with pytest.raises(ValueError, match="query text must not be empty"):
        store.query(kovra.PyQuery("", 2))


def test_the_embedder_is_not_called_for_a_zero_weight_vector_channel(store):
    calls = []

    def embedder(texts):
        calls.append(texts)
        return [COFFEE for _ in texts]

    store.set_embedder(embedder)
    store.query(kovra.PyQuery("coffee", 3, weights=[1.0, 0.0, 1.0]))
    assert calls == []
    store.query(kovra.PyQuery("coffee", 3))
    assert calls == [["coffee"]]


@pytest.mark.parametrize("match", ["all", "any"])
def test_reinforce_false_leaves_the_file_bit_identical(tmp_path, match):
    path = str(tmp_path / "store.db")
    s = kovra.Kovra(path)
    fill(s)
    s.close()
    before = raw_bytes(path)
    s = kovra.Kovra(path)
    for text, embedding in [("coffee", COFFEE), ("river lake", RIVER), ("", COFFEE)]:
        assert s.query(kovra.PyQuery(text, 5, embedding=embedding, match=match, reinforce=False))
    s.close()
    assert raw_bytes(path) == before
    # The same queries that learn change it: the comparison sees writes.
    s = kovra.Kovra(path)
    s.query(kovra.PyQuery("coffee", 5, embedding=COFFEE, match=match))
    s.close()
    assert raw_bytes(path) != before


def test_reinforce_false_answers_as_a_learning_query_does(store):
    q = kovra.PyQuery("coffee", 10, embedding=COFFEE, match="any")
    looked = [(h.node_id, h.score) for h in store.query(kovra.PyQuery("coffee", 10, embedding=COFFEE, match="any",
                                                                      reinforce=False))]
    assert [(h.node_id, h.score) for h in store.query(q)] == looked
    assert q.reinforce is True
    q.reinforce = False
    assert repr(q).endswith(", reinforce=False)")
