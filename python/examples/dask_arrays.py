"""A formula over chunked Dask arrays, with the same values as evaluating it
over the whole arrays at once: first on Dask's threaded scheduler, then on a
local cluster of worker processes, to which the Expression travels pickled.

    PYTHONPATH=build/python /usr/bin/python3 python/examples/dask_arrays.py

Dask already runs one task per worker thread, so each task evaluates its
block with threads=1: with the default threads=0 every task would start work
on all cores at once and the workers would oversubscribe the machine.
"""

import functools
import os

import dask
import dask.array as da
import distributed
import numpy as np

import quorlin


def main():
    e = quorlin.Expression("sin(x)*cos(y) + x/(y+1)")
    x = np.linspace(0, 10, 4_000_000).reshape(2000, 2000)
    y = np.linspace(0, 5, 4_000_000).reshape(2000, 2000)
    X = da.from_array(x, chunks=(500, 500))
    Y = da.from_array(y, chunks=(500, 500))
    direct = e(x, y)

    one_thread = functools.partial(e, threads=1)
    with dask.config.set(scheduler="threads"):
        threaded = da.map_blocks(one_thread, X, Y, dtype="f8").compute()
    print("threaded scheduler: equal to direct evaluation:", np.array_equal(threaded, direct))

    workers = 2
    cores = os.cpu_count() or 2
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=max(1, cores // workers),
                                  processes=True, host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        clustered = da.map_blocks(one_thread, X, Y, dtype="f8").compute()
    print(f"{workers} worker processes: equal to direct evaluation:", np.array_equal(clustered, direct))


if __name__ == "__main__":
    main()
