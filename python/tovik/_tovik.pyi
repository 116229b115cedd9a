"""The extension module of the tovik package; see help(tovik)."""

from typing import Any, Callable, Iterator, Literal, final

from typing_extensions import Self

import numpy as np
import numpy.typing as npt

_Array = npt.NDArray[Any]
_ArrayLike = npt.ArrayLike
_Measure = Literal["normwise", "componentwise"]
_Operator = tuple[int, _ArrayLike, _ArrayLike, _ArrayLike]

__all__ = [
    "KRYLOV_TOL",
    "KRYLOV_MAX_ITER",
    "Settings",
    "KluSettings",
    "Interrupt",
    "Ldlt",
    "Lu",
    "Klu",
    "Auto",
    "Recycle",
    "LdltSymbolic",
    "LuSymbolic",
    "KluSymbolic",
    "AutoSymbolic",
    "KrylovResult",
    "ldlt_factor",
    "lu_factor",
    "klu_factor",
    "auto_factor",
    "analyze_ldlt",
    "analyze_lu",
    "analyze_klu",
    "analyze_auto",
    "lower_triangle",
    "gmres_plain",
    "gmres_block_plain",
    "cocg_plain",
    "cocr_plain",
    "install_diagnose",
    "set_log_level",
    "log_level",
    "set_log_sink",
    "__version__",
]

__version__: str
KRYLOV_TOL: float
KRYLOV_MAX_ITER: int

class InternalFailure(BaseException): ...

@final
class Settings:
    def __new__(cls, **kwargs: Any) -> Self: ...
    def to_dict(self) -> dict[str, Any]: ...

@final
class KluSettings:
    def __new__(cls, **kwargs: Any) -> Self: ...
    def to_dict(self) -> dict[str, Any]: ...

@final
class Interrupt:
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    def reset(self) -> None: ...
    @property
    def is_set(self) -> bool: ...

@final
class KrylovResult:
    @property
    def x(self) -> _Array: ...
    @property
    def converged(self) -> bool: ...
    @property
    def iters(self) -> int: ...
    @property
    def final_res(self) -> Any: ...
    @property
    def stop(self) -> str: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __len__(self) -> int: ...
    def __getitem__(self, key: int, /) -> Any: ...

@final
class Recycle:
    def clear(self) -> None: ...
    @property
    def k(self) -> int: ...
    @property
    def active(self) -> int: ...
    @property
    def dtype(self) -> str: ...

class _Handle:
    # The methods and properties every factor handle has.
    def solve(
        self, b: _ArrayLike, refine: int = 0, target: float | None = None, measure: _Measure = "normwise"
    ) -> _Array: ...
    def solve_many(self, b: _ArrayLike) -> _Array: ...
    def solve_transpose(self, b: _ArrayLike) -> _Array: ...
    def diagnostics(self) -> dict[str, Any]: ...
    def gmres(
        self,
        b: _ArrayLike,
        tol: float = 1e-8,
        maxit: int = 400,
        restart: int | None = None,
        x0: _ArrayLike | None = None,
        recycle: Recycle | None = None,
        operator: _Operator | None = None,
    ) -> KrylovResult: ...
    def gmres_block(
        self,
        b: _ArrayLike,
        tol: float = 1e-8,
        maxit: int = 400,
        restart: int | None = None,
        x0: _ArrayLike | None = None,
        operator: _Operator | None = None,
    ) -> KrylovResult: ...
    def cocg(
        self, b: _ArrayLike, tol: float = 1e-8, maxit: int = 400, operator: _Operator | None = None
    ) -> KrylovResult: ...
    def cocr(
        self, b: _ArrayLike, tol: float = 1e-8, maxit: int = 400, operator: _Operator | None = None
    ) -> KrylovResult: ...
    def recycle(self, k: int) -> Recycle: ...
    @property
    def n(self) -> int: ...
    @property
    def dtype(self) -> str: ...
    @property
    def factor_dtype(self) -> str: ...
    @property
    def heap_bytes(self) -> int: ...
    @property
    def factor_nnz(self) -> int: ...
    @property
    def n_perturbed(self) -> int: ...

@final
class Ldlt(_Handle):
    @property
    def inertia(self) -> tuple[int, int, int]: ...

@final
class Lu(_Handle): ...

@final
class Klu(_Handle):
    def refactor(self, data: _ArrayLike) -> None: ...
    @property
    def n_blocks(self) -> int: ...
    @property
    def L(self) -> Any: ...  # scipy.sparse.csc_matrix
    @property
    def U(self) -> Any: ...  # scipy.sparse.csc_matrix
    @property
    def F(self) -> Any: ...  # scipy.sparse.csc_matrix
    @property
    def perm_r(self) -> _Array: ...
    @property
    def perm_c(self) -> _Array: ...
    @property
    def block_ptr(self) -> _Array: ...
    @property
    def row_scale(self) -> _Array: ...

@final
class Auto(_Handle):
    def refactor(self, data: _ArrayLike) -> None: ...
    @property
    def backend(self) -> str: ...

