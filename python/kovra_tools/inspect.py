"""`kovra-inspect PATH [--key]`: a read-only look inside a kovra store.

Prints the store's status, its knowledge by type, its categories, its
strongest links, its newest episodes and plain-text histograms of the node
strengths. An encrypted store needs `--key`: the passphrase is asked for at a
prompt (never on the command line, where other users could read it).

The store's files are never written. The command opens a private copy of the
file (and of its write-ahead log) in a temporary folder that only the current
user can read (the copy itself mode 0600), and deletes it afterwards, also
when the command is stopped by SIGINT (Ctrl-C), SIGTERM or SIGHUP; the copy of
an encrypted store stays encrypted. Only SIGKILL (or a crash) can leave it
behind, in a folder named kovra-inspect-* in the temporary folder. Run it while no other process is writing to the store, or the copy
may miss the latest changes.
"""
from __future__ import annotations

import argparse
import datetime
import getpass
import heapq
import json
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Sequence, TextIO

import kovra

SQLITE_HEADER = b"SQLite format 3\x00"
BAR_WIDTH = 40
HISTOGRAM_BINS = 10


@dataclass
class Gathered:
    """What one pass over the store's export collects."""

    newest: int
    episodes: list[tuple[int, int, dict]] = field(default_factory=list)  # heap of (timestamp, id, row)
    links: list[tuple[float, int, dict]] = field(default_factory=list)   # heap of (weight, id, row)
    storage: list[float] = field(default_factory=list)
    retrieval: list[float] = field(default_factory=list)

    def write(self, line: str) -> int:
        """Called by `Kovra.export` with one JSON line; keeps only what is shown."""
        row = json.loads(line)
        record = row.get("record")
        if record == "episode":
            self._keep(self.episodes, (row["timestamp"], row["id"], row))
        elif record == "link":
            self._keep(self.links, (row["forward_weight"], row["id"], row))
        elif record == "strength":
            self.storage.append(row["storage_strength"])
            self.retrieval.append(row["retrieval_strength"])
        return len(line)

    def _keep(self, heap: list, item: tuple) -> None:
        if len(heap) < self.newest:
            heapq.heappush(heap, item)
        elif item[:2] > heap[0][:2]:
            heapq.heapreplace(heap, item)


def is_encrypted(path: pathlib.Path) -> bool:
    """Whether the file does not start with the plain SQLite header."""
    with path.open("rb") as f:
        head = f.read(len(SQLITE_HEADER))
    return len(head) > 0 and head != SQLITE_HEADER


# Not `Kovra(path, read_only=True)` on the store itself: SQLite's read-only
# connection still writes the -shm index (read marks, recovery after a crash)
# and leaves an empty -wal and a -shm beside a store that had none (checked).
def private_copy(path: pathlib.Path, folder: pathlib.Path) -> pathlib.Path:
    """Copies the store file and its write-ahead log into `folder`, each readable by the owner only."""
    copy = folder / path.name
    _copy_private(path, copy)
    wal = path.with_name(path.name + "-wal")
    if wal.exists():
        _copy_private(wal, copy.with_name(copy.name + "-wal"))
    return copy


def _copy_private(source: pathlib.Path, target: pathlib.Path) -> None:
    """A copy made with mode 0600 from the start (never readable by others, not even for a moment)."""
    descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0), 0o600)
    with open(descriptor, "wb") as out, source.open("rb") as data:
        shutil.copyfileobj(data, out, 1 << 20)


