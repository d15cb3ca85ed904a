"""Compiled expressions in x and y over NumPy arrays.

    >>> import numpy as np, quorlin
    >>> e = quorlin.Expression("sin(x)*cos(y) + x/(y+1)")
    >>> e(2.0, 0.0)                                   # a float
    2.909297426825682
    >>> x = np.linspace(0, 1, 1000); y = np.linspace(0, 2, 1000)
    >>> z = e(x, y)                                   # float64 array
    >>> g = e(x[:, None], y[None, :])                 # a 1000x1000 grid
    >>> e.ufunc.outer(x, y).shape                     # the same as a numpy.ufunc
    (1000, 1000)

Values are bit for bit those of the C++ library's quorlin::Expression built
from the same line, table and backend. See help(quorlin.Expression).

The line is read in the classic syntax, which is not Python's. Its traps:

- chains of one precedence level group to the right: x-y-1 is x-(y-1), and
  8/4/2 is 4;
- there is no unary minus and no exponent: write 0-x, and 1000 for 1e3;
- a name that the table does not hold is passed over: with the global table
  (sin and cos only) sqrt(x) is x; pass functions="standard" for the C
  library's common functions.

    >>> quorlin.Expression("x-y-1")(5, 3)
    3.0

The standard syntax, syntax="standard", reads formulas as usual and has none
of these traps: -x, x^2 (or x**2), 1e-3, comparisons, &&, ||, ! and c ? a : b,
chains grouped to the left, every name checked, and messages that say what
is wrong. Its default table is "standard".

    >>> quorlin.Expression("x-y-1", syntax="standard")(5, 3)
    1.0
    >>> quorlin.Expression("-x^2 + sqrt(y)", syntax="standard")(3, 4)
    -7.0
"""

import copyreg as _copyreg

import numpy as _np

from ._errors import ParseError
from ._functions import define as _define

ParseError.__module__ = __name__  # shown and pickled as quorlin.ParseError
from ._quorlin import Expression, FunctionTable
from ._quorlin import _expression_of_ufunc
from ._evaluate import evaluate
from ._version import __version__

FunctionTable.define = _define
_define.__name__ = _define.__qualname__ = "define"
_define.__qualname__ = "FunctionTable.define"

# NumPy pickles a ufunc by the name of a module attribute, which a ufunc made
# at run time has not: the ufunc of an Expression pickles as the Expression
# (getattr(expression, "ufunc") when loaded); every other ufunc as NumPy does.
_numpy_reduce = _copyreg.dispatch_table.get(_np.ufunc)


def _reduce_ufunc(ufunc):
    expression = _expression_of_ufunc(ufunc)
    if expression is None:
        if _numpy_reduce is None:
            return ufunc.__name__
        return _numpy_reduce(ufunc)
    return getattr, (expression, "ufunc")


_copyreg.pickle(_np.ufunc, _reduce_ufunc)

__all__ = ["Expression", "FunctionTable", "ParseError", "evaluate", "__version__"]
