"""The type stubs, checked by mypy where it is installed: an array call is
typed as an array, two floats as a float, and the ufunc, FunctionTable() and
define as they are."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

import quorlin

USE = textwrap.dedent("""
    import ctypes
    from typing import Any
    import numpy as np
    import quorlin

    e = quorlin.Expression("x*y", functions="standard", backend="jit")
    value: float = e(1.0, 2.0)
    shape: tuple[int, ...] = e(np.arange(3.0), 1.0).shape
    grid = e(1.0, np.ones((2, 2)), threads=np.int64(2).item())
    out = np.empty(3)
    same: np.ndarray[Any, np.dtype[np.float64]] = e(np.ones(3), np.ones(3), out=out)
    u: np.ufunc = e.ufunc
    n: int = u.nin
    table = quorlin.FunctionTable()
    table.define("f", ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double)(("sin", ctypes.CDLL("libm.so.6"))))
    names: list[str] = table.names()
    f: quorlin.Expression = quorlin.Expression("f(x)", functions=table)
""")


def test_stubs_type_the_calls():
    pytest.importorskip("mypy", reason="mypy is not installed")
    package = pathlib.Path(quorlin.__file__).parent
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-c", USE],
                         capture_output=True, text=True, cwd=package.parent)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_stubs_name_what_the_module_has():
    stub = (pathlib.Path(quorlin.__file__).parent / "__init__.pyi").read_text()
    for name in ("ufunc", "define", "def __init__(self) -> None", "Expression", "FunctionTable", "ParseError"):
        assert name in stub
    for name in ("ufunc", "text", "program", "backend", "precision", "functions"):
        assert hasattr(quorlin.Expression("x"), name)
    assert callable(quorlin.FunctionTable().define)


@pytest.mark.parametrize("line", [
    'bad: float = quorlin.Expression("x")(np.arange(3.0), 1.0)',
    'bad: np.ndarray[Any, Any] = quorlin.Expression("x")(1.0, 2.0)',
    'quorlin.Expression("x", backend="gpu")',
    'quorlin.FunctionTable().define("f", 42)',
])
def test_stubs_refuse_what_is_wrong(line):
    pytest.importorskip("mypy", reason="mypy is not installed")
    package = pathlib.Path(quorlin.__file__).parent
    code = "from typing import Any\nimport numpy as np\nimport quorlin\n" + line + "\n"
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-c", code],
                         capture_output=True, text=True, cwd=package.parent)
    assert run.returncode == 1 and "error" in run.stdout, run.stdout + run.stderr


def test_stubs_type_calls_of_the_names_found():
    pytest.importorskip("mypy", reason="mypy is not installed")
    code = textwrap.dedent("""
        from typing import Any
        import numpy as np
        import quorlin

        t = np.ones(3)
        e = quorlin.Expression("v0*t + a*t**2/2", syntax="standard", variables=None)
        r1: Any = e(2.0, t, 1.0)
        r2: Any = e(t=t, v0=1.0, a=2.0)
        r3: Any = e(2.0, v0=1.0, t=t)
        two = quorlin.Expression("2*y", syntax="standard")
        grid: np.ndarray[Any, np.dtype[np.float64]] = two(t, 1.0)
        value: float = two(1.0, 2.0)
        names: tuple[str, ...] = e.variables
    """)
    package = pathlib.Path(quorlin.__file__).parent
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-c", code],
                         capture_output=True, text=True, cwd=package.parent)
    assert run.returncode == 0, run.stdout + run.stderr
