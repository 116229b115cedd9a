"""tovik: sparse direct and iterative linear solvers."""

from ._tovik import *  # noqa: F401,F403
from ._tovik import __version__  # noqa: F401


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
