"""Named variables from Python: which names an Expression takes, positional and keyword calls,
broadcasting over three and more arrays against NumPy and numexpr, pickle and the ufunc, and
quorlin.evaluate with its cache."""

import concurrent.futures
import copy
import pickle
import random

import numpy as np
import pytest

import quorlin
from conftest import same

numexpr = pytest.importorskip("numexpr")


@pytest.mark.parametrize("line,names", [
    ("v0*t + a*t**2/2", ("a", "t", "v0")),
    ("x + y", ("x", "y")),
    ("x", ("x", "y")),
    ("X*Y + 1", ("x", "y")),
    ("2.5e-3 + 1E+2*pi - e", ("x", "y")),
    ("sin(z) + x", ("x", "z")),
    ("p*V/(n*R)", ("R", "V", "n", "p")),
    ("_b + B + a1 + a", ("B", "_b", "a", "a1")),
    ("hypot(q, 1e5)", ("q",)),
])
def test_auto_takes_the_sorted_names_of_the_line(line, names):
    assert quorlin.Expression(line, syntax="standard", variables="auto").variables == names


def test_the_default_stays_x_and_y():
    assert quorlin.Expression("x", syntax="standard").variables == ("x", "y")
    with pytest.raises(quorlin.ParseError, match="unknown name 'z'"):
        quorlin.Expression("z", syntax="standard")
    assert quorlin.Expression("x", variables="auto").variables == ("x", "y")


def test_classic_expressions_take_x_and_y():
    assert quorlin.Expression("x*y").variables == ("x", "y")
    assert quorlin.Expression("x*y", variables=("x", "y"))(2.0, 3.0) == 6.0


@pytest.mark.parametrize("kwargs,error", [
    ({"variables": ("a",)}, ValueError),
    ({"variables": ("y", "x")}, ValueError),
    ({"variables": ("a", "a"), "syntax": "standard"}, ValueError),
    ({"variables": ("sin",), "syntax": "standard"}, ValueError),
    ({"variables": ("pi",), "syntax": "standard"}, ValueError),
    ({"variables": ("1a",), "syntax": "standard"}, ValueError),
    ({"variables": "ab", "syntax": "standard"}, TypeError),
    ({"variables": ["x", "y", "z"]}, ValueError),
    ({"variables": (1,), "syntax": "standard"}, TypeError),
    ({"variables": 3, "syntax": "standard"}, TypeError),
])
def test_refused_variable_lists(kwargs, error):
    with pytest.raises(error):
        quorlin.Expression("x", **kwargs)


def test_a_name_outside_the_list_is_a_parse_error():
    with pytest.raises(quorlin.ParseError, match="unknown name 'c'"):
        quorlin.Expression("a + c", syntax="standard", variables=("a", "b"))


E = quorlin.Expression("v0*t + a*t**2/2", syntax="standard", variables="auto")
T = np.linspace(0, 3, 7)


@pytest.mark.parametrize("args,kwargs", [
    ((2.0, T, 1.5), {}),
    ((), {"t": T, "v0": 1.5, "a": 2.0}),
    ((2.0,), {"v0": 1.5, "t": T}),
    ((2.0, T), {"v0": 1.5}),
])
def test_positional_then_keyword_calls_agree(args, kwargs):
    assert same(E(*args, **kwargs), 1.5 * T + 2.0 * T**2 / 2)


@pytest.mark.parametrize("args,kwargs,match", [
    ((1.0, 2.0, 3.0), {"a": 1.0}, "multiple values.*'a'"),
    ((1.0,), {"a": 1.0, "t": 2.0, "v0": 3.0}, "multiple values"),
    ((1.0, 2.0), {}, "missing.*'v0'"),
    ((1.0, 2.0, 3.0), {"x": 1.0}, "unexpected keyword argument 'x'"),
    ((1.0, 2.0, 3.0, 4.0), {}, "4 positional"),
])
def test_call_errors_are_type_errors(args, kwargs, match):
    with pytest.raises(TypeError, match=match):
        E(*args, **kwargs)


