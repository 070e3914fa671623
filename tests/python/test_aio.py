"""kovra_tools.aio.AsyncKovra: the store's methods as coroutines run on threads, async providers and
embedders run on the caller's loop, cancelling and closing."""
import ast
import asyncio
import pathlib
import threading

import pytest

import kovra
from conftest import T0
from kovra_tools.aio import AsyncKovra

ROOT = pathlib.Path(__file__).resolve().parents[2]
AIO_STUB = ast.parse((ROOT / "python" / "kovra_tools" / "aio.pyi").read_text(encoding="utf-8"))


def run(coroutine):
    return asyncio.run(coroutine)


def episode(text, i=0, session="s1", **kwargs):
    return kovra.PyNewEpisode(text, "user", session, T0 + i, **kwargs)


def a_batch(text):
    """The fewest episodes a consolidation takes at once."""
    return [episode(f"{text} ({i})", i) for i in range(3)]


def hashed(texts):
    """A deterministic 4-d vector per text."""
    return [[float(len(t) % 7 + 1), float(sum(map(ord, t)) % 5 + 1), 1.0, 0.5] for t in texts]


class Node:
    def __init__(self, content, sources):
        self.content, self.source_episodes = content, sources
        self.node_type, self.confidence = "fact", 0.9


class AsyncProvider:
    """Every method a coroutine; extract_knowledge waits for `release` when one is given."""

    def __init__(self, release=None):
        self.release = release
        self.loops = []
        self.entered = asyncio.Event()

    async def extract_knowledge(self, episodes):
        self.loops.append(asyncio.get_running_loop())
        self.entered.set()
        if self.release is not None:
            await self.release.wait()
        return [Node(f"noted: {e.content}", [e.id]) for e in episodes]

    async def extract_impressions(self, interaction):
        return []

    async def detect_contradiction(self, a, b):
        return False


def stub_methods():
    cls = next(n for n in AIO_STUB.body if isinstance(n, ast.ClassDef) and n.name == "AsyncKovra")
    return {n.name for n in cls.body if isinstance(n, ast.AsyncFunctionDef)}


def test_every_store_method_is_a_coroutine_here_and_in_the_stub():
    store_methods = {n for n in dir(kovra.Kovra) if not n.startswith("_")}
    own = {"open", "open_encrypted", "in_memory", "close", "__aenter__", "__aexit__"}
    assert stub_methods() == (store_methods - {"open_encrypted", "in_memory"}) | own

    async def main():
        async with await AsyncKovra.in_memory() as store:
            for name in store_methods - {"open_encrypted", "in_memory"}:
                assert asyncio.iscoroutinefunction(getattr(store, name)), name
            assert set(dir(store)) >= store_methods - {"open_encrypted", "in_memory"}
            for missing in ("_store_episode", "no_such_method", "__enter__"):
                with pytest.raises(AttributeError):
                    getattr(store, missing)

    run(main())


# (method, arguments) run on a plain store and through AsyncKovra: the same result or the same error.
SAME_AS_THE_STORE = [
    ("store_episode", (episode("I walk my dog Biscuit every morning"),)),
    ("query", (kovra.PyQuery("dog Biscuit", 3, reinforce=False),)),
    ("get_episode", (999,)),
    ("status", ()),
    ("unconsolidated_episodes", (None,)),
    ("store_episode", (kovra.PyNewEpisode("x", "bot", "s1", T0),)),  # InvalidInputError
    ("store_episode", ("not an episode",)),  # TypeError
    ("query", (kovra.PyQuery("", 3),)),  # InvalidInputError: empty text
    ("get_node", (),),  # TypeError: missing argument
    ("delete_node", (12345,)),  # NotFoundError
]


def outcome(call):
    try:
        value = call()
    except Exception as error:  # noqa: BLE001 - the error is the outcome compared
        return ("raised", type(error), str(error))
    if isinstance(value, list):
        return [v.to_dict() if hasattr(v, "to_dict") else v for v in value]
    return value.to_dict() if hasattr(value, "to_dict") else value


