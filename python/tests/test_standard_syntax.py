"""The standard syntax from Python: values bit for bit those of the C++
library for every call form, the parser's messages and positions, the
default table, and pickle, copy, repr and equality carrying the syntax."""

import copy
import os
import pathlib
import pickle
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorlin
from conftest import cpp_values, same
from test_values import ONE, TWO, points

# Valid lines by feature; their values come from the C++ library.
FEATURES = {
    "grouping": ["x-y-1", "8/4/2", "x/y/2", "x-y+1", "2^3^2", "x^y^0.5", "-x^2", "2^-1", "2^-x", "-2^-x^-y",
                 "x**2", "x ** -y", "x % y", "x % y % 3", "x*y % 2/3"],
    "unary": ["-x", "--x", "---x", "+x", "-+-x", "!x", "!!y", "!-x", "-!x", "!x^2"],
    "signed zeros": ["-x", "0-x", "-0*x", "-(x*0)", "-0", "x*-0", "-x+0"],
    "comparisons": ["x == y", "x != y", "x < y", "x <= y", "x > y", "x >= y", "x + 1 < y * 2", "(x < y) == 1",
                    "-x < -y", "x == x", "x != x"],
    "logic": ["x && y", "x || y", "0 || 1 && 0", "!x || !y", "x && y || x && !y", "(x || y) && 0"],
    "conditional": ["x ? y : 1", "x ? 1 : y ? 2 : 3", "x ? y ? 1 : 2 : 3", "x > y ? x : y", "x < 0 ? 0 : x",
                    "x >= y ? x - y : y - x", "(x ? 1 : 2) + 1", "x ? -y : +y", "x != x ? -1 : x"],
    "numerals": ["5", "5.", ".5", "1e-3", "2.5E+10", "5.e-1", "1e400", "1e-400", "4.9e-324", "2.4703282292062328e-324",
                 "0.1*x", "1E3 + y", "123456789012345678901234567890", "0.30000000000000004"],
    "names": ["pi", "e", "pi*x - e^y", "X + Y", "sqrt(x)", "atan2(y, x)", "hypot(x,y)^2", "pow(x, y) - x^y",
              "fmod(x, y) - x % y", "min(x, y) ? max(x, y) : -1", "sin(x)^2 + cos(x)^2", "exp(-x^2/2)",
              "log(abs(x)) < 0 ? floor(y) : ceil(y)"],
    "white space": [" x\t+ y ", "\tsqrt ( x ) ", "2 ^ 3", "x  ?  y  :  1"],
}

# Refused lines, each naming its fault; messages and positions come from the
# C++ library too, so that the package is held to pass them on unchanged.
REFUSED = ["sinn(x)", "(1 + 2", "(1, 2)", "x ? 1", "x < y == 1", "x < y < 1", "1e", "1.2.3", "0x10", "z", "inf",
           "nan", "atan2(1)", "sqrt(1, 2)", "", "  \t", "x # y", "x = 1", "x & y", "x | y", "2x", "2 pi", "(x)(y)",
           "x)", "x !", "1 + * 2", "1 +", "sin x", "sin", "x\n", "x\0", "x+é", "é", "(x é", "(" * 1001 + "x" + ")" * 1001,
           "1" + "^1" * 1001, "x ?" * 1001 + " 1" + ": 2" * 1001]


def generated(count, seed):
    """Random standard lines over every operator, numeral form and function."""
    rng = random.Random(seed)
    numerals = ["0", "1", "2.5", ".5", "1e-3", "3.", "7.25e2", "1e300", "pi", "e"]
    binary = ["+", "-", "*", "/", "%", "^", "**", "&&", "||"]
    comparisons = ["==", "!=", "<", "<=", ">", ">="]

    def term(depth):
        pick = rng.random()
        if depth <= 0 or pick < 0.25:
            return rng.choice(["x", "y", "X", "Y"] + numerals)
        if pick < 0.4:
            name = rng.choice(ONE + TWO)
            if name in TWO:
                return f"{name}({term(depth - 1)}, {term(depth - 1)})"
            return f"{name}({term(depth - 1)})"
        if pick < 0.5:
            return rng.choice("-+!") + term(depth - 1)
        if pick < 0.6:
            return f"({term(depth - 1)})"
        if pick < 0.7:
            return f"({term(depth - 1)} {rng.choice(comparisons)} {term(depth - 1)})"
        if pick < 0.78:
            return f"({term(depth - 1)} ? {term(depth - 1)} : {term(depth - 1)})"
        return f"{term(depth - 1)} {rng.choice(binary)} {term(depth - 1)}"

    return [term(rng.randint(1, 6)) for _ in range(count)]


