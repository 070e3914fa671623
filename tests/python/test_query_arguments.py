"""The keyword-only arguments of PyQuery: each one's checks, what each does
to a query, the channels and scores reported with every result, and the
designed defaults that stay as they were."""

import pytest

import kovra


def ep(content, session, ts):
    return kovra.PyNewEpisode(content, "user", session, ts)


@pytest.fixture
def store():
    s = kovra.Kovra.in_memory()
    s.store_episode(ep("coffee in the morning", "s1", 1000))        # 1
    s.store_episode(ep("coffee with Ana at noon", "s2", 2000))       # 2
    s.store_episode(ep("evening coffee and cake", "s2", 3000))       # 3
    s.store_episode(ep("running by the river", "s3", 4000))          # 4
    return s


def ids(hits):
    return sorted(h.node_id for h in hits)


INVALID = [
    ({"embedding": "abc"}, TypeError, "argument 'embedding' must be a sequence of numbers or a float32 buffer"),
    ({"embedding": []}, ValueError, "embedding must not be empty"),
    ({"embedding": [1.0, float("nan")]}, ValueError, "embedding contains NaN or infinity values"),
    ({"match": "some"}, ValueError, 'match must be "all" or "any", not "some"'),
    ({"match": 1}, TypeError, "argument 'match' must be str, not int"),
    ({"session_id": ""}, ValueError, "session_id must not be empty"),
    ({"session_id": 5}, TypeError, "argument 'session_id' must be str, not int"),
    ({"since": 1.5}, TypeError, "argument 'since' must be int, not float"),
    ({"until": 2**63}, OverflowError, "argument 'until' is out of range"),
    ({"since": 10, "until": 9}, ValueError, r"since \(10\) is later than until \(9\)"),
    ({"exclude": "coffee"}, TypeError, "argument 'exclude' must be a sequence, not str"),
    ({"exclude": ["ok", ""]}, ValueError, "exclude terms must not be empty"),
    ({"exclude": [1]}, TypeError, "argument 'exclude' must be str, not int"),
    ({"now": "today"}, TypeError, "argument 'now' must be int, not str"),
    ({"weights": [1.0, 1.0]}, ValueError, r"weights must be three numbers \(full text, vector, graph\), not 2"),
    ({"weights": [1.0, -1.0, 1.0]}, ValueError, "weights must be finite and not negative"),
    ({"weights": [1.0, float("inf"), 1.0]}, ValueError, "weights must be finite and not negative"),
    ({"weights": [0, 0, 0]}, ValueError, "weights must not all be zero"),
    ({"weights": ["a", 1, 1]}, TypeError, "argument 'weights' must be a real number"),
    ({"kinds": []}, ValueError, "kinds must name at least one of"),
    ({"kinds": ["episode", "category"]}, ValueError, r'invalid kind: "category" \(expected'),
    ({"kinds": "episode"}, TypeError, "argument 'kinds' must be a sequence, not str"),
]


@pytest.mark.parametrize("kwargs, error, message", INVALID, ids=[str(k) for k, _, _ in INVALID])
def test_invalid_arguments(store, kwargs, error, message):
    with pytest.raises(error, match=message):
        kovra.PyQuery("coffee", 5, **kwargs)
    # The same value set as an attribute is caught when the query runs.
    q = kovra.PyQuery("coffee")
    (name, value), *rest = kwargs.items()
    if rest or error is not ValueError:
        return
    setattr(q, name, value)
    with pytest.raises(ValueError, match=message):
        store.query(q)


# Checks the core makes: the same error whether a value is caught when the query or episode is built or
# when the store runs it (a value set as an attribute afterwards).
SAME_ERROR = [
    ("embedding", [1.0, float("nan")], "invalid input: embedding contains NaN or infinity values"),
    ("embedding", [], "invalid input: embedding must not be empty"),
    ("sentiment", float("inf"), "invalid input: sentiment must be a finite number"),
    ("session_id", " \u3000", "invalid input: session_id must not be empty"),
    ("exclude", ["ok", ""], "invalid input: exclude terms must not be empty (an empty term excludes everything)"),
    ("weights", [1.0, -1.0, 1.0], "invalid input: weights must be finite and not negative"),
    ("weights", [0, 0, 0], "invalid input: weights must not all be zero"),
    ("kinds", [], 'invalid input: kinds must name at least one of "episode", "semantic", "preference"'),
    ("kinds", ["episode", "category"],
     'invalid input: invalid kind: "category" (expected "episode", "semantic" or "preference")'),
]


@pytest.mark.parametrize("name, value, message", SAME_ERROR, ids=[f"{n}={v!r}" for n, v, _ in SAME_ERROR])
def test_a_query_check_gives_one_error_when_built_and_when_run(store, name, value, message):
    with pytest.raises(kovra.InvalidInputError) as built:
        kovra.PyQuery("coffee", 5, **{name: value})
    q = kovra.PyQuery("coffee")
    setattr(q, name, value)
    with pytest.raises(kovra.InvalidInputError) as run:
        store.query(q)
    assert built.value.args == run.value.args == (message,)


