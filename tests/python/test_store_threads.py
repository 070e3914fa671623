"""Threads: the interpreter lock is released while the core works, and check_same_thread=False.

Nothing here measures speed: the tests show that another thread ran while a
call was in progress (a timestamp inside the call), that a lock wait no longer
starves the thread that holds the lock, and that calls from many threads on one
shared store are serialised without losing anything.
"""
import asyncio
import random
import threading
import time

import pytest

import kovra
from conftest import T0

DIMENSIONS = 384


class Node:
    def __init__(self, content, embedding, sources):
        self.content, self.embedding, self.source_episodes = content, embedding, sources
        self.node_type, self.confidence = "fact", 0.9


class ClusteredNodes:
    """`count` nodes around twenty centres, so that transformation has real work: pairs, categories."""

    def __init__(self, count, seed=7):
        self.count, self.random = count, random.Random(seed)

    def extract_knowledge(self, episodes):
        ids = [e.id for e in episodes]
        centres = [[self.random.gauss(0, 1) for _ in range(DIMENSIONS)] for _ in range(20)]
        return [Node(f"node {k}", [x + self.random.gauss(0, 0.3) for x in centres[k % 20]], ids)
                for k in range(self.count)]


def store_with_nodes(count):
    store = kovra.Kovra.in_memory()
    for i in range(3):
        store.store_episode(kovra.PyNewEpisode(f"turn {i}", "user", "s1", T0 + i))
    store.set_consolidation_provider(ClusteredNodes(count))
    assert store.consolidate().nodes_created == count
    return store


def transform_beside_a_python_thread(count):
    """Runs a transformation over `count` nodes while another thread stamps the time in a loop
    of pure Python work, which needs the interpreter lock."""
    store = store_with_nodes(count)
    running, done, stamps, refused = threading.Event(), threading.Event(), [], []

    def other():
        running.set()
        while not done.is_set():
            stamps.append(time.perf_counter())
            for _ in range(2000):
                pass
        try:
            store.status()  # the thread rule still holds for a bound store
        except BaseException as error:  # noqa: B036 - the fatal error is a BaseException
            refused.append(error)

    thread = threading.Thread(target=other)
    thread.start()
    running.wait()
    start = time.perf_counter()
    report = store.transform()
    end = time.perf_counter()
    done.set()
    thread.join()
    return report, start, end, stamps, refused


def test_another_thread_runs_during_a_long_transformation():
    # The call must last well beyond a switch interval (5 ms). Machines differ by an order of
    # magnitude here, so the planted data doubles until the transformation is long enough.
    for count in (1500, 3000, 6000, 12000):
        report, start, end, stamps, refused = transform_beside_a_python_thread(count)
        if end - start > 0.3:
            break
    assert end - start > 0.3, "the planted data no longer makes a long transformation"
    assert report.categories_discovered > 0
    # Holding the lock, the call would let the other thread run only around its edges, a
    # switch interval or so after `start` and before `end`, never in the middle.
    inside = [t for t in stamps if start + 0.05 < t < end - 0.05]
    assert inside, (start, end, len(stamps))
    assert [type(e) for e in refused] == [kovra.FatalError]


def test_a_store_waiting_on_a_lock_lets_the_holder_finish(tmp_path):
    """One store waits for the write lock that another store's consolidation holds, while that
    consolidation's provider needs the interpreter lock: waiting with it held deadlocked them
    until the busy timeout (5 s) failed the waiting write."""
    path = tmp_path / "shared.db"
    holder = kovra.Kovra(path, check_same_thread=False)
    for i in range(3):
        holder.store_episode(kovra.PyNewEpisode(f"turn {i}", "user", "s1", T0 + i))
    inside, work_done = threading.Event(), []

    class SlowProvider:
        def extract_knowledge(self, episodes):
            inside.set()
            total = 0
            for i in range(3_000_000):  # Python work, under the write lock of the consolidation
                total += i
            work_done.append(total)
            return [Node("the user likes tea", None, [e.id for e in episodes])]

    holder.set_consolidation_provider(SlowProvider())
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(holder.consolidate()))
    thread.start()
    assert inside.wait(30)
    waiter = kovra.Kovra(path)
    waiter.store_episode(kovra.PyNewEpisode("written after the lock is free", "user", "s2", T0 + 9))
    thread.join()
    assert work_done and outcome[0].nodes_created == 1
    assert waiter.status().episode_count == 4
    assert waiter.status().semantic_node_count == 1