LINES = [line for lines in FEATURES.values() for line in lines] + generated(150, 11)


def check_refusal(line, result, **kwargs):
    _, position, message = result
    kwargs.setdefault("variables", ("x", "y"))  # the C++ library's default pair, as its refusals have it
    with pytest.raises(quorlin.ParseError) as caught:
        quorlin.Expression(line, syntax="standard", **kwargs)
    assert caught.value.message == message, line
    assert caught.value.text == line
    # ASCII up to the position: byte offset and str index agree.
    assert len(line[: caught.value.position].encode()) == position, line


@pytest.mark.parametrize("backend", ["jit", "interpreter"])
def test_standard_lines_give_the_cpp_librarys_values(backend):
    xs, ys = points(12)
    lines = LINES + REFUSED
    expected = cpp_values(lines, xs, ys, "standard", backend, "exact", "standard")
    assert sum(result[0] == "E" for result in expected) >= len(REFUSED)
    for line, result in zip(lines, expected):
        if result[0] == "E":
            check_refusal(line, result, backend=backend)
            continue
        _, point, batch = result
        assert same(point, batch), line
        e = quorlin.Expression(line, backend=backend, syntax="standard")
        assert e.syntax == "standard" and e.program == [], line
        assert same([e(float(a), float(b)) for a, b in zip(xs, ys)], point), line
        assert same(e(xs, ys), batch), line
        assert same(e(xs, ys, threads=1), batch), line
        assert same(e(xs[::-1], ys[::-1])[::-1], batch), line
        assert same(e(xs.reshape(-1, 17), ys.reshape(-1, 17)).ravel(), batch), line
        out = np.full(xs.shape, 7.0)
        assert e(xs, ys, out=out) is out and same(out, batch), line
        with np.errstate(all="ignore"):  # the ufunc raises NumPy's warnings, as its own ufuncs do
            assert same(e.ufunc(xs, ys), batch), line
            assert same([e.ufunc(float(a), float(b)) for a, b in zip(xs[:40], ys[:40])], point[:40]), line


@pytest.mark.parametrize("backend", ["jit", "interpreter"])
def test_standard_lines_in_parallel_and_in_fast_precision(backend):
    xs, ys = points(13)
    lines = FEATURES["conditional"] + FEATURES["names"] + generated(30, 14)
    expected = cpp_values(lines, xs, ys, "standard", backend, "fast", "standard")
    reps = 100  # several parallel tasks
    for line, result in zip(lines, expected):
        if result[0] == "E":
            check_refusal(line, result, backend=backend, precision="fast")
            continue
        _, point, batch = result
        e = quorlin.Expression(line, backend=backend, precision="fast", syntax="standard")
        assert same([e(float(a), float(b)) for a, b in zip(xs, ys)], point), line
        for threads in (0, 3):
            assert same(e(np.tile(xs, reps), np.tile(ys, reps), threads=threads), np.tile(batch, reps)), line
        grid = e(xs[::5, None], ys[None, ::7])
        rows = cpp_values([line], np.repeat(xs[::5], len(ys[::7])), np.tile(ys[::7], len(xs[::5])), "standard",
                          backend, "fast", "standard")[0][2]
        assert same(grid.ravel(), rows), line


