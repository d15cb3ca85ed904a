"""Named variables from Python: which names an Expression takes, positional and keyword calls,
broadcasting over three and more arrays against NumPy and numexpr, pickle and the ufunc, and
quorlin.evaluate with its cache."""

import concurrent.futures
import copy
import pickle
import random
import re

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
        quorlin.Expression("z", syntax="standard", variables=("x", "y"))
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


# ---------------------------------------------------------------- the default: names found in the line

def _table_with_cbrt():
    import ctypes
    table = quorlin.FunctionTable.standard()
    table.define("cbrt", ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double)(("cbrt", ctypes.CDLL("libm.so.6"))))
    return table


@pytest.mark.parametrize("line,functions,names", [
    ("v0*t + a*t**2/2", None, ("a", "t", "v0")),
    ("p*V/(n*R)", None, ("R", "V", "n", "p")),
    ("_b + B + a1 + a", None, ("B", "_b", "a", "a1")),
    ("x + y + z", None, ("x", "y", "z")),
    ("Y + z", None, ("Y", "z")),  # beside another name, Y is a name of its own
    # Only x and y (either case), or none: the classic pair, so that e(x, y) keeps working.
    ("x", None, ("x", "y")),
    ("2*y", None, ("x", "y")),
    ("1 + 2", None, ("x", "y")),
    ("X*Y + x", None, ("x", "y")),
    ("pi*e - e^pi", None, ("x", "y")),
    # Functions of the table and the constants are no variables.
    ("sin(z) + exp(x)", None, ("x", "z")),
    ("hypot(q, 1e5)", None, ("q",)),
    ("pi*r^2 + e^k + 2.5e-3*k + 1E+2", None, ("k", "r")),
    ("sin(q) + cos(q)", "global", ("q",)),
    ("cbrt(q) + sqrt(w)", _table_with_cbrt, ("q", "w")),
    ("cbrt(x)", _table_with_cbrt, ("x", "y")),
])
def test_the_default_takes_the_names_of_the_line(line, functions, names):
    kwargs = {} if functions is None else {"functions": functions() if callable(functions) else functions}
    e = quorlin.Expression(line, syntax="standard", **kwargs)
    assert e.variables == names
    # "auto", the name of the last release, is the same; the names come out as Python sorts them.
    assert quorlin.Expression(line, syntax="standard", variables="auto", **kwargs).variables == names
    assert list(names) == sorted(names)
    assert e.ufunc.nin == len(names)


def test_a_function_of_another_table_is_no_variable():
    with pytest.raises(quorlin.ParseError, match="unknown function 'cbrt'"):
        quorlin.Expression("cbrt(q)", syntax="standard")


def test_the_classic_syntax_keeps_x_and_y_whatever_the_line_names():
    assert quorlin.Expression("x*y").variables == ("x", "y")
    assert quorlin.Expression("2*y").variables == ("x", "y")
    assert quorlin.Expression("x*y", variables="auto").variables == ("x", "y")


@pytest.mark.parametrize("line,args,value", [
    ("x - y", (5.0, 1.0), 4.0),
    ("X - Y", (5.0, 1.0), 4.0),
    ("2*y", (1.0, 3.0), 6.0),
    ("3*x", (2.0, 7.0), 6.0),
    ("1 + 2", (9.0, 9.0), 3.0),
])
def test_lines_of_x_and_y_only_take_two_positional_arguments(line, args, value):
    e = quorlin.Expression(line, syntax="standard")
    assert e.variables == ("x", "y") and e(*args) == value
    xs = np.linspace(-1, 1, 5)
    assert same(e(xs, args[1]), np.array([e(float(v), args[1]) for v in xs]))
    with pytest.raises(TypeError):
        e(args[0])
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        e(x=args[0], y=args[1])


def test_an_inferred_expression_is_called_by_position_and_by_name():
    e = quorlin.Expression("v0*t + a*t**2/2", syntax="standard")
    t, v0, a = np.linspace(0, 3, 7), np.array([[0.5], [1.5]]), 2.0
    expected = v0 * t + a * t**2 / 2
    for args, kwargs in [((a, t, v0), {}), ((), {"t": t, "v0": v0, "a": a}), ((a,), {"v0": v0, "t": t}),
                         ((a, t), {"v0": v0})]:
        assert same(e(*args, **kwargs), expected)
    with pytest.raises(TypeError, match="multiple values.*'a'"):
        e(a, t, a=a)
    with pytest.raises(TypeError, match="missing.*'v0'"):
        e(a, t)


@pytest.mark.parametrize("line,message,position", [
    ("a + (b", "expected ')' to close '(' at 4", 6),
    ("a + b)", "unexpected ')' with no '(' to close", 5),
    ("z ? 1", "expected ':' to go with '?' at 2", 5),
    ("a b", "implicit multiplication: write '*' before 'b'", 2),
    ("z + $", "unexpected character '$'", 4),
    ("sinn(a) + z", "unknown function 'sinn'", 0),
    ("q + sqrt(1, 2)", "'sqrt' takes 1 argument, not 2", 4),
    ("z + 1.2.3", "malformed numeral '1.2.3'", 4),
    ("z + sin", "expected '(' after the function 'sin', found the end of the line", 7),
    ("0x1F + z", "malformed numeral '0x1F'", 0),
    ("2e + z", "malformed numeral '2e'", 0),
    ("a + \u00e9", "unexpected character '\\xc3'", 4),
    ("\U0001F600 + a", "unexpected character '\\xf0'", 0),
    ("", "empty line", 0),
])
def test_a_refused_line_keeps_the_parsers_error_and_position(line, message, position):
    err = pytest.raises(quorlin.ParseError, quorlin.Expression, line, syntax="standard").value
    assert (err.message, err.position, err.text) == (message, position, line)


