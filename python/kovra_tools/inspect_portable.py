"""`kovra-inspect STORE export OUT` and `kovra-inspect STORE import EXPORT`:
`Kovra.export` and `Kovra.import_from` from the command line, with a progress
bar on a terminal."""
from __future__ import annotations

import contextlib
import json
import os
import pathlib
import sys
from typing import Callable, Iterator

import kovra

from .private_file import private_output
from .progress import Progress


def _counts(status: kovra.PyMemoryStatus) -> dict[str, int]:
    return {name: getattr(status, name) for name in (
        "episode_count", "semantic_node_count", "category_count", "link_count", "embedding_count",
        "preference_count", "impression_count")}


class _Lines:
    """The writer `Kovra.export` calls: encodes each line into the file and counts it."""

    def __init__(self, out, progress: Progress) -> None:
        self.out, self.progress = out, progress

    def write(self, line: str) -> int:
        self.out.write(line.encode("utf-8"))
        self.progress.advance()
        return len(line)


def export_command(store: kovra.Kovra, target: pathlib.Path, *, embeddings: bool) -> dict[str, int]:
    """Writes the export of `store` to `target` under the rules `Kovra.export`
    follows for a path (mode 0600, renamed into place once complete, a FIFO or
    character device written in place, any other special file refused).
    Returns the counts of the records written."""
    s = store.status()
    total = (3 * s.episode_count + 2 * s.semantic_node_count + s.link_count + s.category_count
             + s.preference_count + s.impression_count + (s.embedding_count if embeddings else 0))
    with Progress("exporting", total) as progress, \
            private_output(target, what_for="an export", streams=True) as out:
        written = store.export(_Lines(out, progress), embeddings=embeddings)
    return _counts(written)


def _lines(source, size: int) -> Iterator[str]:
    """The file's lines, advancing a progress bar by the bytes read."""
    with Progress("importing", size) as progress:
        for line in source:
            progress.advance(len(line))
            yield line


def import_command(path: pathlib.Path, source: pathlib.Path, *, key_asker: Callable[..., str] | None,
                   accept_version_1: bool, as_json: bool) -> int:
    """Fills the new (or empty) store at `path` from the export file `source`.
    A store file this command created is removed again when the import fails.
    Returns the exit status."""
    if not source.is_file():
        print(f"kovra-inspect: no export file at {source}", file=sys.stderr)
        return 1
    created = not path.exists()
    try:
        key = key_asker(path, twice=created) if key_asker is not None else None
    except ValueError as error:
        print(f"kovra-inspect: {error}", file=sys.stderr)
        return 1
    try:
        store = kovra.Kovra.open_encrypted(os.fspath(path), key) if key is not None else kovra.Kovra(os.fspath(path))
    except (RuntimeError, ValueError) as error:
        print(f"kovra-inspect: cannot open {path}: {error}", file=sys.stderr)
        return 1
    ok = False
    try:
        with source.open(encoding="utf-8", newline="\n") as lines:
            read = store.import_from(_lines(lines, source.stat().st_size), accept_version_1=accept_version_1)
        ok = True
    except (RuntimeError, ValueError, OSError) as error:
        print(f"kovra-inspect: cannot import {source}: {error}", file=sys.stderr)
        return 1
    finally:
        store.close()
        if created and not ok:
            for leftover in (path, path.with_name(path.name + "-wal"), path.with_name(path.name + "-shm")):
                with contextlib.suppress(FileNotFoundError):
                    leftover.unlink()
    counts = _counts(read)
    if as_json:
        json.dump({"view": "import", "store": os.fspath(path), "source": os.fspath(source), "counts": counts},
                  sys.stdout, indent=2)
        print()
    else:
        print(f"imported {counts['episode_count']} episodes and {counts['semantic_node_count']} semantic nodes "
              f"into {path}")
    return 0
