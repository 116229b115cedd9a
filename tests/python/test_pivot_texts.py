"""The refusals of the factorizations at a pivot they cannot use: each keeps
its text as the start of its message and adds what caused it (values that
are not finite, an overflow of the precision, the column, a replayed pivot
order that does not suit new values)."""

import numpy as np
import pytest
import scipy.sparse as sp

import tovik
from supernodal_cases import DTYPES, args, canonical, first_non_finite, lap2

SINGLE = {np.float32, np.complex64}
NAN = "the matrix holds NaN or infinite values; {entry}"
OVERFLOW = ("the values are finite: the factorization overflowed single precision; factor in double precision "
            "(float64 or complex128 values, without factor_dtype)")
TO_SINGLE = ("; the matrix may be singular to single precision: factor it in double precision (float64 or complex128 "
             "values, without factor_dtype)")
NO_PIVOT = "matrix is numerically rank-deficient: column 3 has no usable pivot"
EMPTY_COLUMN = ("matrix is structurally singular (incomplete column-row matching): "
                "column 3 has no entries (structural rank 5 of 6, singular whatever "
                "the values)")
REPLAY = ("the pivot order replayed from the last factorization does not suit these values; factor them afresh with "
          "klu_factor")


def with_nan_on_diagonal():
    a = np.diag([1.0, 2.0, np.nan, 4.0]) + np.eye(4, k=1)
    return a


def with_nan_below():
    # Column 1 holds the NaN; the update it makes brings it to column 2's pivot.
    a = np.eye(4)
    a[2, 1] = np.nan
    a[1, 2] = 1.0
    return a


def growth(n):
    g = np.eye(n) - np.tril(np.ones((n, n)), -1)
    g[:, -1] = 1
    return g


def zero_pivot_permuted():
    # diag(1, 2, 0, 4, 5, 6) renumbered: its zero pivot stands in column 3,
    # stored, so that the pattern itself is not singular.
    p = np.array([3, 5, 0, 2, 4, 1])
    return sp.csc_matrix((np.array([1.0, 2, 0, 4, 5, 6])[p], (np.arange(6), np.arange(6))), shape=(6, 6))


def empty_column_permuted():
    # The same with the zero left out: a pattern singular whatever its values.
    p = np.array([3, 5, 0, 2, 4, 1])
    return np.diag(np.array([1.0, 2, 0, 4, 5, 6])[p])


def matrix(path, a, dtype):
    m = sp.csc_matrix(a, dtype=dtype)
    if path == "ldlt":
        m = sp.tril(m, format="csc")
    m.sort_indices()
    return m


def factor(path, a, dtype, **kw):
    return {"lu": tovik.lu_factor, "ldlt": tovik.ldlt_factor, "klu": tovik.klu_factor,
            "auto": tovik.auto_factor}[path](*args(matrix(path, a, dtype)), **kw)


# (path, matrix, keywords, single-precision dtypes only) -> the whole text, for dtype d.
CASES = [
    ("klu", with_nan_on_diagonal, {}, False, lambda d: "numerically singular at column 2: the column holds NaN or "
                                                      "infinite values; {entry}"),
    ("auto", with_nan_on_diagonal, {}, False, lambda d: "numerically singular at column 2: the column holds NaN or "
                                                       "infinite values; {entry}"),
    ("klu", with_nan_below, {}, False,
     lambda d: "numerically singular at column 2: the matrix holds NaN or infinite values (column 1); {entry}"),
    ("lu", with_nan_on_diagonal, {}, False,
     lambda d: f"invalid input: lu factor: the pivot of column 2 is NaN or infinite ({NAN})"),
    ("ldlt", with_nan_on_diagonal, {}, False,
     lambda d: f"invalid input: non-finite pivot in the LDL^T factorization at column 2 ({NAN})"),
    ("lu", lambda: growth(140), {}, True,
     lambda d: f"invalid input: lu factor: the pivot of column 139 is NaN or infinite ({OVERFLOW})"),
    ("ldlt", lambda: np.array([[1.0, 3e38], [3e38, 1.0]]), {"scaling": "identity"}, True,
     lambda d: f"invalid input: non-finite pivot in the LDL^T factorization at column 0 ({OVERFLOW})"),
    ("lu", zero_pivot_permuted, {}, False, lambda d: NO_PIVOT + (TO_SINGLE if d in SINGLE else "")),
    ("ldlt", zero_pivot_permuted, {}, False, lambda d: NO_PIVOT + (TO_SINGLE if d in SINGLE else "")),
    ("lu", empty_column_permuted, {}, False, lambda d: EMPTY_COLUMN),
    ("ldlt", empty_column_permuted, {}, False, lambda d: EMPTY_COLUMN),
    # A fresh KLU factorization's singular column stays as it is.
    ("klu", lambda: np.ones((4, 4)), {}, False, lambda d: "numerically singular at column 3"),
]
TABLE = [(i, d) for i, c in enumerate(CASES) for d in DTYPES if not c[3] or d in SINGLE]


@pytest.mark.parametrize("case,dtype", TABLE,
                         ids=[f"{CASES[i][0]}-{CASES[i][1].__name__}-{np.dtype(d).name}" for i, d in TABLE])
def test_refusal_texts_name_their_cause(case, dtype):
    path, make, kw, _, text = CASES[case]
    with pytest.raises(RuntimeError) as e:
        factor(path, make(), dtype, **kw)
    # Values that are not finite: the first of them named in `data`.
    m = matrix(path, make(), dtype)
    entry = first_non_finite(m) if not np.isfinite(m.data).all() else None
    assert str(e.value) == text(dtype).replace("{entry}", str(entry))


def test_single_precision_factor_of_double_values_says_it_overflowed():
    with pytest.raises(RuntimeError) as e:
        factor("lu", growth(140), np.float64, factor_dtype="float32")
    assert str(e.value) == f"invalid input: lu factor: the pivot of column 139 is NaN or infinite ({OVERFLOW})"


def shifted_laplacian():
    return canonical(lap2(20) - 3 * sp.identity(400))


@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=lambda d: np.dtype(d).name)
def test_refactor_refusal_says_the_replayed_order_does_not_suit(dtype):
    # Factored on noisy values, refactored to the true ones: the replayed
    # order meets an exactly zero pivot of the integer Laplacian.
    a = canonical(shifted_laplacian(), dtype)
    noisy = a.data * (1 + 1e-2 * np.random.default_rng(1).uniform(-1, 1, a.data.size))
    f = tovik.klu_factor(*args(a)[:3], noisy)
    with pytest.raises(RuntimeError, match=r"^numerically singular at column (\d+): " + REPLAY + "$"):
        f.refactor(a.data)
    # The matrix is fine: a fresh factorization solves it, and so does the
    # automatic handle's refactor, which factors afresh where the replay fails.
    b = np.ones(a.shape[0], dtype)
    automatic = tovik.auto_factor(*args(a)[:3], noisy)
    automatic.refactor(a.data)
    for h in (tovik.klu_factor(*args(a)), automatic):
        x = h.solve(b)
        assert np.linalg.norm(a @ x - b) <= 1e-10 * np.linalg.norm(b)
    # Values that are not finite are named before the replayed order.
    bad = a.data.copy()
    bad[a.indptr[5]] = np.nan
    with pytest.raises(RuntimeError, match=r"^numerically singular at column \d+: .*NaN or infinite values"):
        f.refactor(bad)
