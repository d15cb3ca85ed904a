"""A grid of 10^9 points (31623 x 31623), evaluated chunk by chunk on a local
cluster of worker processes with Dask's progress bar. No chunk of the grid
is kept: each is reduced to its minimum, maximum and mean, so the workers
hold a few chunks of 2000 x 2000 points at a time, and x and y are never
materialised in the grid's shape (each chunk broadcasts a column of x
against a row of y).

    PYTHONPATH=build/python /usr/bin/python3 python/examples/dask_grid.py [side]
"""

import functools
import os
import sys

import dask.array as da
import distributed

import quorlin


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 31623
    chunk = min(2000, side)
    e = quorlin.Expression("sin(x*y) + cos(x-y)*x/(y+1)")
    x = da.linspace(-5, 5, side, chunks=chunk)[:, None]
    y = da.linspace(0, 10, side, chunks=chunk)[None, :]
    grid = da.map_blocks(functools.partial(e, threads=1), x, y, dtype="f8")

    workers = 2
    cores = os.cpu_count() or 2
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=max(1, cores // workers),
                                  processes=True, host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        futures = client.compute([grid.min(), grid.max(), grid.mean()])
        distributed.progress(futures)
        low, high, mean = client.gather(futures)
    print(f"\n{side}x{side} = {side * side} points: min {low:.6f}, max {high:.6f}, mean {mean:.6f}")


if __name__ == "__main__":
    main()
