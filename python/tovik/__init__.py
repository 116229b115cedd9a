"""tovik: sparse direct and iterative linear solvers.

Matrices are square, in compressed sparse column form ``(n, indptr, indices,
data)`` with int64 index arrays and float64, float32, complex128 or complex64
values; the dtype of ``data`` selects the scalar type.

KLU path (circuit-like matrices: block triangular form, per-block AMD, a
left-looking LU per diagonal block):

>>> f = tovik.klu_factor(A.shape[0], A.indptr.astype("int64"),
...                      A.indices.astype("int64"), A.data)   # a Klu handle
>>> x = f.solve(b)                  # also solve_many, solve_transpose
>>> f.refactor(A_new.data)          # new values, same pattern, pivots replayed
>>> s = tovik.analyze_klu(...)      # a KluSymbolic: factor many value sets

Settings come as ``KluSettings`` objects or keywords; an ``Interrupt`` passed
as ``interrupt=`` cancels a running factorization from another thread.
"""

from . import _tovik
from ._tovik import *  # noqa: F401,F403
from ._tovik import InternalFailure, __version__  # noqa: F401

# The module's public names, in its order, and the internal-failure exception
# (a BaseException: a broken invariant of the solver, never bad input).
__all__ = [*_tovik.__all__, "InternalFailure"]


def _full_csc(A):
    """Return A as a canonical scipy.sparse CSC matrix (sorted, no duplicates)."""
    import scipy.sparse as sp

    A = sp.csc_matrix(A)  # may share its arrays with the caller's matrix
    if not A.has_canonical_format:
        # Sorting and summing work in place: never on the caller's arrays.
        A = A.copy()
        A.sum_duplicates()
    return A


def _lower_csc(A):
    """Return the lower triangle of A as a canonical scipy.sparse CSC matrix."""
    import scipy.sparse as sp

    return _full_csc(sp.tril(sp.csc_matrix(A), format="csc"))
