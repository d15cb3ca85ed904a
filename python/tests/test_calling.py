"""How Expression takes its arguments: shapes, dtypes, broadcasting, out and
its aliasing, and the errors, each against the value of single points."""

import math

import numpy as np
import pytest

import quorlin
from conftest import same

E = quorlin.Expression("x*3 - y/2 + sin(x)")


def pointwise(x, y):
    """The expected result: NumPy's broadcasting, then one call per point."""
    bx, by = np.broadcast_arrays(np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64))
    flat = [E(float(a), float(b)) for a, b in zip(bx.ravel(), by.ravel())]
    return np.array(flat, dtype=np.float64).reshape(bx.shape)


A = np.linspace(-2, 3, 60)
G = np.arange(24, dtype=np.float64).reshape(4, 6) / 7

SHAPES = {
    "python floats": (1.5, 2.5),
    "python ints and bools": (3, True),
    "numpy scalars": (np.float32(1.25), np.int16(-4)),
    "0-d arrays": (np.array(0.5), np.array(-1.0)),
    "1-d": (A, A[::-1].copy()),
    "1-d and scalar": (A, 2.0),
    "scalar and 1-d": (-1, A),
    "2-d": (G, G.T.copy().T),
    "2-d and row": (G, G[0]),
    "column and row": (A[:, None], A[None, :]),
    "3-d broadcast": (G[:, None, :], G[None, :, :1]),
    "wide grid": (np.array([1.0, 1.0, -0.0, 0.0, np.nan, 2.0, 2.0, 3.0])[:, None], np.linspace(0, 1, 5001)[None, :]),
    "tall grid": (np.linspace(0, 1, 5001)[None, :], np.array([1.0, 1.0, 0.0, -0.0, 5.0])[:, None]),
    "strided": (A[::3], A[1::3]),
    "reversed": (A[::-1], A),
    "transposed": (G.T, G.T[::-1]),
    "empty": (np.empty(0), np.empty(0)),
    "empty broadcast": (np.empty((0, 6)), G[0]),
    "int": (np.arange(-5, 5), np.arange(10, dtype=np.uint8)),
    "bool": (np.array([True, False, True]), np.array([False, False, True])),
    "float32": (A.astype(np.float32), A[::-1].astype(np.float32)),
    "float16 and int64": (A.astype(np.float16), np.int64(7)),
    "big-endian": (A.astype(">f8"), A.astype(">i4")),
    "lists": ([1, 2, 3], [[0.5], [1.5]]),
    "unaligned": (np.frombuffer(b"\0" + A.tobytes(), dtype=np.float64, offset=1), A),
}


@pytest.mark.parametrize("x,y", list(SHAPES.values()), ids=list(SHAPES))
def test_shapes_and_dtypes(x, y):
    want = pointwise(x, y)
    got = E(x, y)
    if want.ndim == 0:
        assert type(got) is float
        assert same(got, want)
    else:
        assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == want.shape
        assert got.flags.c_contiguous
        assert same(got, want)
        for threads in (0, 1, 2):
            assert same(E(x, y, threads=threads), want)


# The same line of two variables, and of three with one unused: calls of two inputs have an
# evaluation of their own, which must give what the evaluation of any number gives.
TWO_INPUTS = quorlin.Expression("x*3 - (y/2 + sin(x))", syntax="standard")
THREE_INPUTS = quorlin.Expression("x*3 - (y/2 + sin(x))", syntax="standard", variables=("x", "y", "w"))


@pytest.mark.parametrize("x,y", list(SHAPES.values()), ids=list(SHAPES))
def test_two_inputs_agree_with_any_number(x, y):
    want = THREE_INPUTS(x, y, 0.0)
    assert same(TWO_INPUTS(x, y), want) and same(TWO_INPUTS(x, y, threads=1), want)
    assert same(THREE_INPUTS(x, y, np.zeros(np.shape(want))), want)
    if np.ndim(want) > 0:
        out = np.full(np.shape(want), 7.0)
        assert TWO_INPUTS(x, y, out=out) is out and same(out, want)


@pytest.mark.parametrize("out", [np.full((0, 6), 7.0), np.empty((6, 0)), np.empty((2, 0, 3))[:, :, ::-1]],
                         ids=["full", "column", "reversed"])
def test_an_empty_out_is_taken(out):
    """NumPy gives empty arrays strides of 0; an array of no elements repeats none."""
    x = np.empty(out.shape)
    assert E(x, 1.0, out=out) is out and out.shape == x.shape
    assert E.ufunc(x, 1.0, out=out) is out


def test_scalar_calls_return_python_floats_and_keep_nan():
    assert type(E(1.5, 2.5)) is float
    # Chains group to the right: x*3 - (y/2 + sin(x)).
    assert E(2.0, 0.0) == 6.0 - (0.0 + math.sin(2.0))
    assert math.isnan(E(math.nan, 1.0))
    assert quorlin.Expression("2*x+1")(2, 0) == 5.0


