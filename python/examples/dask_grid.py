"""A grid of 10^9 points (31623 x 31623), evaluated chunk by chunk on a local
cluster of worker processes with Dask's progress bar. No chunk of the grid
is kept, and x and y are never materialised in the grid's shape: e(x, y) on
Dask arrays is lazy (it goes through e.ufunc), each chunk broadcasts a
column of x against a row of y, and the three reductions read each chunk
as it is made. Memory is not "a few chunks": the minimum, the maximum and
the mean are computed at once from the same chunks (32 MB per 2000 x 2000
chunk), and Dask holds many chunks and their partial results in flight, so
the peak grows with the threads and the square of the chunk side. Measured
(resident memory of the example and its workers, 15 cores, two workers of
7 threads): 7.8 GB with chunks of 2000, 3.5 GB with chunks of 1000 (the
second argument).

    PYTHONPATH=build/python /usr/bin/python3 python/examples/dask_grid.py [side [chunk]]
"""

import os
import sys

import dask.array as da
import distributed

import quorlin


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 31623
    chunk = min(int(sys.argv[2]) if len(sys.argv) > 2 else 2000, side)
    e = quorlin.Expression("sin(x*y) + cos(x-y)*x/(y+1)")
    x = da.linspace(-5, 5, side, chunks=chunk)[:, None]
    y = da.linspace(0, 10, side, chunks=chunk)[None, :]
    grid = e(x, y)  # a lazy dask array of shape (side, side)

    # The cores this process may run on (its affinity mask, which taskset,
    # cgroups and batch systems set), not all the machine's.
    cores = len(os.sched_getaffinity(0))
    workers = min(2, cores)
    print(f"{workers} workers x {max(1, cores // workers)} threads", flush=True)
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=max(1, cores // workers),
                                  processes=True, host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        futures = client.compute([grid.min(), grid.max(), grid.mean()])
        distributed.progress(futures)
        low, high, mean = client.gather(futures)
    print(f"\n{side}x{side} = {side * side} points: min {low:.6f}, max {high:.6f}, mean {mean:.6f}")


if __name__ == "__main__":
    main()
