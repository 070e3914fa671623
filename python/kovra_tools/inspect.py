"""`kovra-inspect STORE [VIEW [ARGS]] [--json]`: a read-only look inside a kovra store.

With no view it prints the summary: the store's status, its knowledge by
type, its categories, its strongest links, its newest episodes, plain-text
histograms of the node strengths, the backlog and the retention policy. The
views `knowledge`, `changes`, `why`, `search` and `sessions` (inspect_views,
printed by inspect_text) answer what the memory holds, what changed and why;
`--json` prints any of them as one JSON document. `--html OUT.html` writes a
self-contained page (inspect_html). `export` and `import` run Kovra.export
and Kovra.import_from from the command line (inspect_portable). An encrypted
store needs `--key`: the passphrase is asked for at a prompt (never on the
command line, where other users could read it).

The store's files are never written (only `import` writes, into the new store
it names). The command opens a private copy of the file (and of its
write-ahead log) in a temporary folder that only the current user can read
(the copy itself mode 0600), and deletes it afterwards, also when the command
is stopped by SIGINT (Ctrl-C), SIGTERM or SIGHUP; the copy of an encrypted
store stays encrypted. Only SIGKILL (or a crash) can leave it behind, in a
folder named kovra-inspect-* in the temporary folder. Run it while no other
process is writing to the store, or the copy may miss the latest changes.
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

from . import inspect_html, inspect_portable, inspect_text, inspect_views
from .inspect_scope import parse_scope
from .inspect_snapshot import Snapshot
from .progress import Progress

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

    progress: Progress | None = None

    def write(self, line: str) -> int:
        """Called by `Kovra.export` with one JSON line; keeps only what is shown."""
        if self.progress is not None:
            self.progress.advance()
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
    with Progress("reading the store", s.episode_count * 3 + s.semantic_node_count * 2 + s.link_count) as progress:
        gathered.progress = progress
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
    print(f"backlog: {store.backlog()} episodes waiting for consolidation", file=out)
    print(f"retention: {inspect_text.retention_text(store.retention())}", file=out)



def open_copy(copy: pathlib.Path, key: str | None) -> kovra.Kovra:
    if key is None:
        return kovra.Kovra(os.fspath(copy))
    return kovra.Kovra.open_encrypted(os.fspath(copy), key)


def count_argument(text: str) -> int:
    """A count given on the command line: a whole number, not negative."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def make_parser() -> argparse.ArgumentParser:
    # The shared options are accepted before and after the view's name: the
    # view's own parser leaves them unset unless given there.
    def shared(parser: argparse.ArgumentParser, suppress: bool) -> None:
        default = (lambda value: argparse.SUPPRESS) if suppress else (lambda value: value)
        parser.add_argument("--key", action="store_true", default=default(False),
                            help="the store is encrypted: ask for its passphrase")
        parser.add_argument("--show", type=int, default=default(5), metavar="N",
                            help="categories, links and episodes to list (default 5)")
        parser.add_argument("--json", action="store_true", default=default(False),
                            help="print one JSON document instead of text")
        parser.add_argument("--yes", action="store_true", default=default(False),
                            help="write plain text from an encrypted store without asking")

    parser = argparse.ArgumentParser(
        prog="kovra-inspect", description="A read-only look inside a kovra store; its export and import.")
    parser.add_argument("path", type=pathlib.Path, help="the store's database file")
    shared(parser, False)
    parser.add_argument("--html", type=pathlib.Path, metavar="OUT.html",
                        help="write one self-contained page showing the store")
    views = parser.add_subparsers(dest="view", metavar="VIEW",
                                  help="summary (default), knowledge, changes, why, search, sessions, "
                                       "export, import")

    def view(name: str, text: str) -> argparse.ArgumentParser:
        sub = views.add_parser(name, help=text, description=text)
        shared(sub, True)
        return sub

    view("summary", "counts, categories, strongest links, newest turns, backlog and retention")
    listing = view("knowledge", "the current knowledge, most confident first")
    listing.add_argument("--scope", action="append", default=[], metavar="KEY=VALUE",
                         help="only knowledge drawn from turns with this metadata (repeatable)")
    listing.add_argument("--category", metavar="LABEL", help="only this category's members")
    listing.add_argument("--type", dest="node_type", metavar="TYPE",
                         help="fact, relationship, event or concept")
    listing.add_argument("--limit", type=count_argument, metavar="N", help="at most N nodes")
    view("changes", "what replaced what, and when")
    reason = view("why", "a node's source turns and links (ID or node:ID); an episode's knowledge (episode:ID)")
    reason.add_argument("target", metavar="ID")
    finder = view("search", "a query by any of the words, with the channels that found each result")
    finder.add_argument("text", nargs="+")
    finder.add_argument("--limit", type=count_argument, default=10, metavar="N",
                        help="at most N results (default 10)")
    finder.add_argument("--scope", action="append", default=[], metavar="KEY=VALUE",
                        help="only memories from turns with this metadata (repeatable)")
    view("sessions", "sessions with their turn counts and dates")
    saving = view("export", "write the store as JSON Lines (what Kovra.export writes)")
    saving.add_argument("target", type=pathlib.Path, metavar="OUT.jsonl")
    saving.add_argument("--no-embeddings", action="store_true", help="leave the vectors out")
    loading = view("import", "fill a new store at PATH from an export file")
    loading.add_argument("source", type=pathlib.Path, metavar="EXPORT.jsonl")
    loading.add_argument("--accept-version-1", action="store_true",
                         help="accept an export of format version 1 (it has no end record)")
    return parser


