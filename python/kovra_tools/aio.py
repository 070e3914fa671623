"""An asyncio front door to a kovra store: `AsyncKovra`.

Every method of `kovra.Kovra` is here as a coroutine with the same arguments,
results and errors. The store's calls run on a pool of threads owned by the
object, never on the event loop, so a slow call (a consolidation asking a
model, a large import) never blocks the loop.

Providers and embedders may be `async def` (an async model client): when the
store calls one from its thread, the coroutine it returns is run on the event
loop the awaited call came from, while the store's thread waits for it. The
loop stays free meanwhile: other users' calls proceed.

Cancelling an awaited call never leaves the store half-changed. A call still
waiting for a thread is withdrawn and never runs; a call already running
completes on its thread, as a whole, and its result (or error) is dropped;
consolidate_all, which runs batch after batch, stops after the batch in
progress, as Ctrl-C stops it.
`close()` waits for every call in flight, cancelled ones included.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import inspect
import threading
from typing import Any, Callable

import kovra

__all__ = ["AsyncKovra"]

# Methods of the store that AsyncKovra defines itself (the rest are forwarded).
_NOT_FORWARDED = frozenset({"close", "set_consolidation_provider", "set_embedder", "consolidate_all"})

# The event loop of the AsyncKovra call running on this thread, for the
# bridges below; unset on threads that are not running one.
_calling = threading.local()

# How often a thread waiting for a coroutine checks that its loop still runs.
_LOOP_CHECK_SECONDS = 0.25


def _run_on_caller_loop(result: Any) -> Any:
    """`result` itself, or, when it is awaitable, what it gives once run on
    the event loop of the AsyncKovra call this thread is serving."""
    if not inspect.isawaitable(result):
        return result
    loop = getattr(_calling, "loop", None)
    if loop is None:
        if inspect.iscoroutine(result):
            result.close()  # never awaited: no "was never awaited" warning
        raise RuntimeError(
            "an async provider or embedder was called outside an AsyncKovra call: "
            "call the store through AsyncKovra so that its coroutines have an event loop")

    async def awaited():
        return await result

    future = asyncio.run_coroutine_threadsafe(awaited(), loop)
    # Waited for with wait(), not result(timeout=...): a coroutine that raises
    # TimeoutError itself must not read as the wait running out.
    while not concurrent.futures.wait([future], timeout=_LOOP_CHECK_SECONDS).done:
        if loop.is_closed():
            future.cancel()
            raise RuntimeError("the event loop closed while the store waited for an async provider or embedder")
    return future.result()


class _AsyncProvider:
    """The provider as the store sees it: each method's awaitable result is
    run on the caller's event loop and its value returned."""

    def __init__(self, provider: Any) -> None:
        self._provider = provider

    def extract_knowledge(self, episodes):
        return _run_on_caller_loop(self._provider.extract_knowledge(episodes))

    def extract_impressions(self, interaction):
        return _run_on_caller_loop(self._provider.extract_impressions(interaction))

    def detect_contradiction(self, a, b):
        return _run_on_caller_loop(self._provider.detect_contradiction(a, b))

    def __getattr__(self, name: str) -> Any:
        return getattr(self._provider, name)


class _AsyncEmbedder:
    """The embedder as the store sees it (see _AsyncProvider)."""

    def __init__(self, embed: Callable[..., Any]) -> None:
        self._embed = embed

    def __call__(self, texts):
        return _run_on_caller_loop(self._embed(texts))


def _thread_count(max_threads: int | None) -> int:
    """max_threads checked: TypeError for a non-int, ValueError below 1."""
    if max_threads is None:
        return AsyncKovra.DEFAULT_MAX_THREADS
    if isinstance(max_threads, bool) or not isinstance(max_threads, int):
        raise TypeError(f"max_threads must be an int or None, not {type(max_threads).__name__}")
    if max_threads < 1:
        raise ValueError(f"max_threads must be at least 1, not {max_threads}")
    return max_threads


