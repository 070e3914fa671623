"""The OpenAI-compatible embedder against a stub server on 127.0.0.1: batches, order, dimension, failures."""
import base64
import struct

import pytest

from kovra_tools.providers import ModelServerError, OpenAICompatibleEmbedder
from openai_stub import Reply, StubServer, embeddings

KEY = "sk-test-embed-77aa"
FAST = dict(timeout=2.0, backoff=0.01, max_backoff=0.05)


@pytest.fixture
def server():
    with StubServer() as stub:
        yield stub


def embedder(server, **options):
    return OpenAICompatibleEmbedder(server.url, "embed-model", **{"api_key": KEY, **FAST, **options})


def test_texts_go_in_batches_and_come_back_in_order(server):
    # The server lists the vectors out of order: the "index" field puts them back.
    server.then(Reply(body=embeddings([[1.0, 0.0], [2.0, 0.0]], order=[1, 0], tokens=7)),
                Reply(body=embeddings([[3.0, 0.0], [4.0, 0.0]])),
                Reply(body=embeddings([[5, 0]])))
    e = embedder(server, batch_size=2)
    assert e(["a", "b", "c", "d", "e"]) == [[1.0, 0.0], [2.0, 0.0], [3.0, 0.0], [4.0, 0.0], [5.0, 0.0]]
    assert [(r.path, r.body) for r in server.requests] == [
        ("/v1/embeddings", {"model": "embed-model", "input": ["a", "b"]}),
        ("/v1/embeddings", {"model": "embed-model", "input": ["c", "d"]}),
        ("/v1/embeddings", {"model": "embed-model", "input": ["e"]})]
    assert server.requests[0].headers["authorization"] == f"Bearer {KEY}"
    assert e.dimension == 2 and e.name == "embed-model"
    assert (e.stats.requests, e.stats.texts, e.stats.prompt_tokens) == (3, 5, 13)
    assert e([]) == [] and len(server.requests) == 3


def test_base64_vectors_are_decoded(server):
    packed = base64.b64encode(struct.pack("<3f", 0.5, -1.0, 2.0)).decode()
    server.then(Reply(body={"data": [{"index": 0, "embedding": packed}]}))
    assert embedder(server).embed("x") == [0.5, -1.0, 2.0]


def test_a_server_error_then_success_is_retried(server):
    server.then(Reply(500, "boom"), Reply(body=embeddings([[1.0, 2.0]])))
    e = embedder(server)
    assert e(["x"]) == [[1.0, 2.0]]
    assert (e.stats.requests, e.stats.retries) == (2, 1)
    assert server.requests[0].body == server.requests[1].body


@pytest.mark.parametrize("options, answers, message", [
    # a vector whose dimension differs from the first one's, or from the one asked for
    ({}, [embeddings([[1.0, 2.0]]), embeddings([[1.0, 2.0, 3.0]])], "vector 0 has 3 dimensions; expected 2"),
    ({"dimensions": 4}, [embeddings([[1.0, 2.0]])], "vector 0 has 2 dimensions; expected 4"),
    # the wrong number of vectors, or indexes that do not match the texts
    ({}, [embeddings([[1.0], [2.0]])], "2 vectors answered for 1 texts"),
    ({}, [{"data": [{"index": 1, "embedding": [1.0]}]}], "the answer's indexes [1] are not 0 to 0"),
    # vectors that are no vectors
    ({}, [{"data": [{"index": 0, "embedding": []}]}], "vector 0 is not a non-empty list of finite numbers"),
    ({}, ['{"data": [{"index": 0, "embedding": [1.0, NaN]}]}'], "vector 0 is not a non-empty list of finite"),
    ({}, [{"data": [{"index": 0, "embedding": [1.0, "2"]}]}], "vector 0 is not a non-empty list of finite"),
    ({}, [{"data": [{"index": 0, "embedding": "AAA"}]}], "vector 0 is not valid base64 float32"),
    ({}, [{"object": "list"}], "the answer is not a list of embeddings"),
    ({}, ["{not json"], "the answer is not JSON"),
])
def test_bad_answers_raise(server, options, answers, message):
    server.then(*[Reply(body=a) for a in answers])
    e = embedder(server, **options)
    with pytest.raises(ModelServerError) as raised:
        for _ in answers:
            e(["x"])
    assert str(raised.value).startswith(f"POST {server.url}/embeddings: ")
    assert message in str(raised.value)


