"""How a query's time grows with the length of its text.

Queries a store of episodes with texts of 1 kB up to the 100 kB limit, made of
one word repeated or of distinct words, in both match modes, and sets each p50
beside the floor: tokenising the same text (a regular expression over it, in
the same process, interleaved run by run). Linear growth shows as a ratio to
the floor that stays flat as the text grows, and as a growth exponent near 1
between two sizes (time ratio over length ratio, on a log scale).

    PYTHONPATH=build/python python3 bench/query_text_length.py [--episodes N] [--runs N] [--sizes 1000,...]
"""
from __future__ import annotations

import argparse
import math
import random
import re
import statistics
import tempfile
import time
from contextlib import closing

import kovra

WORD = re.compile(r"\w+")
TOPICS = ["espresso", "lisbon", "sister", "garden", "piano", "marathon", "invoice", "python", "harbour", "violet"]


def syllable_word(rng: random.Random) -> str:
    return "".join(rng.choice("bcdfghklmnprstvz") + rng.choice("aeiou") for _ in range(rng.randint(2, 4)))


def plant(store: kovra.Kovra, episodes: int, rng: random.Random, vocabulary: list[str]) -> None:
    """Episodes of twelve words each, one in four naming a topic word."""
    batch = []
    for i in range(episodes):
        words = [rng.choice(vocabulary) for _ in range(12)]
        if i % 4 == 0:
            words[rng.randrange(12)] = rng.choice(TOPICS)
        batch.append(kovra.PyNewEpisode(" ".join(words), "user", f"s{i % 50}", 1_700_000_000 + i))
        if len(batch) == 500:
            store.store_episodes(batch)
            batch = []
    if batch:
        store.store_episodes(batch)


def text_of(kind: str, size: int, vocabulary: list[str]) -> str:
    """`size` bytes of words: one topic word repeated, or distinct words (vocabulary first, then made-up)."""
    if kind == "repeated":
        words = []
        while sum(len(w) + 1 for w in words) < size:
            words.append("espresso")
    else:
        rng = random.Random(size)
        pool = TOPICS + vocabulary
        words, seen, total = [], set(), 0
        while total < size:
            word = pool[len(words)] if len(words) < len(pool) else syllable_word(rng) + str(len(words))
            if word in seen:
                continue
            seen.add(word)
            words.append(word)
            total += len(word) + 1
    while len(words) > 1 and sum(len(w) + 1 for w in words) - 1 > size:
        words.pop()  # whole words only, at most `size` bytes
    return " ".join(words)


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--episodes", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=7, help="runs per point (fewer once one run passes 2 s)")
    parser.add_argument("--sizes", default="1000,3000,10000,30000,100000")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    rng = random.Random(15)
    vocabulary = sorted({syllable_word(rng) for _ in range(3000)})

    with tempfile.TemporaryDirectory(prefix="kovra-query-text-") as folder, \
            closing(kovra.Kovra(f"{folder}/store.db")) as store:
        plant(store, args.episodes, rng, vocabulary)
        print(f"store: {args.episodes} episodes of 12 words; one in four names a topic word ('espresso', ...)")
        print(f"{'text':<9} {'match':<5} {'bytes':>7} {'words':>6} {'distinct':>8} {'query p50':>11} "
              f"{'tokenise p50':>12} {'ratio':>8} {'exponent':>8}")
        for kind in ("repeated", "distinct"):
            for match in ("all", "any"):
                previous = None
                for size in sizes:
                    text = text_of(kind, size, vocabulary)
                    words = WORD.findall(text.lower())
                    query = kovra.PyQuery(text, 10, match=match)
                    query_times, floor_times = [], []
                    for run in range(args.runs):
                        floor_times.append(timed(lambda: WORD.findall(text.lower())))
                        query_times.append(timed(lambda: store.query(query)))
                        if query_times[-1] > 2.0 and run >= 2:
                            break
                    q, f = statistics.median(query_times), statistics.median(floor_times)
                    exponent = ""
                    if previous is not None:
                        exponent = f"{math.log(q / previous[1]) / math.log(len(text) / previous[0]):8.2f}"
                    previous = (len(text), q)
                    print(f"{kind:<9} {match:<5} {len(text):>7} {len(words):>6} {len(set(words)):>8} "
                          f"{q * 1e3:>9.2f}ms {f * 1e3:>10.3f}ms {q / f:>8.1f} {exponent:>8}", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
