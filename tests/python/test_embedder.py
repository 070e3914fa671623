"""An embedder installed from Python: what it is called with, the vectors it
may return, where they are stored, and the calls that fail (with nothing
written) when it raises or returns vectors the store cannot hold."""

import array
import gc
import math
import weakref
import zlib

import pytest

import kovra
from stored_rows import rows

DIM = 8


def hashed(text, dim=DIM):
    """A unit bag-of-words vector: texts sharing words point the same way."""
    v = [0.0] * dim
    for word in text.lower().split():
        v[zlib.crc32(word.strip("?.,!").encode()) % dim] += 1.0
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / norm for x in v]


class Recorder:
    """An embedder that records its calls and returns `shape(vectors)`."""

    def __init__(self, shape=lambda vectors: vectors):
        self.calls = []
        self.shape = shape

    def __call__(self, texts):
        self.calls.append(texts)
        return self.shape([hashed(t) for t in texts])


def ep(content, session="s1", ts=1000, **kwargs):
    return kovra.PyNewEpisode(content, "user", session, ts, **kwargs)


def counts(path):
    return rows(path, "SELECT (SELECT count(*) FROM episodes), (SELECT count(*) FROM embeddings),"
                      " (SELECT count(*) FROM semantic_nodes)")[0]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "store.db")


# --------------------------------------------------------------------------- what it returns

RESULT_SHAPES = {
    "lists": lambda vs: vs,
    "tuples": lambda vs: tuple(tuple(v) for v in vs),
    "array('f')": lambda vs: [array.array("f", v) for v in vs],
    "array('d')": lambda vs: [array.array("d", v) for v in vs],
    "memoryview": lambda vs: [memoryview(array.array("f", v)) for v in vs],
}
try:
    import numpy

    RESULT_SHAPES["numpy rows"] = lambda vs: [numpy.array(v, dtype=numpy.float32) for v in vs]
    RESULT_SHAPES["numpy 2-D float32"] = lambda vs: numpy.array(vs, dtype=numpy.float32)
    RESULT_SHAPES["numpy 2-D float64"] = lambda vs: numpy.array(vs, dtype=numpy.float64)
    RESULT_SHAPES["numpy strided rows"] = lambda vs: numpy.array(vs, dtype=numpy.float32)[:, ::-1][:, ::-1]
except ImportError:  # pragma: no cover
    pass


@pytest.mark.parametrize("shape", RESULT_SHAPES.values(), ids=RESULT_SHAPES.keys())
def test_every_vector_shape_stores_the_same_floats(path, shape):
    store = kovra.Kovra(path)
    store.set_embedder(Recorder(shape), name="hash-8")
    store.store_episode(ep("I walk my dog Biscuit"))
    del store
    ((blob, model),) = rows(path, "SELECT embedding, model FROM embeddings")
    assert model == "hash-8"
    assert list(array.array("f", blob)) == list(array.array("f", hashed("I walk my dog Biscuit")))


def test_texts_passed_and_vector_channel_found(path):
    store = kovra.Kovra(path)
    recorder = Recorder()
    store.set_embedder(recorder)
    store.store_episode(ep("my dog Biscuit loves the beach"))
    store.store_episode(ep("the quarterly report is due"))
    hits = store.query(kovra.PyQuery("Biscuit dog", 1))
    assert recorder.calls == [["my dog Biscuit loves the beach"], ["the quarterly report is due"], ["Biscuit dog"]]
    assert [h.node_id for h in hits] == [1]
    assert hits[0].channels == ("full_text", "vector")
    assert hits[0].similarity == pytest.approx(0.8, abs=0.2)
    # A query's own vector is used as given: the embedder is not called.
    store.query(kovra.PyQuery("anything", embedding=hashed("dog")))
    assert len(recorder.calls) == 3
    del store
    assert rows(path, "SELECT node_type, node_id, model FROM embeddings ORDER BY id") == [
        ("episode", 1, ""), ("episode", 2, "")]