class TestSharedAcrossThreads:
    def test_keyword_only_and_boolean(self, tmp_path):
        with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
            kovra.Kovra(tmp_path / "x.db", False)
        with pytest.raises(TypeError, match="argument 'check_same_thread' must be bool, not int"):
            kovra.Kovra.in_memory(check_same_thread=0)

    @pytest.mark.parametrize("opener", ["file", "encrypted", "memory"])
    def test_calls_from_many_threads_are_serialised_and_nothing_is_lost(self, tmp_path, opener):
        store = {
            "file": lambda: kovra.Kovra(tmp_path / "s.db", check_same_thread=False),
            "encrypted": lambda: kovra.Kovra.open_encrypted(tmp_path / "s.db", "key", check_same_thread=False),
            "memory": lambda: kovra.Kovra.in_memory(check_same_thread=False),
        }[opener]()
        errors = []

        def writer(n):
            try:
                for i in range(40):
                    store.store_episode(kovra.PyNewEpisode(f"thread {n} turn {i} coffee", "user", f"s{n}", T0 + i))
                    store.query(kovra.PyQuery("coffee", 3))
                    store.status()
            except BaseException as error:  # noqa: B036
                errors.append(error)

        threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert store.status().episode_count == 160
        assert all(len(store.episodes_by_session(f"s{n}")) == 40 for n in range(4))

    def test_a_provider_callback_reenters_the_store_from_the_calling_thread(self):
        store = kovra.Kovra.in_memory(check_same_thread=False)
        for i in range(3):
            store.store_episode(kovra.PyNewEpisode(f"tea {i}", "user", "s1", T0 + i))
        seen = []

        class Provider:
            def extract_knowledge(self, episodes):
                seen.append(len(store.query(kovra.PyQuery("tea", 5))))  # same thread, same call lock
                return [Node("likes tea", None, [e.id for e in episodes])]

        store.set_consolidation_provider(Provider())
        report = asyncio.run(asyncio.to_thread(store.consolidate))
        assert report.nodes_created == 1 and seen == [3]

    # While one thread's provider or embedder call is in progress, the other
    # thread's call on the same handle runs to its end: the model call holds
    # no lock of the store.
    OTHER_CALLS = {
        "query": lambda store: len(store.query(kovra.PyQuery("tea", 5, embedding=[1.0, 0.0]))),
        "store_episode": lambda store: store.store_episode(
            kovra.PyNewEpisode("written meanwhile", "user", "s2", T0 + 50, embedding=[0.0, 1.0])),
        "status": lambda store: store.status().episode_count,
        "consolidate": lambda store: store.consolidate().episodes_processed,
    }

    @pytest.mark.parametrize("blocked", ["provider", "embedder"])
    @pytest.mark.parametrize("other", list(OTHER_CALLS))
    def test_another_threads_call_completes_while_a_model_call_is_in_progress(self, blocked, other):
        store = kovra.Kovra.in_memory(check_same_thread=False)
        for i in range(3):
            store.store_episode(kovra.PyNewEpisode(f"tea {i}", "user", "s1", T0 + i, embedding=[1.0, 0.0]))
        inside, release = threading.Event(), threading.Event()

        def wait_for_release():
            if threading.current_thread() is not threading.main_thread():
                inside.set()
                assert release.wait(30)

        class Provider:
            def extract_knowledge(self, episodes):
                if blocked == "provider":
                    wait_for_release()
                return [Node("likes tea", [1.0, 0.0], [e.id for e in episodes])]

        def embed(texts):
            if blocked == "embedder":
                wait_for_release()
            return [[1.0, 0.0] for _ in texts]

        store.set_consolidation_provider(Provider())
        store.set_embedder(embed)
        results = {}
        model_call = {"provider": lambda: store.consolidate(),
                      "embedder": lambda: store.store_episode(kovra.PyNewEpisode("tea 3", "user", "s1", T0 + 3))}
        first = threading.Thread(target=lambda: results.setdefault("first", model_call[blocked]()))
        first.start()
        try:
            assert inside.wait(30)
            results["other"] = self.OTHER_CALLS[other](store)   # returns while the model call waits
        finally:
            release.set()
            first.join()
        if blocked == "provider":
            # Whichever consolidation stored the batch first, it is stored once.
            assert results["first"].episodes_processed + (results["other"] if other == "consolidate" else 0) == 3
            assert store.status().semantic_node_count == 1
        else:
            assert results["first"] == (5 if other == "store_episode" else 4)
        consolidated = 3 if "consolidate" in (other, {"provider": "consolidate"}.get(blocked)) else 0
        assert store.backlog() == store.status().episode_count - consolidated

    def test_closing_from_another_thread_waits_for_the_model_call_then_closes(self):
        store = kovra.Kovra.in_memory(check_same_thread=False)
        for i in range(3):
            store.store_episode(kovra.PyNewEpisode(f"tea {i}", "user", "s1", T0 + i))
        inside, release = threading.Event(), threading.Event()

        class Provider:
            def extract_knowledge(self, episodes):
                inside.set()
                assert release.wait(30)
                return [Node("likes tea", None, [e.id for e in episodes])]

        store.set_consolidation_provider(Provider())
        results = {}
        first = threading.Thread(target=lambda: results.setdefault("consolidate", store.consolidate()))
        first.start()
        assert inside.wait(30)
        closer = threading.Thread(target=lambda: results.setdefault("close", store.close()))
        closer.start()
        time.sleep(0.05)  # let it reach the store (not a timing assertion)
        assert "close" not in results  # close needs the store to itself: it waits for the consolidation
        release.set()
        first.join()
        closer.join()
        assert results["consolidate"].nodes_created == 1 and "close" in results
        with pytest.raises(kovra.DatabaseError, match="closed"):
            store.status()

    def test_an_unbound_store_may_be_released_on_any_thread(self, tmp_path):
        path = tmp_path / "s.db"
        holder = [kovra.Kovra(path, check_same_thread=False)]
        holder[0].store_episode(kovra.PyNewEpisode("kept", "user", "s1", T0))
        thread = threading.Thread(target=holder.clear)
        thread.start()
        thread.join()
        assert kovra.Kovra(path).status().episode_count == 1


