"""Maintenance of many stores at once, on a Dask cluster: kovra_tools.fleet and `kovra-fleet`.

    from kovra_tools import fleet

    report = fleet.run("dream", ["/srv/memory/*.db"], provider="myagent.models:make_provider")
    print(report.summary())

`run(operation, paths, client=None, **options)` runs one operation on every
store, each store one task:

- "dream": consolidation until nothing is left (with the workers' provider),
  then transformation and forgetting;
- "retention": `forget()`, which applies the policy stored in each store;
- "verify": SQLite's integrity check, then the store's own checks (every row
  exported and imported again into a scratch store in memory);
- "export": each store's export into the folder `to`, as
  `<to>/<path below the stores' common folder>.jsonl`, written as
  `Kovra.export` writes files; encrypted stores only with `plaintext=True`.

Without `client`, a local cluster of worker processes is started for the run
(`workers` of them, default one per core) and closed after it. With a
`distributed.Client`, its cluster is used: its workers must see the same
paths. Dask is imported only here, when a run starts.

A store that another process holds locked is tried again later, waiting
`backoff` seconds, doubled each time up to `max_backoff`, and reported "busy"
after `tries` tries; no try waits longer than the store's busy timeout. A
missing, empty, damaged or foreign file is reported "failed" with its reason,
and the run goes on. A worker that dies mid-store is replaced and the store
rerun elsewhere: each stage is one transaction, so the rerun finds the store
consistent and does only what is left. Ctrl-C (KeyboardInterrupt) stops the
run: `FleetInterrupted` is raised, carrying the report of what was done.

Models and keys never travel with the tasks: see kovra_tools.fleet_tasks
(`provider`, a "module:factory" made on each worker, or the OpenAI-compatible
settings of the workers' environment) and kovra_tools.fleet_keys
(`key_command`, run on the worker with the store's path, or KOVRA_KEY_FILE).
"""
from __future__ import annotations

import glob
import heapq
import os
import queue
import time
from collections.abc import Callable, Iterable, Sequence
from typing import Any

from . import fleet_cluster
from .fleet_cluster import MISSING_DASK, DaskMissing
from .fleet_report import BUSY, DONE, FAILED, INTERRUPTED, FleetReport, StoreOutcome
from .fleet_tasks import OPERATIONS, TaskSettings, describe, process_store

__all__ = ["run", "expand", "export_targets", "FleetReport", "StoreOutcome", "FleetInterrupted", "DaskMissing",
           "MISSING_DASK", "OPERATIONS", "DEFAULT_TRIES", "DEFAULT_BACKOFF", "DEFAULT_MAX_BACKOFF"]

DEFAULT_TRIES = 5
DEFAULT_BACKOFF = 2.0        # seconds before the second try of a busy store, doubled for each next one
DEFAULT_MAX_BACKOFF = 60.0
EXPORT_SUFFIX = ".jsonl"
POLL_SECONDS = 1.0           # the longest the loop sleeps without looking for due retries (and Ctrl-C)

Progress = Callable[[int, int], None]


class FleetInterrupted(KeyboardInterrupt):
    """Ctrl-C stopped a run; `report` holds every outcome that came back (the rest "interrupted")."""

    def __init__(self, report: FleetReport) -> None:
        super().__init__("the fleet run was interrupted")
        self.report = report


def expand(stores: Iterable[str | os.PathLike[str]]) -> list[str]:
    """Absolute paths of the stores named by `stores`: paths, glob patterns ("*", "?", "[...]",
    "**" across folders), and "@FILE" for a file listing one path or pattern a line (blank
    lines and lines starting with "#" skipped). Each file once, in the order first named; a
    pattern that matches nothing adds nothing, a plain path is kept even when missing (its
    outcome then says so)."""
    paths: list[str] = []
    seen: set[str] = set()

    def add(path: str) -> None:
        absolute = os.path.abspath(os.path.expanduser(path))
        real = os.path.realpath(absolute)
        if real not in seen:
            seen.add(real)
            paths.append(absolute)

    def name(item: str) -> None:
        if glob.has_magic(item):
            for match in sorted(glob.glob(os.path.expanduser(item), recursive=True)):
                if os.path.isfile(match):
                    add(match)
        else:
            add(item)

    for store in stores:
        item = os.fspath(store)
        if item.startswith("@"):
            with open(item[1:], encoding="utf-8") as listing:
                for line in listing:
                    line = line.strip()
                    if line and not line.startswith("#"):
                        name(line)
        else:
            name(item)
    return paths


def export_targets(paths: Sequence[str], folder: str | os.PathLike[str]) -> list[str]:
    """Where `export` writes each store: below `folder`, at the store's path relative to the
    stores' common folder, with ".jsonl" added (so that two users' "memory.db" stay apart)."""
    folder = os.path.abspath(os.fspath(folder))
    if not paths:
        return []
    common = os.path.commonpath([os.path.dirname(p) for p in paths])
    return [os.path.join(folder, os.path.relpath(p, common) + EXPORT_SUFFIX) for p in paths]


def _check_options(operation: str, to: Any, provider: str | None, tries: int, backoff: float,
                   max_backoff: float) -> None:
    if operation not in OPERATIONS:
        raise ValueError(f"unknown operation {operation!r}: one of {', '.join(OPERATIONS)}")
    if operation == "export" and to is None:
        raise ValueError("export needs a target folder: to=FOLDER")
    if operation != "export" and to is not None:
        raise ValueError(f"a target folder is for export, not {operation}")
    if provider is not None:
        module, _, factory = provider.partition(":")
        if not module or not factory:
            raise ValueError(f"provider must be 'module:factory', not {provider!r}")
    if isinstance(tries, bool) or not isinstance(tries, int) or tries < 1:
        raise ValueError(f"tries must be an int >= 1, not {tries!r}")
    if not 0 <= backoff <= max_backoff:
        raise ValueError(f"backoff must be from 0 to max_backoff ({max_backoff!r}), not {backoff!r}")


