"""Vector search in kovra beside what users would pick instead: numpy, FAISS
(exact and HNSW) and hnswlib, all Debian packages, on the same vectors.

For each size: N clustered 384-dimensional vectors (one cluster centre per
100 vectors, noise of a fifth of the centre's scale) stored as episodes, and
200 held-out queries from the same clusters. Ground truth is the exact top 10
by cosine similarity (numpy, float64). Every system answers the same queries;
the systems take turns query by query (interleaved), so that the machine's
load falls on all of them alike. Printed per system: build time, p50 and p95
of one query, recall@10 against the ground truth, the process's resident
memory added by building it, and its size on disk.

kovra is queried through `Kovra.query` with weights [0, 1, 0] and a text that
matches nothing (the vector channel alone), on a read-only handle of the file
(no writes of being retrieved): once with the exact scan and once with
`set_vector_index("hnsw")` (m=16, ef_construction=200, ef=64). FAISS HNSW and
hnswlib get the same parameters. Also printed: the first query after opening
the store beside the median of the next ones (the cold start).

    PYTHONPATH=build/python /usr/bin/python3 bench/peers.py [--sizes 10000 100000] [--queries 200] [--skip faiss-hnsw]
"""
from __future__ import annotations

import argparse
import ctypes
import gc
import os
import shutil
import statistics
import tempfile
import time

# OpenBLAS's workers sleep at once after each call instead of spinning, so
# that numpy's floor does not hold the cores the other sides need between its
# turns (see the README's note on vector_bench).
os.environ.setdefault("OPENBLAS_THREAD_TIMEOUT", "4")

import faiss
import hnswlib
import numpy as np

import kovra

DIMS = 384
T0 = 1_700_000_000
M, EF_CONSTRUCTION, EF = 16, 200, 64
THREADS = 2


