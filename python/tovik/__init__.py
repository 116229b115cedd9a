"""tovik: sparse direct and iterative linear solvers."""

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
