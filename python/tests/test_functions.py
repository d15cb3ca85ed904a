"""FunctionTable from Python: the empty table, C functions defined by
address (ctypes, numba.cfunc) against the C++ table's functions of the same
C library, the checks of their signatures, what is refused, and pickling."""

import ctypes
import ctypes.util
import gc
import pickle

import numpy as np
import pytest

import quorlin
from conftest import same

LIBM = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
D = ctypes.c_double


def libm(name, arguments):
    """A function of the C library as a ctypes pointer with its signature."""
    function = getattr(LIBM, name)
    function.restype = D
    function.argtypes = [D] * arguments
    return function


POINTS = (np.concatenate([np.linspace(-7, 7, 2001), [0.0, -0.0, np.inf, -np.inf, np.nan, 1e-310, 1e300]]),
          np.concatenate([np.linspace(3, -4, 2001), [np.nan, 1.0, -0.0, np.inf, 2.0, -1e300, 0.5]]))


def test_an_empty_table():
    t = quorlin.FunctionTable()
    assert len(t) == 0 and t.names() == [] and "sin" not in t and repr(t) == "quorlin.FunctionTable()"
    # A name the table does not hold is passed over, as in the C++ library.
    assert quorlin.Expression("sin(x) + y", functions=t)(2.0, 1.0) == 3.0
    assert pickle.loads(pickle.dumps(t)) == t


@pytest.mark.parametrize("backend", ["jit", "interpreter"])
def test_libm_through_ctypes_gives_the_values_of_the_standard_table(backend):
    # The standard table binds the same C functions, from C++.
    own = quorlin.FunctionTable()
    for name in ("sin", "exp", "log", "atan2", "hypot", "pow", "fmod", "floor", "sqrt"):
        arguments = quorlin.FunctionTable.standard().argument_count(name)
        own.define("my_" + name, libm(name, arguments))
    text = "sin(x)*exp(y/8) - log(abs(x)+1) + atan2(y, x) + hypot(x, y) - pow(abs(y), 0.5) + fmod(x, 3) " \
           "+ floor(y) * sqrt(abs(x))"
    mine = text
    for name in ("sin", "exp", "log", "atan2", "hypot", "pow", "fmod", "floor", "sqrt"):
        mine = mine.replace(name + "(", "my_" + name + "(")
    own.define("abs", libm("fabs", 1))
    want = quorlin.Expression(text, functions="standard", backend=backend)
    got = quorlin.Expression(mine, functions=own, backend=backend)
    x, y = POINTS
    with np.errstate(all="ignore"):
        assert same(got(x, y), want(x, y))
        assert same(got(x, y, threads=4), want(x, y))
        assert same(got.ufunc(x, y), want(x, y))
    assert all(same(got(float(a), float(b)), want(float(a), float(b))) for a, b in zip(x[::50], y[::50]))


def test_ctypes_prototypes_and_callbacks_are_taken():
    t = quorlin.FunctionTable()
    t.define("cbrt", ctypes.CFUNCTYPE(D, D)(("cbrt", LIBM)))
    t.define("fdim", ctypes.CFUNCTYPE(D, D, D)(("fdim", LIBM)))
    # A ctypes callback runs Python (and takes the GIL) per point: slow,
    # but a C function pointer all the same.
    t.define("twice", ctypes.CFUNCTYPE(D, D)(lambda v: 2 * v))
    assert t.names() == ["cbrt", "fdim", "twice"] and t.argument_count("fdim") == 2
    e = quorlin.Expression("cbrt(x) + fdim(x, y) + twice(y)", functions=t)
    assert e(27.0, 1.0) == 3.0 + 26.0 + 2.0
    x = np.linspace(0, 8, 20000)
    cbrt, fdim = libm("cbrt", 1), libm("fdim", 2)
    # Chains group to the right: cbrt(x) + (fdim(x, y) + twice(y)).
    assert same(e(x, 1.0), [cbrt(v) + (fdim(v, 1.0) + 2.0) for v in x])
    assert same(e(x, 1.0), e.ufunc(x, 1.0))


def test_a_table_keeps_its_functions_and_expressions_keep_what_they_bound():
    t = quorlin.FunctionTable()
    t.define("f", ctypes.CFUNCTYPE(D, D)(("sin", LIBM)))  # the only reference is the table's
    gc.collect()
    e = quorlin.Expression("f(x)", functions=t)
    t.define("f", libm("cos", 1))
    gc.collect()
    assert e(1.0, 0.0) == quorlin.Expression("sin(x)")(1.0, 0.0)
    assert quorlin.Expression("f(x)", functions=t)(1.0, 0.0) == quorlin.Expression("cos(x)")(1.0, 0.0)
    assert e.functions != t
    # e.functions is a copy: defining in it changes nothing of e.
    e.functions.define("g", libm("cos", 1))
    assert e.functions.names() == ["f"]


