"""Expression.ufunc against NumPy's ufunc contract and against calling the
Expression: types, out=, where=, dtype=, casting, broadcasting, reduce,
accumulate, outer and their aliasing, errors, NumPy's error handling,
pickling, and the dispatch of e(...) to the ufunc for other array types."""

import gc
import pickle
import threading
import warnings

import numpy as np
import pytest

import quorlin
from conftest import same

LINES = [
    ("sin(x)*cos(y) + x/(y+1)", "global"),
    ("hypot(x, y) - atan2(y, x)*pow(x, 2) + fmod(x, y+3)", "standard"),
    ("x - y*y + 1/x", "global"),
    ("min(x, y)*floor(y) + sqrt(abs(x)) - exp(y/4)", "standard"),
]
BACKENDS = ["jit", "interpreter"]
SPECIAL = np.array([0.0, -0.0, 1.0, -1.0, np.inf, -np.inf, np.nan, 5e-324, 1.7976931348623157e308, 0.5, -2.5])


def points(n, seed):
    rng = np.random.default_rng(seed)
    x = np.concatenate([rng.normal(0, 10, n), SPECIAL, rng.choice(SPECIAL, n)])
    y = np.concatenate([rng.normal(0, 10, n), SPECIAL[::-1], rng.choice(SPECIAL, n)])
    return x, y


@pytest.fixture(params=[(t, f, b) for t, f in LINES for b in BACKENDS], ids=lambda p: f"{p[2]}:{p[0]}")
def expression(request):
    text, functions, backend = request.param
    return quorlin.Expression(text, functions=functions, backend=backend)


def test_the_ufunc_describes_itself(expression):
    u = expression.ufunc
    assert isinstance(u, np.ufunc)
    assert (u.nin, u.nout, u.nargs, u.ntypes) == (2, 1, 3, 2)
    assert u.types == ["ff->f", "dd->d"]
    assert u.identity is None and u.signature is None
    assert u.__name__ == expression.text and expression.text in u.__doc__
    assert expression.ufunc is u  # made once


def test_float64_values_equal_the_call_bit_for_bit(expression):
    x, y = points(3000, 1)
    want = expression(x, y, threads=1)
    with np.errstate(all="ignore"):
        assert same(expression.ufunc(x, y), want)
        # Strided, reversed and broadcast operands, gathered in blocks.
        assert same(expression.ufunc(x[::-3], y[::-3]), expression(x[::-3], y[::-3]))
        assert same(expression.ufunc(x[:50, None], y[None, :70]), expression(x[:50, None], y[None, :70]))
        assert same(expression.ufunc(x[7], y), expression(float(x[7]), y))
        # Python numbers give a NumPy float64 scalar of the same value.
        got = expression.ufunc(float(x[3]), float(y[3]))
        assert isinstance(got, np.float64) and same(got, expression(float(x[3]), float(y[3])))


def test_float32_in_gives_float32_rounded_once_from_double(expression):
    x, y = points(2000, 2)
    with np.errstate(all="ignore"):
        x32, y32 = x.astype(np.float32), y.astype(np.float32)
        got = expression.ufunc(x32, y32)
        assert got.dtype == np.float32
        assert same(got, expression(x32.astype(np.float64), y32.astype(np.float64)).astype(np.float32))
        # float32 with float64 promotes to the float64 loop.
        assert expression.ufunc(x32, y).dtype == np.float64
        assert same(expression.ufunc(x32, y), expression(x32, y))


@pytest.mark.parametrize("dtype,result", [(np.bool_, np.float32), (np.int8, np.float32), (np.uint16, np.float32),
                                          (np.float16, np.float32), (np.int32, np.float64), (np.int64, np.float64),
                                          (np.uint64, np.float64)])
def test_other_dtypes_are_cast_by_numpys_rules(dtype, result):
    e = quorlin.Expression("x*2 + y")
    x = np.arange(6).astype(dtype)
    got = e.ufunc(x, x)
    assert got.dtype == result
    assert same(got, e(x.astype(result).astype(np.float64), x.astype(result).astype(np.float64)).astype(result))


