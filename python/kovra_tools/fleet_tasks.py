"""One store, one operation: the unit of work a fleet worker runs.

`process_store` never raises for a store's own trouble: a locked store comes
back "busy", a damaged, foreign or unreadable one "failed" with the reason,
and whatever a stage finished before that is counted, because each stage
commits on its own. Rerunning a store (after busy, or on another worker when
one died) therefore finds it consistent and does only what is left.

This module runs on the workers and imports no Dask. Models and keys are made
here, from the worker's own environment: the task names a provider factory
and a key command at most, never a key.
"""
from __future__ import annotations

import contextlib
import functools
import importlib
import os
import sqlite3
import stat
import time
import urllib.parse
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import kovra

from .fleet_keys import find_key

OPERATIONS = ("dream", "retention", "verify", "export")

DONE, BUSY, FAILED = "done", "busy", "failed"

SQLITE_HEADER = b"SQLite format 3\x00"

# The OpenAI-compatible settings a worker reads when no provider factory is named.
BASE_URL_VARIABLES = ("KOVRA_BASE_URL", "OPENAI_BASE_URL")
MODEL_VARIABLE = "KOVRA_MODEL"
EMBEDDING_MODEL_VARIABLE = "KOVRA_EMBEDDING_MODEL"
API_KEY_VARIABLES = ("KOVRA_API_KEY", "OPENAI_API_KEY")


@dataclass(frozen=True)
class TaskSettings:
    """What every task of a run shares. Holds no secret: it travels on the task graph."""
    operation: str
    provider: str | None = None      # "module:factory", imported and called on the worker
    key_command: str | None = None   # run on the worker with the store's path; prints the key
    plaintext: bool = False          # export encrypted stores too (their export is plain text)


class StoreProblem(Exception):
    """Why a store cannot be worked on (missing, empty, damaged...), in words for the report."""


def process_store(path: str, target: str | None, settings: TaskSettings) -> dict[str, Any]:
    """Runs `settings.operation` on the store at `path` and returns its outcome as a plain dict:
    path, status ("done", "busy" or "failed"), reason (None when done), counts (the summed
    numbers of every report, including stages finished before a failure), provider (dream only)
    and seconds (the time spent here)."""
    started = time.perf_counter()
    counts: dict[str, int] = {}
    outcome: dict[str, Any] = {"path": path, "status": DONE, "reason": None, "counts": counts}
    try:
        OPERATIONS_BY_NAME[settings.operation](path, settings, target, counts, outcome)
    except kovra.DatabaseError as error:
        outcome["status"] = BUSY if is_busy(error) else FAILED
        outcome["reason"] = str(error)
    except kovra.Error as error:
        outcome["status"], outcome["reason"] = FAILED, str(error)
    except StoreProblem as error:
        outcome["status"], outcome["reason"] = FAILED, str(error)
    except Exception as error:   # a provider's or the file system's: reported, never the end of the run
        outcome["status"], outcome["reason"] = FAILED, describe(error)
    outcome["seconds"] = time.perf_counter() - started
    return outcome


def is_busy(error: BaseException) -> bool:
    """Whether a store error is another connection's lock outlasting the busy timeout."""
    text = str(error)
    return "database is locked" in text or "database is busy" in text


def describe(error: BaseException) -> str:
    text = str(error)
    name = type(error).__name__
    return f"{name}: {text}" if text else name


# -- opening --------------------------------------------------------------------------------