def run(operation: str, paths: Iterable[str | os.PathLike[str]], client: Any = None, *, workers: int | None = None,
        provider: str | None = None, key_command: str | None = None, to: str | os.PathLike[str] | None = None,
        plaintext: bool = False, tries: int = DEFAULT_TRIES, backoff: float = DEFAULT_BACKOFF,
        max_backoff: float = DEFAULT_MAX_BACKOFF, progress: Progress | None = None,
        dashboard: bool = False) -> FleetReport:
    """Runs `operation` ("dream", "retention", "verify" or "export") on every store of `paths`
    (see `expand`) and returns a FleetReport. See the module's documentation for the options.

    Raises ValueError for a bad option, DaskMissing (an ImportError) when Dask distributed is not
    installed, and FleetInterrupted (a KeyboardInterrupt carrying the report) on Ctrl-C."""
    _check_options(operation, to, provider, tries, backoff, max_backoff)
    if client is not None and workers is not None:
        raise ValueError("workers is for the local cluster; a given client's cluster has its own workers")
    stores = expand(paths)
    settings = TaskSettings(operation, provider, key_command, bool(plaintext))
    targets: list[str | None] = list(export_targets(stores, to)) if to is not None else [None] * len(stores)
    report = FleetReport(operation, [StoreOutcome(path, INTERRUPTED) for path in stores])
    cluster = None
    if client is None:
        started = time.monotonic()
        cluster, client = fleet_cluster.start_local(workers, dashboard)
        report.startup_seconds = time.monotonic() - started
    else:
        fleet_cluster.distributed()
    try:
        report.workers = fleet_cluster.worker_count(client)
        _Run(client, settings, stores, targets, report, tries, backoff, max_backoff, progress).until_done()
    finally:
        if cluster is not None:
            client.close()
            cluster.close()
    return report


class _Run:
    """Sends the stores, gathers their outcomes as they come back, and sends busy ones again
    once their backoff has passed."""

    def __init__(self, client: Any, settings: TaskSettings, stores: list[str], targets: list[str | None],
                 report: FleetReport, tries: int, backoff: float, max_backoff: float,
                 progress: Progress | None) -> None:
        self.client = client
        self.settings = settings
        self.stores = stores
        self.targets = targets
        self.report = report
        self.tries = tries
        self.backoff = backoff
        self.max_backoff = max_backoff
        self.progress = progress
        self.finished: queue.Queue[Any] = queue.Queue()   # futures, put there by Dask's callback thread
        self.pending: dict[Any, tuple[int, Any]] = {}      # future key -> (store index, future)
        self.waiting: list[tuple[float, int]] = []         # heap of (monotonic time due, store index)

    def send(self, indices: list[int]) -> None:
        if not indices:
            return
        futures = self.client.map(process_store, [self.stores[i] for i in indices],
                                  [self.targets[i] for i in indices], settings=self.settings, pure=False)
        for index, future in zip(indices, futures):
            self.pending[future.key] = (index, future)
            future.add_done_callback(self.finished.put)

    def until_done(self) -> None:
        total = len(self.stores)
        left = total
        started = time.monotonic()
        try:
            self.send(list(range(total)))
            while left:
                now = time.monotonic()
                due = []
                while self.waiting and self.waiting[0][0] <= now:
                    due.append(heapq.heappop(self.waiting)[1])
                self.send(due)
                wait = min(POLL_SECONDS, self.waiting[0][0] - now) if self.waiting else POLL_SECONDS
                try:
                    future = self.finished.get(timeout=max(0.0, wait))
                except queue.Empty:
                    continue
                if self.take(future):
                    left -= 1
                    if self.progress is not None:
                        self.progress(total - left, total)
        except KeyboardInterrupt:
            self.report.interrupted = True
            self.report.seconds = time.monotonic() - started
            self.cancel()
            raise FleetInterrupted(self.report) from None
        self.report.seconds = time.monotonic() - started

    def take(self, future: Any) -> bool:
        """Records a finished try; returns whether the store has its final outcome."""
        index, _ = self.pending.pop(future.key)
        try:
            result = future.result()
        except Exception as error:   # the task itself failed: its workers kept dying, or the cluster went
            result = {"status": FAILED, "reason": f"the task did not complete: {describe(error)}", "counts": {}}
        finally:
            future.release()
        outcome = self.report.outcomes[index]
        outcome.tries += 1
        outcome.seconds += result.get("seconds", 0.0)
        for name, value in result.get("counts", {}).items():
            outcome.counts[name] = outcome.counts.get(name, 0) + value
        if result.get("provider") is not None:
            outcome.provider = result["provider"]
        if result["status"] == BUSY and outcome.tries < self.tries:
            delay = min(self.max_backoff, self.backoff * 2 ** (outcome.tries - 1))
            heapq.heappush(self.waiting, (time.monotonic() + delay, index))
            outcome.reason = result["reason"]
            return False
        outcome.status = result["status"] if result["status"] in (DONE, BUSY, FAILED) else FAILED
        outcome.reason = result.get("reason")
        return True

    def cancel(self) -> None:
        futures = [future for _, future in self.pending.values()]
        self.pending.clear()
        if futures:
            try:
                self.client.cancel(futures)
            except Exception:   # the cluster may already be going away with the interrupt
                pass
