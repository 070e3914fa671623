"""Many queries at once: `Kovra.query_many` beside FAISS's exact index
searching all the queries in one call (IndexFlatIP over unit vectors, one
matrix product), on the same vectors as bench/peers.py (clustered,
384-dimensional, stored as episodes).

kovra answers vector-only queries (weights [0, 1, 0], a text that matches
nothing, reinforce=False): the copy screens all of them in one matrix
product, then each query loads its ten results from the store. The two
sides take turns, each repetition timing one call over every query; printed
are the medians of the per-query cost, their ratio, and recall@10 of kovra
against FAISS (1.000: the same answers). Also printed: kovra one query at a
time over the same queries.

    PYTHONPATH=build/python /usr/bin/python3 bench/query_many.py [--sizes 10000 100000] [--queries 200] [--repeat 5]
"""
from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

from peers import T0, THREADS, clustered, fill_store, recall, unit

import faiss
import kovra


def run_size(count: int, queries_count: int, repeat: int, folder: str) -> None:
    faiss.omp_set_num_threads(THREADS)
    data, queries = clustered(count, queries_count, seed=count)
    path = os.path.join(folder, f"store-{count}.db")
    writer, row_of_id, _ = fill_store(path, data)
    writer.close()
    store = kovra.Kovra(path)
    asked = [kovra.PyQuery("zzqx", 10, embedding=q, weights=[0.0, 1.0, 0.0], now=T0, reinforce=False)
             for q in queries]
    index = faiss.IndexFlatIP(data.shape[1])
    index.add(unit(data))
    units = unit(queries)
    store.query(asked[0])  # loads the copy

    times: dict[str, list[float]] = {"kovra query_many": [], "FAISS flat, batched": [], "kovra query, one by one": []}
    found_kovra = found_faiss = None
    for _ in range(repeat):
        start = time.perf_counter()
        answers = store.query_many(asked)
        times["kovra query_many"].append((time.perf_counter() - start) / queries_count)
        found_kovra = [[row_of_id[m.node_id] for m in answer] for answer in answers]
        start = time.perf_counter()
        found_faiss = index.search(units, 10)[1]
        times["FAISS flat, batched"].append((time.perf_counter() - start) / queries_count)
        start = time.perf_counter()
        for q in asked:
            store.query(q)
        times["kovra query, one by one"].append((time.perf_counter() - start) / queries_count)
    store.close()
    os.remove(path)

    print(f"\n{count:,} vectors x {data.shape[1]}, {queries_count} queries per call, medians of {repeat}")
    for name, values in times.items():
        print(f"{name:26} {1e3 * statistics.median(values):8.3f} ms per query")
    kovra_ms, faiss_ms = (statistics.median(times[k]) for k in ("kovra query_many", "FAISS flat, batched"))
    print(f"query_many / FAISS batched {kovra_ms / faiss_ms:.2f}; recall@10 of kovra against FAISS "
          f"{recall(found_kovra, found_faiss):.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        for count in args.sizes:
            run_size(count, args.queries, args.repeat, folder)


if __name__ == "__main__":
    main()