def _named_by_the_parser(line):
    """The names the parser takes for variables, found by the parser alone: the line is parsed
    with the names found so far, each "unknown name" adding one, until it parses or refuses it
    for another fault. Gives (names, None) or (names, that fault)."""
    names = []
    while True:
        try:
            quorlin.Expression(line, syntax="standard", variables=names, backend="interpreter")
            return names, None
        except quorlin.ParseError as err:
            if not err.message.startswith("unknown name '"):
                return names, err
            names.append(err.message[len("unknown name '"):-1])


def _corrupted_lines(count, seed):
    """Lines of names, numerals, calls and operators, a third of them with one token replaced,
    dropped or added, so that the parser refuses many in every way."""
    rng = random.Random(seed)
    names = ["a", "b", "x", "y", "X", "Y", "v0", "t_1", "_c", "Zeta", "pi", "e", "sin", "hypot", "qq"]
    bad = ["$", ")", "(", ",", "1.2.3", "0x1", "2e", "\u00e9", "?", ":", "=", "sinn(", "&", "* *"]

    def term(depth):
        pick = rng.random()
        if depth <= 0 or pick < 0.35:
            return rng.choice(names + ["1", "2.5e-3", ".5", "1E+2", "3."])
        if pick < 0.5:
            return f"sin({term(depth - 1)})" if rng.random() < 0.5 else f"hypot({term(depth - 1)}, {term(depth - 1)})"
        if pick < 0.6:
            return f"({term(depth - 1)})"
        if pick < 0.7:
            return f"{term(depth - 1)} ? {term(depth - 1)} : {term(depth - 1)}"
        return f"{term(depth - 1)} {rng.choice(['+', '-', '*', '/', '^', '**', '<', '&&'])} {term(depth - 1)}"

    # A name other than a function's followed by '(' is left out: the parser then reads it as a
    # call of an unknown function or, where the line uses that name as a variable elsewhere, as
    # that variable (test_a_variable_followed_by_a_parenthesis), which the loop above cannot tell.
    called = re.compile(r"(?<![A-Za-z0-9_])(?!(?:sin|hypot|sinn)\b)[A-Za-z_][A-Za-z0-9_]*\s*\(")
    lines = []
    while len(lines) < count:
        tokens = term(rng.randint(1, 4)).split(" ")
        if rng.random() < 0.35:
            i = rng.randrange(len(tokens))
            what = rng.random()
            if what < 0.4:
                tokens[i] = rng.choice(bad)
            elif what < 0.7 and len(tokens) > 1:
                del tokens[i]
            else:
                tokens.insert(i, rng.choice(bad + names))
        line = " ".join(tokens)
        if not called.search(line):
            lines.append(line)
    return lines


@pytest.mark.parametrize("seed", range(4))
def test_the_names_found_are_those_the_parser_takes_for_variables(seed):
    for line in _corrupted_lines(150, seed):
        names, fault = _named_by_the_parser(line)
        if fault is None:
            classic = set(names) <= {"x", "y", "X", "Y"}
            e = quorlin.Expression(line, syntax="standard")
            assert e.variables == (("x", "y") if classic else tuple(sorted(names))), line
            continue
        err = pytest.raises(quorlin.ParseError, quorlin.Expression, line, syntax="standard").value
        assert (err.message, err.position) == (fault.message, fault.position), line


@pytest.mark.parametrize("line,message,position", [
    ("q(1)", "unknown function 'q'", 0),
    ("q (1) + x", "unknown function 'q'", 0),
    ("b (1) + b", "implicit multiplication: write '*' before '('", 2),
])
def test_a_variable_followed_by_a_parenthesis(line, message, position):
    """A name followed by '(' is a call, not a variable; where the line uses the name as a
    variable elsewhere, the line reads as with that variable named."""
    err = pytest.raises(quorlin.ParseError, quorlin.Expression, line, syntax="standard").value
    assert (err.message, err.position) == (message, position)
    if line.startswith("b"):
        named = pytest.raises(quorlin.ParseError, quorlin.Expression, line, syntax="standard", variables=["b"]).value
        assert (named.message, named.position) == (message, position)


def test_more_names_than_an_expression_takes():
    many = " + ".join(f"v{i}" for i in range(256))
    with pytest.raises(ValueError, match="uses 256 names as variables.*at most 255") as caught:
        quorlin.Expression(many, syntax="standard")
    assert not isinstance(caught.value, quorlin.ParseError)
    # A fault of the line before the names beyond the limit is the parser's error.
    err = pytest.raises(quorlin.ParseError, quorlin.Expression, "v0 + * " + many, syntax="standard").value
    assert (err.message, err.position) == ("expected an operand, found '*'", 5)
    assert len(quorlin.Expression(" + ".join(f"v{i}" for i in range(255)), syntax="standard").variables) == 255


@pytest.mark.parametrize("line", ["v0*t + a*t**2/2", "2*y", "Y + z"])
def test_an_inferred_expression_round_trips(line):
    e = quorlin.Expression(line, syntax="standard")
    for other in (pickle.loads(pickle.dumps(e)), copy.copy(e), copy.deepcopy(e), eval(repr(e), {"quorlin": quorlin})):
        assert other == e and hash(other) == hash(e) and other.variables == e.variables
    assert e == quorlin.Expression(line, syntax="standard", variables=e.variables)
    assert ("variables=" in repr(e)) == (e.variables != ("x", "y"))
    u = pickle.loads(pickle.dumps(e.ufunc))
    assert u.nin == e.ufunc.nin == len(e.variables)
    values = [np.linspace(1, 2, 3) + k for k in range(len(e.variables))]
    assert same(u(*values), e(*values))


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