def rss_bytes() -> int:
    """Resident memory, after handing freed heap back to the system (so that an earlier side's frees do not
    hide a later side's allocations)."""
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def clustered(count: int, queries: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((max(1, (count + queries) // 100), DIMS), dtype=np.float32)
    which = rng.integers(0, len(centres), count + queries)
    data = centres[which] + 0.2 * rng.standard_normal((count + queries, DIMS), dtype=np.float32)
    return np.ascontiguousarray(data[:count]), np.ascontiguousarray(data[count:])


def unit(x: np.ndarray) -> np.ndarray:
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def percentile(times: list[float], p: float) -> float:
    ordered = sorted(times)
    return ordered[min(len(ordered) - 1, int(round(p * (len(ordered) - 1))))]


def recall(found: list[list[int]], truth: np.ndarray) -> float:
    hits = sum(len(set(f[:10]) & set(t[:10].tolist())) for f, t in zip(found, truth))
    return hits / (10 * len(truth))


class System:
    """One side: a name, its build time, memory and disk, and a query function returning row numbers."""

    def __init__(self, name, query, build_s, memory, disk):
        self.name, self.query, self.build_s, self.memory, self.disk = name, query, build_s, memory, disk
        self.times: list[float] = []
        self.found: list[list[int]] = []


def build_numpy(data):
    before = rss_bytes()
    start = time.perf_counter()
    matrix = unit(data)
    built = time.perf_counter() - start

    def query(q):
        scores = matrix @ (q / np.linalg.norm(q))
        top = np.argpartition(-scores, 10)[:10]
        return top[np.argsort(-scores[top])].tolist()
    return System("numpy (exact)", query, built, rss_bytes() - before, matrix.nbytes)


def build_faiss_flat(data):
    before = rss_bytes()
    start = time.perf_counter()
    index = faiss.IndexFlatIP(DIMS)
    index.add(unit(data))
    built = time.perf_counter() - start

    def query(q):
        return index.search(unit(q[None, :]), 10)[1][0].tolist()
    return System("FAISS flat (exact)", query, built, rss_bytes() - before, len(faiss.serialize_index(index)))


def build_faiss_hnsw(data):
    before = rss_bytes()
    start = time.perf_counter()
    index = faiss.IndexHNSWFlat(DIMS, M, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    index.add(unit(data))
    index.hnsw.efSearch = EF
    built = time.perf_counter() - start

    def query(q):
        return index.search(unit(q[None, :]), 10)[1][0].tolist()
    return System("FAISS HNSW", query, built, rss_bytes() - before, len(faiss.serialize_index(index)))


def build_hnswlib(data, folder):
    before = rss_bytes()
    start = time.perf_counter()
    index = hnswlib.Index(space="cosine", dim=DIMS)
    index.init_index(max_elements=len(data), ef_construction=EF_CONSTRUCTION, M=M)
    index.add_items(data, np.arange(len(data)), num_threads=THREADS)
    index.set_ef(EF)
    built = time.perf_counter() - start
    path = os.path.join(folder, "hnswlib.bin")
    index.save_index(path)
    disk = os.path.getsize(path)
    os.remove(path)

    def query(q):
        return index.knn_query(q, k=10)[0][0].tolist()
    return System("hnswlib", query, built, rss_bytes() - before, disk)


def kovra_query_function(store, row_of_id):
    def query(q):
        found = store.query(kovra.PyQuery("zzqx", 10, embedding=q, weights=[0.0, 1.0, 0.0], now=T0))
        return [row_of_id[m.node_id] for m in found]
    return query


def fill_store(path, data):
    store = kovra.Kovra(path)
    start = time.perf_counter()
    ids: list[int] = []
    for first in range(0, len(data), 1000):
        batch = data[first:first + 1000]
        ids += store.store_episodes([kovra.PyNewEpisode(f"turn {first + i}", "user", f"s{(first + i) // 50}", T0,
                                                        embedding=v) for i, v in enumerate(batch)])
    ingested = time.perf_counter() - start
    return store, {episode: row for row, episode in enumerate(ids)}, ingested


def cold_start(path, queries, row_of_id):
    """The first query after opening, and the median of the next nine."""
    store = kovra.Kovra(path, read_only=True)
    query = kovra_query_function(store, row_of_id)
    times = []
    for q in queries[:10]:
        start = time.perf_counter()
        query(q)
        times.append(time.perf_counter() - start)
    store.close()
    return times[0], statistics.median(times[1:])


def run_size(count: int, queries_count: int, folder: str, skip: set[str]) -> None:
    faiss.omp_set_num_threads(THREADS)
    data, queries = clustered(count, queries_count, seed=count)
    truth = np.argsort(-(unit(data).astype(np.float64) @ unit(queries).astype(np.float64).T).T, axis=1)[:, :10]
    path = os.path.join(folder, f"store-{count}.db")
    writer, row_of_id, ingested = fill_store(path, data)
    writer.close()
    # The exact side gets a copy of its own: a handle on the file the HNSW
    # index is chosen for follows that choice at its next query.
    exact_path = os.path.join(folder, f"store-{count}-exact.db")
    shutil.copyfile(path, exact_path)
    file_exact = os.path.getsize(exact_path)

    systems = []
    before = rss_bytes()
    exact_store = kovra.Kovra(exact_path, read_only=True)
    query_exact = kovra_query_function(exact_store, row_of_id)
    start = time.perf_counter()
    query_exact(queries[0])  # loads the copy
    systems.append(System("kovra exact", query_exact, time.perf_counter() - start, rss_bytes() - before, file_exact))
    exact_cold = cold_start(exact_path, queries, row_of_id)

    writer = kovra.Kovra(path)
    start = time.perf_counter()
    writer.set_vector_index("hnsw", m=M, ef_construction=EF_CONSTRUCTION, ef=EF, exact_below=0)
    hnsw_build = time.perf_counter() - start
    writer.close()
    file_hnsw = os.path.getsize(path)
    before = rss_bytes()
    hnsw_store = kovra.Kovra(path, read_only=True)
    query_hnsw = kovra_query_function(hnsw_store, row_of_id)
    query_hnsw(queries[0])  # loads the graph
    systems.append(System("kovra HNSW", query_hnsw, hnsw_build, rss_bytes() - before, file_hnsw))
    hnsw_cold = cold_start(path, queries, row_of_id)

    systems.append(build_numpy(data))
    systems.append(build_faiss_flat(data))
    if "faiss-hnsw" not in skip:
        systems.append(build_faiss_hnsw(data))
    systems.append(build_hnswlib(data, folder))
    faiss.omp_set_num_threads(1)  # one query at a time: threads only add their start-up

    for q in queries:
        for system in systems:
            start = time.perf_counter()
            found = system.query(q)
            system.times.append(time.perf_counter() - start)
            system.found.append(found)

    print(f"\n{count:,} vectors x {DIMS}, {queries_count} queries (kovra ingestion {count / ingested:,.0f}/s)")
    print(f"{'system':20} {'build s':>8} {'p50 ms':>8} {'p95 ms':>8} {'recall@10':>9} {'memory MB':>9} {'disk MB':>8}")
    for s in systems:
        print(f"{s.name:20} {s.build_s:8.2f} {1e3 * statistics.median(s.times):8.3f} "
              f"{1e3 * percentile(s.times, 0.95):8.3f} {recall(s.found, truth):9.3f} {s.memory / 1e6:9.1f} "
              f"{s.disk / 1e6:8.1f}")
    by_name = {s.name: statistics.median(s.times) for s in systems}
    print("ratios of p50: kovra exact / numpy %.2f, / FAISS flat %.2f; kovra HNSW / hnswlib %.2f, / FAISS HNSW %s"
          % (by_name["kovra exact"] / by_name["numpy (exact)"], by_name["kovra exact"] / by_name["FAISS flat (exact)"],
             by_name["kovra HNSW"] / by_name["hnswlib"],
             "%.2f" % (by_name["kovra HNSW"] / by_name["FAISS HNSW"]) if "FAISS HNSW" in by_name else "(skipped)"))
    print("first query after opening / median of the next nine: exact %.1f / %.2f ms, HNSW %.1f / %.2f ms"
          % (1e3 * exact_cold[0], 1e3 * exact_cold[1], 1e3 * hnsw_cold[0], 1e3 * hnsw_cold[1]))
    assert exact_store.vector_index()["kind"] == "exact" and hnsw_store.vector_index()["kind"] == "hnsw"
    exact_store.close()
    hnsw_store.close()
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000])
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--skip", nargs="*", default=[], choices=["faiss-hnsw"],
                        help="leave a side out (FAISS HNSW's build is the slowest on two cores)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kovra-peers-") as folder:
        for count in args.sizes:
            run_size(count, args.queries, folder, set(args.skip))
            gc.collect()


if __name__ == "__main__":
    main()