def test_a_model_call_may_hand_a_call_of_the_store_to_another_thread():
    # The embedder hands a call of the store to a pool thread and waits for
    # it: the embedder's call holds no lock of the store, so the pool's runs.
    from concurrent.futures import ThreadPoolExecutor

    store = kovra.Kovra.in_memory(check_same_thread=False)
    outcome = []

    def embed(texts):
        with ThreadPoolExecutor(1) as pool:
            outcome.append(pool.submit(store.status).result(timeout=60).episode_count)
        return [[1.0, 0.0] for _ in texts]

    store.set_embedder(embed)
    assert store.store_episode(kovra.PyNewEpisode("hello", "user", "s1", T0)) == 1
    assert outcome == [0]


def test_a_callback_inside_a_transaction_that_waits_for_another_thread_gets_a_clear_error():
    # An export writer runs inside the export's transaction, which keeps the
    # store; it hands a call of the store to a pool thread and waits for it.
    # That thread gives up instead of waiting for ever.
    from concurrent.futures import ThreadPoolExecutor

    store = kovra.Kovra.in_memory(check_same_thread=False)
    store.store_episode(kovra.PyNewEpisode("hello", "user", "s1", T0))
    outcome = []

    class Writer:
        def write(self, text):
            if not outcome:
                with ThreadPoolExecutor(1) as pool:
                    try:
                        pool.submit(store.status).result(timeout=60)
                        outcome.append("ran")
                    except RuntimeError as e:
                        outcome.append(str(e))

    started = time.monotonic()
    store.export(Writer())
    assert time.monotonic() - started < 30
    assert len(outcome) == 1 and outcome[0].startswith("Already borrowed"), outcome
    assert "another thread" in outcome[0]
    # Once the call is over the store serves any thread again.
    with ThreadPoolExecutor(1) as pool:
        assert pool.submit(store.status).result(timeout=60).episode_count == 1