def test_failures_and_reprs_keep_the_key_out(server):
    server.then(Reply(403, {"error": {"message": f"key {KEY} has no access to embed-model"}}))
    e = embedder(server)
    with pytest.raises(ModelServerError) as raised:
        e(["x"])
    assert str(raised.value) == (f"POST {server.url}/embeddings: answered HTTP 403 Forbidden: key [api key] has "
                                 "no access to embed-model")
    assert repr(e) == (f"OpenAICompatibleEmbedder(base_url='{server.url}', model='embed-model', api_key='***', "
                       "batch_size=64, dimension=None)")
    assert KEY not in str(vars(e)) + repr(e.stats) + raised.value.answer


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e("one text"), TypeError, "texts must be a list of str, not str"),
    (lambda e: e([b"bytes"]), TypeError, "not a list holding bytes"),
    (lambda e: e(None), TypeError, "texts must be a list of str, not NoneType"),
    (lambda e: OpenAICompatibleEmbedder("http://127.0.0.1", "m", batch_size=0), ValueError, "batch_size must be"),
    (lambda e: OpenAICompatibleEmbedder("http://127.0.0.1", "m", dimensions=-3), ValueError, "dimensions must be"),
])
def test_arguments_are_checked(server, call, error, message):
    with pytest.raises(error, match=message):
        call(embedder(server))
    assert server.requests == []


def test_a_wrong_dimension_during_consolidation_writes_nothing(server):
    """The provider embeds its nodes with the embedder; a vector of another dimension fails the whole batch."""
    import kovra
    from kovra_tools.providers import OpenAICompatibleProvider
    from openai_stub import completion

    store = kovra.Kovra.in_memory()
    ids = [store.store_episode(kovra.PyNewEpisode(f"turn {i}", "user", "s1", 1000 + i)) for i in range(3)]
    p = OpenAICompatibleProvider(server.url, "chat", embedder=embedder(server), **FAST)
    store.set_consolidation_provider(p)
    server.then(Reply(body=completion({"facts": [{"content": "first", "episodes": ids[:3]}]})),
                Reply(body=embeddings([[1.0, 0.0]])),
                Reply(body=completion({"facts": [{"content": "second", "episodes": [4, 5, 6]}]})),
                Reply(body=embeddings([[1.0, 0.0, 0.0]])))
    assert store.consolidate().nodes_created == 1
    # A consolidated batch is not offered again: the second one needs newer episodes.
    ids += [store.store_episode(kovra.PyNewEpisode(f"turn {i}", "user", "s1", 1000 + i)) for i in range(3, 6)]
    before = store.status()
    with pytest.raises(RuntimeError) as raised:
        store.consolidate()
    assert str(raised.value) == (f"provider error: ModelServerError: POST {server.url}/embeddings: vector 0 has 3 "
                                 "dimensions; expected 2")
    assert repr(store.status()) == repr(before)
    assert [n.content for n in store.knowledge()] == ["first"]


def test_passed_to_set_embedder_it_embeds_episodes_queries_and_knowledge(server, tmp_path):
    """The store calls it with lists of texts; its name is recorded as the vectors' model; a server failure
    fails the call with the server's answer as the cause, and nothing is written."""
    import kovra
    from kovra_tools.providers import OpenAICompatibleProvider
    from openai_stub import completion
    from stored_rows import rows

    path = str(tmp_path / "memory.db")
    store = kovra.Kovra(path)
    e = embedder(server)
    store.set_embedder(e, name=e.name)
    texts = ["I walk my dog every morning", "Lisbon is sunny today", "My dog is a beagle"]
    server.then(*[Reply(body=embeddings([v])) for v in ([1.0, 0.0], [0.0, 1.0], [0.9, 0.1], [0.1, 0.9])])
    ids = [store.store_episode(kovra.PyNewEpisode(text, "user", "s1", 1000 + i)) for i, text in enumerate(texts)]
    hits = store.query(kovra.PyQuery("weather", 1, match="any"))
    assert [h.node_id for h in hits] == [ids[1]]   # found by its vector alone: no word in common

    # Knowledge the provider returns without a vector is embedded by the store, through the same server.
    server.then(Reply(body=completion({"facts": [{"content": "The user has a dog", "episodes": ids}]})),
                Reply(body=embeddings([[0.8, 0.2]])))
    store.set_consolidation_provider(OpenAICompatibleProvider(server.url, "chat", **FAST))
    assert store.consolidate().nodes_created == 1
    assert [r.body["input"] for r in server.requests if r.path == "/v1/embeddings"] == [
        [texts[0]], [texts[1]], [texts[2]], ["weather"], ["The user has a dog"]]

    server.then(Reply(400, {"error": {"message": "input too long"}}))
    before = store.status()
    with pytest.raises(Exception) as raised:
        store.store_episode(kovra.PyNewEpisode("one more", "user", "s1", 2000))
    assert isinstance(raised.value.__cause__, ModelServerError)
    assert "answered HTTP 400 Bad Request: input too long" in str(raised.value.__cause__)
    assert repr(store.status()) == repr(before)
    del store, raised
    assert rows(path, "SELECT DISTINCT model FROM embeddings") == [("embed-model",)]
    assert rows(path, "SELECT count(*) FROM embeddings") == [(4,)]
