"""The Python package against numexpr and NumPy on the same arrays, over the
C++ benchmarks' expression set, in one process. Prints one table per
measurement with the ratio to the target bound ("met" or "MISSED").

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/python \\
        /usr/bin/python3 bench/python_bench.py [--quick] [--core N] [--only NAME,...]
        [--dask] [--steps N]

Times are the minimum over repeated runs (--quick: fewer runs and smaller
arrays, to check that the script works). --only runs some of the tables
(calls, one_thread, ufunc, all_cores, grid, python_threads, long_programs,
dask); --dask adds the Dask table (a local cluster over a 10^9-point grid);
--steps sets the longest program of the long-program table (10^6).
"""

import contextlib
import itertools
import math
import os
import sys
import threading
import timeit

CORES = os.cpu_count() or 1
os.environ.setdefault("NUMEXPR_MAX_THREADS", str(CORES))

import numexpr  # noqa: E402
import numpy as np  # noqa: E402

import quorlin  # noqa: E402

QUICK = "--quick" in sys.argv[1:]
ONLY = set(sys.argv[sys.argv.index("--only") + 1].split(",")) if "--only" in sys.argv[1:] else None
DASK = "--dask" in sys.argv[1:] or (ONLY is not None and "dask" in ONLY)
LONGEST = int(float(sys.argv[sys.argv.index("--steps") + 1])) if "--steps" in sys.argv[1:] else 10**6
# --core N: the one-thread measurements run on core N alone (the main thread
# is pinned there for them), away from the noise of other work.
CORE = int(sys.argv[sys.argv.index("--core") + 1]) if "--core" in sys.argv[1:] else None


class pinned:
    """Pins the calling thread to CORE while it is active."""

    def __enter__(self):
        self.saved = os.sched_getaffinity(0)
        if CORE is not None:
            os.sched_setaffinity(0, {CORE})

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.saved)
REPEAT = 3 if QUICK else 7

# name, line, whether it calls sin/cos
LINES = [
    ("one-operator", "x+y", False),
    ("short", "(x+1)*(y-2)", False),
    ("medium", "x*y+(x-y)/(x+(y+1))", False),
    ("long", "((x+1)*(y-2)+(x-3)*(y+4))*(x*y-(x+y)/5)+((x*6-y)/(y*7+x)-(x-8)*(y/9))", False),
    ("divisions", "x/(y+1)+(y/(x+2)+x/(x+(y+3)))", False),
    ("sin-cos", "sin(x)*cos(y)", True),
    ("sin-cos-arith", "sin(x*0.5+y)*cos(x-y*0.25)+x*y", True),
    ("nested-calls", "cos(sin(cos(x)*y)+x)", True),
]


def best(function, number):
    """Seconds per call: the minimum over the repetitions."""
    return min(timeit.repeat(function, number=number, repeat=REPEAT)) / number


def inputs(n):
    i = np.arange(n)
    return 0.3 + 0.0029 * (i % 1021), 0.7 + 0.0031 * (i % 1019)


def numpy_function(line):
    code = compile(line, line, "eval")
    names = {"sin": np.sin, "cos": np.cos}
    return lambda x, y: eval(code, names, {"x": x, "y": y})


def verdict(ratio, bound):
    return "met" if ratio <= bound else "MISSED"


def table(title, header, rows):
    print(f"\n{title}")
    widths = [max(len(str(r[k])) for r in [header] + rows) for k in range(len(header))]
    for r in [header] + rows:
        print("  " + "  ".join(str(c).rjust(w) if k else str(c).ljust(w) for k, (c, w) in enumerate(zip(r, widths))))


