"""Floor for the all-pairs similarity work of a transformation.

Times one float64 matrix product X @ X.T over n random vectors of `dims`
dimensions (the dot products of every pair, the least any all-pairs cosine
pass has to do), and prints one line:

    n=<n> dims=<dims> seconds=<wall time> cpu_seconds=<processor time> maxrss_kb=<peak resident set>

Like the transformation, which compares each pair once, the product is taken
as its upper triangle: numpy computes X @ X.T as a symmetric rank-k update
(half the multiplications of a general product). For large n it is taken in
blocks of rows, X[r:r+B] @ X[r:].T, so that the n x n result is never held at
once; the number of multiplications stays the same.

    python3 allpairs_floor.py N [DIMS]
"""

import resource
import sys
import time

import numpy as np

BLOCK_ROWS = 2048


def main() -> None:
    n = int(sys.argv[1])
    dims = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    rng = np.random.default_rng(7)
    x = rng.standard_normal((n, dims))
    checksum = 0.0
    start = time.perf_counter()
    cpu_start = time.process_time()
    if n <= BLOCK_ROWS:
        checksum = float((x @ x.T)[0, -1])
    else:
        for row in range(0, n, BLOCK_ROWS):
            block = x[row:row + BLOCK_ROWS] @ x[row:].T
            checksum += float(block[0, -1])
    seconds = time.perf_counter() - start
    cpu_seconds = time.process_time() - cpu_start
    maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"n={n} dims={dims} seconds={seconds:.6f} cpu_seconds={cpu_seconds:.6f} maxrss_kb={maxrss} checksum={checksum:.3f}")


if __name__ == "__main__":
    main()