def test_out_where_dtype_casting_and_order():
    e = quorlin.Expression("sin(x)*cos(y) + x/(y+1)")
    x, y = np.linspace(-2, 2, 24).reshape(4, 6), np.linspace(0.5, 3, 6)
    want = e(x, y)
    out = np.full((4, 6), -7.0)
    assert e.ufunc(x, y, out=out) is out and same(out, want)
    out = np.full((4, 6), -7.0)
    (got,) = [e.ufunc(x, y, out=(out,))]
    assert got is out and same(out, want)
    mask = (np.arange(24).reshape(4, 6) % 3) == 0
    out = np.full((4, 6), -7.0)
    e.ufunc(x, y, out=out, where=mask)
    assert same(out[mask], want[mask]) and np.all(out[~mask] == -7.0)
    assert e.ufunc(x, y, dtype=np.float32).dtype == np.float32
    assert same(e.ufunc(x, y, dtype=np.float32),
                e(x.astype(np.float32).astype(float), np.float32(y).astype(float)).astype(np.float32))
    assert e.ufunc(x.astype(np.float32), y.astype(np.float32), dtype=np.float64).dtype == np.float64
    assert e.ufunc(x, y, order="F").flags.f_contiguous
    # A float32 out of the float64 loop needs casting that is not safe.
    with pytest.raises(TypeError):
        e.ufunc(x, y, out=np.empty((4, 6), np.float32), casting="safe")
    out32 = np.empty((4, 6), np.float32)
    e.ufunc(x, y, out=out32, casting="same_kind")
    assert same(out32, want.astype(np.float32))
    # An integer out refuses the float result under the default casting.
    with pytest.raises(TypeError):
        e.ufunc(x, y, out=np.empty((4, 6), np.int64))
    # Strided and reversed out.
    out = np.zeros((4, 12))[:, ::-2]
    e.ufunc(x, y, out=out)
    assert same(out, want)


@pytest.mark.parametrize("args,kwargs,error", [
    ((np.ones(3),), {}, TypeError),
    ((np.ones(3), np.ones(3), np.ones(3), np.ones(3)), {}, TypeError),
    ((np.ones(3), np.ones(4)), {}, ValueError),
    ((np.ones(3, complex), 1.0), {}, TypeError),
    ((np.array(["a"]), 1.0), {}, TypeError),
    ((np.ones(3), 1.0), {"out": np.ones(4)}, ValueError),
    ((np.ones(3), 1.0), {"nope": 1}, TypeError),
])
def test_errors_are_numpys(args, kwargs, error):
    e = quorlin.Expression("x+y")
    with pytest.raises(error):
        e.ufunc(*args, **kwargs)


def fold(e, values, start):
    """What reduce and accumulate mean for a binary ufunc, one point at a time."""
    acc = [start]
    for v in values:
        acc.append(e(acc[-1], float(v)))
    return acc


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@pytest.mark.parametrize("text", ["x*0.5 + y", "sin(x) - y*x", "x/(y+1)"])
def test_reduce_accumulate_reduceat_and_outer(text):
    e = quorlin.Expression(text)
    v = np.linspace(-1.5, 2.5, 3000)
    steps = fold(e, v[1:], float(v[0]))
    assert same(e.ufunc.reduce(v), steps[-1])
    assert same(e.ufunc.accumulate(v), np.array(steps))
    # Along an axis, with keepdims, and with the output fed back: NumPy hands
    # the loop out aliasing an input.
    m = v.reshape(30, 100)
    assert same(e.ufunc.reduce(m, axis=1), [fold(e, row[1:], float(row[0]))[-1] for row in m])
    assert same(e.ufunc.reduce(m, axis=0), [fold(e, col[1:], float(col[0]))[-1] for col in m.T])
    assert e.ufunc.reduce(m, axis=1, keepdims=True).shape == (30, 1)
    assert same(e.ufunc.accumulate(m, axis=1), [fold(e, row[1:], float(row[0])) for row in m])
    assert same(e.ufunc.reduceat(v, [0, 10, 2000]),
                [fold(e, v[a + 1:b], float(v[a]))[-1] for a, b in [(0, 10), (10, 2000), (2000, 3000)]])
    assert same(e.ufunc.outer(v[:40], v[:50]), e(v[:40, None], v[None, :50]))
    acc = np.empty(3000)
    e.ufunc.accumulate(v, out=acc)
    assert same(acc, steps)
    # No identity: an empty reduce raises, as NumPy's ufuncs without one do.
    with pytest.raises(ValueError):
        e.ufunc.reduce(np.empty(0))
    # float32: each step is rounded, as the loop rounds each value once.
    s = [np.float32(v[0])]
    for w in v[1:200].astype(np.float32):
        s.append(np.float32(e(float(s[-1]), float(w))))
    assert same(e.ufunc.accumulate(v[:200].astype(np.float32)), np.array(s, dtype=np.float32))


@pytest.mark.parametrize("shift", [1, -1, 5, 2000])
def test_out_overlapping_inputs_reads_them_first(shift):
    e = quorlin.Expression("x*3 - y")
    base = np.linspace(0, 1, 10000)
    n = 4000
    a = base.copy()
    x, y = a[1000:1000 + n], a[1000 + shift:1000 + shift + n]
    want = e(x.copy(), y.copy())
    e.ufunc(x, y, out=a[1000 + shift:1000 + shift + n])
    assert same(a[1000 + shift:1000 + shift + n], want)
    b = base.copy()
    e.ufunc(b, b, out=b)
    assert same(b, e(base, base))