@pytest.mark.parametrize("line,kwargs,message,position", [
    ("sinn(x)", {}, "unknown function 'sinn'", 0),
    ("sin((x) + 1", {}, "expected ')' to close '(' at 3", 11),
    ("x + z", {"variables": ("x", "y")}, "unknown name 'z'", 4),
    ("atan2(1)", {}, "'atan2' takes 2 arguments, not 1", 0),
    ("x < y == 1", {}, "comparisons do not chain: '==' after '<'; put one of them in parentheses", 6),
    ("1.2.3", {}, "malformed numeral '1.2.3'", 0),
    ("", {}, "empty line", 0),
    ("x+é", {}, "unexpected character '\\xc3'", 2),
    ("é + (x", {}, "unexpected character '\\xc3'", 0),
    ("ab \U0001F600 x", {"variables": ("x", "y")}, "unknown name 'ab'", 0),
    ("sqrt(x)", {"functions": "global"}, "unknown function 'sqrt'", 0),
    ("cos(x)", {"functions": quorlin.FunctionTable()}, "unknown function 'cos'", 0),
])
def test_parse_errors_carry_the_standard_parsers_message_and_position(line, kwargs, message, position):
    err = pytest.raises(quorlin.ParseError, quorlin.Expression, line, syntax="standard", **kwargs).value
    assert isinstance(err, ValueError)
    assert (err.message, err.position, err.text) == (message, position, line)
    assert str(err).startswith(f"{message} at position {position}:")
    assert pickle.loads(pickle.dumps(err)).message == message


@pytest.mark.parametrize("syntax,functions,table", [
    ("classic", None, quorlin.FunctionTable.global_table()),
    ("standard", None, quorlin.FunctionTable.standard()),
    ("standard", "global", quorlin.FunctionTable.global_table()),
    ("standard", "standard", quorlin.FunctionTable.standard()),
    ("classic", "standard", quorlin.FunctionTable.standard()),
    ("standard", quorlin.FunctionTable(), quorlin.FunctionTable()),
])
def test_the_default_table_follows_the_syntax(syntax, functions, table):
    kwargs = {} if functions is None else {"functions": functions}
    e = quorlin.Expression("x", syntax=syntax, **kwargs)
    assert e.functions == table and e.syntax == syntax


def test_the_syntax_decides_the_value():
    assert quorlin.Expression("x-y-1")(5, 1) == 5.0
    assert quorlin.Expression("x-y-1", syntax="classic")(5, 1) == 5.0
    assert quorlin.Expression("x-y-1", syntax="standard")(5, 1) == 3.0
    # The standard table by default: sqrt is there, where the global table
    # of the classic syntax passes it over.
    assert quorlin.Expression("sqrt(x)")(4, 0) == 4.0
    assert quorlin.Expression("sqrt(x)", syntax="standard")(4, 0) == 2.0
    with pytest.raises(quorlin.ParseError, match="Syntax error"):
        quorlin.Expression("-x", syntax="classic")


@pytest.mark.parametrize("syntax,error", [
    ("Standard", ValueError), ("std", ValueError), ("", ValueError), (" classic", ValueError),
    (None, TypeError), (1, TypeError), (["standard"], TypeError),
])
def test_bad_syntax_values_are_refused(syntax, error):
    with pytest.raises(error) as caught:
        quorlin.Expression("x", syntax=syntax)
    if error is ValueError:
        assert '"classic"' in str(caught.value) and '"standard"' in str(caught.value)


def test_syntax_is_a_keyword_and_read_only():
    with pytest.raises(TypeError):
        quorlin.Expression("x", None, "jit", "exact", "standard")
    e = quorlin.Expression("x", syntax="standard")
    with pytest.raises(AttributeError):
        e.syntax = "classic"


# Lines whose values differ between the syntaxes, or that only one of them
# reads, so that a copy that lost its syntax is found out.
ROUND_TRIPS = [
    ("x-y-1", {}),
    ("x-y-1", {"syntax": "standard"}),
    ("8/x/2", {"syntax": "classic", "backend": "interpreter"}),
    ("8/x/2", {"syntax": "standard", "backend": "interpreter"}),
    ("-x^2 + sqrt(y)", {"syntax": "standard"}),
    ("x > y ? x : y", {"syntax": "standard", "precision": "fast"}),
    ("hypot(x, y) - x - y", {"syntax": "standard", "functions": "standard", "backend": "interpreter"}),
    ("sin(x) - y - 1", {"syntax": "standard", "functions": "global"}),
    ("x - y - 1", {"syntax": "standard", "functions": quorlin.FunctionTable()}),
    ("pow(x, y)-1-x", {"functions": "standard", "precision": "fast"}),
]