def calls():
    x100, y100 = inputs(100)
    out100 = np.empty(100)
    rows = []
    for line, lam in [("2*x+1", lambda x, y: 2 * x + 1),
                      ("(x+1)*(y-2)", lambda x, y: (x + 1) * (y - 2)),
                      ("sin(x)*cos(y)+x/(y+1)", lambda x, y: math.sin(x) * math.cos(y) + x / (y + 1))]:
        e = quorlin.Expression(line)
        scalar = best(lambda: e(1.5, 2.5), 100_000)
        ne_scalar = best(lambda: numexpr.evaluate(line, local_dict={"x": 1.5, "y": 2.5}), 2000)
        lam_scalar = best(lambda: lam(1.5, 2.5), 100_000)
        arr = best(lambda: e(x100, y100), 50_000)
        arr_out = best(lambda: e(x100, y100, out=out100), 50_000)
        ne_arr = best(lambda: numexpr.evaluate(line, local_dict={"x": x100, "y": y100}), 2000)
        rows.append([line, "e(1.5, 2.5)", f"{scalar * 1e6:.3f}", f"{ne_scalar * 1e6:.2f}", f"{lam_scalar * 1e6:.3f}",
                     "<= 0.3", verdict(scalar * 1e6, 0.3)])
        rows.append(["", "e(x, y), 100 points", f"{arr * 1e6:.3f}", f"{ne_arr * 1e6:.2f}", "-", "<= 1.0",
                     verdict(arr * 1e6, 1.0)])
        rows.append(["", "e(x, y, out=o), 100 points", f"{arr_out * 1e6:.3f}", "-", "-", "-", "-"])
    table("Calls, microseconds per call", ["line", "call", "quorlin", "numexpr", "math lambda", "target", ""],
          rows)


def one_thread(n):
    numexpr.set_num_threads(1)
    x, y = inputs(n)
    rows = []
    for name, line, trig in LINES:
        e = quorlin.Expression(line)
        f = numpy_function(line)
        q = best(lambda: e(x, y, threads=1), 3)
        ne = best(lambda: numexpr.evaluate(line, local_dict={"x": x, "y": y}), 3)
        npy = best(lambda: f(x, y), 3)
        bound_ne = 1.0 if trig else 0.6
        r_ne, r_np = q / ne, q / npy
        rows.append([name, f"{q / n * 1e9:.2f}", f"{ne / n * 1e9:.2f}", f"{npy / n * 1e9:.2f}",
                     f"{r_ne:.2f} (<= {bound_ne})", verdict(r_ne, bound_ne),
                     f"{r_np:.2f}" + ("" if trig else " (<= 0.5)"), "-" if trig else verdict(r_np, 0.5)])
    table(f"{n} points, one thread, ns per point",
          ["line", "quorlin", "numexpr", "NumPy", "/numexpr", "", "/NumPy", ""], rows)


def all_cores(n):
    numexpr.set_num_threads(CORES)
    x, y = inputs(n)
    out = np.empty(n)
    rows = []
    for name, line, trig in LINES:
        e = quorlin.Expression(line)
        q = best(lambda: e(x, y, threads=0), 5)
        ne = best(lambda: numexpr.evaluate(line, local_dict={"x": x, "y": y}), 5)
        bound = 1.0 if trig else 0.7
        row = [name, f"{q / n * 1e9:.3f}", f"{ne / n * 1e9:.3f}", f"{q / ne:.2f} (<= {bound})", verdict(q / ne, bound)]
        if trig:
            fast = quorlin.Expression(line, precision="fast")
            qf = best(lambda: fast(x, y, threads=0), 5)
            row += [f"{qf / n * 1e9:.3f} ({fast.precision})", f"{qf / ne:.2f} (<= 0.3)", verdict(qf / ne, 0.3)]
        else:
            row += ["-", "-", "-"]
        qo = best(lambda: e(x, y, out=out, threads=0), 5)
        row.append(f"{qo / n * 1e9:.3f}")
        rows.append(row)
    table(f"{n} points, all {CORES} cores, ns per point",
          ["line", "quorlin", "numexpr", "/numexpr", "", "fast", "/numexpr", "", "quorlin out="], rows)


