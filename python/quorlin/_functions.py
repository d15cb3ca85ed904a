"""FunctionTable.define: C functions of the user's own, taken by address."""

import ctypes
import operator

_DOUBLE = ctypes.c_double
_CFUNC = ctypes._CFuncPtr  # the base class of every ctypes function pointer

_WAYS = ("a ctypes function pointer, e.g. ctypes.CFUNCTYPE(ctypes.c_double, ctypes.c_double)"
         "(('name', library)) or a function of a ctypes.CDLL with restype and argtypes set to "
         "c_double, or an object with an integer `address` and a ctypes signature in `ctypes` "
         "(a numba.cfunc('float64(float64)') function)")


def _arguments(pointer, name):
    """The argument count of a ctypes function pointer of doubles, or ValueError."""
    restype = pointer.restype
    argtypes = pointer.argtypes
    if argtypes is None:
        raise ValueError(f"the function for {name!r} has no argtypes: set them to one or two "
                         f"ctypes.c_double")
    shown = "(" + ", ".join(getattr(t, "__name__", repr(t)) for t in argtypes) + ") -> " + \
        getattr(restype, "__name__", repr(restype))
    if restype is not _DOUBLE or len(argtypes) not in (1, 2) or any(t is not _DOUBLE for t in argtypes):
        raise ValueError(f"the function for {name!r} has the signature {shown}; a FunctionTable "
                         f"takes double(double) or double(double, double)")
    return len(argtypes)


def define(self, name, function):
    """define(self, name, function)

    Adds (or replaces) `name`, a C function of one or two doubles that
    returns a double, given as

    - a ctypes function pointer whose restype is ctypes.c_double and whose
      argtypes are one or two ctypes.c_double (a function of a ctypes.CDLL,
      or ctypes.CFUNCTYPE(c_double, c_double)(...));
    - an object with an integer `address` and its signature as a ctypes
      function pointer in `ctypes`, as a numba.cfunc function has.

    The signature is checked (ValueError for another one, TypeError for an
    object that is neither). A plain Python callable is refused: an
    expression calls its functions once per point without the GIL, and a
    Python call per point would hold the GIL and defeat the engine. The
    function must not raise or unwind; the table keeps `function` alive.
    A table holding such functions does not pickle (addresses do not cross
    processes), nor does an Expression bound to it.

        >>> import ctypes, ctypes.util
        >>> libm = ctypes.CDLL(ctypes.util.find_library("m"))
        >>> libm.cbrt.restype, libm.cbrt.argtypes = ctypes.c_double, [ctypes.c_double]
        >>> t = quorlin.FunctionTable(); t.define("cbrt", libm.cbrt)
        >>> quorlin.Expression("cbrt(x)", functions=t)(27.0, 0.0)
        3.0
    """
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    if not (name.isascii() and name.isidentifier()):
        raise ValueError(f"{name!r} is not a name a line can call (letters, digits and _, not "
                         f"starting with a digit)")
    if isinstance(function, _CFUNC):
        count = _arguments(function, name)
        address = ctypes.cast(function, ctypes.c_void_p).value
    elif hasattr(function, "address") and not isinstance(function, type):
        try:
            address = operator.index(function.address)
        except TypeError:
            raise TypeError(f"the function for {name!r} has an address that is not an integer: "
                            f"{function.address!r}") from None
        signature = getattr(function, "ctypes", None)
        if not isinstance(signature, _CFUNC):
            raise TypeError(f"the function for {name!r} has an address but no signature to check "
                            f"(a ctypes function pointer in its attribute `ctypes`)")
        count = _arguments(signature, name)
        if not address:
            raise ValueError(f"the function for {name!r} is a null pointer")
        if ctypes.cast(signature, ctypes.c_void_p).value != address:
            raise ValueError(f"the function for {name!r}: its address and its ctypes pointer differ")
    elif callable(function):
        raise TypeError(f"a Python callable cannot be called per point without the GIL; define "
                        f"{name!r} with {_WAYS}")
    else:
        raise TypeError(f"define takes {_WAYS}, not {type(function).__name__}")
    if not address:
        raise ValueError(f"the function for {name!r} is a null pointer")
    self._define(name, address, count, function)
