"""An encrypted store beside the same store unencrypted: opening, ingestion
one episode per call and in one batch, and queries ("all", with the writes
of being retrieved and with reinforce=False). Fresh files each repetition,
the two sides taking turns, medians of the repetitions; the ratio is the
encrypted rate over the plain one (1.0: encryption costs nothing).

    PYTHONPATH=build/python /usr/bin/python3 bench/encrypted.py [--single N] [--batch N] [--queries N] [--repeat R]
"""
from __future__ import annotations

import argparse
import os
import random
import statistics
import tempfile
import time

import kovra

START = 1_700_000_000
KEY = "correct horse battery staple"
WORDS = ("the to and a of i you is that it in for we this on with can be my have do what so are if not just "
         "meeting project plan budget team today tomorrow call email report idea trip book flight hotel dinner "
         "coffee lunch doctor appointment birthday gift weekend garden recipe movie music sister brother").split()
RARE = "meeting project budget flight hotel doctor birthday garden recipe movie sister brother".split()


def episodes(count: int, seed: int) -> list[kovra.PyNewEpisode]:
    rng = random.Random(seed)
    return [kovra.PyNewEpisode(" ".join(rng.choice(WORDS) for _ in range(rng.randint(12, 28))) + ".",
                               "user" if i % 2 == 0 else "assistant", f"session-{i // 50}", START + 30 * i)
            for i in range(count)]


def open_store(path: str, encrypted: bool) -> kovra.Kovra:
    return kovra.Kovra.open_encrypted(path, KEY) if encrypted else kovra.Kovra(path)


def run_side(folder: str, encrypted: bool, single: list, batch: list, queries: list[str]) -> dict[str, float]:
    tag = "enc" if encrypted else "plain"
    out = {}
    path = os.path.join(folder, f"{tag}-single.db")
    t = time.perf_counter()
    store = open_store(path, encrypted)
    out["open (new file), ms"] = (time.perf_counter() - t) * 1e3
    t = time.perf_counter()
    for e in single:
        store.store_episode(e)
    out["store_episode, per s"] = len(single) / (time.perf_counter() - t)
    store.close()

    path = os.path.join(folder, f"{tag}-batch.db")
    store = open_store(path, encrypted)
    t = time.perf_counter()
    store.store_episodes(batch)
    out["store_episodes, per s"] = len(batch) / (time.perf_counter() - t)
    store.close()
    t = time.perf_counter()
    store = open_store(path, encrypted)
    out["open (existing file), ms"] = (time.perf_counter() - t) * 1e3
    for reinforce in (True, False):
        times = []
        for text in queries:
            q = kovra.PyQuery(text, 10, reinforce=reinforce)
            t = time.perf_counter()
            store.query(q)
            times.append(time.perf_counter() - t)
        out[f"query p50, reinforce={reinforce}, ms"] = statistics.median(times) * 1e3
    store.close()
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--single", type=int, default=1000)
    parser.add_argument("--batch", type=int, default=10000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = random.Random(7)
    queries = [" ".join(rng.sample(RARE, rng.randint(1, 2))) for _ in range(args.queries)]
    results: dict[bool, list[dict[str, float]]] = {False: [], True: []}
    for r in range(args.repeat):
        single, batch = episodes(args.single, r), episodes(args.batch, 100 + r)
        for encrypted in ((False, True) if r % 2 == 0 else (True, False)):
            with tempfile.TemporaryDirectory() as folder:
                results[encrypted].append(run_side(folder, encrypted, single, batch, queries))
    print(f"{'measure':<36} {'plain':>10} {'encrypted':>10} {'enc/plain':>10}")
    for key in results[False][0]:
        plain = statistics.median(run[key] for run in results[False])
        enc = statistics.median(run[key] for run in results[True])
        print(f"{key:<36} {plain:>10.2f} {enc:>10.2f} {enc / plain:>10.2f}")


if __name__ == "__main__":
    main()
