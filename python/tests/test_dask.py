"""Dask evaluates an Expression over chunked arrays, block by block, with the
same values as a direct evaluation: on the threaded scheduler and on a local
cluster of worker processes, which receive the Expression pickled."""

import functools

import numpy as np
import pytest

import quorlin
from conftest import same

pytestmark = pytest.mark.dask
da = pytest.importorskip("dask.array")

CASES = [
    ("sin(x)*cos(y) + x/(y+1)", "global"),
    ("hypot(x, y) - fmod(x, y+3)", "standard"),
]


def chunked():
    x = np.linspace(-4, 4, 3000).reshape(60, 50)
    y = np.linspace(0, 3, 3000).reshape(60, 50)[::-1]
    return x, y, da.from_array(x, chunks=(16, 20)), da.from_array(y, chunks=(16, 20))


@pytest.mark.parametrize("text,functions", CASES)
def test_threaded_scheduler(text, functions):
    import dask

    e = quorlin.Expression(text, functions=functions)
    x, y, X, Y = chunked()
    with dask.config.set(scheduler="threads"):
        got = da.map_blocks(e, X, Y, dtype="f8").compute()
        grid = da.map_blocks(e, X[:, :1], Y[:1, :], dtype="f8").compute()
    assert same(got, e(x, y))
    assert same(grid, e(x[:, :1], y[:1, :]))


def test_local_cluster_with_two_worker_processes():
    distributed = pytest.importorskip("distributed")
    x, y, X, Y = chunked()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        for text, functions in CASES:
            e = quorlin.Expression(text, functions=functions)
            one_thread = functools.partial(e, threads=1)
            got = da.map_blocks(one_thread, X, Y, dtype="f8").compute()
            assert same(got, e(x, y))
            assert same(da.map_blocks(e, X, Y, dtype="f8").compute(), e(x, y))


@pytest.mark.parametrize("script,args", [("dask_arrays.py", []), ("dask_grid.py", ["3000"])])
def test_examples_run(script, args):
    import subprocess
    import sys

    from conftest import SOURCE_ROOT

    path = SOURCE_ROOT / "python" / "examples" / script
    run = subprocess.run([sys.executable, str(path)] + args, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    if script == "dask_arrays.py":
        assert run.stdout.count("equal to direct evaluation: True") == 2
    else:
        assert "3000x3000 = 9000000 points" in run.stdout


@pytest.mark.parametrize("text,functions", CASES)
def test_a_call_with_dask_arrays_is_lazy_on_the_threaded_scheduler(text, functions):
    import dask

    e = quorlin.Expression(text, functions=functions)
    x, y, X, Y = chunked()
    lazy = e(X, Y)
    grid = e(X[:, :1], Y[:1, :])
    mixed = e(X, 2.0)
    assert all(isinstance(r, da.Array) for r in (lazy, grid, mixed))
    assert lazy.chunks == X.chunks and lazy.dtype == np.float64 and grid.shape == (60, 50)
    with dask.config.set(scheduler="threads"):
        assert same(lazy.compute(), e(x, y))
        assert same(grid.compute(), e(x[:, :1], y[:1, :]))
        assert same(mixed.compute(), e(x, 2.0))
        assert same(e(X.astype(np.float32), Y.astype(np.float32)).compute(), e.ufunc(x.astype(np.float32),
                                                                                  y.astype(np.float32)))
        # Reductions of the lazy result stay lazy until computed.
        assert np.isclose(lazy.mean().compute(), e(x, y).mean(), rtol=1e-13, atol=0)


def test_a_lazy_call_on_a_local_cluster_ships_the_ufunc():
    distributed = pytest.importorskip("distributed")
    x, y, X, Y = chunked()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster):
        for text, functions in CASES:
            e = quorlin.Expression(text, functions=functions, backend="interpreter")
            assert same(e(X, Y).compute(), e(x, y))
            assert same(e(X[:, :1], Y[:1, :]).compute(), e(x[:, :1], y[:1, :]))


# quorlin.evaluate inside map_blocks: each block's arrays are passed by name as the local dict.
EVALUATE_LINE = "v0*t + a*t^2/2 - c/(1 + t*t)"


def evaluate_block(t, v0, a, c):
    return quorlin.evaluate(EVALUATE_LINE, {"t": t, "v0": v0, "a": a, "c": c}, threads=1)


def four_chunked():
    rng = np.random.default_rng(5)
    arrays = [rng.normal(size=(60, 50)) for _ in range(4)]
    return arrays, [da.from_array(a, chunks=(16, 20)) for a in arrays]


def direct(arrays):
    t, v0, a, c = arrays
    return quorlin.Expression(EVALUATE_LINE, syntax="standard", variables=("t", "v0", "a", "c"))(t, v0, a, c)


def test_evaluate_in_map_blocks_on_the_threaded_scheduler():
    import dask

    arrays, chunks = four_chunked()
    with dask.config.set(scheduler="threads"):
        got = da.map_blocks(evaluate_block, *chunks, dtype="f8").compute()
    assert same(got, direct(arrays))
    t, v0, a, c = arrays
    assert same(got, v0 * t + a * t**2 / 2 - c / (1 + t * t))


def test_evaluate_in_map_blocks_on_a_local_cluster():
    distributed = pytest.importorskip("distributed")
    arrays, chunks = four_chunked()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster):
        got = da.map_blocks(evaluate_block, *chunks, dtype="f8").compute()
        # Broadcast chunks: a column of t against rows of the others.
        column = da.map_blocks(evaluate_block, chunks[0][:, :1], *chunks[1:], dtype="f8").compute()
    assert same(got, direct(arrays))
    assert same(column, direct([arrays[0][:, :1]] + arrays[1:]))


def test_a_named_expression_called_with_dask_arrays_stays_lazy():
    import dask

    arrays, chunks = four_chunked()
    e = quorlin.Expression(EVALUATE_LINE, syntax="standard", variables=("t", "v0", "a", "c"))
    lazy = e(chunks[0], chunks[1], c=chunks[3], a=chunks[2])
    assert isinstance(lazy, da.Array) and lazy.chunks == chunks[0].chunks
    with dask.config.set(scheduler="threads"):
        assert same(lazy.compute(), direct(arrays))
