"""Faults found by use, each pinned: objects made by __new__ alone, memory
errors in conversions, the memory of broadcast float32 views, repr, the
signatures that inspect reads, threads= of any integer type, long lines in
ParseError, masked and longdouble arrays, Ctrl-C on costly lines, and the
Dask example's sizing."""

import inspect
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
import warnings

import numpy as np
import pytest

import quorlin
from conftest import SOURCE_ROOT, same


def run_child(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ))


# Every entry of an Expression and of a FunctionTable, on an object that
# __new__ made and __init__ never set up: each must raise TypeError.
UNINITIALISED = {
    "call with floats": "o(1.0, 2.0)",
    "call with arrays": "o(np.ones(3), np.ones(3))",
    "text": "o.text",
    "program": "o.program",
    "backend": "o.backend",
    "precision": "o.precision",
    "functions": "o.functions",
    "ufunc": "o.ufunc",
    "repr": "repr(o)",
    "eq": "o == quorlin.Expression('x')",
    "hash": "hash(o)",
    "copy": "copy.copy(o)",
    "getstate": "o.__getstate__()",
    "pickle": "pickle.dumps(o)",
    "as a table": "quorlin.Expression('x', functions=t)",
    "table names": "t.names()",
    "table len": "len(t)",
    "table contains": "'sin' in t",
    "table repr": "repr(t)",
    "table getstate": "t.__getstate__()",
    "table define": "t.define('f', quorlin.FunctionTable.standard)",
}


@pytest.mark.parametrize("code", list(UNINITIALISED.values()), ids=list(UNINITIALISED))
def test_objects_made_by_new_alone_raise_type_error(code):
    child = run_child(f"""
        import copy, pickle, numpy as np, quorlin
        o = quorlin.Expression.__new__(quorlin.Expression)
        t = quorlin.FunctionTable.__new__(quorlin.FunctionTable)
        try:
            {code}
        except TypeError as err:
            print("TypeError", err)
    """, timeout=30)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("TypeError"), child.stdout
    assert "__new__" in child.stdout or "ctypes" in child.stdout or "define" in child.stdout


def test_set_state_still_initialises_an_object_made_by_new():
    e = quorlin.Expression("hypot(x, y)", functions="standard")
    o = quorlin.Expression.__new__(quorlin.Expression)
    o.__setstate__(e.__getstate__())
    assert o(3.0, 4.0) == 5.0 and o == e


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer needs more address space")
@pytest.mark.parametrize("dtype", ["float32", "int32", "float16"])
def test_failed_allocations_raise_memory_error(dtype):
    # 10^8 points: 800 MB for the float64 result alone, under an address
    # space of 500 MB more than the process has.
    child = run_child(f"""
        import os, resource, numpy as np, quorlin
        x = np.ones(10**8, np.{dtype})
        e = quorlin.Expression("2*x+1")
        size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + 500 * 2**20,) * 2)
        for out in (None, np.empty(0)):
            try:
                e(x, 0.0, threads=1) if out is None else e(x, 0.0, threads=1, out=np.empty(10**8))
                print("no error")
            except MemoryError:
                print("MemoryError")
    """)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["MemoryError", "MemoryError"], child.stdout + child.stderr


@pytest.mark.parametrize("dtype", [np.float32, np.int16, np.float16, np.uint8])
def test_broadcast_views_of_other_dtypes_take_no_memory_of_their_shape(dtype):
    e = quorlin.Expression("x*y + 1")
    n = 1500
    row = (np.arange(n) % 7).astype(dtype)
    x = np.broadcast_to(row, (n, n))              # strides (0, itemsize)
    y = np.broadcast_to(row[:, None], (n, n))     # strides (itemsize, 0)
    out = np.empty((n, n))
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        e(x, y, out=out)
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    assert peak < 64 * 1024, peak
    assert same(out, e(np.array(x, dtype=np.float64), np.array(y, dtype=np.float64)))


