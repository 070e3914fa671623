"""Reaching Dask: imported only when a fleet runs, and the local cluster started when no
scheduler is named."""
from __future__ import annotations

import logging
import os
import signal
import threading
from typing import Any

MISSING_DASK = "kovra-fleet needs Dask distributed: apt-get install python3-distributed"


class DaskMissing(ImportError):
    """Dask distributed is not installed; the message is the one line that says what to install."""


def distributed() -> Any:
    """The `distributed` package; raises DaskMissing with MISSING_DASK when it is not installed."""
    try:
        import distributed as package
    except ImportError:
        raise DaskMissing(MISSING_DASK) from None
    return package


def default_workers() -> int:
    """One single-threaded worker process per core this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


# What Dask sets in a worker's environment before starting it, less MALLOC_TRIM_THRESHOLD_=65536:
# that made glibc give memory back after nearly every free, and a store's work cost about 40 %
# more processor time in the worker than in a plain process (checked with dream on stores of 50
# turns). A worker opens one small store after another: its memory stays bounded without it.
WORKER_ENVIRONMENT = {"OMP_NUM_THREADS": 1, "MKL_NUM_THREADS": 1, "OPENBLAS_NUM_THREADS": 1}


def start_local(workers: int | None = None, dashboard: bool = False) -> tuple[Any, Any]:
    """A LocalCluster of `workers` processes (default: one per core), one thread each, and a
    Client of it. Its own logging is kept to errors: the run's report says what happened.
    Without the dashboard, the workers do not sample their own stacks for its profile page
    (every 10 ms by default: a few per cent of the work of small stores)."""
    package = distributed()
    import dask

    settings = {"distributed.worker.profile.enabled": bool(dashboard),
                "distributed.nanny.pre-spawn-environ": WORKER_ENVIRONMENT}
    with dask.config.set(settings):
        cluster = package.LocalCluster(n_workers=workers or default_workers(), threads_per_worker=1,
                                       processes=True, dashboard_address=":8787" if dashboard else None,
                                       silence_logs=logging.CRITICAL)
    try:
        client = package.Client(cluster)
        client.register_worker_plugin(IgnoreInterrupts(), name=IgnoreInterrupts.name)
    except BaseException:
        cluster.close()
        raise
    return cluster, client


def connect(address: str) -> Any:
    """A Client of the existing scheduler at `address` (tcp://HOST:PORT)."""
    return distributed().Client(address)


def worker_count(client: Any) -> int:
    """The workers the client's scheduler has now."""
    return len(client.scheduler_info().get("workers", {}))


class IgnoreInterrupts:
    """A worker plugin for the local cluster's workers: they share the terminal's process group,
    so Ctrl-C reaches them too. They leave it to the run, which stops them when it closes the
    cluster (a store they were working on stays consistent: each stage is one transaction)."""
    name = "kovra-fleet-ignore-interrupts"

    def setup(self, worker: Any) -> None:
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_IGN)

