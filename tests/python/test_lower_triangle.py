import numpy as np
import pytest
import scipy.sparse as sp

import tovik
from supernodal_cases import strided_text

VALUE_TYPES = [np.float64, np.complex128, np.float32, np.complex64]
INDEX_TYPES = [np.int32, np.int64]


def canonical(n, density, dtype, seed):
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=density, format="csc", random_state=rng, dtype=np.float64)
    a = a + sp.identity(n, format="csc")
    if np.issubdtype(dtype, np.complexfloating):
        a = a + 1j * sp.random(n, n, density=density, format="csc", random_state=rng)
    a = sp.csc_matrix(a.astype(dtype))
    a.sum_duplicates()
    a.sort_indices()
    return a


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_matches_scipy_tril(dtype, itype, seed):
    n = [1, 17, 60][seed]
    a = canonical(n, 0.2, dtype, seed)
    ip, ix, d = tovik.lower_triangle(n, a.indptr.astype(itype), a.indices.astype(itype), a.data)
    ref = sp.csc_matrix(sp.tril(a))
    ref.sort_indices()
    assert ip.dtype == itype and ix.dtype == itype and d.dtype == dtype
    np.testing.assert_array_equal(ip, ref.indptr)
    np.testing.assert_array_equal(ix, ref.indices)
    np.testing.assert_array_equal(d, ref.data)
    assert ip.flags.writeable and ip.flags.c_contiguous


def test_empty_matrix():
    ip, ix, d = tovik.lower_triangle(0, np.array([0], np.int32), np.array([], np.int32), np.array([], np.float32))
    assert list(ip) == [0] and ix.size == 0 and d.size == 0
    assert ip.dtype == np.int32 and ix.dtype == np.int32 and d.dtype == np.float32


def test_diagonal_unchanged_and_upper_dropped():
    n = 4
    ip, ix, d = tovik.lower_triangle(n, np.arange(n + 1), np.arange(n), np.arange(1.0, n + 1))
    assert list(ip) == [0, 1, 2, 3, 4] and list(ix) == [0, 1, 2, 3] and list(d) == [1, 2, 3, 4]
    upper = sp.csc_matrix(np.triu(np.ones((n, n)), 1))
    ip, ix, d = tovik.lower_triangle(n, upper.indptr.astype(np.int64), upper.indices.astype(np.int64), upper.data)
    assert list(ip) == [0] * (n + 1) and ix.size == 0 and d.size == 0


def test_full_symmetric_keeps_rows_from_the_diagonal():
    n = 3
    full = sp.csc_matrix(np.arange(1.0, 10.0).reshape(3, 3))
    ip, ix, d = tovik.lower_triangle(n, full.indptr.astype(np.int64), full.indices.astype(np.int64), full.data)
    assert list(ip) == [0, 3, 5, 6] and list(ix) == [0, 1, 2, 1, 2, 2]


MALFORMED = [
    (2, [1, 1, 2], [0, 1], [1.0, 2.0]),  # first entry not 0
    (2, [0, 1, 1], [0, 1], [1.0, 2.0]),  # last entry not len(indices)
    (2, [0, 2, 1], [0, 1], [1.0, 2.0]),  # decreasing
    (2, [0, -1, 2], [0, 1], [1.0, 2.0]),  # negative
    (2, [0, 1, 2], [0, 1], [1.0]),  # data shorter than indices
    (2, [0, 2, 4], [-1, 0, 1, 1], [1.0, 2.0, 3.0, 4.0]),  # negative row
    (2, [0, 2, 3], [1, 0, 1], [1.0, 2.0, 3.0]),  # rows not ascending (the diagonal would vanish)
    (2, [0, 2, 3], [1, 1, 1], [1.0, 2.0, 3.0]),  # duplicate row
]


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("n,indptr,indices,data", MALFORMED)
def test_malformed(n, indptr, indices, data, itype):
    with pytest.raises(ValueError) as e:
        tovik.lower_triangle(n, np.array(indptr, itype), np.array(indices, itype), np.array(data))
    assert str(e.value) == "lower_triangle: malformed CSC arrays"


# An indptr that is not of length n + 1: the n given and the n that fits it are said.
WRONG_N = [
    (3, [0, 1, 2], [0, 1], [1.0, 2.0],
     "indptr has length 3, expected n + 1 = 4: n = 3 was given, and len(indptr) must be n + 1 (n = 2 fits this "
     "indptr)"),
    (2**64 - 1, [], [], [],
     "indptr has length 0, expected n + 1 = 18446744073709551616: n = 18446744073709551615 was given, and "
     "len(indptr) must be n + 1 (an indptr holds at least one entry, its leading 0)"),
]


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("n,indptr,indices,data,text", WRONG_N)
def test_wrong_n_says_what_fits(n, indptr, indices, data, text, itype):
    with pytest.raises(ValueError) as e:
        tovik.lower_triangle(n, np.array(indptr, itype), np.array(indices, itype), np.array(data))
    assert str(e.value) == f"lower_triangle: malformed CSC arrays: {text}"


@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_row_at_or_past_n_is_named(itype):
    with pytest.raises(ValueError) as e:
        tovik.lower_triangle(2, np.array([0, 2, 4], itype), np.array([0, 1, 1, 5], itype), np.ones(4))
    assert str(e.value) == ("lower_triangle: row index 5 out of bounds in column 1: tovik solves square matrices given "
                            "as CSC of order n, whose row indices are below n (a tall matrix, or the arrays of a CSR "
                            "matrix passed as CSC, give larger ones)")


IDX = "lower_triangle: indptr and indices must both be int32 or both int64"
DATA = "lower_triangle: data must be float32, float64, complex64 or complex128"
TYPE_ERRORS = [
    (np.array([0, 1], np.int32), np.array([0], np.int64), np.ones(1), ValueError, IDX),
    ([0, 1], [0], np.ones(1), ValueError, IDX),
    (np.array([0, 1], np.int16), np.array([0], np.int16), np.ones(1), ValueError, IDX),
    (np.array([[0, 1]]), np.array([0]), np.ones(1), ValueError, IDX),
    (np.array([0, 1]), np.array([0]), np.ones(1, np.int8), ValueError, DATA),
    (np.array([0, 1]), np.array([0]), np.ones(1, np.int64), ValueError, DATA),
    (np.array([0, 1]), np.array([0]), [1.0], ValueError, DATA),
    (np.array([0, 2]), np.array([0, 9, 0, 9])[::2], np.ones(2), TypeError, strided_text("indices", "int64", 2)),
    (np.array([0, 9, 1])[::2], np.array([0]), np.ones(1), TypeError, strided_text("indptr", "int64", 2)),
    (np.array([0, 2]), np.array([0, 0]), np.ones(4)[::2], TypeError, strided_text("data", "float64", 2)),
]


@pytest.mark.parametrize("indptr,indices,data,exc,text", TYPE_ERRORS)
def test_type_errors(indptr, indices, data, exc, text):
    with pytest.raises(exc) as e:
        tovik.lower_triangle(1, indptr, indices, data)
    assert type(e.value) is exc and str(e.value) == text


def test_read_only_inputs_accepted():
    ip, ix, d = np.array([0, 1]), np.array([0]), np.ones(1)
    for a in (ip, ix, d):
        a.flags.writeable = False
    out = tovik.lower_triangle(1, ip, ix, d)
    assert list(out[0]) == [0, 1]