def test_float32_arrays_are_read_without_a_float64_copy():
    e = quorlin.Expression("x - y")
    x = np.linspace(-1, 1, 300_000).astype(np.float32)
    out = np.empty_like(x, dtype=np.float64)
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        e(x, x[::-1], out=out)
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    assert peak < 64 * 1024, peak
    assert same(out, x.astype(np.float64) - x[::-1].astype(np.float64))


REPRS = [
    quorlin.Expression("hypot(x, y)", functions="standard"),
    quorlin.Expression("sin(x)+y", backend="interpreter"),
    quorlin.Expression("pow(x, 2)", functions=quorlin.FunctionTable.standard(), precision="fast"),
    quorlin.Expression("x *\ty\n"),
    quorlin.Expression("x + y", functions=quorlin.FunctionTable()),
    quorlin.Expression("cos(x)", functions=quorlin.FunctionTable.global_table()),
]


@pytest.mark.parametrize("e", REPRS, ids=[repr(e) for e in REPRS])
def test_repr_evaluates_back_to_an_equal_expression(e):
    back = eval(repr(e), {"quorlin": quorlin})
    assert back == e and hash(back) == hash(e)
    assert (back.text, back.backend, back.precision, back.functions) == (e.text, e.backend, e.precision, e.functions)
    assert same(back(3.0, 4.0), e(3.0, 4.0))


def test_expressions_differ_by_table_backend_and_precision():
    e = quorlin.Expression("hypot(x, y)", functions="standard")
    assert e != quorlin.Expression("hypot(x, y)")
    assert e != quorlin.Expression("hypot(x, y)", functions="standard", backend="interpreter")
    assert e != quorlin.Expression("hypot(x, y)", functions="standard", precision="fast")
    assert e != "hypot(x, y)"
    assert len({e, quorlin.Expression("hypot(x, y)", functions="standard")}) == 1


SIGNATURES = [
    (quorlin.Expression.__call__, ["x", "y", "out", "threads"]),
    (quorlin.Expression("x").__call__, ["x", "y", "out", "threads"]),
    (quorlin.Expression.__init__, ["text", "functions", "backend", "precision", "syntax", "variables"]),
    (quorlin.FunctionTable.__init__, []),
    (quorlin.FunctionTable.argument_count, ["name"]),
    (quorlin.FunctionTable.standard, []),
    (quorlin.FunctionTable.define, ["self", "name", "function"]),
]


@pytest.mark.parametrize("method,names", SIGNATURES, ids=[m.__qualname__ for m, _ in SIGNATURES])
def test_inspect_reads_the_signatures(method, names):
    parameters = [p for p in inspect.signature(method).parameters if p != "self" or "self" in names]
    assert parameters == names
    if "out" in names:
        sig = inspect.signature(method)
        assert sig.parameters["out"].default is None and sig.parameters["threads"].default == 0
        assert sig.parameters["out"].kind is inspect.Parameter.KEYWORD_ONLY


X = np.linspace(0, 1, 10_000)


@pytest.mark.parametrize("threads", [2, np.int64(2), np.uint8(1), np.int32(0), 10**6, 2**63 - 1])
def test_threads_accepts_any_integer(threads):
    e = quorlin.Expression("x*y")
    assert same(e(X, X, threads=threads), X * X)


@pytest.mark.parametrize("threads,error", [
    (10**20, OverflowError), (2**63, OverflowError), (-1, ValueError), (np.int64(-3), ValueError),
    (-10**20, ValueError), (1.0, TypeError), (np.float64(2), TypeError), (True, TypeError), ("2", TypeError),
    (None, TypeError),
])
def test_threads_out_of_range_or_not_integral_is_refused_with_a_message(threads, error):
    with pytest.raises(error, match="threads"):
        quorlin.Expression("x*y")(X, X, threads=threads)


@pytest.mark.parametrize("length,position", [(100_000, 50_000), (100_000, 3), (100_000, 99_999), (4097, 4096),
                                             (100_000, 100_000)])
