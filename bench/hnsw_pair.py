"""kovra's approximate index beside hnswlib alone, at several `ef`.

The same clustered vectors as `peers.py` (`clustered`, the same seed per
size) stored as episodes; the graph chosen with m=16, ef_construction=200;
hnswlib built on the same vectors with the same parameters. Only these two
are in memory, and they take turns query by query: kovra's whole
`Kovra.query` (vector channel alone, read-only handle) and hnswlib's
`knn_query`. For each `ef` (changed on the store with `set_vector_index`,
which rebuilds nothing): p50, p95 over the rounds, recall@10 against the
exact top ten, and the ratio of the p50s.

    PYTHONPATH=build/python /usr/bin/python3 bench/hnsw_pair.py [--size 1000000] [--ef 64 128] [--rounds 3]
"""
from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

import hnswlib
import numpy as np

import kovra
from peers import DIMS, EF_CONSTRUCTION, M, T0, clustered, fill_store, percentile, unit


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1_000_000)
    parser.add_argument("--ef", type=int, nargs="+", default=[64, 128])
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    data, queries = clustered(args.size, args.queries, seed=args.size)
    truth = np.argsort(-(unit(data).astype(np.float64) @ unit(queries).astype(np.float64).T).T, axis=1)[:, :10]
    with tempfile.TemporaryDirectory(prefix="kovra-hnsw-pair-") as folder:
        path = os.path.join(folder, "store.db")
        writer, row_of_id, _ = fill_store(path, data)
        start = time.perf_counter()
        writer.set_vector_index("hnsw", m=M, ef_construction=EF_CONSTRUCTION, ef=args.ef[0], exact_below=0)
        print(f"{args.size:,} x {DIMS}: kovra graph built in {time.perf_counter() - start:.1f} s", flush=True)
        start = time.perf_counter()
        index = hnswlib.Index(space="cosine", dim=DIMS)
        index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION)
        index.set_num_threads(2)
        index.add_items(data)
        index.set_num_threads(1)
        print(f"hnswlib built in {time.perf_counter() - start:.1f} s", flush=True)
        del data
        reader = kovra.Kovra(path, read_only=True)
        asked = [kovra.PyQuery("zzqx", 10, embedding=q, weights=[0.0, 1.0, 0.0], now=T0) for q in queries]
        for ef in args.ef:
            writer.set_vector_index("hnsw", m=M, ef_construction=EF_CONSTRUCTION, ef=ef, exact_below=0)
            index.set_ef(ef)
            reader.query(asked[0])
            times: dict[str, list[float]] = {"kovra": [], "hnswlib": []}
            hits = {"kovra": 0, "hnswlib": 0}
            for round_ in range(args.rounds):
                for q, question, best in zip(queries, asked, truth):
                    start = time.perf_counter()
                    found = reader.query(question)
                    times["kovra"].append(time.perf_counter() - start)
                    start = time.perf_counter()
                    labels = index.knn_query(q, k=10)[0][0]
                    times["hnswlib"].append(time.perf_counter() - start)
                    if round_ == 0:
                        hits["kovra"] += len({row_of_id[m.node_id] for m in found} & set(best.tolist()))
                        hits["hnswlib"] += len(set(labels.tolist()) & set(best.tolist()))
            p50 = {name: statistics.median(t) for name, t in times.items()}
            print(f"ef {ef}: " + " | ".join(
                f"{name} p50 {1e3 * p50[name]:.3f} ms p95 {1e3 * percentile(times[name], 0.95):.3f} ms "
                f"recall@10 {hits[name] / (10 * len(queries)):.3f}" for name in times)
                + f" | ratio {p50['kovra'] / p50['hnswlib']:.2f}", flush=True)
        reader.close()
        writer.close()


if __name__ == "__main__":
    main()
