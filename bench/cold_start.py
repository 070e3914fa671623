"""The first vector query after opening a store, beside the tenth.

A store of N episodes with 384-d vectors is written once (plain, and with
`--encrypted` also encrypted); then each round starts a fresh interpreter
that opens the store and times its first ten vector-only queries
(`weights=[0, 1, 0]`), so that every round begins with no copy of the
vectors in the process. Before each round the store's files are read once,
so that the operating system's file cache holds them as it would for an
agent restarted on the same machine (this machine's kernel otherwise evicts
idle files within seconds); with `--drop-caches` (root) the cache is
emptied instead, and the first query reads from the disk. Printed per
store: the open, the first query, the median of queries 2-10, and the first
over that median, as medians over the rounds. Three stores take turns: a
plain one with its saved copy of the vectors (`PATH-vectors`, made by the
first round), the same store with that copy removed before every round (the
vectors read from the table, as before there was a saved copy), and with
`--encrypted` an encrypted one (which never keeps a saved copy).

    PYTHONPATH=build/python /usr/bin/python3 bench/cold_start.py [--vectors N] [--rounds R] [--encrypted]
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

import kovra

DIMS = 384
KEY = "cold start bench key"

ROUND = r"""
import json, sys, time
import numpy as np
import kovra
path, key = sys.argv[1], sys.argv[2] or None
queries = np.random.default_rng(1).standard_normal((10, 384)).astype(np.float32)
start = time.perf_counter()
store = kovra.Kovra.open_encrypted(path, key) if key else kovra.Kovra(path)
opened = time.perf_counter() - start
times = []
for q in queries:
    start = time.perf_counter()
    store.query(kovra.PyQuery("", 10, embedding=q.tolist(), weights=[0.0, 1.0, 0.0], reinforce=False))
    times.append(time.perf_counter() - start)
store.close()
print(json.dumps([opened] + times))
"""


def write_store(path: str, count: int, key: str | None) -> None:
    rng = np.random.default_rng(7)
    store = kovra.Kovra.open_encrypted(path, key) if key else kovra.Kovra(path)
    for first in range(0, count, 1000):
        vectors = rng.standard_normal((min(1000, count - first), DIMS)).astype(np.float32)
        store.store_episodes([kovra.PyNewEpisode(f"turn {first + i}", "user", f"s{(first + i) // 50}", 1_700_000_000,
                                                 embedding=v.tolist()) for i, v in enumerate(vectors)])
    store.close()


def prepare_cache(path: str, drop: bool) -> None:
    if drop:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as control:
            control.write("3\n")
        return
    for suffix in ("", "-wal", "-vectors"):
        if os.path.exists(path + suffix):
            with open(path + suffix, "rb") as f:
                while f.read(1 << 24):
                    pass


def one_round(path: str, key: str | None) -> list[float]:
    child = subprocess.run([sys.executable, "-c", ROUND, path, key or ""], capture_output=True, text=True,
                           check=True, env=dict(os.environ))
    return json.loads(child.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vectors", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--encrypted", action="store_true")
    parser.add_argument("--drop-caches", action="store_true")
    args = parser.parse_args()
    kinds = [("plain", None), ("plain, no saved copy", None)] + ([("encrypted", KEY)] if args.encrypted else [])
    with tempfile.TemporaryDirectory() as folder:
        plain = os.path.join(folder, "plain.db")
        write_store(plain, args.vectors, None)
        paths = {"plain": plain, "plain, no saved copy": plain}
        if args.encrypted:
            paths["encrypted"] = os.path.join(folder, "encrypted.db")
            write_store(paths["encrypted"], args.vectors, KEY)
        one_round(plain, None)   # saves the copy
        results: dict[str, list[list[float]]] = {name: [] for name, _ in kinds}
        for _ in range(args.rounds):
            for name, key in kinds:   # the stores in turn
                if name == "plain, no saved copy" and os.path.exists(plain + "-vectors"):
                    os.rename(plain + "-vectors", plain + "-vectors.aside")
                prepare_cache(paths[name], args.drop_caches)
                results[name].append(one_round(paths[name], key))
                if name == "plain, no saved copy":   # the round saved a fresh one: keep the first
                    os.replace(plain + "-vectors.aside", plain + "-vectors")
        print(f"{args.vectors:,} vectors x {DIMS}, {args.rounds} rounds, medians, file cache "
              + ("emptied" if args.drop_caches else "warm"))
        print(f"{'store':22} {'open ms':>8} {'first ms':>9} {'next ms':>8} {'first/next':>10}")
        for name, _ in kinds:
            rounds = results[name]
            opened = statistics.median(r[0] for r in rounds)
            first = statistics.median(r[1] for r in rounds)
            following = statistics.median(statistics.median(r[2:]) for r in rounds)
            print(f"{name:22} {1e3 * opened:8.1f} {1e3 * first:9.1f} {1e3 * following:8.2f} {first / following:10.1f}")


if __name__ == "__main__":
    main()
