"""Draining the consolidation backlog, and other users' calls during a model call.

Three measurements, each beside its floor from the same run:

1. `blocked`: two threads share one handle (check_same_thread=False). Thread
   A consolidates through a provider whose extract_knowledge sleeps 2 s, as a
   model call does; while it sleeps, thread B runs a query on the same
   handle. Printed: B's query time (median over rounds) beside the same query
   alone (median of many), and their ratio.
2. `per-batch`: N turns (hashed 64-d embedder, a rule provider giving one
   node per turn, no contradiction resolution) drained by one
   `consolidate_all` call; each batch timed from the progress callback.
   Printed: the median batch time around 1k, 10k, 100k... nodes beside the
   first batches' median, and the ratio.
3. `drain`: the whole call of (2) for the largest size: batches, total time,
   episodes per second, backlog left.

    PYTHONPATH=build/python /usr/bin/python3 bench/drain.py [--turns 20000 100000] [--rounds 5]
"""
from __future__ import annotations

import argparse
import hashlib
import statistics
import tempfile
import threading
import time

import kovra

T0 = 1_700_000_000
DIMS = 64


def hashed(texts):
    """A deterministic 64-d bag-of-words embedder (no model)."""
    vectors = []
    for text in texts:
        v = [0.0] * DIMS
        for word in text.lower().split():
            h = int.from_bytes(hashlib.blake2b(word.encode(), digest_size=4).digest(), "little")
            v[h % DIMS] += 1.0 if h & 0x100 else -1.0
        vectors.append(v)
    return vectors


class Node:
    def __init__(self, content, sources):
        self.content, self.source_episodes = content, sources
        self.node_type, self.confidence, self.embedding = "fact", 0.9, None


class RuleProvider:
    """One node per turn: 'the user said: <turn>'."""

    def extract_knowledge(self, episodes):
        return [Node(f"the user said: {e.content}", [e.id]) for e in episodes]


class SleepingProvider(RuleProvider):
    def __init__(self, seconds, inside):
        self.seconds, self.inside = seconds, inside

    def extract_knowledge(self, episodes):
        self.inside.set()
        time.sleep(self.seconds)
        return super().extract_knowledge(episodes)


WORDS = ("coffee tea hiking Zurich school daughter August trip garden piano book cat dog rain train "
         "museum birthday dinner work project deadline doctor gym swim pasta sushi").split()


def turns(count, start=0):
    return [kovra.PyNewEpisode(f"turn {n}: {WORDS[n % len(WORDS)]} and {WORDS[(n * 7) % len(WORDS)]}",
                               "user", f"s{n // 100}", T0 + n) for n in range(start, start + count)]


def blocked(rounds):
    with tempfile.TemporaryDirectory() as folder:
        store = kovra.Kovra(f"{folder}/s.db", check_same_thread=False)
        store.set_embedder(hashed)
        store.store_episodes(turns(2000))
        query = kovra.PyQuery("coffee hiking", 10)
        for _ in range(20):
            store.query(query)   # warm
        alone = []
        for _ in range(200):
            start = time.perf_counter()
            store.query(query)
            alone.append(time.perf_counter() - start)
        waits = []
        for r in range(rounds):
            store.store_episodes(turns(10, start=10_000 + 10 * r))
            inside = threading.Event()
            store.set_consolidation_provider(SleepingProvider(2.0, inside))
            thread = threading.Thread(target=store.consolidate)
            thread.start()
            inside.wait()
            start = time.perf_counter()
            store.query(query)
            waits.append(time.perf_counter() - start)
            thread.join()
        store.close()
    a, b = statistics.median(alone), statistics.median(waits)
    print(f"blocked: query during a 2 s provider call {b * 1e3:.2f} ms (median of {rounds}); "
          f"query alone {a * 1e3:.2f} ms (median of 200); ratio {b / a:.2f}", flush=True)


def per_batch(sizes):
    largest = max(sizes)
    with tempfile.TemporaryDirectory() as folder:
        store = kovra.Kovra(f"{folder}/s.db")
        store.set_embedder(hashed)
        for first in range(0, largest, 1000):
            store.store_episodes(turns(min(1000, largest - first), start=first))
        store.set_consolidation_provider(RuleProvider())
        stamps = [(0, time.perf_counter())]
        progress_calls = []

        def progress(done, remaining):
            stamps.append((done, time.perf_counter()))
            progress_calls.append(remaining)

        start = time.perf_counter()
        report = store.consolidate_all(progress=progress)
        total = time.perf_counter() - start
        left = store.backlog()
        store.close()
    batch = [(stamps[i][0], stamps[i][1] - stamps[i - 1][1]) for i in range(1, len(stamps))]
    first = statistics.median(t for _, t in batch[:50])
    print(f"per-batch (10 turns, one node per turn): first 50 batches median {first * 1e3:.2f} ms", flush=True)
    for nodes in sorted(set([1000, 10_000, 100_000] + list(sizes))):
        if nodes > largest:
            continue
        window = [t for done, t in batch if nodes - 500 < done <= nodes]
        if window:
            m = statistics.median(window)
            print(f"  at {nodes:>7} nodes: median {m * 1e3:.2f} ms over {len(window)} batches; "
                  f"ratio to the first {m / first:.2f}", flush=True)
    print(f"drain: {largest} turns in one consolidate_all call: {len(batch)} batches, "
          f"{report.episodes_processed} episodes, {report.nodes_created} nodes, {total:.1f} s "
          f"({report.episodes_processed / total:.0f} episodes/s), {len(progress_calls)} progress calls, "
          f"backlog left {left}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--turns", type=int, nargs="+", default=[20_000, 100_000])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    blocked(args.rounds)
    for size in args.turns:
        per_batch([size])


if __name__ == "__main__":
    main()