class TestConsolidationsOnOneHandle:
    """Consolidations running at once on one handle, each waiting for its model, ask about distinct batches."""

    THREADS = 4

    @staticmethod
    def store_with_turns(count):
        store = kovra.Kovra.in_memory(check_same_thread=False)
        ids = store.store_episodes([kovra.PyNewEpisode(f"turn {n}", "user", "s1", T0 + n) for n in range(count)])
        return store, ids

    class BarrierProvider:
        """One node per batch; the first `parties` calls wait until all of them are in progress at once."""

        def __init__(self, parties):
            self.barrier = threading.Barrier(parties, timeout=30)
            self.parties, self.asked, self.lock = parties, [], threading.Lock()

        def extract_knowledge(self, episodes):
            with self.lock:
                self.asked.append([e.id for e in episodes])
                waits = len(self.asked) <= self.parties
            if waits:
                self.barrier.wait()  # broken (ProviderError) unless every call got a batch of its own
            return [Node(f"batch of {episodes[0].id}", None, [e.id for e in episodes])]

    @pytest.mark.parametrize("call, backlog_left", [("consolidate", 5), ("consolidate_all", 0)])
    def test_each_call_is_given_its_own_batch_and_every_episode_is_consolidated_once(self, call, backlog_left):
        store, ids = self.store_with_turns(self.THREADS * 10 + 5)
        provider = self.BarrierProvider(self.THREADS)
        store.set_consolidation_provider(provider)
        reports, errors = [], []

        def run():
            try:
                reports.append(getattr(store, call)())
            except BaseException as error:  # noqa: BLE001 - shown by the assertion below
                errors.append(error)

        threads = [threading.Thread(target=run) for _ in range(self.THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        asked = [episode for batch in provider.asked for episode in batch]
        assert len(asked) == len(set(asked)), "an episode was asked about twice"
        assert sorted(asked) == sorted(ids[:len(ids) - backlog_left])
        assert sum(r.episodes_processed for r in reports) == len(asked)
        assert store.status().semantic_node_count == len(provider.asked)  # no answer thrown away
        assert store.backlog() == backlog_left

    def test_a_failed_consolidation_gives_its_batch_back(self):
        store, ids = self.store_with_turns(20)
        inside, release, asked = threading.Event(), threading.Event(), []

        class FirstCallFails:
            def extract_knowledge(self, episodes):
                asked.append([e.id for e in episodes])
                if len(asked) == 1:
                    inside.set()
                    assert release.wait(30)
                    raise ValueError("the model is down")
                return [Node("fact", None, [e.id for e in episodes])]

        store.set_consolidation_provider(FirstCallFails())
        failed = []

        def first():
            with pytest.raises(kovra.ProviderError, match="the model is down"):
                store.consolidate()
            failed.append(True)

        thread = threading.Thread(target=first)
        thread.start()
        try:
            assert inside.wait(30)
            assert store.consolidate().episodes_processed == 10  # the batch after the claimed one
        finally:
            release.set()
            thread.join()
        assert failed == [True]
        assert store.consolidate().episodes_processed == 10  # the failed batch, offered again
        assert asked == [ids[:10], ids[10:], ids[:10]]
        assert store.backlog() == 0
