"""The extension module of the tovik package; see help(tovik)."""

from typing import Any, Callable, Iterator, Literal, SupportsIndex, TypedDict, final, overload, type_check_only

from typing_extensions import Self

import numpy as np
import numpy.typing as npt

_Array = npt.NDArray[Any]
# What the calls take: NumPy arrays, never lists (a list is refused at run time).
_Index = npt.NDArray[np.int64]
_Values = npt.NDArray[np.inexact[Any]]
_Residual = float | npt.NDArray[np.float64]
_Measure = Literal["normwise", "componentwise"]
_Operator = tuple[int, _Index, _Index, _Values]
_Level = Literal["debug", "info", "warning", "error", "off"]

@type_check_only
class _Calibration(TypedDict):
    gflops_f64: float
    gflops_complex: float
    speedup: float
    speedup_threads: int
    speedup_at_4: float
    timing_cv: float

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
    def final_res(self) -> _Residual: ...  # a float; one per column for block solves
    @property
    def stop(self) -> Literal["converged", "max_iter", "breakdown", "stalled"]: ...
    def __iter__(self) -> Iterator[Any]: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, i: Literal[0, -5], /) -> _Array: ...
    @overload
    def __getitem__(self, i: Literal[1, -4], /) -> bool: ...
    @overload
    def __getitem__(self, i: Literal[2, -3], /) -> int: ...
    @overload
    def __getitem__(self, i: Literal[3, -2], /) -> _Residual: ...
    @overload
    def __getitem__(self, i: Literal[4, -1], /) -> str: ...
    @overload
    def __getitem__(self, i: SupportsIndex, /) -> Any: ...

@final
class Recycle:
    def clear(self) -> None: ...
    @property
    def k(self) -> int: ...
    @property
    def active(self) -> int: ...
    @property
    def dtype(self) -> str: ...

