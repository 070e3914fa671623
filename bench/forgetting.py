"""A year of memory under a retention policy: the store's size month by month
stays bounded, and the time of each month's forgetting run.

The store receives 100,000 episodes over twelve simulated months (sessions
of 50 turns), consolidated as they come by a provider that draws one node
from every batch, under the policy: episodes kept three months
(`max_age`), at most 30,000 of them (`max_episodes`) and at most 2,000
semantic nodes (`max_knowledge`). At the end of each month the store runs
`forget()`. The clock is the machine's: month m's episodes are stamped
(11 - m) months before now and the policy's `max_age` is set with those months
added, which is the policy of three months seen from the end of month m.

Tombstones are stamped with the real time of their deletion, which the
simulated months do not move, so the policy keeps them `--tombstone-age`
seconds of real time (default 0: each month's run removes those of the runs
before it); without the limit (`--keep-tombstones`) the table grows by a row
per deleted record, which the last column shows.

Printed per month: episodes and nodes held, the database's size (after a
checkpoint, so the -wal is empty), what forget() expired and the time it
took, beside the time of storing that month's episodes (the same rows, the
same file: the floor a month's forgetting is measured against).

With `--pages`, each month also prints where the file's pages go: the
largest tables and indexes by pages in use, and the free pages (read by
Python's own `sqlite3` from a subprocess while the store is closed).

With `--no-provider` nothing is consolidated: an unconsolidated episode
expires only once twice `max_age` old (the rule for a store without a
provider), so `max_age` is set to half of the above, `max_episodes` does not
apply, there is no knowledge, and a run takes seconds instead of the ten
thousand consolidations of the full run.

    PYTHONPATH=build/python /usr/bin/python3 bench/forgetting.py [--episodes N] [--months M] [--no-provider]
                                                                  [--pages] [--tombstone-age S | --keep-tombstones]
"""
from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

import kovra

MONTH = 30 * 86400
TURNS_PER_SESSION = 50
KEEP_MONTHS = 3
WORDS = ("the to and a of i you is that it in for we this on with can be my have do what so are if not just "
         "meeting project plan budget team today tomorrow call email report idea trip book flight hotel dinner "
         "coffee lunch doctor appointment birthday gift weekend garden recipe movie music sister brother").split()


class Node:
    def __init__(self, content: str, sources: list[int]) -> None:
        self.content, self.node_type, self.confidence = content, "fact", 0.7
        self.source_episodes, self.embedding = sources, None


class OneNodePerBatch:
    def extract_knowledge(self, episodes):
        return [Node("Noted: " + episodes[0].content[:80], [e.id for e in episodes])]

    def extract_impressions(self, interaction):
        return []

    def detect_contradiction(self, a, b):
        return False


def month_of_episodes(rng: random.Random, month: int, count: int, months: int, now: int) -> list:
    start = now - (months - month) * MONTH
    step = MONTH // count
    return [kovra.PyNewEpisode(" ".join(rng.choices(WORDS, k=20)), "user",
                               f"m{month}s{n // TURNS_PER_SESSION}", start + n * step) for n in range(count)]


# Pages per table and index (dbstat), and the free pages, of a closed plain store.
PAGES = """
import sqlite3, sys
conn = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
used = conn.execute("SELECT name, count(*) FROM dbstat GROUP BY name ORDER BY 2 DESC LIMIT 6").fetchall()
free = conn.execute("PRAGMA freelist_count").fetchone()[0]
print("        pages: free " + str(free) + ", " + ", ".join(f"{name} {count}" for name, count in used))
"""


def open_store(path: str, no_provider: bool) -> kovra.Kovra:
    store = kovra.Kovra(path)
    if not no_provider:
        store.set_consolidation_provider(OneNodePerBatch())
    return store


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--episodes", type=int, default=100_000)
    parser.add_argument("--months", type=int, default=12)
    parser.add_argument("--no-provider", action="store_true")
    parser.add_argument("--pages", action="store_true")
    parser.add_argument("--tombstone-age", type=int, default=0)
    parser.add_argument("--keep-tombstones", action="store_true")
    args = parser.parse_args()
    rng = random.Random(7)
    now = int(time.time())
    per_month = args.episodes // args.months
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "year.db")
        store = open_store(path, args.no_provider)
        print(f"{args.episodes} episodes over {args.months} months; policy: {KEEP_MONTHS} months, "
              f"30000 episodes, 2000 nodes, tombstones "
              + ("kept" if args.keep_tombstones else f"{args.tombstone_age} s"))
        print("month  episodes   nodes   db MB  expired(ep/nodes)  forget s  store s  forget/store  tombs expired")
        for month in range(args.months):
            episodes = month_of_episodes(rng, month, per_month, args.months, now)
            started = time.perf_counter()
            store.store_episodes(episodes)
            stored = time.perf_counter() - started
            while not args.no_provider and store.consolidate().episodes_processed:
                pass
            # Three months as seen from the end of this month.
            max_age = (KEEP_MONTHS + args.months - 1 - month) * MONTH
            store.set_retention(max_age=max_age // 2 if args.no_provider else max_age, max_episodes=30_000,
                                max_knowledge=2_000,
                                max_tombstone_age=None if args.keep_tombstones else args.tombstone_age)
            started = time.perf_counter()
            report = store.forget()
            forgot = time.perf_counter() - started
            status = store.status()
            store.close()   # checkpoints: the size is the database file's alone
            size = os.path.getsize(path) / 1e6
            store = open_store(path, args.no_provider)
            print(f"{month + 1:>5} {status.episode_count:>9} {status.semantic_node_count:>7} {size:>7.1f} "
                  f"{report.episodes_expired:>10}/{report.nodes_expired:<6} {forgot:>9.2f} {stored:>8.2f} "
                  f"{forgot / stored:>13.2f} {report.tombstones_expired:>13}")
            if args.pages:
                subprocess.run([sys.executable, "-c", PAGES, path], check=True)
        store.close()


if __name__ == "__main__":
    main()
