import ctypes
from typing import Any, Iterator, Literal, Mapping, Optional, Protocol, Sequence, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

_Real = Union[float, int, bool, np.integer[Any], np.floating[Any], np.bool_]
_Array = npt.NDArray[Any]
_ArrayLike = npt.ArrayLike
_FunctionsArgument = Union[FunctionTable, Literal["standard", "global"]]

class ParseError(ValueError):
    message: str
    position: int
    text: str
    LONG_LINE: int
    WINDOW: int
    def __init__(self, message: str, position: int, text: str) -> None: ...

class _CFunction(Protocol):
    """An object with the address of a C function and its ctypes signature
    (numba.cfunc functions)."""

    @property
    def address(self) -> int: ...
    @property
    def ctypes(self) -> ctypes._FuncPointer: ...

class FunctionTable:
    def __init__(self) -> None: ...
    @staticmethod
    def standard() -> FunctionTable: ...
    @staticmethod
    def global_table() -> FunctionTable: ...
    def define(self, name: str, function: Union[ctypes._FuncPointer, _CFunction]) -> None: ...
    def names(self) -> list[str]: ...
    def argument_count(self, name: str) -> int: ...
    def __contains__(self, name: object) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[str]: ...
    def __eq__(self, other: object) -> bool: ...

class Expression:
    def __init__(
        self,
        text: str,
        functions: Optional[_FunctionsArgument] = None,
        backend: Literal["jit", "interpreter"] = "jit",
        precision: Literal["exact", "fast"] = "exact",
        *,
        syntax: Literal["classic", "standard"] = "classic",
        # None: the names the standard line uses (x and y where it names no
        # other); "auto" is the same.
        variables: Union[Sequence[str], Literal["auto"], None] = None,
    ) -> None: ...
    # Two numbers give a float; an array in gives a float64 array out (or
    # `out`; two 0-d arrays give a float at run time). Other array types
    # (Dask, xarray, pandas) go through the ufunc and come back as their own
    # type, which these overloads do not follow.
    @overload
    def __call__(  # type: ignore[misc]  # numbers, which are array-likes too, come first
        self, x: _Real, y: _Real, /, *, out: None = None, threads: int = 0
    ) -> float: ...
    @overload
    def __call__(
        self, x: _Array, y: Union[_ArrayLike, _Real], /, *, out: None = None, threads: int = 0
    ) -> npt.NDArray[np.float64]: ...
    @overload
    def __call__(
        self, x: Union[_ArrayLike, _Real], y: _Array, /, *, out: None = None, threads: int = 0
    ) -> npt.NDArray[np.float64]: ...
    @overload
    def __call__(
        self, x: Any, y: Any, /, *, out: npt.NDArray[np.float64], threads: int = 0
    ) -> npt.NDArray[np.float64]: ...
    @overload
    def __call__(
        self, x: _ArrayLike, y: _ArrayLike, /, *, out: None = None, threads: int = 0
    ) -> npt.NDArray[np.float64]: ...
    # Named variables: three or more positionally (then by name), or at most
    # one positionally and the others by name; a float for numbers, an array
    # otherwise.
    @overload
    def __call__(
        self, v0: Any, v1: Any, v2: Any, /, *values: Any, out: Optional[npt.NDArray[np.float64]] = None,
        threads: int = 0, **named: Any
    ) -> Any: ...
    @overload
    def __call__(
        self, v0: Any = ..., /, *, out: Optional[npt.NDArray[np.float64]] = None, threads: int = 0, **named: Any
    ) -> Any: ...
    @property
    def text(self) -> str: ...
    @property
    def program(self) -> list[str]: ...
    @property
    def variables(self) -> tuple[str, ...]: ...
    @property
    def syntax(self) -> Literal["classic", "standard"]: ...
    @property
    def backend(self) -> Literal["jit", "interpreter"]: ...
    @property
    def precision(self) -> Literal["exact", "fast"]: ...
    @property
    def functions(self) -> FunctionTable: ...
    @property
    def ufunc(self) -> np.ufunc: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

def evaluate(
    text: str,
    local_dict: Optional[Mapping[str, Any]] = None,
    global_dict: Optional[Mapping[str, Any]] = None,
    *,
    out: Optional[npt.NDArray[np.float64]] = None,
    threads: int = 0,
    precision: Literal["exact", "fast"] = "exact",
    functions: _FunctionsArgument = "standard",
) -> Any: ...