class _Analysis:
    # What every analysis object has.
    def memory_plan(
        self, dtype: str = "float64", nrhs: int = 1, settings: Settings | KluSettings | None = None, **kwargs: Any
    ) -> dict[str, int]: ...
    @property
    def n(self) -> int: ...
    @property
    def heap_bytes(self) -> int: ...

class _SupernodalAnalysis(_Analysis):
    def estimate_memory(self, dtype: str = "float64") -> dict[str, Any]: ...
    @property
    def factor_nnz(self) -> int: ...
    @property
    def n_levels(self) -> int: ...
    @property
    def level_widths(self) -> _Array: ...
    @property
    def front_dims(self) -> Any: ...
    @property
    def settings(self) -> Settings: ...

@final
class LdltSymbolic(_SupernodalAnalysis):
    def factor(self, data: Any, settings: Settings | None = None, **kwargs: Any) -> Ldlt: ...

@final
class LuSymbolic(_SupernodalAnalysis):
    def factor(self, data: Any, settings: Settings | None = None, **kwargs: Any) -> Lu: ...

@final
class KluSymbolic(_Analysis):
    def factor(self, data: Any, settings: KluSettings | None = None, **kwargs: Any) -> Klu: ...
    def estimate_memory(self, dtype: str = "float64") -> dict[str, Any]: ...
    @property
    def n_blocks(self) -> int: ...
    @property
    def max_block_size(self) -> int: ...
    @property
    def block_ptr(self) -> _Array: ...
    @property
    def factor_nnz(self) -> int: ...
    @property
    def settings(self) -> KluSettings: ...

@final
class AutoSymbolic(_Analysis):
    def factor(self, data: Any) -> Auto: ...
    @property
    def route(self) -> str: ...

def ldlt_factor(
    n: int, indptr: _ArrayLike, indices: _ArrayLike, data: _ArrayLike, settings: Settings | None = None, **kwargs: Any
) -> Ldlt: ...
def lu_factor(
    n: int, indptr: _ArrayLike, indices: _ArrayLike, data: _ArrayLike, settings: Settings | None = None, **kwargs: Any
) -> Lu: ...
def klu_factor(
    n: int, indptr: _ArrayLike, indices: _ArrayLike, data: _ArrayLike, settings: KluSettings | None = None, **kwargs: Any
) -> Klu: ...
def auto_factor(
    n: int,
    indptr: _ArrayLike,
    indices: _ArrayLike,
    data: _ArrayLike,
    settings: Settings | None = None,
    klu_settings: KluSettings | None = None,
    supernodal_flops_per_entry: float | None = None,
    symmetry_tol: float | None = None,
    **kwargs: Any,
) -> Auto: ...
def analyze_ldlt(
    n: int, indptr: _ArrayLike, indices: _ArrayLike, data: _ArrayLike, settings: Settings | None = None, **kwargs: Any
) -> LdltSymbolic: ...
def analyze_lu(
    n: int, indptr: _ArrayLike, indices: _ArrayLike, data: _ArrayLike, settings: Settings | None = None, **kwargs: Any
) -> LuSymbolic: ...
def analyze_klu(
    n: int, indptr: _ArrayLike, indices: _ArrayLike, data: _ArrayLike, settings: KluSettings | None = None, **kwargs: Any
) -> KluSymbolic: ...
def analyze_auto(
    n: int,
    indptr: _ArrayLike,
    indices: _ArrayLike,
    data: _ArrayLike,
    settings: Settings | None = None,
    klu_settings: KluSettings | None = None,
    supernodal_flops_per_entry: float | None = None,
    symmetry_tol: float | None = None,
    **kwargs: Any,
) -> AutoSymbolic: ...
def lower_triangle(n: int, indptr: _ArrayLike, indices: _ArrayLike, data: _ArrayLike) -> tuple[_Array, _Array, _Array]: ...
def gmres_plain(
    n: int,
    indptr: _ArrayLike,
    indices: _ArrayLike,
    data: _ArrayLike,
    b: _ArrayLike,
    tol: float = 1e-8,
    maxit: int = 400,
    restart: int | None = None,
    x0: _ArrayLike | None = None,
) -> KrylovResult: ...
def gmres_block_plain(
    n: int,
    indptr: _ArrayLike,
    indices: _ArrayLike,
    data: _ArrayLike,
    b: _ArrayLike,
    tol: float = 1e-8,
    maxit: int = 400,
    restart: int | None = None,
    x0: _ArrayLike | None = None,
) -> KrylovResult: ...
def cocg_plain(
    n: int, indptr: _ArrayLike, indices: _ArrayLike, data: _ArrayLike, b: _ArrayLike, tol: float = 1e-8, maxit: int = 400
) -> KrylovResult: ...
def cocr_plain(
    n: int, indptr: _ArrayLike, indices: _ArrayLike, data: _ArrayLike, b: _ArrayLike, tol: float = 1e-8, maxit: int = 400
) -> KrylovResult: ...
def install_diagnose() -> None: ...
def set_log_level(level: int | str) -> None: ...
def log_level() -> Any: ...
def set_log_sink(sink: Callable[..., Any] | None) -> None: ...
