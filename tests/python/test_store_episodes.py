"""store_episodes: a list stored in one transaction, all or nothing, a bad
item named by its position."""

import math

import pytest

import kovra
from stored_rows import EPISODES, episode, rows


def test_stores_the_list_in_order_like_single_calls(tmp_path):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    assert store.store_episode(episode("first", "user", "s0", 1)) == 1
    assert store.store_episodes([episode(*e) for e in EPISODES]) == [2, 3, 4]
    assert store.store_episodes(episodes=()) == []
    del store
    assert [r for r in rows(path, "SELECT content, role, session_id, timestamp FROM episodes WHERE id > 1")] == EPISODES
    assert rows(path, "SELECT count(*) FROM node_strengths") == [(4,)]


def nan_vector_set_after_construction():
    item = episode("fine", "user", "s1", 1)
    item.embedding = [math.nan, 1.0]
    return item


@pytest.mark.parametrize(
    "bad, error, message",
    [
        (episode("   ", "user", "s1", 1), kovra.InvalidInputError, "episodes[1]: episode content must not be empty"),
        (episode("fine", "user", "", 1), kovra.InvalidInputError, "episodes[1]: session_id must not be empty"),
        (episode("fine", "nobody", "s1", 1), kovra.InvalidInputError, 'episodes[1]: invalid role: "nobody"'),
        (nan_vector_set_after_construction(), kovra.InvalidInputError,
         "episodes[1]: embedding contains NaN or infinity values"),
        ("not an episode", TypeError, "episodes[1]"),
    ],
)
def test_one_bad_item_fails_the_call_and_writes_nothing(tmp_path, bad, error, message):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    with pytest.raises(error) as info:
        store.store_episodes([episode("good", "user", "s1", 1), bad, episode("also good", "user", "s1", 2)])
    assert message in str(info.value)
    del store
    assert rows(path, "SELECT count(*) FROM episodes") == [(0,)]
    assert rows(path, "SELECT count(*) FROM node_strengths") == [(0,)]


def test_refuses_what_is_not_a_sequence():
    store = kovra.Kovra.in_memory()
    with pytest.raises(TypeError, match="sequence of NewEpisode"):
        store.store_episodes(5)


def test_the_embedder_is_asked_once_for_the_episodes_without_a_vector(tmp_path):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    calls = []

    def embed(texts):
        calls.append(texts)
        return [[1.0, float(len(t))] for t in texts]

    store.set_embedder(embed, name="counting")
    given = kovra.PyNewEpisode("given", "user", "s1", 2, embedding=[0.5, 0.5])
    assert store.store_episodes([episode("one", "user", "s1", 1), given, episode("three", "user", "s1", 3)]) == [1, 2, 3]
    assert calls == [["one", "three"]]
    del store
    assert rows(path, "SELECT node_id, model, length(embedding) FROM embeddings ORDER BY node_id") == [
        (1, "counting", 8), (2, "", 8), (3, "counting", 8)]


@pytest.mark.parametrize(
    "embed, given, error, message",
    [
        (lambda texts: 1 / 0, None, kovra.ProviderError, "embedder failed: ZeroDivisionError"),
        (lambda texts: [[1.0, 0.0] for _ in texts], [1.0, 0.0, 0.0], kovra.InvalidInputError,
         "episodes[2]: embedding has 3 dimensions"),
        (lambda texts: [[math.nan, 0.0] for _ in texts], None, kovra.InvalidInputError,
         "episodes[0]: embedding contains NaN"),
    ],
)
def test_a_failing_or_mismatched_vector_writes_nothing(tmp_path, embed, given, error, message):
    path = str(tmp_path / "store.db")
    store = kovra.Kovra(path)
    store.set_embedder(embed)
    last = kovra.PyNewEpisode("last", "user", "s1", 3, embedding=given) if given else episode("last", "user", "s1", 3)
    with pytest.raises(error) as info:
        store.store_episodes([episode("one", "user", "s1", 1), episode("two", "user", "s1", 2), last])
    assert message in str(info.value)
    del store
    assert rows(path, "SELECT (SELECT count(*) FROM episodes), (SELECT count(*) FROM embeddings)") == [(0, 0)]
