"""Store.query_many: item i is what query(queries[i]) returns after the
queries before it, learning included, and a bad item fails the whole call
naming it, before anything is written."""

import random

import pytest

import kovra
from file_bytes import raw_bytes

DIMS = 8
NOW = 100_000
WORDS = "coffee tea river lake cake morning evening garden music trip".split()


def vector(rng):
    return [rng.gauss(0.0, 1.0) for _ in range(DIMS)]


def fill(store):
    rng = random.Random(5)
    store.store_episodes([
        kovra.PyNewEpisode(" ".join(rng.sample(WORDS, 3)), "user", f"s{i // 6}", 1000 + 10 * i,
                           embedding=vector(rng))
        for i in range(120)
    ])
    store.add_knowledge("coffee is brewed at dawn", embedding=vector(rng))


def queries(reinforce):
    rng = random.Random(9)
    out = []
    for k in range(24):
        text = " ".join(rng.sample(WORDS, 1 + k % 2))
        shape = k % 6
        kwargs = {"now": NOW, "reinforce": reinforce if k % 4 else False}
        if shape == 0:
            q = kovra.PyQuery(text, 5, match="any", embedding=vector(rng), **kwargs)
        elif shape == 1:
            q = kovra.PyQuery(text, 1 + k % 4, embedding=vector(rng), **kwargs)
        elif shape == 2:
            q = kovra.PyQuery("", 3, embedding=vector(rng), weights=[0.0, 1.0, 0.0], **kwargs)
        elif shape == 3:
            q = kovra.PyQuery(text, 4, embedding=vector(rng), weights=[0.5, 2.0, 1.0], **kwargs)
        elif shape == 4:
            q = kovra.PyQuery(text, 6, embedding=vector(rng), kinds=["episode"], **kwargs)
        else:
            q = kovra.PyQuery(text, 5, match="any", **kwargs)
        out.append(q)
    return out


def seen(results):
    return [(h.node_type, h.node_id, h.score, h.channels, h.similarity) for h in results]


@pytest.mark.parametrize("reinforce", [False, True])
def test_each_item_is_what_query_returns(reinforce):
    # Two equal stores: one asked one query at a time, one all at once. With
    # learning queries, each later answer depends on the earlier writes.
    one_by_one, at_once = kovra.Kovra.in_memory(), kovra.Kovra.in_memory()
    fill(one_by_one)
    fill(at_once)
    expected = [seen(one_by_one.query(q)) for q in queries(reinforce)]
    got = [seen(answer) for answer in at_once.query_many(queries(reinforce))]
    assert got == expected
    assert any(expected) and all(len(e) <= 6 for e in expected)
    # Afterwards both stores have learned the same.
    probe = kovra.PyQuery("coffee", 10, match="any", now=NOW, reinforce=False)
    assert seen(at_once.query(probe)) == seen(one_by_one.query(probe))


def test_the_embedder_is_asked_once_for_every_query_it_embeds():
    store = kovra.Kovra.in_memory()
    fill(store)
    calls = []

    def embedder(texts):
        calls.append(list(texts))
        return [[float(len(t) % 3 + 1)] + [0.5] * (DIMS - 1) for t in texts]

    store.set_embedder(embedder)
    asked = [kovra.PyQuery("coffee", 3, now=NOW, reinforce=False),
             kovra.PyQuery("tea", 3, now=NOW, reinforce=False, weights=[1.0, 0.0, 1.0]),
             kovra.PyQuery("river lake", 3, now=NOW, reinforce=False, embedding=[1.0] * DIMS)]
    got = [seen(a) for a in store.query_many(asked)]
    assert calls == [["coffee"]]
    assert got == [seen(store.query(q)) for q in asked]
    assert store.query_many([]) == []


def bad_match():
    q = kovra.PyQuery("coffee", 3)
    q.match = "some"
    return q


@pytest.mark.parametrize(
    "bad, error, message",
    [
        (42, TypeError, "'queries\\[2\\]' must be PyQuery, not int"),
        (bad_match(), kovra.InvalidInputError, 'queries\\[2\\]: match must be "all" or "any"'),
        (kovra.PyQuery("  ", 3), kovra.InvalidInputError, "queries\\[2\\]: query text must not be empty"),
        (kovra.PyQuery("coffee", 3, embedding=[1.0, 2.0]), ValueError, "queries\\[2\\]: .*dimension"),
    ],
)
def test_a_bad_item_fails_the_call_naming_it_and_writes_nothing(tmp_path, bad, error, message):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    fill(store)
    store.close()
    before = raw_bytes(path)
    store = kovra.Kovra(path)
    learning = [kovra.PyQuery("coffee", 5, embedding=[1.0] * DIMS), kovra.PyQuery("tea river", 5, match="any")]
    with pytest.raises(error, match=message):
        store.query_many(learning + [bad])
    store.close()
    assert raw_bytes(path) == before
    # The same queries without the bad one learn: the comparison sees writes.
    store = kovra.Kovra(path)
    assert all(store.query_many(learning))
    store.close()
    assert raw_bytes(path) != before