def grid(side):
    x = np.linspace(0, 1, side)
    y = np.linspace(0, 2, side)
    bx, by = (np.ascontiguousarray(a) for a in np.broadcast_arrays(x[:, None], y[None, :]))
    rows = []
    for name, line, _ in LINES:
        e = quorlin.Expression(line)
        out = np.empty((side, side))
        for threads in (1, 0):
            with pinned() if threads == 1 else contextlib.nullcontext():
                b = best(lambda: e(x[:, None], y[None, :], out=out, threads=threads), 2)
                m = best(lambda: e(bx, by, out=out, threads=threads), 2)
            rows.append([name, threads or f"all ({CORES})", f"{b * 1e3:.2f}", f"{m * 1e3:.2f}",
                         f"{b / m:.2f} (<= 1.1)", verdict(b / m, 1.1)])
    table(f"Grid {side}x{side}, broadcast e(x[:, None], y[None, :]) against materialised arrays, ms",
          ["line", "threads", "broadcast", "materialised", "ratio", ""], rows)


def python_threads(n, count=8):
    e = quorlin.Expression("sin(x*0.5+y)*cos(x-y*0.25)+x*y")
    data = [inputs(n) for _ in range(count)]

    def sequential():
        for x, y in data:
            e(x, y, threads=1)

    def parallel():
        ts = [threading.Thread(target=e, args=d, kwargs={"threads": 1}) for d in data]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    s = best(sequential, 1)
    p = best(parallel, 1)
    table(f"{count} Python threads on one Expression, {n} points each, threads=1, ms",
          ["", "one after another", "at once", "speed-up"], [["sin-cos-arith", f"{s * 1e3:.1f}", f"{p * 1e3:.1f}",
                                                               f"{s / p:.1f}x"]])


def ufunc_path(n):
    """e.ufunc against e(...) on one thread: the same compiled batch, through
    NumPy's ufunc machinery."""
    x, y = inputs(n)
    out = np.empty(n)
    rows = []
    for name, line, _ in LINES:
        e = quorlin.Expression(line)
        call = best(lambda: e(x, y, threads=1), 5)
        ufunc = best(lambda: e.ufunc(x, y), 5)
        call_out = best(lambda: e(x, y, out=out, threads=1), 5)
        ufunc_out = best(lambda: e.ufunc(x, y, out=out), 5)
        ratio = ufunc / call
        rows.append([name, f"{call / n * 1e9:.3f}", f"{ufunc / n * 1e9:.3f}", f"{ratio:.2f} (<= 1.1)",
                     verdict(ratio, 1.1), f"{call_out / n * 1e9:.3f}", f"{ufunc_out / n * 1e9:.3f}"])
    table(f"{n} points, float64, one thread: e.ufunc(x, y) against e(x, y, threads=1), ns per point",
          ["line", "e(...)", "e.ufunc", "ratio", "", "e(out=)", "e.ufunc(out=)"], rows)


# Chains grouped to the right, as deep on the stack as they are long: of x
# and y alone (one value alive at a time) and of products (every product
# alive until the sums at the end take them).
CHAINS = {"x+y+y+...": ("x", "+y", 2), "x*y+x*y+...": ("x*y", "+x*y", 4)}