def test_embedding_given_directly_skips_the_embedder(path):
    store = kovra.Kovra(path)
    recorder = Recorder()
    store.set_embedder(recorder, name="m")
    store.store_episode(ep("given", embedding=array.array("f", [1.0] * DIM)))
    assert recorder.calls == []
    store.set_embedder(None)
    store.store_episode(ep("no embedder any more"))
    del store
    assert rows(path, "SELECT node_id, model, length(embedding) FROM embeddings") == [(1, "", 4 * DIM)]


# --------------------------------------------------------------------------- failures leave the file as it was

class Boom(Exception):
    pass


def raising(texts):
    raise Boom("model unavailable")


BAD_EMBEDDERS = [
    ("raises", raising, RuntimeError, "embedder failed: .*Boom: model unavailable"),
    ("empty vector", lambda texts: [[] for _ in texts], ValueError, "embedding must not be empty"),
    ("NaN", lambda texts: [[math.nan] * DIM for _ in texts], ValueError, "NaN or infinity"),
    ("infinity", lambda texts: [[math.inf] + [0.0] * (DIM - 1) for _ in texts], ValueError, "NaN or infinity"),
    ("other dimension", lambda texts: [[1.0] * (DIM - 3) for _ in texts], ValueError,
     "embedding has 5 dimensions but the store holds 8-dimensional embeddings"),
    ("too few vectors", lambda texts: [], ValueError, "returned 0 vectors for 1 texts"),
    ("not numbers", lambda texts: [["x"] * DIM for _ in texts], TypeError, "must be a real number"),
    ("not a sequence", lambda texts: 42, TypeError, "must be a sequence of vectors"),
]


@pytest.mark.parametrize("embed, error, message", [b[1:] for b in BAD_EMBEDDERS], ids=[b[0] for b in BAD_EMBEDDERS])
def test_bad_embedder_fails_the_call_and_writes_nothing(path, embed, error, message):
    store = kovra.Kovra(path)
    store.store_episode(ep("first", embedding=[0.5] * DIM))
    store.set_embedder(embed)
    with pytest.raises(error, match=message) as info:
        store.store_episode(ep("second"))
    if embed is raising:
        assert isinstance(info.value.__cause__, Boom)
    with pytest.raises(error, match=message):
        store.query(kovra.PyQuery("first"))
    del store
    assert counts(path) == (1, 1, 0)


@pytest.mark.parametrize(
    "vector, message",
    [
        ([], "embedding must not be empty"),
        ([1.0, math.nan] + [0.0] * (DIM - 2), "NaN or infinity"),
        ([1.0] * (DIM + 1), "embedding has 9 dimensions but the store holds 8-dimensional embeddings"),
    ],
)
def test_bad_given_vector_is_refused(path, vector, message):
    store = kovra.Kovra(path)
    store.store_episode(ep("first", embedding=[0.5] * DIM))
    with pytest.raises(ValueError, match=message):
        store.store_episode(ep("second", embedding=vector))
    with pytest.raises(ValueError, match=message):
        store.query(kovra.PyQuery("first", embedding=vector))
    del store
    assert counts(path) == (1, 1, 0)


def test_invalid_content_is_reported_before_the_embedder_runs():
    store = kovra.Kovra.in_memory()
    recorder = Recorder()
    store.set_embedder(recorder)
    with pytest.raises(RuntimeError, match="episode content must not be empty"):
        store.store_episode(ep("   "))
    with pytest.raises(RuntimeError, match="query text must not be empty"):
        store.query(kovra.PyQuery(" "))
    assert recorder.calls == []


def test_set_embedder_arguments():
    store = kovra.Kovra.in_memory()
    with pytest.raises(TypeError, match="argument 'embed' must be callable or None, not int"):
        store.set_embedder(3)
    with pytest.raises(TypeError, match="argument 'name' must be str, not int"):
        store.set_embedder(hashed, name=3)
    with pytest.raises(TypeError):
        store.set_embedder(hashed, "positional name")