def test_the_default_pair_stays_positional():
    e = quorlin.Expression("x - y", syntax="standard")
    x = np.arange(5.0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'y'"):
        e(x, y=1.0)
    out = np.empty(5)
    assert e(x, 2.0, out=out, threads=1) is out and same(out, x - 2.0)
    named = quorlin.Expression("x - y", syntax="standard", variables=("y", "x"))
    assert same(named(y=1.0, x=x), x - 1.0) and same(named(1.0, x), x - 1.0)


def test_broadcasting_over_four_arrays_with_out_and_threads():
    rng = np.random.default_rng(1)
    a, b, c, d = rng.normal(size=(3, 1, 1)), rng.normal(size=(1, 4, 1)), rng.normal(size=(5,)), 0.5
    e = quorlin.Expression("a*b + c*d - a/d", syntax="standard", variables="auto")
    expected = a * b + c * d - a / d
    assert same(e(a, b, c, d), expected)
    out = np.empty((3, 4, 5))
    assert e(a, b, c, d, out=out, threads=2) is out and same(out, expected)
    with pytest.raises(ValueError, match="a, b, c and d do not broadcast together"):
        e(a, b, np.ones((2, 1)), d)
    with pytest.raises(ValueError, match="out has shape"):
        e(a, b, c, d, out=np.empty(5))


def test_large_strided_float32_and_in_place_calls_match_numpy():
    rng = np.random.default_rng(2)
    n = 200_003  # beyond one round with the GIL, odd so that blocks end unevenly
    a, b = rng.normal(size=n), rng.normal(size=2 * n)[::2]
    c = rng.normal(size=n).astype(np.float32)
    e = quorlin.Expression("a - b*c", syntax="standard", variables="auto")
    expected = a - b * c.astype(np.float64)
    for threads in (1, 0):
        assert same(e(a, b, c, threads=threads), expected)
    e(a, b, c, out=a)
    assert same(a, expected)


def test_one_variable_and_none():
    assert same(quorlin.Expression("2*q", syntax="standard", variables="auto")(np.arange(3.0)), np.arange(3.0) * 2)
    constant = quorlin.Expression("1 + 2", syntax="standard", variables=())
    assert constant.variables == () and constant() == 3.0
    out = np.empty(4)
    assert same(constant(out=out), np.full(4, 3.0))


def _random_line(rng, names, terms):
    """A line of + - * / over the names and small constants, with parentheses, which NumPy and
    numexpr compute in the same order."""
    def operand(depth):
        if depth > 0 and rng.random() < 0.3:
            return "(" + expression(depth - 1) + ")"
        return rng.choice(names) if rng.random() < 0.8 else repr(rng.choice([0.5, 2.0, 3.25, 7.0]))

    def expression(depth):
        parts = [operand(depth)]
        for _ in range(rng.randint(1, terms)):
            parts += [rng.choice("+-*/"), operand(depth)]
        return " ".join(parts)

    line = expression(2)
    for name in names:  # every variable at least once
        if name not in line.replace("(", " ").replace(")", " ").split():
            line = f"({line}) + {name}"
    return line


def _arrays(rng, names, n):
    values = {name: np.random.default_rng(rng.randint(0, 2**31)).normal(size=n) for name in names}
    for v in values.values():
        v[:: 17] = 0.0  # zero divisors: inf and nan where NumPy gives them
    return values


@pytest.mark.parametrize("seed", range(40))
def test_random_lines_match_numexpr_and_numpy(seed):
    rng = random.Random(seed)
    names = sorted(rng.sample(["a", "b", "c", "d", "v0", "t_1", "Z", "w"], rng.randint(3, 7)))
    values = _arrays(rng, names, 1000)
    line = _random_line(rng, names, 4)
    with np.errstate(all="ignore"):
        expected = eval(line, {}, dict(values))
    e = quorlin.Expression(line, syntax="standard", variables="auto")
    assert e.variables == tuple(names)
    assert same(e(*[values[n] for n in names]), expected), line
    assert same(e(**values), expected), line
    assert same(quorlin.evaluate(line, values), expected), line
    # numexpr folds constants and divides by multiplying with reciprocals: close, not the same bits.
    assert np.allclose(numexpr.evaluate(line, local_dict=values), expected, rtol=1e-12, equal_nan=True), line
    # One point at a time, through the values array of the C++ single-point call.
    point = [float(values[n][5]) for n in names]
    assert same(np.array(e(*point)), expected[5:6].reshape(()))


@pytest.mark.parametrize("e", [
    quorlin.Expression("v0*t + a*t**2/2", syntax="standard", variables="auto"),
    quorlin.Expression("a + c", syntax="standard", variables=("c", "b", "a"), backend="interpreter"),
    quorlin.Expression("x + y", syntax="standard"),
    quorlin.Expression("1", syntax="standard", variables=()),
], ids=repr)
def test_pickle_copy_repr_and_eq_carry_the_variables(e):
    for other in (pickle.loads(pickle.dumps(e)), copy.copy(e), copy.deepcopy(e), eval(repr(e), {"quorlin": quorlin})):
        assert other == e and hash(other) == hash(e) and other.variables == e.variables
    assert e.ufunc.nin == len(e.variables)


def test_the_same_line_with_other_variables_is_unequal():
    a = quorlin.Expression("a + b", syntax="standard", variables="auto")
    b = quorlin.Expression("a + b", syntax="standard", variables=("b", "a"))
    assert a != b and a(1.0, 2.0) == b(2.0, 1.0)


def test_the_ufunc_takes_every_variable():
    e = quorlin.Expression("a*b - c", syntax="standard", variables="auto")
    a, b, c = np.arange(4.0), np.arange(4.0)[::-1].copy(), np.float32(0.5)
    assert same(e.ufunc(a, b, c), a * b - 0.5)
    assert e.ufunc(a.astype(np.float32), b.astype(np.float32), c).dtype == np.float32
    # Output fed back into an input, point by point as NumPy's own ufuncs do.
    acc = np.ones(5)
    e.ufunc(acc[:-1], 2.0, 1.0, out=acc[1:])
    assert same(acc, np.ones(5))
    masked = np.ma.masked_array(a, mask=[0, 1, 0, 0])
    result = e(masked, b, c)
    assert isinstance(result, np.ma.MaskedArray) and result.mask.tolist() == [False, True, False, False]


# ---------------------------------------------------------------- evaluate

def test_evaluate_reads_the_callers_frame():
    a = np.arange(4.0)
    b = 2.0
    assert same(quorlin.evaluate("2*a + 3*b"), 2 * a + 3 * b)


GLOBAL_C = np.full(4, 10.0)


def test_evaluate_looks_in_local_then_global_dicts():
    a = np.arange(4.0)
    assert same(quorlin.evaluate("a + GLOBAL_C", {"a": a}), a + 10.0)  # globals of the caller
    assert same(quorlin.evaluate("a + b", {"a": a}, {"a": 0.0, "b": 1.0}), a + 1.0)
    out = np.empty(4)
    assert quorlin.evaluate("a*a", {"a": a}, out=out, threads=1) is out and same(out, a * a)
    assert quorlin.evaluate("1 + 2") == 3.0


@pytest.mark.parametrize("line,dicts,error,match", [
    ("a + zz", ({"a": 1.0}, {}), KeyError, "'zz'"),
    ("a +", ({"a": 1.0}, {}), quorlin.ParseError, "."),
    ("sinn(a)", ({"a": 1.0}, {}), quorlin.ParseError, "unknown function 'sinn'"),
    ("a + b", ({"a": 1.0, "b": "text"}, {}), TypeError, "b must hold real numbers"),
])
def test_evaluate_errors(line, dicts, error, match):
    with pytest.raises(error, match=match):
        quorlin.evaluate(line, *dicts)


def test_evaluate_functions_and_precision():
    a = np.linspace(0.1, 2, 50)
    table = quorlin.FunctionTable()
    assert same(quorlin.evaluate("sqrt(a)", {"a": a}), np.sqrt(a))
    with pytest.raises(quorlin.ParseError):
        quorlin.evaluate("sqrt(a)", {"a": a}, functions=table)
    fast = quorlin.evaluate("exp(a)", {"a": a}, precision="fast")
    assert np.allclose(fast, np.exp(a), rtol=1e-15)


def test_the_cache_keeps_a_bounded_number_of_lines():
    from quorlin import _evaluate
    _evaluate._cache_clear()
    for i in range(300):
        quorlin.evaluate(f"a + {i}", {"a": 1.0})
    assert _evaluate._cache_len() == _evaluate._CACHE_SIZE
    first = _evaluate._compiled("a + 299", "exact", "standard")
    assert _evaluate._compiled("a + 299", "exact", "standard") is first


def test_the_cache_under_sixteen_threads():
    rng = np.random.default_rng(3)
    values = {name: rng.normal(size=257) for name in "abcd"}
    lines = [f"a*{i} + b/c - d*{i % 7}" for i in range(40)]

    def work(k):
        for j in range(200):
            line = lines[(k * 7 + j) % len(lines)]
            assert same(quorlin.evaluate(line, values), eval(line, {}, values))
        return True

    from quorlin import _evaluate
    _evaluate._cache_clear()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        assert all(pool.map(work, range(16)))
    assert _evaluate._cache_len() == len(lines)


def test_stubs_type_named_calls_and_evaluate():
    pytest.importorskip("mypy", reason="mypy is not installed")
    import pathlib
    import subprocess
    import sys

    code = "\n".join([
        "from typing import Any", "import numpy as np", "import quorlin",
        'e = quorlin.Expression("a*b + c", syntax="standard", variables="auto")',
        'f = quorlin.Expression("a*b", syntax="standard", variables=["a", "b"])',
        "t = np.ones(3)",
        "r1: Any = e(1.0, t, 2.0, threads=1)", "r2: Any = e(a=t, b=1.0, c=t)", "r3: Any = e(t, b=1.0, c=t)",
        "names: tuple[str, ...] = e.variables",
        'v: Any = quorlin.evaluate("2*t", {"t": t}, out=np.empty(3), precision="fast")',
    ]) + "\n"
    package = pathlib.Path(quorlin.__file__).parent
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-c", code],
                         capture_output=True, text=True, cwd=package.parent)
    assert run.returncode == 0, run.stdout + run.stderr
