"""Values against the C++ library, bit for bit (NaN as NaN), over a table of
lines at special and random points, for both backends and both tables, and
for every way of calling."""

import itertools
import math
import random

import numpy as np
import pytest

import quorlin
from conftest import SOURCE_ROOT, cpp_values, same

ONE = ["sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "sqrt", "exp", "log", "log10",
       "log2", "abs", "floor", "ceil"]
TWO = ["pow", "atan2", "hypot", "fmod", "min", "max"]

BENCH = ["x+y", "(x+1)*(y-2)", "x*y+(x-y)/(x+(y+1))",
         "((x+1)*(y-2)+(x-3)*(y+4))*(x*y-(x+y)/5)+((x*6-y)/(y*7+x)-(x-8)*(y/9))",
         "x/(y+1)+(y/(x+2)+x/(x+(y+3)))", "sin(x)*cos(y)", "sin(x*0.5+y)*cos(x-y*0.25)+x*y",
         "cos(sin(cos(x)*y)+x)", "(1.5+2.25)*4"]

SPECIAL = [0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan, 5e-324, -5e-324, 2.2250738585072014e-308 / 3,
           1.0, -1.0, 0.5, 2.0, -3.0, 1e300, -1e300, math.pi]


def console_lines():
    lines = []
    for path in sorted((SOURCE_ROOT / "tests" / "console").glob("*.in")):
        for raw in path.read_bytes().split(b"\n"):
            try:
                line = raw.decode("utf-8")
            except UnicodeDecodeError:
                continue
            if line != "q":
                lines.append(line)
    return lines


def generated_lines(functions, count, seed):
    rng = random.Random(seed)
    numbers = ["0", "1", "2.5", "0.1", "0.000001", "1000000000000", "3", "7.25"]

    def term(depth):
        pick = rng.random()
        if depth <= 0 or pick < 0.3:
            return rng.choice(["x", "y", "x", "y"] + numbers)
        if pick < 0.5 and functions:
            name = rng.choice(functions)
            if name in TWO:
                return f"{name}({term(depth - 1)}, {term(depth - 1)})"
            return f"{name}({term(depth - 1)})"
        if pick < 0.6:
            return f"({term(depth - 1)})"
        return f"{term(depth - 1)}{rng.choice('+-*/')}{term(depth - 1)}"

    return [term(rng.randint(1, 5)) for _ in range(count)]


def points(seed):
    pairs = list(itertools.product(SPECIAL, SPECIAL))
    rng = random.Random(seed)
    pairs += [(rng.uniform(-10, 10), rng.uniform(-10, 10)) for _ in range(170)]
    pairs += [(rng.choice(SPECIAL), rng.uniform(-3, 3)) for _ in range(51)]
    xs = np.array([p[0] for p in pairs])
    ys = np.array([p[1] for p in pairs])
    return xs, ys


def cases():
    standard = ONE + TWO
    calls = [f"{f}(x)" for f in ONE] + [f"{f}(x*y-0.5)+{f}(y)" for f in ONE]
    calls += [f"{f}(x, y)" for f in TWO] + [f"{f}(y,x)*2-{f}(x,1)" for f in TWO]
    bad = ["2*x 3", "", "x+", "sin(x", "1e999", "(" * 1001 + "x" + ")" * 1001, "x+é", "x\0+1", "hypot(x,y)"]
    yield "global", console_lines() + BENCH + generated_lines(["sin", "cos"], 80, 1) + bad
    yield "standard", console_lines() + BENCH + calls + generated_lines(standard, 120, 2) + bad


@pytest.mark.parametrize("backend", ["jit", "interpreter"])
@pytest.mark.parametrize("table,lines", list(cases()), ids=["global", "standard"])
def test_values_match_the_cpp_library(table, lines, backend):
    xs, ys = points(3)
    expected = cpp_values(lines, xs, ys, table, backend)
    for line, result in zip(lines, expected):
        if result[0] == "E":
            _, position, message = result
            with pytest.raises(quorlin.ParseError) as caught:
                quorlin.Expression(line, functions=table, backend=backend)
            assert caught.value.message == message, line
            # ASCII up to the position: byte offset and str index agree.
            assert len(line[: caught.value.position].encode()) == position, line
            continue
        _, point, batch = result
        e = quorlin.Expression(line, functions=table, backend=backend)
        assert same([e(float(a), float(b)) for a, b in zip(xs, ys)], point), line
        assert same(e(xs, ys), batch), line
        assert same(e(xs, ys, threads=1), batch), line
        assert same(e(xs[::-1], ys[::-1])[::-1], batch), line
        assert same(e(xs.reshape(-1, 17), ys.reshape(-1, 17)).ravel(), batch), line
        out = np.full(xs.shape, 7.0)
        assert e(xs, ys, out=out) is out and same(out, batch), line