def fail(message: str) -> int:
    print(f"kovra-inspect: {message}", file=sys.stderr)
    return 1


def ask_key(path: pathlib.Path, *, twice: bool = False) -> str:
    key = getpass.getpass(f"passphrase for {path}: ")
    if twice and getpass.getpass(f"passphrase for {path} again: ") != key:
        raise ValueError("the two passphrases differ")
    return key


def confirm_plaintext(what: str, assume_yes: bool) -> bool:
    """Warns in one line that `what` is not encrypted; asks unless `assume_yes`."""
    print(f"kovra-inspect: warning: {what} is not encrypted: it holds this encrypted store's memories "
          f"as plain text", file=sys.stderr)
    if assume_yes:
        return True
    print("write it? [y/N] ", end="", file=sys.stderr, flush=True)
    answer = sys.stdin.readline()
    return answer.strip().lower() in ("y", "yes")


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of `kovra-inspect`; returns the exit status."""
    args = make_parser().parse_args(argv)
    if args.html is not None and args.view not in (None, "summary"):
        return fail("--html writes the page on its own: give no view with it")
    if args.view == "import":
        return inspect_portable.import_command(args.path, args.source, key_asker=ask_key if args.key else None,
                                               accept_version_1=args.accept_version_1, as_json=args.json)

    path: pathlib.Path = args.path
    if not path.is_file():
        return fail(f"no store at {path}")
    encrypted = is_encrypted(path)
    if encrypted and not args.key:
        return fail(f"{path} is encrypted (or not a kovra store): run again with --key")
    try:
        scope = parse_scope(getattr(args, "scope", []))
        args.focus = inspect_views.parse_target(args.target) if args.view == "why" else None
    except (ValueError, inspect_views.ViewError) as error:
        return fail(str(error))
    if encrypted and (args.html is not None or args.view == "export"):
        what = "the page" if args.html is not None else "the export"
        if not confirm_plaintext(what, args.yes):
            return fail(f"{what} was not written")
    key = ask_key(path) if args.key else None

    def act(store: kovra.Kovra, out: TextIO) -> int:
        return run_view(store, args, scope, path, encrypted, out)

    # SIGINT raises KeyboardInterrupt by default; SIGTERM and SIGHUP would end
    # the process at once, leaving the copy: they unwind through the cleanup
    # too, and then end the process as the signal would have.
    # (Handlers can only be set from the main thread.)
    in_main = threading.current_thread() is threading.main_thread()
    previous = {signum: signal.signal(signum, _stop) for signum in STOPPING_SIGNALS} if in_main else {}
    try:
        return inspect_copy(path, key, act, sys.stdout)
    except Stopped as stopped:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        signal.signal(stopped.signum, signal.SIG_DFL)
        os.kill(os.getpid(), stopped.signum)
        return 128 + stopped.signum
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def emit(document: dict, out: TextIO) -> None:
    json.dump(document, out, ensure_ascii=False, indent=2)
    out.write("\n")


def run_view(store: kovra.Kovra, args: argparse.Namespace, scope: dict[str, str], path: pathlib.Path,
             encrypted: bool, out: TextIO) -> int:
    """Runs what the command line asked for on the open copy; returns the exit status."""
    shown = max(0, args.show)
    view = args.view or "summary"
    if args.html is not None:
        written = inspect_html.write_page(store, args.html, store_name=path.name, encrypted=encrypted)
        if args.json:
            emit({"view": "html", "target": os.fspath(args.html), **written}, out)
        else:
            print(f"wrote {args.html} ({written['bytes']} bytes)", file=out)
        return 0
    if view == "export":
        counts = inspect_portable.export_command(store, args.target, embeddings=not args.no_embeddings)
        if args.json:
            emit({"view": "export", "target": os.fspath(args.target), "counts": counts}, out)
        else:
            print(f"exported {counts['episode_count']} episodes and {counts['semantic_node_count']} "
                  f"semantic nodes to {args.target}", file=out)
        return 0
    if view == "summary" and not args.json:
        print(f"kovra store {path}{' (encrypted)' if encrypted else ''}, {path.stat().st_size} bytes", file=out)
        report(store, shown, out)
        return 0
    if view == "search":
        document = inspect_views.search(store, " ".join(args.text), limit=max(1, args.limit), scope=scope)
        return show(document, args.json, inspect_text.search, out)
    focus = args.focus
    snapshot = Snapshot(strongest=shown if view == "summary" else 0, focus=focus,
                        strengths=view == "summary").read(store)
    try:
        if view == "summary":
            document = {"view": "summary", "store": os.fspath(path), "encrypted": encrypted,
                        "file_bytes": path.stat().st_size, **inspect_views.summary(store, snapshot, shown)}
            return show(document, True, None, out)
        if view == "knowledge":
            document = inspect_views.knowledge(store, snapshot, node_type=args.node_type, category=args.category,
                                               scope=scope, limit=args.limit)
            return show(document, args.json, inspect_text.knowledge, out)
        if view == "changes":
            return show(inspect_views.changes(store, snapshot), args.json, inspect_text.changes, out)
        if view == "why":
            assert focus is not None
            document = inspect_views.why(store, snapshot, focus[0], focus[1], shown)
            return show(document, args.json, inspect_text.why, out)
        return show(inspect_views.sessions(snapshot), args.json, inspect_text.sessions, out)
    except inspect_views.ViewError as error:
        return fail(str(error))


def show(document: dict, as_json: bool, printer, out: TextIO) -> int:
    if as_json:
        emit(document, out)
    else:
        printer(document, out)
    return 0


def inspect_copy(path: pathlib.Path, key: str | None, act, out: TextIO) -> int:
    """Copies the store, runs `act(store, out)` on the copy and deletes it
    whatever happens; returns the exit status."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kovra-inspect-"))  # mode 0700
    try:
        copy = private_copy(path, folder)
        try:
            store = open_copy(copy, key)
        except (RuntimeError, ValueError) as error:
            print(f"kovra-inspect: cannot open {path}: {error}", file=sys.stderr)
            return 1
        try:
            return act(store, out)
        except BrokenPipeError:
            # The reader went away (`| head`): not an error of the store. Later
            # writes to stdout, at exit too, go nowhere.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 0
        except (RuntimeError, ValueError) as error:
            print(f"kovra-inspect: cannot read {path}: {error}", file=sys.stderr)
            return 1
        except OSError as error:
            print(f"kovra-inspect: {error}", file=sys.stderr)
            return 1
        finally:
            close = getattr(store, "close", None)
            if close is not None:
                close()
            del store
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
