"""`kovra-mcp --store PATH`: a kovra store as memory for any agent, over the Model Context Protocol.

An MCP client (a desktop assistant, a coding agent, an agent SDK) starts this
server and talks to it over stdin and stdout. It offers the tools remember,
recall, add_knowledge, get_memory, update_knowledge, forget, forget_session,
list_knowledge, status and dream (see kovra_tools.mcp_tools).

    --store PATH          the store (or KOVRA_STORE); one store per user, created when missing
    --read-only           a recall-only server: the write tools are not offered
    --session ID          the session of remembered turns that name none (default "mcp")
    --base-url URL        an OpenAI-compatible server, with
    --model NAME          its chat model, to draw knowledge from the turns in `dream`, and/or
    --embedding-model NAME  its embedding model, to find memories by meaning
    --tools-page-size N   the most tools one tools/list answer holds (default: all of them, since
                          some clients never ask for a next page)

The encryption key of an encrypted store comes from KOVRA_KEY in the
environment, never from a flag (process lists show flags); the model server's
API key from KOVRA_API_KEY or OPENAI_API_KEY. Without a model, turns and
knowledge are found by their words; knowledge is then written by the calling
agent (add_knowledge), and dream runs the stages that need no model.

Several servers may share one store (each client starts its own): every write
they acknowledge is committed, and a write waits for another process's only
for the store's bounded busy timeout, then fails with an error result.

Only protocol messages go to stdout: file descriptor 1 is pointed at stderr
at start, so that whatever the core, a provider or a stray print writes
cannot corrupt the stream. Logs go to stderr.
"""
from __future__ import annotations

import argparse
import logging
import os
import sys
from collections.abc import Sequence
from typing import BinaryIO

import kovra

from .mcp_protocol import Session
from .mcp_tools import Memory

log = logging.getLogger("kovra_tools.mcp")

DEFAULT_SESSION = "mcp"
DEFAULT_TOOLS_PAGE_SIZE = 100   # all the tools on one page: some clients never ask for a next one


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="kovra-mcp", description="Serve a kovra store as agent memory over the "
                                     "Model Context Protocol (stdio). The encryption key comes from KOVRA_KEY, the "
                                     "model server's API key from KOVRA_API_KEY or OPENAI_API_KEY.")
    parser.add_argument("--store", default=os.environ.get("KOVRA_STORE"),
                        help="the store's file (default: $KOVRA_STORE); created when missing")
    parser.add_argument("--read-only", action="store_true", help="serve recall only; never write the store")
    parser.add_argument("--session", default=DEFAULT_SESSION,
                        help=f"session of remembered turns that name none (default {DEFAULT_SESSION!r})")
    parser.add_argument("--base-url", help="an OpenAI-compatible model server, e.g. http://127.0.0.1:8080/v1")
    parser.add_argument("--model", help="its chat model: dream draws knowledge from the turns with it")
    parser.add_argument("--embedding-model", help="its embedding model: memories are found by meaning too")
    parser.add_argument("--tools-page-size", type=int, default=DEFAULT_TOOLS_PAGE_SIZE,
                        help="the most tools one tools/list answer holds (default: all of them)")
    args = parser.parse_args(argv)
    if not args.store:
        parser.error("the store is needed: --store PATH or KOVRA_STORE")
    if not args.session.strip():
        parser.error("--session must not be blank")
    if (args.model or args.embedding_model) and not args.base_url:
        parser.error("--model and --embedding-model need --base-url")
    if args.base_url and not (args.model or args.embedding_model):
        parser.error("--base-url needs --model, --embedding-model or both")
    if args.tools_page_size < 1:
        parser.error("--tools-page-size must be at least 1")
    return args


def open_store(args: argparse.Namespace) -> kovra.Kovra:
    """The store, opened for use from the tool worker; raises with a clear message when it cannot be."""
    path = os.path.expanduser(args.store)
    if args.read_only and not os.path.exists(path):
        raise FileNotFoundError(f"no store at {path} (a --read-only server does not create one)")
    # Read once and dropped from the environment, so that nothing started later inherits it.
    key = os.environ.pop("KOVRA_KEY", None)
    if key is not None and not key:
        raise ValueError("KOVRA_KEY is set but empty")
    try:
        if key is None:
            store = kovra.Kovra(path, check_same_thread=False, read_only=args.read_only)
        else:
            store = kovra.Kovra.open_encrypted(path, key, check_same_thread=False, read_only=args.read_only)
        store.status()   # a wrong key or a file that is not a store fails here, not at the first call
    except kovra.DatabaseError as error:
        if key is None and _looks_encrypted(path):
            raise ValueError("the store is encrypted: set KOVRA_KEY") from error
        raise
    if args.base_url:
        from .providers import OpenAICompatibleEmbedder, OpenAICompatibleProvider

        api_key = os.environ.get("KOVRA_API_KEY") or os.environ.get("OPENAI_API_KEY") or None
        if args.embedding_model:
            embedder = OpenAICompatibleEmbedder(args.base_url, args.embedding_model, api_key)
            store.set_embedder(embedder, name=args.embedding_model)
        if args.model:
            store.set_consolidation_provider(OpenAICompatibleProvider(args.base_url, args.model, api_key))
    return store


def _looks_encrypted(path: str) -> bool:
    """Whether the file has content but not the header every plain SQLite file starts with."""
    try:
        with open(path, "rb") as file:
            header = file.read(16)
    except OSError:
        return False
    return len(header) == 16 and header != b"SQLite format 3\x00"


def guard_stdout() -> BinaryIO:
    """The protocol stream: a copy of file descriptor 1, which then points at stderr."""
    sys.stdout.flush()
    protocol = os.dup(1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return open(protocol, "wb")


def main(argv: Sequence[str] | None = None) -> int:
    output = guard_stdout()
    logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="kovra-mcp: %(message)s")
    args = parse_arguments(argv)
    try:
        store = open_store(args)
    except (kovra.Error, OSError, ValueError) as error:
        log.error("cannot open the store %s: %s", args.store, error)
        return 1
    version = getattr(kovra, "__version__", "0")
    log.info("serving %s%s (kovra %s)", args.store, " read-only" if args.read_only else "", version)
    try:
        session = Session(Memory(store, args.session, args.read_only), output, version, args.tools_page_size)
        session.serve(sys.stdin.buffer)
    finally:
        try:
            store.close()
        except RuntimeError:   # interrupted while the worker still uses it: the exit closes it
            pass
        output.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