def long_programs(longest):
    """The cost per step per point of chains as they grow, on the backend
    that runs them; the bound is twice the cost at 10^4 steps."""
    n = 10**4
    x, y = inputs(n)
    rows = []
    for (chain, (head, term, size)), backend in itertools.product(CHAINS.items(), ("interpreter", "jit")):
        base = None
        steps = 10**3
        while steps <= longest:
            for k in sorted({steps, 3 * steps}):
                if k > longest:
                    continue
                e = quorlin.Expression(head + term * (k // size), backend=backend)
                length = len(e.program)
                points = max(64, min(n, int((2e7 if QUICK else 2e8) / length)))
                seconds = best(lambda: e(x[:points], y[:points], threads=1), 1)
                cost = seconds / length / points * 1e9
                if length >= 10**4 and base is None:
                    base = cost
                bound = "-" if base is None else f"{cost / base:.2f} (<= 2)"
                rows.append([chain, backend, e.backend, length, points, f"{cost:.3f}", bound,
                             "-" if base is None else verdict(cost / base, 2.0)])
            steps *= 10
    table("Long programs, one thread: ns per step per point",
          ["chain", "asked", "runs", "steps", "points", "ns", "/10^4", ""], rows)


def dask_lazy(side):
    """e(X, Y) on Dask arrays (lazy, through e.ufunc) against the explicit
    map_blocks form, on a local cluster, reduced to the mean."""
    import functools

    import dask.array as da
    import distributed

    e = quorlin.Expression("sin(x*y) + cos(x-y)*x/(y+1)")
    chunk = min(2000, side)
    runs = itertools.count()

    def grid():
        # A new end point each run gives new keys: the scheduler may still
        # hold the results of the last run's keys.
        end = 10 + next(runs) * 1e-12
        return (da.linspace(-5, 5, side, chunks=chunk)[:, None], da.linspace(0, end, side, chunks=chunk)[None, :])

    def lazy_mean():
        X, Y = grid()
        return e(X, Y).mean().compute()

    def blocks_mean():
        X, Y = grid()
        return da.map_blocks(functools.partial(e, threads=1), X, Y, dtype="f8").mean().compute()

    cores = len(os.sched_getaffinity(0))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=max(1, cores // 2), processes=True,
                                  host="127.0.0.1", dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster):
        lazy_mean(), blocks_mean()  # warm the workers
        lazy = min(timeit.repeat(lazy_mean, number=1, repeat=3))
        blocks = min(timeit.repeat(blocks_mean, number=1, repeat=3))
    table(f"Dask, {side}x{side} = {side * side} points on a local cluster (2 workers), mean, seconds",
          ["", "e(X, Y) lazy", "map_blocks", "ratio", ""],
          [[e.text, f"{lazy:.2f}", f"{blocks:.2f}", f"{lazy / blocks:.2f} (<= 1.1)", verdict(lazy / blocks, 1.1)]])


def named_evaluate(n):
    """quorlin.evaluate against numexpr.evaluate on four named arrays: one thread over n points,
    and the call overhead of a line already compiled (cached by both) on 100 points."""
    numexpr.set_num_threads(1)
    line = "2*a + 3*b - c/d"
    rows = []
    for points, number in [(n, 3), (100, 20_000)]:
        rng = np.random.default_rng(7)
        names = {k: rng.uniform(1, 2, points) for k in "abcd"}
        quorlin.evaluate(line, names, threads=1)
        numexpr.evaluate(line, local_dict=names)
        q = best(lambda: quorlin.evaluate(line, names, threads=1), number)
        ne = best(lambda: numexpr.evaluate(line, local_dict=names), number)
        bound = 0.6 if points == n else 0.5
        what = f"{points} points, ns per point" if points == n else "100 points, us per call"
        scale = 1e9 / points if points == n else 1e6
        rows.append([what, f"{q * scale:.2f}", f"{ne * scale:.2f}", f"{q / ne:.2f} (<= {bound})",
                     verdict(q / ne, bound)])
    table(f"quorlin.evaluate({line!r}) against numexpr.evaluate, one thread",
          ["", "quorlin", "numexpr", "ratio", ""], rows)


def wanted(name):
    return ONLY is None or name in ONLY


def main():
    # oneTBB sizes its pool when first used, from the affinity of the thread
    # that uses it: before any pinning.
    x, y = inputs(10**6)
    quorlin.Expression("x+y")(x, y, threads=0)
    print(f"quorlin {quorlin.__version__}, numexpr {numexpr.__version__}, NumPy {np.__version__}, {CORES} cores")
    with pinned():
        if wanted("calls"):
            calls()
        if wanted("one_thread"):
            one_thread(10**5 if QUICK else 10**6)
        if wanted("evaluate"):
            named_evaluate(10**5 if QUICK else 10**6)
        if wanted("ufunc"):
            ufunc_path(10**5 if QUICK else 10**6)
        if wanted("long_programs"):
            long_programs(min(LONGEST, 10**5) if QUICK else LONGEST)
    if wanted("all_cores"):
        all_cores(10**6 if QUICK else 10**7)
    if wanted("grid"):
        grid(500 if QUICK else 4000)
    if wanted("python_threads"):
        python_threads(10**5 if QUICK else 10**6)
    if DASK:
        dask_lazy(1000 if QUICK else 31623)

if __name__ == "__main__":
    main()