def test_inputs_are_not_changed():
    x, y = A.copy(), G[1].copy()
    E(x[:, None], y, threads=0)
    assert same(x, A) and same(y, G[1])


OUTS = {
    "fresh": lambda x, y: np.empty(np.broadcast_shapes(x.shape, y.shape)),
    "strided": lambda x, y: np.empty(np.broadcast_shapes(x.shape, y.shape) + (2,))[..., 1],
    "reversed": lambda x, y: np.empty(np.broadcast_shapes(x.shape, y.shape))[::-1],
    "fortran": lambda x, y: np.empty(np.broadcast_shapes(x.shape, y.shape), order="F"),
}


@pytest.mark.parametrize("make", list(OUTS.values()), ids=list(OUTS))
@pytest.mark.parametrize("x,y", [(A, A[::-1]), (G, G[0]), (A[:, None], A[None, :20])], ids=["1-d", "row", "grid"])
def test_out_is_filled_and_returned(make, x, y):
    out = make(x, y)
    assert E(x, y, out=out) is out
    assert same(out, pointwise(x, y))


def test_inputs_broadcast_to_the_shape_of_out():
    out = np.empty((3, 60))
    E(A, 1.0, out=out)
    assert same(out, pointwise(np.broadcast_to(A, (3, 60)), 1.0))
    zero_d = np.empty(())
    assert E(1.5, 2.5, out=zero_d) is zero_d and same(zero_d, E(1.5, 2.5))


ALIASES = {
    "out is x": lambda a: (a, a[::-1].copy(), a),
    "out is y": lambda a: (a[::-1].copy(), a, a),
    "out is x and y": lambda a: (a, a, a),
    "out is a reversed x": lambda a: (a, 1.0, a[::-1]),
    "shifted by one": lambda a: (a[:-1], 2.0, a[1:]),
    "shifted back": lambda a: (a[1:], a[:-1].copy(), a[:-1]),
    "x is out's first row": lambda a: (a.reshape(4, -1)[0], 0.5, a.reshape(4, -1)),
    "every other": lambda a: (a[::2], a[1::2], a[1::2]),
}


@pytest.mark.parametrize("alias", list(ALIASES.values()), ids=list(ALIASES))
@pytest.mark.parametrize("size", [40, 40000])
def test_out_overlapping_an_input_reads_the_input_first(alias, size):
    base = np.linspace(-1, 1, size)
    x, y, out = alias(base)
    want = pointwise(np.broadcast_to(x, out.shape).copy(), np.broadcast_to(y, out.shape).copy())
    assert E(x, y, out=out) is out
    assert same(out, want)


TYPE_ERRORS = {
    "complex x": (np.ones(3, complex), 1.0),
    "complex scalar y": (1.0, 2j),
    "object array": (np.array([1, "a"], dtype=object), 1.0),
    "string": ("1.5", 1.0),
    "bytes": (1.0, b"2"),
    "list of strings": (["1", "2"], 1.0),
    "None": (None, 1.0),
    "datetime": (np.array(["2020-01-01"], dtype="datetime64[D]"), 1.0),
    "mixed list": ([1, None], 1.0),
}


@pytest.mark.parametrize("x,y", list(TYPE_ERRORS.values()), ids=list(TYPE_ERRORS))
def test_inputs_that_are_not_real_raise_type_error(x, y):
    with pytest.raises(TypeError):
        E(x, y)


def test_shapes_that_do_not_broadcast_name_both():
    with pytest.raises(ValueError, match=r"\(3,\).*\(4,\)"):
        E(np.ones(3), np.ones(4))
    with pytest.raises(ValueError, match=r"\(2, 3\).*\(2,\)"):
        E(np.ones((2, 3)), [1, 2])


BAD_OUTS = {
    "wrong shape": (np.empty(59), ValueError),
    "too small for x": (np.empty((1,)), ValueError),
    "more dimensions than fit": (np.empty((2, 61)), ValueError),
    "float32": (np.empty(60, np.float32), TypeError),
    "int": (np.empty(60, np.int64), TypeError),
    "big-endian": (np.empty(60, ">f8"), TypeError),
    "list": ([0.0] * 60, TypeError),
    "read-only": (np.broadcast_to(np.empty(1), (60,)), ValueError),
    "repeated elements": (np.lib.stride_tricks.as_strided(np.zeros(1), (60,), (0,), writeable=True), ValueError),
}


@pytest.mark.parametrize("out,error", list(BAD_OUTS.values()), ids=list(BAD_OUTS))
def test_bad_out_raises_before_writing(out, error):
    before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    with pytest.raises(error):
        E(A, 1.0, out=out)
    if before is not None:
        assert np.array_equal(out, before, equal_nan=True) or out.dtype.kind != "f"


