"""The episode and query context: topics, entities, sentiment and the preceding episode."""
import math

import pytest

import kovra
from conftest import T0


def new_episode(content, **context):
    return kovra.PyNewEpisode(content, "user", "s1", T0, **context)


def test_context_is_kept_and_shown_only_when_set():
    plain = new_episode("hello")
    assert repr(plain) == 'NewEpisode(role="user", session_id="s1")'
    assert (plain.topics, plain.entities, plain.sentiment, plain.preceding_episode) == (None, None, None, None)
    e = new_episode("hello", topics=["travel"], entities=["Lisbon"], sentiment=0.5, preceding_episode=7)
    assert repr(e) == ('NewEpisode(role="user", session_id="s1", topics=["travel"], entities=["Lisbon"], '
                       'sentiment=0.5, preceding_episode=7)')
    assert repr(kovra.PyQuery("x")) == 'Query(text="x", max_results=5)'
    q = kovra.PyQuery("x", topics=["travel"], entities=[], sentiment=-0.25)
    assert repr(q) == 'Query(text="x", max_results=5, topics=["travel"], entities=[], sentiment=-0.25)'
    assert (q.topics, q.entities, q.sentiment) == (["travel"], [], -0.25)


@pytest.mark.parametrize("make", [lambda v: new_episode("x", sentiment=v), lambda v: kovra.PyQuery("x", sentiment=v)])
@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_a_sentiment_that_is_not_finite_is_refused(make, value):
    with pytest.raises(kovra.InvalidInputError, match="^invalid input: sentiment must be a finite number$"):
        make(value)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"topics": "travel"}, TypeError, "topics"),
        ({"entities": [1]}, TypeError, "entities"),
        ({"sentiment": "high"}, TypeError, "sentiment"),
        ({"preceding_episode": 1.0}, TypeError, "preceding_episode"),
        ({"preceding_episode": 2**63}, OverflowError, "preceding_episode"),
    ],
)
def test_wrong_types_name_the_argument(kwargs, error, message):
    with pytest.raises(error, match=message):
        new_episode("x", **kwargs)


def test_the_preceding_episode_links_to_the_new_one_and_nothing_else_does():
    store = kovra.Kovra.in_memory()
    first = store.store_episode(new_episode("first turn"))
    second = store.store_episode(new_episode("second turn", preceding_episode=first))
    store.store_episode(new_episode("third turn"))
    assert store.strongest_link() == (("episode", first), ("episode", second), 0.5)
    assert [(kind, node) for kind, node, _ in store.neighbors("episode", first, None)] == [("episode", second)]
    # store_episodes links the same way.
    fourth, fifth = store.store_episodes([new_episode("fourth"), new_episode("fifth", preceding_episode=second)])
    assert [node for _, node, _ in store.neighbors("episode", second, None)] == [fifth]


@pytest.mark.parametrize("context, first", [({}, "untagged"), ({"topics": ["sailing"], "entities": ["Porto"]}, "tagged")])
def test_a_shared_context_ranks_a_memory_higher(context, first):
    # The same words: without a query context the first stored ranks first;
    # with the tagged episode's context, the tagged one overtakes it.
    store = kovra.Kovra.in_memory()
    ids = {"untagged": store.store_episode(new_episode("we talked about the harbour")),
           "tagged": store.store_episode(new_episode("we talked about the harbour", topics=["sailing"],
                                                     entities=["Porto"]))}
    hits = store.query(kovra.PyQuery("harbour", 5, now=T0, **context))
    assert hits[0].node_id == ids[first]
    assert hits[0].score > hits[1].score