def test_parse_error_of_a_long_line_shows_a_window_around_the_position(length, position):
    text = "".join("x" if i % 2 == 0 else "+" for i in range(length))
    text = text[:position] + "$" + text[position + 1:] if position < length else text[:-1] + "+"
    err = pytest.raises(quorlin.ParseError, quorlin.Expression, text).value
    head, line, caret = str(err).splitlines()
    assert head.endswith(f"position {err.position}:")
    shown = line.strip()
    assert len(shown.strip(".")) <= 80 and len(str(err)) < 300
    # The caret sits under the character at the position, inside the window.
    assert caret.index("^") <= len(line)
    if err.position < len(text):
        assert line[caret.index("^")] == text[err.position]
    assert line.strip().replace("...", "") in text


def test_parse_error_of_a_line_of_4096_characters_shows_it_whole():
    text = "x+" * 2047 + "$$"
    err = pytest.raises(quorlin.ParseError, quorlin.Expression, text).value
    assert str(err).splitlines()[1].strip() == text


def test_masked_arrays_keep_their_mask():
    e = quorlin.Expression("x*2 + y")
    x = np.ma.masked_array([1.0, 2.0, 3.0, 4.0], mask=[False, True, False, False])
    y = np.ma.masked_array([1.0, 1.0, 1.0, 1.0], mask=[False, False, False, True])
    for got in (e(x, y), e(x, 1.0), e(2.0, y)):
        assert isinstance(got, np.ma.MaskedArray)
    got = e(x, y)
    assert list(got.mask) == [False, True, False, True]
    assert same(got.data[~got.mask], e(x.data, y.data)[~got.mask])


def test_longdouble_is_converted_with_a_warning():
    e = quorlin.Expression("x + y")
    x = np.linspace(0, 1, 5, dtype=np.longdouble)
    if np.finfo(np.longdouble).nmant <= np.finfo(np.float64).nmant:
        pytest.skip("longdouble is float64 on this platform")
    with pytest.warns(RuntimeWarning, match="precision is lost"):
        got = e(x, 1.0)
    assert same(got, x.astype(np.float64) + 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            e(1.0, x)
        e(x.astype(np.float64), 1.0)  # no warning for float64


# Lines whose points cost from a microsecond to tens of milliseconds: the
# first round of an evaluation must not run long whatever a point costs.
COSTLY = {
    "15000 sin calls": ("+".join(["sin(x)"] * 15000), "jit", 10**6),
    "chain of 10^6 steps, interpreter": ("x" + "+y" * 500_000, "interpreter", 10**6),
}


@pytest.mark.parametrize("text,backend,points", list(COSTLY.values()), ids=list(COSTLY))
@pytest.mark.parametrize("threads", [1, 0])
def test_ctrl_c_arrives_soon_on_costly_lines(text, backend, points, threads):
    code = textwrap.dedent(f"""
        import sys, time
        import numpy as np
        import quorlin
        e = quorlin.Expression(sys.stdin.readline().strip(), backend={backend!r})
        x = np.linspace(0, 1, {points})
        print("ready", flush=True)
        try:
            e(x, x, threads={threads})
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, env=dict(os.environ))
    try:
        child.stdin.write(text + "\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    word, when = out.split()
    assert word == "interrupted"
    # 200 ms is the aim; the bound leaves room for a loaded machine, and the
    # fault it pins took from 4 to 80 seconds. Under AddressSanitizer, in a
    # debug build, a step costs tens of times as much, and so does a round.
    bound = 5.0 if "asan" in os.environ.get("LD_PRELOAD", "") else 1.0
    assert float(when) - sent < bound


@pytest.mark.dask
def test_dask_example_sizes_workers_from_the_affinity_mask():
    pytest.importorskip("distributed")
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 3:
        pytest.skip("needs three cores to restrict the example to two")
    script = SOURCE_ROOT / "python" / "examples" / "dask_grid.py"
    child = subprocess.run([sys.executable, str(script), "500", "250"], capture_output=True, text=True, timeout=300,
                           env=dict(os.environ), preexec_fn=lambda: os.sched_setaffinity(0, cores[:2]))
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines()[0] == "2 workers x 1 threads"