class Stopped(BaseException):
    """A SIGTERM or SIGHUP received while the copy exists: unwinds so that it is deleted."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


STOPPING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def _stop(signum: int, frame: object) -> None:
    # A second signal must not cut the cleanup short.
    for other in STOPPING_SIGNALS:
        signal.signal(other, signal.SIG_IGN)
    raise Stopped(signum)


def histogram(values: Sequence[float], out: TextIO) -> None:
    """Counts of `values` in ten bins over [0, 1], one bar per bin."""
    counts = [0] * HISTOGRAM_BINS
    for value in values:
        index = min(HISTOGRAM_BINS - 1, max(0, int(value * HISTOGRAM_BINS)))
        counts[index] += 1
    top = max(counts) if counts else 0
    for index, count in enumerate(counts):
        low, high = index / HISTOGRAM_BINS, (index + 1) / HISTOGRAM_BINS
        bar = "#" * (round(count / top * BAR_WIDTH) if top else 0)
        if count and not bar:
            bar = "."
        closing = "]" if index == HISTOGRAM_BINS - 1 else ")"
        print(f"    [{low:.1f}, {high:.1f}{closing} {count:>7}  {bar}", file=out)


def when(timestamp: int) -> str:
    try:
        return datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M")
    except (OverflowError, OSError, ValueError):
        return str(timestamp)


def short(text: str, width: int = 60) -> str:
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 3] + "..."


def report(store: kovra.Kovra, shown: int, out: TextIO) -> None:
    """Prints everything the command shows about an open store."""
    s = store.status()
    print(f"status: {s.episode_count} episodes, {s.semantic_node_count} semantic nodes, "
          f"{s.category_count} categories, {s.link_count} links, {s.embedding_count} embeddings, "
          f"{s.preference_count} preferences, {s.impression_count} impressions", file=out)

    breakdown = store.knowledge_breakdown()
    kinds = sorted(breakdown.items(), key=lambda item: (-item[1], item[0]))
    print("knowledge: " + (", ".join(f"{count} {kind}" for kind, count in kinds) or "none"), file=out)

    categories = store.categories()
    print(f"categories ({len(categories)}, most stable first):", file=out)
    for category in categories[:shown]:
        parent = f", inside #{category.parent_id}" if category.parent_id is not None else ""
        print(f"    #{category.id:<5} {short(category.label, 32):<32} {category.member_count:>5} members, "
              f"stability {category.stability:.2f}{parent}", file=out)
    if len(categories) > shown:
        print(f"    ... and {len(categories) - shown} more", file=out)

    gathered = Gathered(newest=shown)
    store.export(gathered, embeddings=False)

    print(f"strongest links (of {s.link_count}):", file=out)
    for weight, _, row in sorted(gathered.links, key=lambda item: item[:2], reverse=True):
        source = store.node_content(row["source_type"], row["source_id"]) or "?"
        target = store.node_content(row["target_type"], row["target_id"]) or "?"
        print(f"    {weight:.3f} {row['link_type']:<12} {row['source_type']} #{row['source_id']} ({source}) -> "
              f"{row['target_type']} #{row['target_id']} ({target})", file=out)

    print(f"last episodes (of {s.episode_count}):", file=out)
    for timestamp, _, row in sorted(gathered.episodes, key=lambda item: item[:2], reverse=True):
        print(f"    #{row['id']:<6} {when(timestamp)}  {short(row['session_id'], 16):<16} {row['role']:<9} "
              f"{short(row['content'])}", file=out)

    print(f"storage strength of {len(gathered.storage)} nodes:", file=out)
    histogram(gathered.storage, out)
    print(f"retrieval strength of {len(gathered.retrieval)} nodes:", file=out)
    histogram(gathered.retrieval, out)


def open_copy(copy: pathlib.Path, key: str | None) -> kovra.Kovra:
    if key is None:
        return kovra.Kovra(os.fspath(copy))
    return kovra.Kovra.open_encrypted(os.fspath(copy), key)


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of `kovra-inspect`; returns the exit status."""
    parser = argparse.ArgumentParser(
        prog="kovra-inspect", description="A read-only look inside a kovra store.")
    parser.add_argument("path", type=pathlib.Path, help="the store's database file")
    parser.add_argument("--key", action="store_true",
                        help="the store is encrypted: ask for its passphrase")
    parser.add_argument("--show", type=int, default=5, metavar="N",
                        help="categories, links and episodes to list (default 5)")
    args = parser.parse_args(argv)
    out = sys.stdout

    path: pathlib.Path = args.path
    if not path.is_file():
        print(f"kovra-inspect: no store at {path}", file=sys.stderr)
        return 1
    encrypted = is_encrypted(path)
    if encrypted and not args.key:
        print(f"kovra-inspect: {path} is encrypted (or not a kovra store): run again with --key",
              file=sys.stderr)
        return 1
    key = getpass.getpass(f"passphrase for {path}: ") if args.key else None

    # SIGINT raises KeyboardInterrupt by default; SIGTERM and SIGHUP would end
    # the process at once, leaving the copy: they unwind through the cleanup
    # too, and then end the process as the signal would have.
    # (Handlers can only be set from the main thread.)
    in_main = threading.current_thread() is threading.main_thread()
    previous = {signum: signal.signal(signum, _stop) for signum in STOPPING_SIGNALS} if in_main else {}
    try:
        return inspect_copy(path, encrypted, key, max(0, args.show), out)
    except Stopped as stopped:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        signal.signal(stopped.signum, signal.SIG_DFL)
        os.kill(os.getpid(), stopped.signum)
        return 128 + stopped.signum
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def inspect_copy(path: pathlib.Path, encrypted: bool, key: str | None, shown: int, out: TextIO) -> int:
    """Copies the store, reports on the copy and deletes it whatever happens; returns the exit status."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kovra-inspect-"))  # mode 0700
    try:
        copy = private_copy(path, folder)
        try:
            store = open_copy(copy, key)
        except (RuntimeError, ValueError) as error:
            print(f"kovra-inspect: cannot open {path}: {error}", file=sys.stderr)
            return 1
        try:
            print(f"kovra store {path}{' (encrypted)' if encrypted else ''}, "
                  f"{path.stat().st_size} bytes", file=out)
            report(store, shown, out)
        except (RuntimeError, ValueError) as error:
            print(f"kovra-inspect: cannot read {path}: {error}", file=sys.stderr)
            return 1
        finally:
            close = getattr(store, "close", None)
            if close is not None:
                close()
            del store
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
