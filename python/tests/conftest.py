"""Shared pieces of the package's tests: the C++ program that prints the values and the marker
of the tests that start Dask clusters."""

import os
import pathlib
import struct
import subprocess

import numpy as np
import pytest

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]


def pytest_configure(config):
    config.addinivalue_line("markers", "dask: evaluates through Dask (threaded scheduler or a local cluster)")


def bits(value: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def same(a: np.ndarray, b: np.ndarray) -> bool:
    """Equal bit for bit, or NaN where the other is NaN (of any sign or payload)."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    nan = np.isnan(a)
    return bool(np.array_equal(nan, np.isnan(b)) and np.array_equal(a.view(np.uint64)[~nan], b.view(np.uint64)[~nan]))


def cpp_values(lines, xs, ys, table, backend, precision="exact", syntax="classic"):
    """What the C++ library gives for each line, read in `syntax`, at the points (xs[i], ys[i]):
    ("E", position, message) or ("V", point values, batch values)."""
    program = os.environ.get("QUORLIN_VALUES")
    if not program:
        pytest.skip("QUORLIN_VALUES names no program (the tests run from ctest)")
    text = [str(len(xs))]
    text += [f"{bits(float(a)):016x} {bits(float(b)):016x}" for a, b in zip(xs, ys)]
    text += [line.encode("utf-8", "surrogatepass").hex() for line in lines]
    run = subprocess.run([program, table, backend, precision, syntax], input="\n".join(text) + "\n", capture_output=True,
                         text=True, check=True)
    out = iter(run.stdout.splitlines())
    results = []
    for _ in lines:
        first = next(out)
        if first.startswith("E "):
            _, position, message = first.split(" ", 2)
            results.append(("E", int(position), message))
            continue
        second = next(out)
        point = np.array([int(h, 16) for h in first.split()[1:]], dtype=np.uint64).view(np.float64)
        batch = np.array([int(h, 16) for h in second.split()[1:]], dtype=np.uint64).view(np.float64)
        results.append(("V", point, batch))
    return results
