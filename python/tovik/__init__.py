"""tovik: sparse direct and iterative linear solvers.

Matrices are square, in compressed sparse column form ``(n, indptr, indices,
data)`` with int64 index arrays (rows sorted within each column, no
duplicates) and float64, float32, complex128 or complex64 values; the dtype
of ``data`` selects the scalar type.

Four direct paths, each a one-step ``*_factor`` function returning a factor
handle and an ``analyze_*`` function returning an analysis whose
``factor(data)`` factors any value set on the same pattern:

- ``lu_factor`` / ``analyze_lu``: supernodal LU with threshold pivoting,
  after an optional MC64 matching and scaling (``Lu`` handles);
- ``ldlt_factor`` / ``analyze_ldlt``: supernodal LDL^T with Bunch-Kaufman
  pivoting for symmetric and complex symmetric matrices, given as their
  lower triangle (``Ldlt`` handles; ``lower_triangle`` cuts it out);
- ``klu_factor`` / ``analyze_klu``: KLU for circuit-like matrices (block
  triangular form, per-block AMD, left-looking LU per block), with
  ``refactor(data)`` replaying the pivots (``Klu`` handles);
- ``auto_factor`` / ``analyze_auto``: the automatic path, choosing among
  the three (``Auto`` handles).

Every handle solves (``solve``, ``solve_many``, ``solve_transpose``, with
``refine=`` for iterative refinement) and runs the Krylov methods ``gmres``,
``gmres_block``, ``cocg`` and ``cocr`` with its factor as the preconditioner
(``recycle(k)`` makes a deflation space for ``gmres``); ``gmres_plain``,
``gmres_block_plain``, ``cocg_plain`` and ``cocr_plain`` run without one.
Settings come as ``Settings`` or ``KluSettings`` objects or as keywords
(``threads=4``); an ``Interrupt`` passed as ``interrupt=`` cancels a running
factorization from another thread.

>>> import numpy as np, scipy.sparse as sp, tovik
>>> A = sp.csc_matrix(sp.random(100, 100, density=0.05, random_state=0) + 4 * sp.identity(100))
>>> args = (100, A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data)
>>> f = tovik.lu_factor(*args)
>>> x = f.solve(np.ones(100))
>>> bool(np.linalg.norm(A @ x - 1) < 1e-10)
True
>>> r = tovik.lu_factor(*args, factor_dtype="float32").gmres(np.ones(100), tol=1e-12)
>>> bool(r.converged)
True
"""

from typing import Any

from . import _tovik
from ._tovik import *  # noqa: F401,F403
from ._tovik import InternalFailure, __version__  # noqa: F401

# The module's public names, in its order, and the internal-failure exception
# (a BaseException: a broken invariant of the solver, never bad input).
# Written out, not taken from the module, so that type checkers see them; a
# test holds the two lists together.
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
    "InternalFailure",
]


def _full_csc(A: Any) -> Any:
    """Return A as a canonical scipy.sparse CSC matrix (sorted, no duplicates)."""
    import scipy.sparse as sp  # type: ignore[import-untyped,unused-ignore]

    A = sp.csc_matrix(A)  # may share its arrays with the caller's matrix
    if not A.has_canonical_format:
        # Sorting and summing work in place: never on the caller's arrays.
        A = A.copy()
        A.sum_duplicates()
    return A


def _lower_csc(A: Any) -> Any:
    """Return the lower triangle of A as a canonical scipy.sparse CSC matrix."""
    import scipy.sparse as sp  # type: ignore[import-untyped,unused-ignore]

    return _full_csc(sp.tril(sp.csc_matrix(A), format="csc"))