def test_numba_cfuncs_are_taken():
    numba = pytest.importorskip("numba", reason="python3-numba is not installed")

    @numba.cfunc("float64(float64)")
    def halve(v):
        return v * 0.5

    @numba.cfunc("float64(float64, float64)")
    def difference(a, b):
        return a - b

    t = quorlin.FunctionTable.standard()
    t.define("halve", halve)
    t.define("difference", difference)
    e = quorlin.Expression("halve(x) + difference(y, x) + hypot(x, y)", functions=t)
    want = quorlin.Expression("x*0.5 + (y - x) + hypot(x, y)", functions="standard")
    x, y = POINTS
    with np.errstate(all="ignore"):
        assert same(e(x, y), want(x, y)) and same(e.ufunc(x, y), want(x, y))

    @numba.cfunc("float32(float32)")
    def single(v):
        return v

    with pytest.raises(ValueError, match="signature"):
        t.define("single", single)


WRONG_SIGNATURES = {
    "float result": ctypes.CFUNCTYPE(ctypes.c_float, D)(("sinf", LIBM)),
    "int argument": ctypes.CFUNCTYPE(D, ctypes.c_int)(("sin", LIBM)),
    "three arguments": ctypes.CFUNCTYPE(D, D, D, D)(("fma", LIBM)),
    "no arguments": ctypes.CFUNCTYPE(D)(("rand", ctypes.CDLL(None))),
    "int result": ctypes.CFUNCTYPE(ctypes.c_int, D)(("ilogb", LIBM)),
}


@pytest.mark.parametrize("function", list(WRONG_SIGNATURES.values()), ids=list(WRONG_SIGNATURES))
def test_wrong_signatures_are_refused_with_a_message(function):
    t = quorlin.FunctionTable()
    with pytest.raises(ValueError, match="signature") as caught:
        t.define("f", function)
    assert "double(double)" in str(caught.value)
    assert len(t) == 0


def test_unset_argtypes_are_refused():
    function = LIBM.tgamma
    function.restype = D
    function.argtypes = None
    with pytest.raises(ValueError, match="argtypes"):
        quorlin.FunctionTable().define("f", function)


class Address:
    def __init__(self, address, signature=None):
        self.address = address
        if signature is not None:
            self.ctypes = signature


REFUSED = {
    "lambda": (lambda v: v, TypeError, "GIL"),
    "builtin": (abs, TypeError, "ctypes"),
    "numpy ufunc": (np.sin, TypeError, "numba"),
    "class": (float, TypeError, "ctypes"),
    "number": (42, TypeError, "ctypes"),
    "address without a signature": (Address(ctypes.cast(LIBM.sin, ctypes.c_void_p).value), TypeError, "signature"),
    "address not an integer": (Address(1.5, libm("sin", 1)), TypeError, "address"),
    "address other than the signature's": (Address(12345, libm("sin", 1)), ValueError, "differ"),
    "null address": (Address(0, ctypes.CFUNCTYPE(D, D)()), ValueError, "null"),
}


@pytest.mark.parametrize("function,error,word", list(REFUSED.values()), ids=list(REFUSED))
def test_what_is_not_a_c_function_is_refused_naming_the_ways(function, error, word):
    with pytest.raises(error, match=word):
        quorlin.FunctionTable().define("f", function)


@pytest.mark.parametrize("name,error", [("", ValueError), ("2f", ValueError), ("f g", ValueError), ("é", ValueError),
                                        (b"f", TypeError), (None, TypeError)])
def test_names_are_checked(name, error):
    with pytest.raises(error):
        quorlin.FunctionTable().define(name, libm("sin", 1))


def test_tables_with_functions_defined_by_address_do_not_pickle():
    t = quorlin.FunctionTable.standard()
    t.define("cbrt", libm("cbrt", 1))
    e = quorlin.Expression("cbrt(x) + hypot(x, y)", functions=t)
    for thing in (t, e, e.ufunc):
        with pytest.raises(TypeError, match="cbrt.*addresses do not cross processes"):
            pickle.dumps(thing)
    assert "cbrt" in repr(t) and "cbrt" in repr(e) and "address" in repr(e)
    with pytest.raises(SyntaxError):
        eval(repr(e), {"quorlin": quorlin})
    # Tables of the library's functions still pickle.
    assert pickle.loads(pickle.dumps(quorlin.FunctionTable.standard())) == quorlin.FunctionTable.standard()
    assert t != quorlin.FunctionTable.standard()
