"""Ingestion from Python beside Python's own sqlite3 writing the same rows.

Two comparisons, each on fresh files, the two sides taking turns, medians of
the repetitions:

- batch: `Kovra.store_episodes` of N episodes (one transaction) beside
  `executemany` of the same rows in one transaction: the episode rows and
  their starting strengths, into a file with the store's schema (so the same
  indexes and the triggers that keep both full-text indexes run);
- one by one: `Kovra.store_episode` per episode beside one transaction per
  episode with the same two INSERTs.

The floor's file is made by kovra and closed before Python's sqlite3 opens
it; the store under test is always another file (two SQLite copies in one
process must not share a file). No embedder: the rows are text only.

    PYTHONPATH=build/python /usr/bin/python3 bench/ingest_batch.py [--episodes N] [--single N] [--repeat R]
"""
from __future__ import annotations

import argparse
import os
import random
import shutil
import sqlite3
import statistics
import tempfile
import time

import kovra

START = 1_700_000_000
TURNS_PER_SESSION = 50
WORDS = ("the to and a of i you is that it in for we this on with can be my have do what so are if not just "
         "meeting project plan budget team today tomorrow call email report idea trip book flight hotel dinner "
         "coffee lunch doctor appointment birthday gift weekend garden recipe movie music sister brother").split()


def make_rows(count: int, seed: int) -> list[tuple[str, str, str, int]]:
    rng = random.Random(seed)
    rows = []
    for i in range(count):
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(12, 28))) + "."
        rows.append((text, "user" if i % 2 == 0 else "assistant", f"session-{i // TURNS_PER_SESSION}",
                     START + 30 * i))
    return rows


def context_json_of(folder: str) -> str:
    """The context text kovra writes for a plain episode (read after closing the store)."""
    path = os.path.join(folder, "context.db")
    store = kovra.Kovra(path)
    store.store_episode(kovra.PyNewEpisode("probe text.", "user", "probe", START))
    store.close()
    with sqlite3.connect(path) as db:
        (context,) = db.execute("SELECT context_json FROM episodes").fetchone()
    db.close()
    return context


INSERT_EPISODE = "INSERT INTO episodes (content, role, session_id, timestamp, context_json) VALUES (?, ?, ?, ?, ?)"
INSERT_STRENGTH = ("INSERT OR IGNORE INTO node_strengths (node_type, node_id, storage_strength, retrieval_strength, "
                   "access_count, last_accessed) VALUES ('episode', ?, 0.5, 1.0, 1, ?)")


def floor_batch(path: str, rows, context: str) -> float:
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA synchronous = NORMAL")
    start = time.perf_counter()
    db.execute("BEGIN IMMEDIATE")
    first = db.execute("SELECT coalesce(max(id), 0) FROM episodes").fetchone()[0] + 1
    db.executemany(INSERT_EPISODE, [(c, r, s, t, context) for (c, r, s, t) in rows])
    db.executemany(INSERT_STRENGTH, [(first + k, START) for k in range(len(rows))])
    db.execute("COMMIT")
    elapsed = time.perf_counter() - start
    db.close()
    return elapsed


def floor_single(path: str, rows, context: str) -> float:
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA synchronous = NORMAL")
    start = time.perf_counter()
    for (c, r, s, t) in rows:
        db.execute("BEGIN IMMEDIATE")
        cursor = db.execute(INSERT_EPISODE, (c, r, s, t, context))
        db.execute(INSERT_STRENGTH, (cursor.lastrowid, START))
        db.execute("COMMIT")
    elapsed = time.perf_counter() - start
    db.close()
    return elapsed


def kovra_timed(path: str, rows, write) -> float:
    """Seconds that write(store, episodes) takes on a fresh store."""
    store = kovra.Kovra(path)
    episodes = [kovra.PyNewEpisode(c, r, s, t) for (c, r, s, t) in rows]
    start = time.perf_counter()
    write(store, episodes)
    elapsed = time.perf_counter() - start
    store.close()
    return elapsed


def kovra_batch(path: str, rows) -> float:
    return kovra_timed(path, rows, lambda store, episodes: store.store_episodes(episodes))


def kovra_single(path: str, rows) -> float:
    def one_by_one(store, episodes):
        for episode in episodes:
            store.store_episode(episode)
    return kovra_timed(path, rows, one_by_one)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--episodes", type=int, default=5000, help="episodes per batch")
    parser.add_argument("--single", type=int, default=1000, help="episodes stored one by one")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kovra-ingest-batch-") as folder:
        context = context_json_of(folder)
        template = os.path.join(folder, "template.db")
        kovra.Kovra(template).close()  # an empty store: the floor's schema

        def fresh(name: str, copy: bool) -> str:
            path = os.path.join(folder, name)
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)
            if copy:
                shutil.copyfile(template, path)
            return path

        for label, count, ours, floor in (("batch", args.episodes, kovra_batch, floor_batch),
                                          ("one by one", args.single, kovra_single, floor_single)):
            rows = make_rows(count, seed=7)
            kovra_times, floor_times = [], []
            for rep in range(args.repeat):
                sides = [("kovra", lambda: kovra_times.append(ours(fresh("store.db", False), rows))),
                         ("floor", lambda: floor_times.append(floor(fresh("floor.db", True), rows, context)))]
                if rep % 2:
                    sides.reverse()
                for _, run in sides:
                    run()
            k = statistics.median(kovra_times)
            f = statistics.median(floor_times)
            print(f"{label:10s} {count} episodes: kovra {count / k:9.0f}/s ({k * 1e6 / count:7.1f} us/episode) | "
                  f"sqlite3 {count / f:9.0f}/s ({f * 1e6 / count:7.1f} us/episode) | kovra's rate / floor's {f / k:.2f}"
                  f" (medians of {args.repeat})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