def test_numpy_floating_point_error_handling_applies():
    e = quorlin.Expression("1/x + sqrt(y)", functions="standard")
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        e.ufunc(np.zeros(3), 1.0)
    with pytest.warns(RuntimeWarning, match="invalid value"):
        e.ufunc(np.ones(3), -1.0)
    with np.errstate(divide="raise"):
        with pytest.raises(FloatingPointError):
            e.ufunc(np.zeros(3), 1.0)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("error")
        e.ufunc(np.zeros(3), -1.0)
    # Ordinary values raise no flag, on either precision and backend.
    for precision in ("exact", "fast"):
        for backend in BACKENDS:
            f = quorlin.Expression("sin(x)*cos(y) + atan2(y, x) + exp(x) - log(y+3) + hypot(x, y) + pow(x, y)",
                                   functions="standard", precision=precision, backend=backend)
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                f.ufunc(np.linspace(0, 3, 10001), np.linspace(0.5, 3, 10001))


def test_the_ufunc_outlives_its_expression_and_pickles_as_it():
    u = quorlin.Expression("hypot(x, y)*2", functions="standard", backend="interpreter").ufunc
    gc.collect()
    assert u(3.0, 4.0) == 10.0
    back = pickle.loads(pickle.dumps(u))
    assert isinstance(back, np.ufunc) and back.__name__ == u.__name__ and back(3.0, 4.0) == 10.0
    # NumPy's own ufuncs still pickle by name.
    assert pickle.loads(pickle.dumps(np.add)) is np.add
    # Expressions themselves are unchanged by their ufunc.
    e = quorlin.Expression("x+y")
    e.ufunc
    assert pickle.loads(pickle.dumps(e)) == e


def test_the_ufunc_on_many_threads_at_once():
    e = quorlin.Expression("sin(x)*y + x")
    x = np.linspace(-5, 5, 200_001)
    want = e(x, x[::-1])
    results = [None] * 8

    def work(i):
        results[i] = e.ufunc(x, x[::-1])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(same(r, want) for r in results)


class Recorder:
    """The least an array type of another library does: take part in
    NumPy's dispatch and see which ufunc it is handed."""

    def __init__(self, value):
        self.value = np.asarray(value, dtype=np.float64)

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        plain = [i.value if isinstance(i, Recorder) else i for i in inputs]
        return ("recorded", ufunc, method, getattr(ufunc, method)(*plain, **kwargs))


def test_a_call_with_an_array_ufunc_type_goes_through_the_ufunc():
    e = quorlin.Expression("x*2 - y")
    for args in ((Recorder([1.0, 2.0]), 1.0), (3.0, Recorder([1.0, 2.0])), (np.ones(2), Recorder([5.0, 6.0]))):
        tag, ufunc, method, value = e(*args)
        assert (tag, ufunc, method) == ("recorded", e.ufunc, "__call__")
        plain = [a.value if isinstance(a, Recorder) else a for a in args]
        assert same(value, e(*plain))
    # Plain arrays, lists, NumPy scalars and ndarray subclasses keep the call's own path.
    class Sub(np.ndarray):
        pass
    assert type(e(np.ones(3).view(Sub), 1.0)) is np.ndarray
    assert type(e([1.0, 2.0], np.float32(1))) is np.ndarray


def test_xarray_keeps_its_labels():
    xr = pytest.importorskip("xarray", reason="python3-xarray is not installed")
    e = quorlin.Expression("sin(x)*cos(y) + x/(y+1)")
    a = xr.DataArray(np.linspace(0, 1, 5), dims=["t"], coords={"t": np.arange(5) * 10}, name="a")
    b = xr.DataArray(np.linspace(1, 2, 3), dims=["s"], coords={"s": ["p", "q", "r"]})
    got = e(a, b)
    assert isinstance(got, xr.DataArray) and got.dims == ("t", "s")
    assert list(got.coords["t"].values) == [0, 10, 20, 30, 40] and list(got.coords["s"].values) == ["p", "q", "r"]
    assert same(got.values, e(a.values[:, None], b.values[None, :]))
    ds = xr.Dataset({"u": a})
    assert isinstance(e(ds, 2.0), xr.Dataset)


def test_pandas_keeps_its_index():
    pd = pytest.importorskip("pandas", reason="python3-pandas is not installed")
    e = quorlin.Expression("x*x - y")
    s = pd.Series([1.0, 2.0, 3.0], index=["a", "b", "c"], name="v")
    got = e(s, 1.0)
    assert isinstance(got, pd.Series) and list(got.index) == ["a", "b", "c"]
    assert same(got.values, e(s.values, 1.0))
    frame = pd.DataFrame({"p": [1.0, 2.0], "q": [3.0, 4.0]}, index=[10, 20])
    got = e(frame, frame)
    assert isinstance(got, pd.DataFrame) and list(got.index) == [10, 20] and list(got.columns) == ["p", "q"]
    assert same(got.values, e(frame.values, frame.values))