@pytest.mark.parametrize("backend", ["jit", "interpreter"])
def test_values_do_not_depend_on_threads_or_layout(backend):
    xs, ys = points(4)
    lines = BENCH + generated_lines(["sin", "cos"], 10, 5)
    expected = cpp_values(lines, xs, ys, "global", backend)
    reps = 700  # beyond one block and one parallel task
    big_x, big_y = np.tile(xs, reps), np.tile(ys, reps)
    for line, (_, _, batch) in zip(lines, expected):
        e = quorlin.Expression(line, backend=backend)
        want = np.tile(batch, reps)
        for threads in (0, 1, 3, 64):
            assert same(e(big_x, big_y, threads=threads), want), (line, threads)
        # Strided and broadcast: every other point of a doubled array, and a
        # grid whose columns repeat one x.
        assert same(e(np.repeat(big_x, 2)[::2], np.repeat(big_y, 2)[1::2]), want), line
        gx, gy = xs[::5], ys[::7]
        grid = e(gx[:, None], gy[None, :])
        rows = cpp_values([line], np.repeat(gx, len(gy)), np.tile(gy, len(gx)), "global", backend)[0][2]
        assert same(grid.ravel(), rows), line


@pytest.mark.parametrize("backend", ["jit", "interpreter"])
def test_fast_precision_matches_the_cpp_library(backend):
    # Whatever Fast computes, the package gives the C++ library's values for it.
    xs, ys = points(6)
    standard = ONE + TWO
    lines = BENCH + [f"{f}(x)" for f in ONE] + [f"{f}(x, y)" for f in TWO] + generated_lines(standard, 40, 7)
    expected = cpp_values(lines, xs, ys, "standard", backend, "fast")
    for line, (_, point, batch) in zip(lines, expected):
        e = quorlin.Expression(line, functions="standard", backend=backend, precision="fast")
        assert same([e(float(a), float(b)) for a, b in zip(xs, ys)], point), line
        assert same(e(xs, ys), batch), line
        assert same(e(np.tile(xs, 100), np.tile(ys, 100), threads=0), np.tile(batch, 100)), line


def long_line(terms, seed):
    """A line of `terms` terms joined by operators without parentheses, so
    that it groups to the right and stands as deep on the stack as it is
    long, with calls and parenthesised pairs among the terms."""
    rng = np.random.default_rng(seed)
    pieces = ["x", "y", "0.5", "sin(x)", "cos(y)", "(x-y)", "hypot(x, y)", "(y*2+x)", "min(x, 0.25)", "sqrt(abs(y))"]
    ops = ["+", "-", "*", "/"]
    chosen = rng.integers(0, len(pieces), terms)
    joins = rng.integers(0, len(ops), terms - 1)
    return "".join(pieces[c] + (ops[j] if k < terms - 1 else "") for k, (c, j) in
                   enumerate(zip(chosen, np.append(joins, 0))))


@pytest.mark.parametrize("terms", [3000, 60_000])
@pytest.mark.parametrize("precision", ["exact", "fast"])
def test_long_lines_give_the_cpp_librarys_values(terms, precision):
    # The batch of a deep program gives each value a column by its lifetime;
    # the C++ program's point and batch values, and the other backend, hold
    # it to the values of the stack.
    xs, ys = points(8)
    line = long_line(terms, terms)
    (_, point, batch), = cpp_values([line], xs, ys, "standard", "interpreter", precision)
    assert same(point, batch)
    e = quorlin.Expression(line, functions="standard", backend="interpreter", precision=precision)
    assert same(e(xs, ys), batch)
    assert same(e(np.tile(xs, 30), np.tile(ys, 30), threads=0), np.tile(batch, 30))
    if precision == "exact":
        j = quorlin.Expression(line, functions="standard", backend="jit")
        assert same(j(xs, ys), batch)