def test_result_changed_while_read_is_read_from_a_snapshot():
    """A value's __float__ that empties the embedder's lists cannot make the store read past their end."""
    outer = []

    class Shrinking(float):
        def __float__(self):
            outer.clear()
            vector.clear()
            return 1.0

    vector = [Shrinking(1.0)] + [0.5] * (DIM - 1)
    outer.append(vector)

    store = kovra.Kovra.in_memory()
    store.set_embedder(lambda texts: outer)
    store.store_episode(ep("shrinking"))
    assert store.status().embedding_count == 1


def test_embedder_that_holds_its_store_is_collected():
    class Owner:
        def __init__(self):
            self.store = kovra.Kovra.in_memory()
            self.store.set_embedder(self.embed)

        def embed(self, texts):
            return [hashed(t) for t in texts]

    owner = Owner()
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None


def test_set_embedder_inside_the_embedder_is_refused():
    store = kovra.Kovra.in_memory()
    seen = []

    def embed(texts):
        try:
            store.set_embedder(None)
        except Exception as e:  # the store is in use by the call that runs us
            seen.append(type(e).__name__)
        return [hashed(t) for t in texts]

    store.set_embedder(embed)
    store.store_episode(ep("still installed"))
    store.store_episode(ep("and again"))
    assert len(seen) == 2
    assert store.status().embedding_count == 2


# --------------------------------------------------------------------------- consolidation

class Node:
    def __init__(self, content, sources, embedding=None):
        self.content = content
        self.node_type = "fact"
        self.confidence = 0.9
        self.source_episodes = sources
        self.embedding = embedding


class Provider:
    def extract_knowledge(self, episodes):
        ids = [e.id for e in episodes]
        return [Node("Maya has a dog called Biscuit", ids), Node("Maya runs", ids[:1], [0.5] * DIM)]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


def stored_for_consolidation(path):
    store = kovra.Kovra(path)
    for i, text in enumerate(["my dog Biscuit", "I run on Sundays", "Biscuit likes the beach"]):
        store.store_episode(ep(text, ts=1000 + i, embedding=hashed(text)))
    store.set_consolidation_provider(Provider())
    return store


def test_consolidation_embeds_nodes_returned_without_one(path):
    store = stored_for_consolidation(path)
    recorder = Recorder()
    store.set_embedder(recorder, name="hash-8")
    assert store.consolidate().nodes_created == 2
    assert recorder.calls == [["Maya has a dog called Biscuit"]]
    hits = store.query(kovra.PyQuery("who is Biscuit", kinds=["semantic"], match="any"))
    assert hits and hits[0].content == "Maya has a dog called Biscuit"
    del store
    assert rows(path, "SELECT node_id, model FROM embeddings WHERE node_type = 'semantic' ORDER BY node_id") == [
        (1, "hash-8"), (2, "")]


@pytest.mark.parametrize("embed, error, message", [b[1:] for b in BAD_EMBEDDERS[:5]], ids=[b[0] for b in BAD_EMBEDDERS[:5]])
def test_consolidation_with_a_failing_embedder_writes_nothing(path, embed, error, message):
    store = stored_for_consolidation(path)
    store.set_embedder(embed)
    with pytest.raises(RuntimeError) as info:
        store.consolidate()
    if embed is raising:
        assert isinstance(info.value.__cause__, Boom)
    del store
    assert counts(path) == (3, 3, 0)


# --------------------------------------------------------------------------- interrupts and hostile values

def held(store):
    """What the store holds, read through the store (its file is open)."""
    status = store.status()
    return status.episode_count, status.embedding_count, status.semantic_node_count


def interrupting(kind):
    def embed(texts):
        raise kind("stop here")
    return embed


