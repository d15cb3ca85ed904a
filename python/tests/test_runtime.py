"""An Expression at run time: many Python threads at once, pickling and
copying across processes, Ctrl-C during a long evaluation, and the memory
that a broadcast evaluation takes."""

import copy
import multiprocessing
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import numpy as np
import pytest

import quorlin
from conftest import same

LINES = [
    ("sin(x)*cos(y) + x/(y+1)", "global", "jit"),
    ("hypot(x, y) - atan2(y, x)*pow(x, 2)", "standard", "jit"),
    ("(x+1)*(y-2)", "global", "interpreter"),
    ("sin(x)", "global", "jit"),
]


def test_one_expression_on_eight_python_threads():
    e = quorlin.Expression("sin(x)*cos(y) + x/(y+1)")
    rng = np.random.default_rng(1)
    inputs = [(rng.uniform(-5, 5, 100_000), rng.uniform(0, 5, 100_000)) for _ in range(8)]
    expected = [e(x, y, threads=1) for x, y in inputs]
    failures = []
    start = threading.Barrier(8)

    def work(k):
        x, y = inputs[k]
        start.wait()
        for round in range(20):
            got = e(x, y, threads=1 if round % 2 else 0)
            if not same(got, expected[k]):
                failures.append((k, round))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


@pytest.mark.parametrize("text,functions,backend", LINES)
def test_pickle_and_copy_keep_the_values(text, functions, backend):
    e = quorlin.Expression(text, functions=functions, backend=backend, precision="exact")
    x = np.linspace(-3, 3, 501)
    y = np.linspace(0.5, 4, 501)
    for other in (pickle.loads(pickle.dumps(e)), copy.copy(e), copy.deepcopy(e)):
        assert (other.text, other.program, other.backend, other.precision) == (
            e.text, e.program, e.backend, e.precision)
        assert other.functions.names() == e.functions.names()
        assert same(other(x, y), e(x, y))
    table = quorlin.FunctionTable.standard()
    assert pickle.loads(pickle.dumps(table)) == table


def test_pickles_of_other_states_are_refused():
    e = quorlin.Expression("sin(x)")
    state = e.__getstate__()
    fresh = quorlin.Expression.__new__(quorlin.Expression)
    with pytest.raises(ValueError):
        fresh.__setstate__((state[0], state[1], state[2], [("nope", "standard")]))
    with pytest.raises(ValueError):
        quorlin.Expression.__new__(quorlin.Expression).__setstate__(("x",))


def evaluate_in_child(e, x, y):
    return e(x, y, threads=1)


def test_expressions_cross_process_boundaries():
    e = quorlin.Expression("hypot(x, y) + sin(x)", functions="standard")
    x = np.linspace(-3, 3, 1001)
    y = np.linspace(-1, 2, 1001)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.starmap(evaluate_in_child, [(e, x, y), (e, x[::-1], y)])
    assert same(results[0], e(x, y))
    assert same(results[1], e(x[::-1], y))


CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    import quorlin
    e = quorlin.Expression("sin(" * 400 + "x" + ")" * 400 + "+y")
    x = np.linspace(0, 1, 3000)
    print("ready", flush=True)
    try:
        e(x[:, None], x[None, :], threads=int(sys.argv[1]))
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(e(2.0, 0.0) == quorlin.Expression("sin(" * 400 + "x" + ")" * 400 + "+y")(2.0, 0.0), flush=True)
""")


@pytest.mark.parametrize("threads", [1, 0])
def test_ctrl_c_interrupts_a_long_evaluation(threads):
    # Uninterrupted, the evaluation takes a minute or more on one thread.
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(threads)], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == "ready"
        threading.Event().wait(0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
    finally:
        child.kill()
    assert out.split() == ["interrupted", "True"]
    assert child.returncode == 0


def test_broadcast_allocates_the_result_alone():
    e = quorlin.Expression("sin(x)*cos(y) + x/(y+1)")
    x = np.linspace(0, 1, 2000)
    y = np.linspace(0, 2, 1500).astype(np.float32)
    result_bytes = 2000 * 1500 * 8
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        g = e(x[:, None], y[None, :])
        peak = tracemalloc.get_traced_memory()[1] - base
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        e(x[:, None], y[None, :], out=g)
        peak_with_out = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    # The float32 input is converted once, in its own shape (12 kB).
    assert result_bytes <= peak < result_bytes + 64 * 1024
    assert peak_with_out < 64 * 1024
