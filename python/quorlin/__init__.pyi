from typing import Iterator, Literal, Optional, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

_Real = Union[float, int, bool, np.integer, np.floating, np.bool_]
_ArrayLike = npt.ArrayLike

class ParseError(ValueError):
    message: str
    position: int
    text: str
    def __init__(self, message: str, position: int, text: str) -> None: ...

class FunctionTable:
    @staticmethod
    def standard() -> FunctionTable: ...
    @staticmethod
    def global_table() -> FunctionTable: ...
    def names(self) -> list[str]: ...
    def argument_count(self, name: str) -> int: ...
    def __contains__(self, name: object) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[str]: ...

class Expression:
    def __init__(
        self,
        text: str,
        functions: Union[FunctionTable, Literal["standard", "global"]] = "global",
        backend: Literal["jit", "interpreter"] = "jit",
        precision: Literal["exact", "fast"] = "exact",
    ) -> None: ...
    @overload
    def __call__(self, x: _Real, y: _Real, /, *, out: None = None, threads: int = 0) -> float: ...
    @overload
    def __call__(
        self,
        x: _ArrayLike,
        y: _ArrayLike,
        /,
        *,
        out: Optional[npt.NDArray[np.float64]] = None,
        threads: int = 0,
    ) -> Union[float, npt.NDArray[np.float64]]: ...
    @property
    def text(self) -> str: ...
    @property
    def program(self) -> list[str]: ...
    @property
    def backend(self) -> Literal["jit", "interpreter"]: ...
    @property
    def precision(self) -> Literal["exact", "fast"]: ...
    @property
    def functions(self) -> FunctionTable: ...