class AsyncKovra:
    """A kovra store for asyncio code: every method of kovra.Kovra as a
    coroutine, run on a thread of the object's own pool.

    Open one with `await AsyncKovra.open(path)`, `open_encrypted(path, key)`
    or `in_memory()`; the keyword arguments are Kovra's (check_same_thread
    excepted: the store is always opened for use from any thread), plus
    max_threads, the most calls running at once (default 64; a call waiting
    on a model holds its thread). `async with` closes the store at the end.

    Providers and embedders may be `async def`; see the module's docstring
    for how their coroutines run and what cancelling a call does.
    """

    DEFAULT_MAX_THREADS = 64

    def __init__(self, store: kovra.Kovra, *, max_threads: int | None = None) -> None:
        """Wraps a store opened with check_same_thread=False; prefer open(),
        open_encrypted() or in_memory(), which open it so."""
        if not isinstance(store, kovra.Kovra):
            raise TypeError(f"argument 'store' must be kovra.Kovra, not {type(store).__name__}")
        threads = _thread_count(max_threads)
        self._store = store
        self._executor = concurrent.futures.ThreadPoolExecutor(max_workers=threads,
                                                               thread_name_prefix="kovra-aio")
        self._in_flight: set[concurrent.futures.Future] = set()
        self._closing: asyncio.Future | None = None

    # ------------------------------------------------------------ opening

    @classmethod
    async def _opened(cls, opener: Callable[[], kovra.Kovra], max_threads: int | None) -> AsyncKovra:
        _thread_count(max_threads)  # checked before the file is touched
        # Opening reads the file (and, encrypted, derives the key): off the loop too.
        store = await asyncio.get_running_loop().run_in_executor(None, opener)
        return cls(store, max_threads=max_threads)

    @classmethod
    async def open(cls, path, *, read_only: bool = False, secure_delete: bool = True,
                   max_threads: int | None = None) -> AsyncKovra:
        """Open (or create) a plain store at `path`, as kovra.Kovra(path) does."""
        return await cls._opened(functools.partial(kovra.Kovra, path, check_same_thread=False,
                                                   read_only=read_only, secure_delete=secure_delete),
                                 max_threads)

    @classmethod
    async def open_encrypted(cls, path, key: str, *, read_only: bool = False, secure_delete: bool = True,
                             max_threads: int | None = None) -> AsyncKovra:
        """Open (or create) a store encrypted under `key`, as
        kovra.Kovra.open_encrypted(path, key) does."""
        return await cls._opened(functools.partial(kovra.Kovra.open_encrypted, path, key, check_same_thread=False,
                                                   read_only=read_only, secure_delete=secure_delete),
                                 max_threads)

    @classmethod
    async def in_memory(cls, *, max_threads: int | None = None) -> AsyncKovra:
        """A new, empty store in memory, as kovra.Kovra.in_memory() gives."""
        return await cls._opened(functools.partial(kovra.Kovra.in_memory, check_same_thread=False), max_threads)

    @property
    def store(self) -> kovra.Kovra:
        """The kovra.Kovra underneath, for synchronous use from other threads
        (never from the event loop, which its calls would block)."""
        return self._store

    # ------------------------------------------------------------ calls

    def _serve(self, loop: asyncio.AbstractEventLoop, function: Callable[..., Any], args, kwargs) -> Any:
        """Runs on a pool thread: the store's call, with `loop` known to the
        bridges of async providers and embedders."""
        outer = getattr(_calling, "loop", None)
        _calling.loop = loop
        try:
            return function(*args, **kwargs)
        finally:
            _calling.loop = outer

    async def _call(self, function: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        loop = asyncio.get_running_loop()
        if self._closing is not None:
            # Once closing starts no call is queued behind it: wait for the
            # close, then let the closed store give its own error.
            await asyncio.shield(self._closing)
            return function(*args, **kwargs)
        work = self._executor.submit(self._serve, loop, function, args, kwargs)
        self._in_flight.add(work)
        work.add_done_callback(self._in_flight.discard)
        # A cancelled await cancels `work` only if it has not started; once
        # running, it finishes on its thread and close() waits for it.
        return await asyncio.wrap_future(work)

    def __getattr__(self, name: str) -> Any:
        method = getattr(kovra.Kovra, name, None)
        if name.startswith("_") or name in _NOT_FORWARDED or not callable(method):
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
        bound = getattr(self._store, name)

        @functools.wraps(bound)
        async def call(*args: Any, **kwargs: Any) -> Any:
            return await self._call(bound, *args, **kwargs)

        return call

    def __dir__(self):
        forwarded = (n for n in dir(kovra.Kovra) if not n.startswith("_") and n not in _NOT_FORWARDED)
        return sorted(set(super().__dir__()) | set(forwarded))

    async def set_consolidation_provider(self, provider: Any, *, resolve_contradictions: bool = False) -> None:
        """As Kovra.set_consolidation_provider; the provider's methods may be
        `async def` (their coroutines run on the calling event loop)."""
        await self._call(self._store.set_consolidation_provider, _AsyncProvider(provider),
                         resolve_contradictions=resolve_contradictions)

    async def set_embedder(self, embed: Callable[..., Any] | None, *, name: str | None = None) -> None:
        """As Kovra.set_embedder; `embed` may be `async def` (its coroutine
        runs on the calling event loop). None removes the embedder."""
        bridged = None if embed is None else _AsyncEmbedder(embed)
        if embed is not None and not callable(embed):
            bridged = embed  # the store refuses it with its own message
        await self._call(self._store.set_embedder, bridged, name=name)

    async def consolidate_all(self, *, progress: Callable[[int, int], Any] | None = None,
                              max_seconds: float | None = None) -> kovra.PyConsolidationReport:
        """As Kovra.consolidate_all; `progress` may be `async def`. Cancelling
        the await stops the run between two batches, as Ctrl-C does: the
        batches committed stay done, the rest stays in the backlog."""
        cancelled = threading.Event()
        if progress is not None and not callable(progress):
            between_batches: Any = progress  # the store refuses it with its own message
        else:
            def between_batches(done: int, remaining: int) -> Any:
                if cancelled.is_set():
                    raise asyncio.CancelledError("the awaiting call was cancelled")
                return None if progress is None else _run_on_caller_loop(progress(done, remaining))
        try:
            return await self._call(self._store.consolidate_all, progress=between_batches, max_seconds=max_seconds)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    # ------------------------------------------------------------ closing

    async def close(self) -> None:
        """Wait for every call in flight (cancelled ones included), then close
        the store and release its threads. Later calls raise the store's
        DatabaseError; closing again does nothing."""
        if self._closing is not None:
            await asyncio.shield(self._closing)
            return
        loop = asyncio.get_running_loop()
        self._closing = loop.create_future()
        try:
            pending = list(self._in_flight)
            if pending:
                await asyncio.wait([asyncio.wrap_future(w) for w in pending])
            await loop.run_in_executor(self._executor, self._store.close)
            self._executor.shutdown(wait=False)
            self._closing.set_result(None)
        except BaseException as error:
            # Closing itself failed or was interrupted: let a later close() try again.
            closing, self._closing = self._closing, None
            if isinstance(error, asyncio.CancelledError):
                closing.cancel()
            else:
                closing.set_exception(error)
                closing.exception()  # retrieved: no "never retrieved" warning
            raise

    async def __aenter__(self) -> AsyncKovra:
        return self

    async def __aexit__(self, *exc_info: object) -> bool:
        await self.close()
        return False

    def __repr__(self) -> str:
        state = "closed" if self._closing is not None and self._closing.done() else "open"
        return f"<kovra_tools.aio.AsyncKovra ({state}) of {self._store!r}>"