def test_results_and_errors_are_the_store_s(tmp_path):
    plain = kovra.Kovra(str(tmp_path / "plain.db"))
    expected = [outcome(lambda: getattr(plain, name)(*args)) for name, args in SAME_AS_THE_STORE]

    async def main():
        async with await AsyncKovra.open(str(tmp_path / "async.db")) as store:
            results = []
            for name, args in SAME_AS_THE_STORE:
                try:
                    value = await getattr(store, name)(*args)
                except Exception as error:  # noqa: BLE001
                    results.append(("raised", type(error), str(error)))
                    continue
                results.append(outcome(lambda: value))
            return results

    got = run(main())
    assert [type(g) for g in got] == [type(e) for e in expected]
    for (name, _), e, g in zip(SAME_AS_THE_STORE, expected, got):
        if isinstance(e, tuple):
            assert g == e, name
    assert any(isinstance(e, tuple) and e[1] is kovra.NotFoundError for e in expected)
    # The query found the stored turn in both (the scores aside, which depend on the clock).
    query_at = [n for n, _ in SAME_AS_THE_STORE].index("query")
    assert [r["content"] for r in got[query_at]] == [r["content"] for r in expected[query_at]] != []


def test_calls_run_on_threads_and_async_models_on_the_caller_s_loop():
    seen = {}

    async def embed(texts):
        seen.setdefault("embedder_loops", set()).add(asyncio.get_running_loop())
        seen.setdefault("embedder_threads", set()).add(threading.get_ident())
        await asyncio.sleep(0)
        return hashed(texts)

    def sync_embed(texts):
        seen.setdefault("store_threads", set()).add(threading.get_ident())
        return hashed(texts)

    async def main():
        loop = asyncio.get_running_loop()
        async with await AsyncKovra.in_memory() as store:
            await store.set_embedder(sync_embed, name="sync")
            await store.store_episode(episode("a turn embedded on a thread"))
            await store.set_embedder(embed, name="async")
            provider = AsyncProvider()
            await store.set_consolidation_provider(provider)
            ids = await store.store_episodes([episode(f"turn {i} about coffee", i) for i in range(3)])
            report = await store.consolidate()
            nodes = await store.knowledge()
            hits = await store.query(kovra.PyQuery("coffee", 3))
        return loop, threading.get_ident(), provider, ids, report, nodes, hits

    loop, loop_thread, provider, ids, report, nodes, hits = run(main())
    assert loop_thread not in seen["store_threads"]
    # The async embedder and provider ran as coroutines on the caller's loop, on its thread.
    assert seen["embedder_loops"] == {loop} and seen["embedder_threads"] == {loop_thread}
    assert provider.loops and set(provider.loops) == {loop}
    assert report.episodes_processed == 4 and report.nodes_created == 4
    assert {n.content for n in nodes} >= {f"noted: turn {i} about coffee" for i in range(3)}
    assert hits and "vector" in {c for h in hits for c in h.channels}


def test_a_slow_async_model_leaves_the_loop_free():
    """While the provider awaits, the loop runs other tasks: the provider is released by a task
    that can only run if the loop is free (a blocked loop would hang here, not pass)."""

    async def main():
        release = asyncio.Event()
        provider = AsyncProvider(release)
        async with await AsyncKovra.in_memory() as store:
            await store.set_consolidation_provider(provider)
            await store.store_episodes(a_batch("I moved to Porto"))
            consolidating = asyncio.create_task(store.consolidate())
            await provider.entered.wait()
            assert not consolidating.done()
            release.set()
            return await consolidating

    assert run(main()).nodes_created == 3


def test_other_users_calls_proceed_while_a_model_call_waits():
    """A consolidation waits in its async provider until the other users' calls on the same store have
    finished: they must not wait for it (a store that held its lock across the model call would refuse
    them after 5 s, or wait for ever)."""

    async def main():
        release = asyncio.Event()
        provider = AsyncProvider(release)
        async with await AsyncKovra.in_memory() as store:
            await store.set_consolidation_provider(provider)
            await store.store_episodes(a_batch("I moved to Porto"))
            consolidating = asyncio.create_task(store.consolidate())
            await provider.entered.wait()
            others = await asyncio.gather(
                store.query(kovra.PyQuery("Porto", 3, reinforce=False)),
                store.store_episode(episode("my sister lives in Lisbon", 5, session="s2")),
                store.backlog(),
            )
            release.set()
            return others, await consolidating, await store.backlog()

    (hits, _, backlog_meanwhile), report, backlog_after = run(main())
    assert len(hits) == 3 and backlog_meanwhile == 4
    assert report.episodes_processed == 3 and backlog_after == 1