class NodeProvider(Provider):
    def extract_knowledge(self, episodes):
        return [Node("Maya has a dog called Biscuit", [e.id for e in episodes])]


def stored_with_a_node(path):
    """Three episodes with vectors and one semantic node with a vector, consolidated."""
    store = stored_for_consolidation(path)
    store.set_consolidation_provider(NodeProvider())
    store.set_embedder(Recorder())
    assert store.consolidate().nodes_created == 1
    store.store_episode(ep("one more to consolidate", embedding=hashed("one more")))
    store.store_episode(ep("and another", embedding=hashed("another")))
    store.store_episode(ep("and a third", embedding=hashed("third")))
    return store


INTERRUPTED_CALLS = {
    "store_episode": lambda s: s.store_episode(ep("new")),
    "store_episodes": lambda s: s.store_episodes([ep("new"), ep("newer")]),
    "query": lambda s: s.query(kovra.PyQuery("Biscuit")),
    "consolidate": lambda s: s.consolidate(),
    "update_node": lambda s: s.update_node(1, content="Maya has a cat"),
}


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("call", INTERRUPTED_CALLS.values(), ids=INTERRUPTED_CALLS.keys())
def test_an_interrupt_in_the_embedder_rolls_back_and_goes_on_as_itself(path, kind, call):
    store = stored_with_a_node(path)
    before = (held(store), store.get_node(1).content)
    store.set_embedder(interrupting(kind))
    with pytest.raises(kind, match="stop here"):
        call(store)
    assert (held(store), store.get_node(1).content) == before
    assert len(store.unconsolidated_episodes()) == 3


def test_update_node_keeps_the_old_vector_when_the_embedder_raises_an_exception(path):
    store = stored_with_a_node(path)
    store.set_embedder(raising)
    before = held(store)
    assert store.update_node(1, content="Maya has a cat").content == "Maya has a cat"
    assert held(store) == before


def test_the_update_node_embedder_may_use_the_store(path):
    store = stored_with_a_node(path)
    seen = []

    def embed(texts):
        seen.append(len(store.query(kovra.PyQuery("Biscuit", max_results=2, embedding=hashed("Biscuit")))))
        return [hashed(t) for t in texts]

    store.set_embedder(embed)
    assert store.update_node(1, content="Maya has a cat").content == "Maya has a cat"
    assert seen == [2]


def test_update_node_content_has_the_episode_limit(path):
    store = stored_with_a_node(path)
    with pytest.raises(kovra.InvalidInputError, match=r"node content exceeds 100KB limit \(102401 bytes\)"):
        store.update_node(1, content="a" * 102401)
    assert store.update_node(1, content="a" * 102400).content == "a" * 102400


COMPLEX_VECTORS = {"complex": [1 + 2j] * DIM}
try:
    import numpy

    COMPLEX_VECTORS["numpy complex64"] = numpy.full(DIM, 1 + 2j, dtype=numpy.complex64)
    COMPLEX_VECTORS["numpy complex128"] = numpy.full(DIM, 1 + 2j, dtype=numpy.complex128)
    COMPLEX_VECTORS["numpy complex64 items"] = list(numpy.full(DIM, 1 + 2j, dtype=numpy.complex64))
except ImportError:  # pragma: no cover
    pass


@pytest.mark.parametrize("vector", COMPLEX_VECTORS.values(), ids=COMPLEX_VECTORS.keys())
def test_complex_vectors_are_refused_not_cut_to_their_real_part(path, vector):
    store = stored_with_a_node(path)
    before = held(store)
    for call in (lambda: ep("x", embedding=vector),
                 lambda: kovra.PyQuery("x", embedding=vector),
                 lambda: store.update_node(1, embedding=vector)):
        with pytest.raises(TypeError, match="must be a real number"):
            call()
    store.set_embedder(lambda texts: [vector for _ in texts])
    with pytest.raises(TypeError, match="must be a real number"):
        store.store_episode(ep("x"))
    assert held(store) == before