def test_threads_must_not_be_negative():
    with pytest.raises(ValueError):
        E(A, A, threads=-1)
    with pytest.raises(TypeError):
        E(A, A, threads="all")


PARSE_ERRORS = [
    ("2*x 3", "Syntax error", 4),
    ("", "Syntax error", 0),
    ("x+", "Syntax error", 2),
    ("  x + ", "Syntax error", 6),
    ("sin(x", "Syntax error", 5),
    ("x + 99999" + "9" * 400, "Number out of range", 4),
    ("(" * 1001 + "x" + ")" * 1001, "Nesting too deep (limit is 1000)", 1000),
    ("x\0+1", "Syntax error", 1),
    ("x + ä*2", "Syntax error", 4),
    ("αβ", "Syntax error", 0),
    ("x*y+\U0001F600", "Syntax error", 4),
    ("x+\udc80", "Syntax error", 2),
    ("x$", "Syntax error", 1),
]


@pytest.mark.parametrize("text,message,position", PARSE_ERRORS)
def test_parse_errors(text, message, position):
    with pytest.raises(quorlin.ParseError) as caught:
        quorlin.Expression(text)
    err = caught.value
    assert isinstance(err, ValueError)
    assert (err.message, err.position, err.text) == (message, position, text)
    shown = str(err).splitlines()
    assert message in shown[0]
    assert shown[-1].index("^") == shown[-2].index(text[:1] or " ") + position if text[:1].strip() else True


def test_parse_error_caret_sits_under_the_position():
    err = pytest.raises(quorlin.ParseError, quorlin.Expression, "2*x 3").value
    line, caret = str(err).splitlines()[-2:]
    assert line[caret.index("^")] == "3"


ARGUMENT_ERRORS = [
    (dict(backend="gpu"), ValueError),
    (dict(precision="sloppy"), ValueError),
    (dict(functions="mine"), ValueError),
    (dict(functions=42), TypeError),
]


@pytest.mark.parametrize("kwargs,error", ARGUMENT_ERRORS)
def test_constructor_arguments_are_checked(kwargs, error):
    with pytest.raises(error):
        quorlin.Expression("x", **kwargs)
    with pytest.raises(TypeError):
        quorlin.Expression(b"x")


def test_attributes():
    e = quorlin.Expression("2*x", backend="interpreter")
    assert e.text == "2*x"
    assert e.program == ["NUMBER: 2", "X", "MUL"]
    assert e.backend == "interpreter"
    assert e.precision == "exact"
    assert quorlin.Expression("x").backend in ("jit", "interpreter")
    assert quorlin.Expression("sin(x)", precision="fast").precision in ("fast", "exact")
    assert quorlin.Expression("0.1+x").program[0] == "NUMBER: 0.1"
    assert quorlin.Expression("sin(x)").program == ["X", "NAME: sin"]


def test_function_tables():
    standard = quorlin.FunctionTable.standard()
    glob = quorlin.FunctionTable.global_table()
    assert "hypot" in standard and "hypot" not in glob
    assert glob.names() == ["cos", "sin"]
    assert len(standard) == 23 and list(standard) == standard.names()
    assert standard.argument_count("pow") == 2 and standard.argument_count("sin") == 1
    assert standard.argument_count("nope") == 0
    h = quorlin.Expression("hypot(x, y)", functions=standard)
    assert h(3, 4) == 5.0 and h.functions == standard
    # A name the table does not hold is passed over, as in the C++ library.
    assert quorlin.Expression("hypot(x, y)")(3, 4) == 4.0


def test_version_and_docstrings():
    assert quorlin.__version__.count(".") == 2
    for obj in (quorlin, quorlin.Expression, quorlin.Expression.__call__, quorlin.FunctionTable,
                quorlin.FunctionTable.standard, quorlin.ParseError):
        assert obj.__doc__ and len(obj.__doc__) > 40, obj


CALL_ERRORS = {
    "one argument": ((1.0,), {}),
    "three arguments": ((1.0, 2.0, 3.0), {}),
    "unknown keyword": ((1.0, 2.0), {"where": True}),
    "threads as float": ((A, A), {"threads": 1.5}),
    "threads as bool": ((A, A), {"threads": True}),
    "x by keyword": ((), {"x": 1.0, "y": 2.0}),
}


@pytest.mark.parametrize("args,kwargs", list(CALL_ERRORS.values()), ids=list(CALL_ERRORS))
def test_call_arguments_are_checked(args, kwargs):
    with pytest.raises(TypeError):
        E(*args, **kwargs)


def test_call_keywords_work_in_any_order():
    out = np.empty(60)
    assert E(A, 2.0, threads=2, out=out) is out and same(out, pointwise(A, 2.0))
    assert same(E(A, 2.0, out=None), pointwise(A, 2.0))
