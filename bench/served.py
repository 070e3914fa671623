"""Serving speed as an outside user measures it, beside hnswlib and numpy.

The setup: N conversation turns with 384-d clustered unit vectors, stored by
`store_episodes` in batches of 1,000 with their embeddings; the store closed
(no query made while writing). Then:

1. `first query`: R rounds, each a fresh interpreter that opens the store and
   runs one vector-only query (exact search, the default), beside a fresh
   interpreter that loads the same vectors from an `.npy` file and multiplies
   once (`X @ q`, then the best 10). Round 1 is the first open after the
   ingestion. Printed: each side's time per round, medians and the ratio.
2. `served`: the store reopened, `set_vector_index("hnsw", m=16,
   ef_construction=100, ef=64)`, then whole `Kovra.query` calls with empty
   text, `weights=[0, 1, 0]`, `match="any"`, `reinforce=False` and the
   embedding a numpy float32 array (and, beside it, the same as a list);
   hnswlib built on the same vectors with the same settings answers the same
   queries (`knn_query`, k=10), the three taking turns in a shuffled order
   per query. p50 of each and ratio.

    PYTHONPATH=build/python /usr/bin/python3 bench/served.py [--size 20000] [--rounds 5] [--queries 300]
"""
from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import hnswlib
import numpy as np

import kovra

DIMS = 384
T0 = 1_700_000_000

KOVRA_ROUND = r"""
import json, sys, time
import numpy as np
import kovra
q = np.load(sys.argv[2])[0]
start = time.perf_counter()
store = kovra.Kovra(sys.argv[1])
store.query(kovra.PyQuery("", 10, embedding=q, weights=[0.0, 1.0, 0.0], match="any", reinforce=False))
print(json.dumps(time.perf_counter() - start))
store.close()
"""

NUMPY_ROUND = r"""
import json, sys, time
import numpy as np
q = np.load(sys.argv[2])[0]
start = time.perf_counter()
x = np.load(sys.argv[1])
scores = x @ q
best = np.argpartition(-scores, 10)[:10]
best = best[np.argsort(-scores[best])]
print(json.dumps(time.perf_counter() - start))
"""


def clustered_unit(count, queries, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((max(1, (count + queries) // 100), DIMS), dtype=np.float32)
    data = centres[rng.integers(0, len(centres), count + queries)]
    data = data + 0.2 * rng.standard_normal(data.shape, dtype=np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    return np.ascontiguousarray(data[:count]), np.ascontiguousarray(data[count:])


def turn_text(n):
    topics = ("my sister's wedding in June", "the hiking trip", "a new job at the museum", "the cat's vet visit",
              "learning the piano", "our move to Lisbon", "the pottery class", "Caroline's support group")
    return f"Turn {n}: I keep thinking about {topics[n % len(topics)]}, it went better than I expected."


def timed_round(code, *args):
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, check=True,
                          timeout=600)
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--queries", type=int, default=300)
    args = parser.parse_args()
    data, queries = clustered_unit(args.size, args.queries, seed=7)
    with tempfile.TemporaryDirectory(prefix="kovra-served-") as folder:
        path = os.path.join(folder, "store.db")
        matrix, query_file = os.path.join(folder, "x.npy"), os.path.join(folder, "q.npy")
        np.save(matrix, data)
        np.save(query_file, queries[:1])
        store = kovra.Kovra(path)
        start = time.perf_counter()
        for first in range(0, args.size, 1000):
            store.store_episodes([kovra.PyNewEpisode(turn_text(first + i), "user", f"s{(first + i) // 300}",
                                                     T0 + first + i, embedding=v)
                                  for i, v in enumerate(data[first:first + 1000])])
        ingested = time.perf_counter() - start
        start = time.perf_counter()
        store.close()
        print(f"{args.size:,} turns x {DIMS}: stored in {ingested:.1f} s, closed in "
              f"{time.perf_counter() - start:.2f} s (saved vector copy: {os.path.exists(path + '-vectors')})",
              flush=True)

        kovra_first, numpy_first = [], []
        for round_ in range(args.rounds):
            kovra_first.append(timed_round(KOVRA_ROUND, path, query_file))
            numpy_first.append(timed_round(NUMPY_ROUND, matrix, query_file))
            print(f"  round {round_ + 1}: open + first query {kovra_first[-1] * 1e3:.1f} ms | numpy load + "
                  f"multiply {numpy_first[-1] * 1e3:.1f} ms | ratio {kovra_first[-1] / numpy_first[-1]:.2f}",
                  flush=True)
        k, n = statistics.median(kovra_first), statistics.median(numpy_first)
        print(f"first query: median {k * 1e3:.1f} ms vs numpy {n * 1e3:.1f} ms, ratio {k / n:.2f}; "
              f"worst round ratio {max(a / b for a, b in zip(kovra_first, numpy_first)):.2f}", flush=True)

        store = kovra.Kovra(path)
        start = time.perf_counter()
        store.set_vector_index("hnsw", m=16, ef_construction=100, ef=64)
        store.query(kovra.PyQuery("", 10, embedding=queries[0], weights=[0.0, 1.0, 0.0], match="any",
                                  reinforce=False))
        built = time.perf_counter() - start
        start = time.perf_counter()
        index = hnswlib.Index(space="ip", dim=DIMS)
        index.init_index(max_elements=len(data), M=16, ef_construction=100)
        index.add_items(data)
        index.set_ef(64)
        index.set_num_threads(1)
        print(f"hnsw built: kovra {built:.1f} s, hnswlib {time.perf_counter() - start:.1f} s", flush=True)
        times: dict[str, list[float]] = {"kovra numpy": [], "kovra list": [], "hnswlib": []}
        lists = [q.tolist() for q in queries]

        def ask(side, i):
            if side == "hnswlib":
                return lambda: index.knn_query(queries[i], k=10)
            embedding = queries[i] if side == "kovra numpy" else lists[i]
            return lambda: store.query(kovra.PyQuery("", 10, embedding=embedding, weights=[0.0, 1.0, 0.0],
                                                     match="any", reinforce=False))

        order = random.Random(5)
        for _ in range(2):
            for i in range(len(queries)):
                sides = list(times)
                order.shuffle(sides)   # no side always runs after the same other
                for side in sides:
                    call = ask(side, i)
                    start = time.perf_counter()
                    call()
                    times[side].append(time.perf_counter() - start)
        p50 = {name: statistics.median(t) for name, t in times.items()}
        print("served p50: " + " | ".join(f"{name} {v * 1e3:.3f} ms" for name, v in p50.items())
              + f" | numpy / hnswlib {p50['kovra numpy'] / p50['hnswlib']:.2f}", flush=True)
        store.close()


if __name__ == "__main__":
    main()
