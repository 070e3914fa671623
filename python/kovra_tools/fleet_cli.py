"""`kovra-fleet dream|retention|verify|export STORES...`: one maintenance operation over many stores.

    kovra-fleet dream '/srv/memory/*.db' --provider myagent.models:make_provider
    kovra-fleet verify @stores.txt --scheduler tcp://scheduler:8786
    kovra-fleet export '/srv/memory/**/*.db' --to /backup/tonight

STORES are paths, glob patterns (quoted, so that the shell leaves them alone)
or @FILE (one path a line). Without --scheduler a local cluster of worker
processes is started (one per core, or --workers N); with it, that cluster's
workers do the work and must see the same paths.

Prints a progress bar on a terminal, then the summary table (or, with --json,
one JSON document). Exit status: 0 when every store is done, 1 when some are
busy or failed, 2 for a usage error or a missing Dask, 130 after Ctrl-C.
"""
from __future__ import annotations

import argparse
import logging
import sys
from collections.abc import Sequence
from typing import Any, TextIO

from . import fleet
from .fleet_keys import KEY_FILE_VARIABLE

EXIT_OK, EXIT_SOME_NOT_DONE, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="kovra-fleet", description="Run one maintenance operation over many kovra stores on a Dask cluster.",
        epilog=f"Keys of encrypted stores are found on each worker: --key-command, or the file named by "
               f"${KEY_FILE_VARIABLE} in the workers' environment. Without --provider, dream uses the workers' "
               f"KOVRA_BASE_URL (or OPENAI_BASE_URL), KOVRA_MODEL and KOVRA_API_KEY (or OPENAI_API_KEY) if set.")
    parser.add_argument("operation", choices=fleet.OPERATIONS, help="what to do to each store")
    parser.add_argument("stores", nargs="+", metavar="STORES", help="paths, glob patterns, or @FILE (a path a line)")
    parser.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="an existing Dask scheduler to use")
    parser.add_argument("--workers", type=int, metavar="N", help="worker processes of the local cluster "
                        "(default: one per core)")
    parser.add_argument("--json", action="store_true", help="print the report as one JSON document")
    parser.add_argument("--provider", metavar="MODULE:FACTORY",
                        help="dream: the consolidation provider, made by calling FACTORY on each worker")
    parser.add_argument("--key-command", metavar="CMD",
                        help="run on the worker as `CMD STORE_PATH` to print an encrypted store's key")
    parser.add_argument("--to", metavar="FOLDER", help="export: the folder the exports are written into")
    parser.add_argument("--plaintext", action="store_true",
                        help="export: export encrypted stores too (their export is plain text)")
    parser.add_argument("--tries", type=int, default=fleet.DEFAULT_TRIES, metavar="N",
                        help=f"tries of a store that another process holds locked (default {fleet.DEFAULT_TRIES})")
    parser.add_argument("--backoff", type=float, default=fleet.DEFAULT_BACKOFF, metavar="SECONDS",
                        help=f"wait before trying a busy store again, doubled each time "
                             f"(default {fleet.DEFAULT_BACKOFF:g})")
    parser.add_argument("--dashboard", action="store_true", help="serve the local cluster's Dask dashboard on :8787")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.workers is not None and args.scheduler:
        parser.error("--workers is for the local cluster; the scheduler's cluster has its own workers")
    if args.operation == "export" and not args.to:
        parser.error("export needs --to FOLDER")
    if args.operation != "export" and (args.to or args.plaintext):
        parser.error("--to and --plaintext are for export")
    if args.provider and args.operation != "dream":
        parser.error("--provider is for dream")
    if args.provider and ":" not in args.provider:
        parser.error("--provider must be MODULE:FACTORY")
    if args.tries < 1:
        parser.error("--tries must be at least 1")
    if args.backoff < 0:
        parser.error("--backoff must not be negative")
    return args


class ProgressBar:
    """A bar on stderr while stores finish: tqdm's when installed, else a line of its own.
    Nothing at all when stderr is not a terminal."""

    def __init__(self, err: TextIO, operation: str) -> None:
        self.err = err
        self.operation = operation
        self.shown = err.isatty()
        self.bar: Any = None

    def __call__(self, done: int, total: int) -> None:
        if not self.shown:
            return
        if self.bar is None:
            try:
                from tqdm import tqdm  # type: ignore[import]
                self.bar = tqdm(total=total, desc=self.operation, unit="store", file=self.err, leave=False)
            except ImportError:
                self.bar = False
        if self.bar:
            self.bar.update(done - self.bar.n)
        else:
            width = 30
            filled = width * done // total
            self.err.write(f"\r{self.operation} [{'#' * filled}{'.' * (width - filled)}] {done}/{total}")
            self.err.flush()

    def close(self) -> None:
        if self.bar:
            self.bar.close()
        elif self.bar is False:
            self.err.write("\n")
            self.err.flush()


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of `kovra-fleet`; returns the exit status."""
    args = parse_arguments(argv)
    out, err = sys.stdout, sys.stderr
    # Dask's own log lines (a worker lost and replaced, futures cancelled on Ctrl-C) would come
    # between the bar and the summary; the report tells what they mean for each store.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    try:
        stores = fleet.expand(args.stores)
    except OSError as error:
        print(f"kovra-fleet: cannot read the list of stores: {error}", file=err)
        return EXIT_USAGE
    if not stores:
        print("kovra-fleet: no store matches " + " ".join(args.stores), file=err)
        return EXIT_USAGE
    try:
        client = fleet.fleet_cluster.connect(args.scheduler) if args.scheduler else None
    except fleet.DaskMissing as error:
        print(str(error), file=err)
        return EXIT_USAGE
    except OSError as error:
        print(f"kovra-fleet: cannot reach the scheduler {args.scheduler}: {error}", file=err)
        return EXIT_USAGE
    bar = ProgressBar(err, args.operation)
    try:
        report = fleet.run(args.operation, stores, client, workers=args.workers, provider=args.provider,
                           key_command=args.key_command, to=args.to, plaintext=args.plaintext, tries=args.tries,
                           backoff=args.backoff, max_backoff=max(args.backoff, fleet.DEFAULT_MAX_BACKOFF),
                           progress=bar, dashboard=args.dashboard)
        status = EXIT_OK if report.ok else EXIT_SOME_NOT_DONE
    except fleet.DaskMissing as error:
        print(str(error), file=err)
        return EXIT_USAGE
    except fleet.FleetInterrupted as interrupted:
        report = interrupted.report
        status = EXIT_INTERRUPTED
    finally:
        bar.close()
        if client is not None:
            client.close()
    print(report.to_json() if args.json else report.summary(), file=out)
    return status


if __name__ == "__main__":
    sys.exit(main())