class TestConsolidateAll:
    def test_an_async_progress_runs_on_the_loop_after_each_batch(self):
        async def main():
            seen = []

            async def progress(done, remaining):
                seen.append((done, remaining, asyncio.get_running_loop()))

            async with await AsyncKovra.in_memory() as store:
                await store.set_consolidation_provider(AsyncProvider())
                await store.store_episodes([episode(f"turn {i}", i) for i in range(30)])  # batches of 10
                report = await store.consolidate_all(progress=progress)
                return asyncio.get_running_loop(), seen, report, await store.backlog()

        loop, seen, report, backlog = run(main())
        assert [(done, remaining) for done, remaining, _ in seen] == [(10, 20), (20, 10), (30, 0)]
        assert {s[2] for s in seen} == {loop}
        assert report.episodes_processed == 30 and backlog == 0

    def test_cancelling_stops_between_batches_and_keeps_what_was_done(self, tmp_path):
        path = str(tmp_path / "drain.db")

        async def main():
            async with await AsyncKovra.open(path) as store:
                await store.set_consolidation_provider(AsyncProvider())
                await store.store_episodes([episode(f"turn {i}", i) for i in range(40)])  # batches of 10
                draining = None

                async def progress(done, remaining):
                    if done == 10:
                        draining.cancel()

                draining = asyncio.create_task(store.consolidate_all(progress=progress))
                with pytest.raises(asyncio.CancelledError):
                    await draining
            # Closed: the run had stopped (close waits for it).

        run(main())
        store = kovra.Kovra(path)
        # The first batch, perhaps the second (begun before the cancel arrived), stay done; the rest waits.
        assert store.backlog() in (20, 30)
        assert len(store.knowledge()) == 40 - store.backlog()

    @pytest.mark.parametrize("kwargs, error, message", [
        ({"progress": 5}, TypeError, "progress"),
        ({"max_seconds": -1.0}, ValueError, "max_seconds"),
    ])
    def test_arguments_are_checked_by_the_store(self, kwargs, error, message):
        async def main():
            async with await AsyncKovra.in_memory() as store:
                with pytest.raises(error, match=message):
                    await store.consolidate_all(**kwargs)
                return kovra.Kovra.in_memory()

        plain = run(main())
        with pytest.raises(error, match=message):
            plain.consolidate_all(**kwargs)


@pytest.mark.parametrize("failure, error_type, message", [
    (ValueError("model unavailable"), ValueError, "provider error: ValueError: model unavailable"),
    (asyncio.TimeoutError(), asyncio.TimeoutError, "provider error: TimeoutError: "),
])
def test_an_async_provider_s_error_fails_the_consolidation_and_writes_nothing(failure, error_type, message):
    class Failing(AsyncProvider):
        async def extract_knowledge(self, episodes):
            await asyncio.sleep(0)
            raise failure

    async def main():
        async with await AsyncKovra.in_memory() as store:
            await store.set_consolidation_provider(Failing())
            await store.store_episodes(a_batch("I moved to Porto"))
            with pytest.raises(kovra.ProviderError) as info:
                await store.consolidate()
            return info.value, await store.unconsolidated_episodes(), await store.knowledge()

    error, pending, nodes = run(main())
    assert str(error) == message and isinstance(error.__cause__, error_type)
    assert len(pending) == 3 and nodes == []


def test_an_async_model_used_outside_an_async_call_is_refused_clearly():
    async def main():
        async with await AsyncKovra.in_memory() as store:
            await store.set_consolidation_provider(AsyncProvider())
            await store.store_episodes(a_batch("I moved to Porto"))
            # The store underneath, called from a thread that no AsyncKovra call serves.
            with pytest.raises(kovra.ProviderError) as info:
                await asyncio.to_thread(store.store.consolidate)
            return info.value, await store.unconsolidated_episodes()

    error, pending = run(main())
    assert isinstance(error.__cause__, RuntimeError)
    assert "outside an AsyncKovra call" in str(error) and len(pending) == 3