@pytest.mark.parametrize("text,kwargs", ROUND_TRIPS)
def test_pickle_copy_and_repr_carry_the_syntax(text, kwargs):
    e = quorlin.Expression(text, **kwargs)
    x = np.linspace(-3, 3, 301)
    y = np.linspace(0.5, 4, 301)
    copies = {
        "pickle": pickle.loads(pickle.dumps(e)),
        "copy": copy.copy(e),
        "deepcopy": copy.deepcopy(e),
        "repr": eval(repr(e), {"quorlin": quorlin}),
    }
    for how, other in copies.items():
        assert other == e and hash(other) == hash(e), how
        assert (other.syntax, other.text, other.backend, other.precision, other.functions, other.program) == (
            e.syntax, e.text, e.backend, e.precision, e.functions, e.program), how
        assert same(other(x, y), e(x, y)), how
    u = pickle.loads(pickle.dumps(e.ufunc))
    with np.errstate(all="ignore"):
        assert isinstance(u, np.ufunc) and same(u(x, y), e(x, y))
    assert quorlin._expression_of_ufunc(u) == e


def test_expressions_of_the_two_syntaxes_differ():
    classic = quorlin.Expression("x", functions="standard")
    standard = quorlin.Expression("x", syntax="standard")
    assert classic != standard
    assert standard == quorlin.Expression("x", functions="standard", syntax="standard")
    assert classic == quorlin.Expression("x", functions="standard", syntax="classic")
    assert len({classic, standard, quorlin.Expression("x", functions="standard", syntax="standard")}) == 2


def test_pickles_of_classic_expressions_keep_their_state():
    # A classic state is the four items it was before the syntax was a
    # choice, so older pickles load and newer classic ones load in older
    # versions; a standard one names its syntax.
    assert len(quorlin.Expression("x").__getstate__()) == 4
    state = quorlin.Expression("x-y-1", syntax="standard").__getstate__()
    assert len(state) == 5 and state[4] == "standard"
    fresh = quorlin.Expression.__new__(quorlin.Expression)
    fresh.__setstate__(state[:4])
    assert fresh.syntax == "classic" and fresh(5, 1) == 5.0
    for bad in ("Standard", "", "modern"):
        with pytest.raises(ValueError, match="classic"):
            quorlin.Expression.__new__(quorlin.Expression).__setstate__(state[:4] + (bad,))
    with pytest.raises(ValueError):
        quorlin.Expression.__new__(quorlin.Expression).__setstate__(state + ("extra",))


def test_syntax_of_an_object_made_by_new_alone_raises_type_error():
    code = textwrap.dedent("""
        import quorlin
        o = quorlin.Expression.__new__(quorlin.Expression)
        try:
            o.syntax
        except TypeError as err:
            print("TypeError", err)
    """)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ))
    assert child.returncode == 0 and child.stdout.startswith("TypeError"), child.stdout + child.stderr


@pytest.mark.parametrize("code,errors", [
    ('e = quorlin.Expression("x^2", syntax="standard")\nname: Literal["classic", "standard"] = e.syntax\n'
     'v: float = quorlin.Expression("-x", None, "jit", "exact", syntax="standard")(1.0, 2.0)', False),
    ('quorlin.Expression("x", syntax="modern")', True),
    ('quorlin.Expression("x", None, "jit", "exact", "standard")', True),
    ('name: int = quorlin.Expression("x").syntax', True),
])
def test_the_stubs_type_the_syntax(code, errors):
    pytest.importorskip("mypy", reason="mypy is not installed")
    package = pathlib.Path(quorlin.__file__).parent
    code = "from typing import Literal\nimport quorlin\n" + code + "\n"
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-c", code],
                         capture_output=True, text=True, cwd=package.parent)
    assert run.returncode == (1 if errors else 0), run.stdout + run.stderr
