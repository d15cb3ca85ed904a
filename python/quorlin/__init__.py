"""Compiled expressions in x and y over NumPy arrays.

    >>> import numpy as np, quorlin
    >>> e = quorlin.Expression("sin(x)*cos(y) + x/(y+1)")
    >>> e(2.0, 0.0)                                   # a float
    2.909297426825682
    >>> x = np.linspace(0, 1, 1000); y = np.linspace(0, 2, 1000)
    >>> z = e(x, y)                                   # float64 array
    >>> g = e(x[:, None], y[None, :])                 # a 1000x1000 grid

Values are bit for bit those of the C++ library's quorlin::Expression built
from the same line, table and backend. See help(quorlin.Expression).
"""

from ._errors import ParseError
from ._quorlin import Expression, FunctionTable
from ._version import __version__

__all__ = ["Expression", "FunctionTable", "ParseError", "__version__"]