@type_check_only
class _Handle:
    # The methods and properties every factor handle has.
    def solve(
        self, b: _Values, refine: int = 0, target: float | None = None, measure: _Measure = "normwise"
    ) -> _Array: ...
    def solve_many(self, b: _Values) -> _Array: ...
    def solve_transpose(self, b: _Values) -> _Array: ...
    def diagnostics(self) -> dict[str, Any]: ...
    def gmres(
        self,
        b: _Values,
        tol: float = 1e-8,
        maxit: int = 400,
        restart: int | None = None,
        x0: _Values | None = None,
        recycle: Recycle | None = None,
        operator: _Operator | None = None,
    ) -> KrylovResult: ...
    def gmres_block(
        self,
        b: _Values,
        tol: float = 1e-8,
        maxit: int = 400,
        restart: int | None = None,
        x0: _Values | None = None,
        operator: _Operator | None = None,
    ) -> KrylovResult: ...
    def cocg(
        self, b: _Values, tol: float = 1e-8, maxit: int = 400, operator: _Operator | None = None
    ) -> KrylovResult: ...
    def cocr(
        self, b: _Values, tol: float = 1e-8, maxit: int = 400, operator: _Operator | None = None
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
    def refactor(self, data: Any) -> None: ...
    @property
    def n_blocks(self) -> int: ...
    @property
    def L(self) -> Any: ...  # scipy.sparse.csc_matrix
    @property
    def U(self) -> Any: ...  # scipy.sparse.csc_matrix
    @property
    def F(self) -> Any: ...  # scipy.sparse.csc_matrix
    @property
    def perm_r(self) -> npt.NDArray[np.int64]: ...
    @property
    def perm_c(self) -> npt.NDArray[np.int64]: ...
    @property
    def block_ptr(self) -> npt.NDArray[np.int64]: ...
    @property
    def row_scale(self) -> npt.NDArray[np.float64]: ...

@final
class Auto(_Handle):
    def refactor(self, data: Any) -> None: ...
    @property
    def backend(self) -> Literal["klu", "ldlt", "lu", "none"]: ...

@type_check_only
class _Analysis:
    # What every analysis object has.
    def memory_plan(
        self, dtype: str = "float64", nrhs: int = 1, settings: Settings | KluSettings | None = None, **kwargs: Any
    ) -> dict[str, int]: ...
    @property
    def n(self) -> int: ...
    @property
    def heap_bytes(self) -> int: ...

@type_check_only
class _SupernodalAnalysis(_Analysis):
    def estimate_memory(self, dtype: str = "float64") -> dict[str, Any]: ...
    @property
    def factor_nnz(self) -> int: ...
    @property
    def n_levels(self) -> int: ...
    @property
    def level_widths(self) -> list[int]: ...
    @property
    def front_dims(self) -> list[tuple[int, int]]: ...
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
    def block_ptr(self) -> list[int]: ...
    @property
    def factor_nnz(self) -> int: ...
    @property
    def settings(self) -> KluSettings: ...

@final
class AutoSymbolic(_Analysis):
    def factor(self, data: Any) -> Auto: ...
    @property
    def route(self) -> Literal["klu", "supernodal"]: ...

def ldlt_factor(
    n: int, indptr: _Index, indices: _Index, data: _Values, settings: Settings | None = None, **kwargs: Any
) -> Ldlt: ...
def lu_factor(
    n: int, indptr: _Index, indices: _Index, data: _Values, settings: Settings | None = None, **kwargs: Any
) -> Lu: ...
def klu_factor(
    n: int, indptr: _Index, indices: _Index, data: _Values, settings: KluSettings | None = None, **kwargs: Any
) -> Klu: ...
def auto_factor(
    n: int,
    indptr: _Index,
    indices: _Index,
    data: _Values,
    settings: Settings | None = None,
    klu_settings: KluSettings | None = None,
    supernodal_flops_per_entry: float | None = None,
    symmetry_tol: float | None = None,
    **kwargs: Any,
) -> Auto: ...
def analyze_ldlt(
    n: int, indptr: _Index, indices: _Index, data: _Values, settings: Settings | None = None, **kwargs: Any
) -> LdltSymbolic: ...
def analyze_lu(
    n: int, indptr: _Index, indices: _Index, data: _Values, settings: Settings | None = None, **kwargs: Any
) -> LuSymbolic: ...
def analyze_klu(
    n: int, indptr: _Index, indices: _Index, data: _Values, settings: KluSettings | None = None, **kwargs: Any
) -> KluSymbolic: ...
def analyze_auto(
    n: int,
    indptr: _Index,
    indices: _Index,
    data: _Values,
    settings: Settings | None = None,
    klu_settings: KluSettings | None = None,
    supernodal_flops_per_entry: float | None = None,
    symmetry_tol: float | None = None,
    **kwargs: Any,
) -> AutoSymbolic: ...
def lower_triangle(
    n: int, indptr: npt.NDArray[np.int32 | np.int64], indices: npt.NDArray[np.int32 | np.int64], data: _Values
) -> tuple[_Array, _Array, _Array]: ...
def gmres_plain(
    n: int,
    indptr: _Index,
    indices: _Index,
    data: _Values,
    b: _Values,
    tol: float = 1e-8,
    maxit: int = 400,
    restart: int | None = None,
    x0: _Values | None = None,
) -> KrylovResult: ...
def gmres_block_plain(
    n: int,
    indptr: _Index,
    indices: _Index,
    data: _Values,
    b: _Values,
    tol: float = 1e-8,
    maxit: int = 400,
    restart: int | None = None,
    x0: _Values | None = None,
) -> KrylovResult: ...
def cocg_plain(
    n: int, indptr: _Index, indices: _Index, data: _Values, b: _Values, tol: float = 1e-8, maxit: int = 400
) -> KrylovResult: ...
def cocr_plain(
    n: int, indptr: _Index, indices: _Index, data: _Values, b: _Values, tol: float = 1e-8, maxit: int = 400
) -> KrylovResult: ...
def install_diagnose() -> _Calibration: ...
def set_log_level(level: str) -> None: ...
def log_level() -> _Level: ...
def set_log_sink(sink: Callable[[_Level, str], object] | None) -> None: ...