class TestCancelling:
    def test_a_running_call_completes_and_its_result_is_dropped(self, tmp_path):
        """Cancelled while its embedder waits: the await raises CancelledError, the call stores every
        episode of its batch once the embedder answers, and close() waits for it."""
        path = str(tmp_path / "cancel.db")

        async def main():
            release, entered = asyncio.Event(), asyncio.Event()

            async def slow_embed(texts):
                entered.set()
                await release.wait()
                return hashed(texts)

            store = await AsyncKovra.open(path)
            await store.set_embedder(slow_embed, name="slow")
            call = asyncio.create_task(store.store_episodes([episode(f"turn {i}", i) for i in range(5)]))
            await entered.wait()
            call.cancel()
            with pytest.raises(asyncio.CancelledError):
                await call
            closing = asyncio.create_task(store.close())
            await asyncio.sleep(0)
            assert not closing.done()  # waiting for the cancelled call, which waits for the embedder
            release.set()
            await closing

        run(main())
        reopened = kovra.Kovra(path)
        assert reopened.status().episode_count == 5
        assert reopened.status().embedding_count == 5

    def test_a_call_waiting_for_a_thread_never_runs(self):
        async def main():
            release = asyncio.Event()
            provider = AsyncProvider(release)
            async with await AsyncKovra.in_memory(max_threads=1) as store:
                await store.set_consolidation_provider(provider)
                await store.store_episodes(a_batch("first"))
                busy = asyncio.create_task(store.consolidate())
                await provider.entered.wait()
                queued = asyncio.create_task(store.store_episode(episode("never stored", 1)))
                await asyncio.sleep(0)
                queued.cancel()
                release.set()
                await busy
                with pytest.raises(asyncio.CancelledError):
                    await queued
                return [e.content for e in await store.episodes_by_session("s1")]

        assert run(main()) == ["first (0)", "first (1)", "first (2)"]


class TestOpeningAndClosing:
    def test_open_encrypted_and_in_memory_reopen(self, tmp_path):
        path = str(tmp_path / "secret.db")

        async def main():
            async with await AsyncKovra.open_encrypted(path, "correct horse") as store:
                await store.store_episode(episode("the vault code is 1234"))
            with pytest.raises(kovra.InvalidInputError):
                await AsyncKovra.open_encrypted(path, "wrong key")
            async with await AsyncKovra.open_encrypted(path, "correct horse", read_only=True) as store:
                return (await store.status()).episode_count

        assert run(main()) == 1

    def test_calls_after_close_raise_the_store_s_error(self):
        async def main():
            store = await AsyncKovra.in_memory()
            await store.close()
            await store.close()  # again: nothing
            with pytest.raises(kovra.DatabaseError, match="closed store"):
                await store.status()
            return repr(store)

        assert "(closed)" in run(main())

    def test_calls_made_while_closing_wait_for_it_then_fail(self):
        async def main():
            release = asyncio.Event()
            provider = AsyncProvider(release)
            store = await AsyncKovra.in_memory()
            await store.set_consolidation_provider(provider)
            await store.store_episodes(a_batch("I moved to Porto"))
            consolidating = asyncio.create_task(store.consolidate())
            await provider.entered.wait()
            closing = asyncio.create_task(store.close())
            await asyncio.sleep(0)
            late = asyncio.create_task(store.status())
            await asyncio.sleep(0)
            release.set()
            report = await consolidating
            await closing
            with pytest.raises(kovra.DatabaseError, match="closed store"):
                await late
            return report

        assert run(main()).nodes_created == 3

    @pytest.mark.parametrize("threads, error", [(0, ValueError), (-1, ValueError), (True, TypeError),
                                                ("4", TypeError)])
    def test_max_threads_is_checked(self, threads, error):
        with pytest.raises(error, match="max_threads"):
            run(AsyncKovra.in_memory(max_threads=threads))

    def test_wraps_only_a_store(self):
        with pytest.raises(TypeError, match="kovra.Kovra"):
            AsyncKovra("memory.db")
