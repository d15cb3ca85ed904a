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
"""

import copyreg as _copyreg

import numpy as _np

from ._errors import ParseError
from ._functions import define as _define
from ._quorlin import Expression, FunctionTable
from ._quorlin import _expression_of_ufunc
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

__all__ = ["Expression", "FunctionTable", "ParseError", "__version__"]