@pytest.mark.parametrize("name, value", [(n, v) for n, v, _ in SAME_ERROR if n in ("embedding", "sentiment")])
def test_an_episode_check_gives_one_error_when_built_and_when_stored(store, name, value):
    with pytest.raises(kovra.InvalidInputError) as built:
        kovra.PyNewEpisode("tea", "user", "s", 1, **{name: value})
    e = kovra.PyNewEpisode("tea", "user", "s", 1)
    setattr(e, name, value)
    with pytest.raises(kovra.InvalidInputError) as stored:
        store.store_episode(e)
    assert built.value.args == stored.value.args
    with pytest.raises(kovra.InvalidInputError) as batch:
        store.store_episodes([e])
    assert batch.value.args == (built.value.args[0].replace("invalid input: ", "invalid input: episodes[0]: "),)


def test_new_arguments_are_keyword_only():
    with pytest.raises(TypeError, match=r"takes at most 2 arguments \(3 given\)"):
        kovra.PyQuery("coffee", 5, None)
    with pytest.raises(TypeError, match=r"takes exactly 4 arguments \(5 given\)"):
        kovra.PyNewEpisode("c", "user", "s", 1, [1.0])


def test_reprs_show_only_what_was_set():
    assert repr(kovra.PyQuery("coffee")) == 'Query(text="coffee", max_results=5)'
    assert repr(kovra.PyNewEpisode("c", "user", "s", 1)) == 'NewEpisode(role="user", session_id="s")'
    q = kovra.PyQuery("coffee", 3, embedding=[1.0, 2.0], match="any", session_id="s1", since=1, until=2,
                      exclude=["a"], now=5, weights=[1.0, 0.5, 0.25], kinds=["episode", "semantic"])
    assert repr(q) == ('Query(text="coffee", max_results=3, embedding=<2 floats>, match="any", session_id="s1", '
                       'since=1, until=2, exclude=["a"], now=5, weights=[1.0, 0.5, 0.25], '
                       'kinds=["episode", "semantic"])')
    assert (q.embedding, q.match, q.session_id, q.since, q.until, q.exclude, q.now, q.weights, q.kinds) == (
        [1.0, 2.0], "any", "s1", 1, 2, ["a"], 5, [1.0, 0.5, 0.25], ["episode", "semantic"])
    assert repr(kovra.PyNewEpisode("c", "user", "s", 1, embedding=[0.5])) == (
        'NewEpisode(role="user", session_id="s", embedding=<1 floats>)')
    plain = kovra.PyQuery("coffee")
    assert (plain.embedding, plain.match, plain.session_id, plain.since, plain.until, plain.exclude, plain.now,
            plain.weights, plain.kinds) == (None, "all", None, None, None, None, None, None, None)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [1, 2, 3]),
        ({"session_id": "s2"}, [2, 3]),
        ({"since": 2000}, [2, 3]),
        ({"until": 2000}, [1, 2]),
        ({"since": 1500, "until": 2500}, [2]),
        ({"exclude": ["ANA"]}, [1, 3]),
        ({"exclude": ["morning", "cake"]}, [2]),
        ({"kinds": ["semantic", "preference"]}, []),
    ],
)
def test_context_arguments_narrow_the_results(store, kwargs, expected):
    assert ids(store.query(kovra.PyQuery("coffee", 10, **kwargs))) == expected


def test_now_and_weights_change_scores_not_membership(store):
    base = store.query(kovra.PyQuery("coffee", 10, now=3000))
    later = store.query(kovra.PyQuery("coffee", 10, now=3000 + 30 * 86400))
    assert ids(base) == ids(later)
    assert all(b.score > l.score for b, l in zip(sorted(base, key=lambda h: h.node_id),
                                                 sorted(later, key=lambda h: h.node_id)))
    halved = store.query(kovra.PyQuery("coffee", 10, now=3000, weights=[0.5, 1.0, 1.0]))
    assert [h.node_id for h in halved] == [h.node_id for h in base]
    assert [h.score for h in halved] == pytest.approx([h.score / 2 for h in base])


def test_channels_and_channel_scores(store):
    hits = store.query(kovra.PyQuery("coffee", 10, embedding=[1.0, 0.0]))
    for h in hits:
        assert h.channels == ("full_text",)
        assert 0.0 <= h.bm25_score <= 1.0
        assert h.similarity is None
    assert max(h.bm25_score for h in hits) == 1.0
    # A store that holds vectors: the query's vector finds them.
    s = kovra.Kovra.in_memory()
    s.store_episode(kovra.PyNewEpisode("tea at five", "user", "s", 1, embedding=[1.0, 0.0]))
    s.store_episode(kovra.PyNewEpisode("coffee at six", "user", "s", 2, embedding=[0.6, 0.8]))
    hits = s.query(kovra.PyQuery("coffee", 10, embedding=[1.0, 0.0]))
    by_id = {h.node_id: h for h in hits}
    assert by_id[1].channels == ("vector",) and by_id[1].bm25_score is None
    assert by_id[1].similarity == pytest.approx(1.0)
    assert by_id[2].channels == ("full_text", "vector")
    assert by_id[2].similarity == pytest.approx(0.6) and by_id[2].bm25_score == 1.0
    assert repr(by_id[2]).startswith("ScoredMemory(score=") and "channels" not in repr(by_id[2])