def check_file(path: str) -> bytes:
    """The file's first bytes; raises StoreProblem when it is not a file a store could be in.
    An empty file is refused: opening it would make it a new store."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        raise StoreProblem("no such file") from None
    except OSError as error:
        raise StoreProblem(f"cannot be read: {error.strerror}") from None
    if not stat.S_ISREG(info.st_mode):
        raise StoreProblem("not a regular file")
    if info.st_size == 0:
        raise StoreProblem("an empty file, not a store")
    try:
        with open(path, "rb") as f:
            return f.read(len(SQLITE_HEADER))
    except OSError as error:
        raise StoreProblem(f"cannot be read: {error.strerror}") from None


def is_plain(head: bytes) -> bool:
    return head == SQLITE_HEADER


@contextlib.contextmanager
def open_store(path: str, head: bytes, settings: TaskSettings, *, read_only: bool = False) -> Iterator[kovra.Kovra]:
    """The store, closed on leaving; a file without the plain SQLite header is opened with the
    key the worker finds for it (see fleet_keys)."""
    if is_plain(head):
        store = kovra.Kovra(path, read_only=read_only)
    else:
        try:
            store = kovra.Kovra.open_encrypted(path, find_key(path, settings.key_command), read_only=read_only)
        except Exception as error:
            raise StoreProblem(str(error)) from None   # without the key in a traceback's frames
    try:
        yield store
    finally:
        store.close()


# -- models ---------------------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def worker_provider(spec: str | None) -> tuple[Any, str]:
    """The consolidation provider of this worker process and a label for it, made once per
    process: from the factory `spec` ("module:factory"), else from the OpenAI-compatible
    settings in the environment, else (None, "none")."""
    if spec:
        module_name, _, factory_name = spec.partition(":")
        factory = getattr(importlib.import_module(module_name), factory_name)
        return factory(), spec
    base_url = next((os.environ[v] for v in BASE_URL_VARIABLES if os.environ.get(v)), None)
    model = os.environ.get(MODEL_VARIABLE)
    if not (base_url and model):
        return None, "none"
    from .providers import OpenAICompatibleEmbedder, OpenAICompatibleProvider

    api_key = next((os.environ[v] for v in API_KEY_VARIABLES if os.environ.get(v)), None)
    embedding_model = os.environ.get(EMBEDDING_MODEL_VARIABLE)
    embedder = OpenAICompatibleEmbedder(base_url, embedding_model, api_key) if embedding_model else None
    return OpenAICompatibleProvider(base_url, model, api_key, embedder=embedder), model


# -- counting -------------------------------------------------------------------------------

def add_counts(counts: dict[str, int], report: Any) -> None:
    """Adds every int field of a report (PyDreamReport's parts, PyMemoryStatus...) to `counts`."""
    for name in dir(type(report)):
        if name.startswith("_"):
            continue
        value = getattr(report, name)
        if isinstance(value, int) and not isinstance(value, bool):
            counts[name] = counts.get(name, 0) + value


# -- the operations -------------------------------------------------------------------------

def dream(path: str, settings: TaskSettings, _target: str | None, counts: dict[str, int],
          outcome: dict[str, Any]) -> None:
    head = check_file(path)
    provider, label = worker_provider(settings.provider)
    outcome["provider"] = label
    with open_store(path, head, settings) as store:
        if provider is not None:
            store.set_consolidation_provider(provider)
            consolidate(store, counts)
        else:
            # Consolidating without a model would mark the episodes done with no knowledge drawn
            # from them: they wait for a run with a provider, and the report says how many.
            backlog = getattr(store, "backlog", None)
            counts["episodes_waiting"] = backlog() if backlog is not None else len(store.unconsolidated_episodes())
        add_counts(counts, store.transform())
        add_counts(counts, store.forget())


def consolidate(store: kovra.Kovra, counts: dict[str, int]) -> None:
    """Consolidates until nothing is left, each batch its own transaction."""
    consolidate_all = getattr(store, "consolidate_all", None)
    if consolidate_all is not None:
        add_counts(counts, consolidate_all())
        return
    while True:
        report = store.consolidate()
        add_counts(counts, report)
        if report.episodes_processed == 0:
            break


def retention(path: str, settings: TaskSettings, _target: str | None, counts: dict[str, int],
              _outcome: dict[str, Any]) -> None:
    head = check_file(path)
    with open_store(path, head, settings) as store:
        if all(value is None for value in store.retention().values()):
            counts["without_policy"] = 1
        add_counts(counts, store.forget())


class _Lines:
    """A writer for Kovra.export keeping the lines in memory (never on disk: the store may be encrypted)."""

    def __init__(self) -> None:
        self.lines: list[str] = []

    def write(self, text: str) -> int:
        self.lines.append(text)
        return len(text)


def integrity_check(path: str) -> None:
    """SQLite's own integrity check of a plain store file, on a read-only connection of the
    interpreter's sqlite3 module. Only called while this process has no store open on the file:
    closing an sqlite3 connection drops every POSIX lock the process holds on it."""
    uri = "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=ro"
    try:
        connection = sqlite3.connect(uri, uri=True)
    except sqlite3.Error as error:
        raise StoreProblem(f"integrity check: {error}") from None
    try:
        rows = [row[0] for row in connection.execute("PRAGMA integrity_check")]
    except sqlite3.OperationalError as error:
        if "locked" in str(error) or "busy" in str(error):
            raise kovra.DatabaseError(str(error)) from None
        raise StoreProblem(f"integrity check: {error}") from None
    except sqlite3.Error as error:
        raise StoreProblem(f"integrity check: {error}") from None
    finally:
        connection.close()
    if rows != ["ok"]:
        raise StoreProblem("integrity check: " + "; ".join(str(row) for row in rows[:3]))


def verify(path: str, settings: TaskSettings, _target: str | None, counts: dict[str, int],
           _outcome: dict[str, Any]) -> None:
    head = check_file(path)
    if is_plain(head):
        integrity_check(path)
    else:
        counts["integrity_check_skipped"] = 1   # needs the engine's cipher; the rows are checked below
    # The store's own checks: every row read back through an export (on an encrypted store each
    # page read is authenticated) and rebuilt by an import, which checks each record as a write
    # would and the counts of the end record.
    lines = _Lines()
    with open_store(path, head, settings, read_only=True) as store:
        exported = store.export(lines)
    with contextlib.closing(kovra.Kovra.in_memory()) as copy:
        imported = copy.import_from(lines.lines)
    written: dict[str, int] = {}
    read: dict[str, int] = {}
    add_counts(written, exported)
    add_counts(read, imported)
    if read != written:
        raise StoreProblem(f"the export does not import whole: wrote {exported!r}, read {imported!r}")
    add_counts(counts, exported)


def export(path: str, settings: TaskSettings, target: str | None, counts: dict[str, int],
           _outcome: dict[str, Any]) -> None:
    if target is None:
        raise StoreProblem("no export target")
    head = check_file(path)
    if not is_plain(head) and not settings.plaintext:
        raise StoreProblem("an encrypted store: its export would be plain text (allow it with --plaintext)")
    os.makedirs(os.path.dirname(target) or ".", mode=0o700, exist_ok=True)
    with open_store(path, head, settings, read_only=True) as store:
        add_counts(counts, store.export(target))


OPERATIONS_BY_NAME = {"dream": dream, "retention": retention, "verify": verify, "export": export}
