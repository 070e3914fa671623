"""Floor for the all-pairs similarity work of a transformation.

The transformation computes the dot products of every pair of unit-length
vectors twice: once over every semantic node (deduplication) and once over
the uncategorized ones (category discovery; in the benchmark's store, all of
them). Each pass is one float32 product X @ X.T taken as its upper triangle
in blocks of rows, X[r:r+B] @ X[r:].T, so that the n x n result is never held
at once. This script times those two passes with numpy on OpenBLAS (all of
its threads, as the module's own calls use) over n random vectors of `dims`
dimensions (the time of a product does not depend on the values), repeats
that `repeats` times and prints the medians on one line:

    n=<n> dims=<dims> seconds=<wall> cpu_seconds=<processor> maxrss_kb=<peak RSS> kernel=<OpenBLAS kernel>

    python3 allpairs_floor.py N [DIMS] [REPEATS]
"""

import resource
import statistics
import sys
import time

import numpy as np

BLOCK_ROWS = 1024
PASSES = 2


def openblas_kernel() -> str:
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "unknown"
    for pool in threadpool_info():
        if pool.get("internal_api") == "openblas":
            return f"{pool.get('architecture')}x{pool.get('num_threads')}"
    return "not-openblas"


def one_pass(x: np.ndarray) -> float:
    checksum = 0.0
    for row in range(0, x.shape[0], BLOCK_ROWS):
        block = x[row:row + BLOCK_ROWS] @ x[row:].T
        checksum += float(block[0, -1])
    return checksum


def main() -> None:
    n = int(sys.argv[1])
    dims = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    rng = np.random.default_rng(7)
    x = rng.standard_normal((n, dims)).astype(np.float32)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    walls, cpus = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        cpu_start = time.process_time()
        for _ in range(PASSES):
            one_pass(x)
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - cpu_start)
    maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"n={n} dims={dims} seconds={statistics.median(walls):.6f} cpu_seconds={statistics.median(cpus):.6f} "
          f"maxrss_kb={maxrss} kernel={openblas_kernel()}")


if __name__ == "__main__":
    main()
