"""The refusals a user meets with SciPy habits (int32 indices, a column
vector for b, a block of the wrong height, unsorted or duplicate entries):
each keeps its fixed text as the start and adds what was given and what to
do; the advice, followed, works."""

import numpy as np
import pytest
import scipy.sparse as sp

import tovik
from supernodal_cases import DTYPES, TOL, args, canonical, rhs

N = 12


def general(dtype):
    rng = np.random.default_rng(4)
    a = sp.random(N, N, density=0.3, random_state=rng) + 4 * sp.identity(N)
    if np.issubdtype(dtype, np.complexfloating):
        a = a + 1j * sp.random(N, N, density=0.2, random_state=rng)
    return canonical(a, dtype)


def name(dtype):
    return np.dtype(dtype).name


def other(dtype):
    return np.complex128 if dtype == np.float64 else np.float64


def int32(a):
    # SciPy's own index type for small matrices.
    return N, a.indptr.astype(np.int32), a.indices.astype(np.int32), a.data


# (label, call(a, f, dtype), exception, start of the text, cause added after it)
CASES = [
    ("int32 indptr", lambda a, f, dt: tovik.lu_factor(*int32(a)), TypeError,
     "argument 'indptr': 'ndarray' object cannot be converted to 'one-dimensional int64 array'",
     f": indptr is a 1-dimensional int32 array of shape ({N + 1},); indptr.astype(np.int64) converts it"),
    ("int32 indices", lambda a, f, dt: tovik.analyze_klu(N, a.indptr.astype(np.int64), a.indices, a.data),
     TypeError, "argument 'indices': 'ndarray' object cannot be converted to 'one-dimensional int64 array'",
     ": indices is a 1-dimensional int32 array of shape ({nnz},); indices.astype(np.int64) converts it"),
    ("int32 plain", lambda a, f, dt: tovik.cocr_plain(*int32(a), np.ones(N, dt)), TypeError,
     "argument 'indptr': 'ndarray' object cannot be converted to 'one-dimensional int64 array'",
     f": indptr is a 1-dimensional int32 array of shape ({N + 1},); indptr.astype(np.int64) converts it"),
    ("int32 operator", lambda a, f, dt: f.gmres(np.ones(N, dt), operator=int32(a)), TypeError,
     "argument 'operator': 'ndarray' object cannot be converted to 'one-dimensional int64 array'",
     f": indptr is a 1-dimensional int32 array of shape ({N + 1},); indptr.astype(np.int64) converts it"),
    ("list indptr", lambda a, f, dt: tovik.auto_factor(N, list(a.indptr), a.indices, a.data), TypeError,
     "argument 'indptr': 'list' object cannot be converted to 'one-dimensional int64 array'",
     ": indptr is a 'list' object; np.asarray(indptr, dtype=np.int64) converts it"),
    ("list b", lambda a, f, dt: f.solve([1.0] * N), ValueError, "rhs dtype does not match the factor dtype",
     ": expected a one-dimensional array of {dtype}, got a 'list' object"),
    ("column b", lambda a, f, dt: f.solve(np.ones((N, 1), dt)), ValueError,
     "rhs dtype does not match the factor dtype",
     f": expected a one-dimensional array of {{dtype}}, got a 2-dimensional {{dtype}} array of shape ({N}, 1)"),
    ("matrix b", lambda a, f, dt: f.gmres(np.matrix(np.ones(N, dt)).T), ValueError,
     "rhs dtype does not match the factor dtype",
     f": expected a one-dimensional array of {{dtype}}, got a 2-dimensional {{dtype}} numpy.matrix of shape ({N}, 1)"),
    ("other dtype b", lambda a, f, dt: f.solve_transpose(np.ones(N, other(dt))), ValueError,
     "rhs dtype does not match the factor dtype",
     f": expected a one-dimensional array of {{dtype}}, got a 1-dimensional {{other}} array of shape ({N},)"),
    ("other dtype x0", lambda a, f, dt: f.gmres_block(np.ones((N, 2), dt), x0=np.ones((N, 2), other(dt))),
     ValueError, "x0 dtype does not match the factor dtype",
     f": expected a two-dimensional array of {{dtype}}, got a 2-dimensional {{other}} array of shape ({N}, 2)"),
    ("tall block", lambda a, f, dt: f.solve_many(np.ones((N + 1, 2), dt)), RuntimeError,
     f"dimension mismatch: expected {2 * N}, got {2 * N + 2}",
     f": the block has {N + 1} rows where the matrix has {N}"),
    ("short block", lambda a, f, dt: f.gmres_block(np.ones((N - 1, 3), dt)), RuntimeError,
     f"dimension mismatch: expected {3 * N}, got {3 * N - 3}",
     f": the block has {N - 1} rows where the matrix has {N}"),
    ("short block, plain", lambda a, f, dt: tovik.gmres_block_plain(*args(a), np.ones((N - 1, 3), dt)),
     RuntimeError, f"dimension mismatch: expected {3 * N}, got {3 * N - 3}",
     f": the block has {N - 1} rows where the matrix has {N}"),
    ("empty block", lambda a, f, dt: f.solve_many(np.ones((N, 0), dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got 0", f": the block of shape ({N}, 0) has no columns"),
]


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("dtype", DTYPES, ids=name)
@pytest.mark.parametrize("label,call,exc,start,cause", CASES, ids=[c[0] for c in CASES])
def test_refusal_keeps_its_text_and_adds_the_cause(label, call, exc, start, cause, dtype):
    a = general(dtype)
    f = tovik.lu_factor(*args(a))
    with pytest.raises(exc) as e:
        call(a, f, dtype)
    text = str(e.value)
    assert text.startswith(start)
    assert text[len(start):] == cause.format(dtype=name(dtype), other=name(other(dtype)), nnz=a.nnz)


def test_a_block_of_the_right_height_is_accepted():
    # The row count is all the text asks to change.
    a = general(np.float64)
    b = rhs(N, np.float64, cols=2)
    x = tovik.lu_factor(*args(a)).solve_many(b)
    np.testing.assert_allclose(a @ x, b, atol=1e-12)


@pytest.mark.parametrize("dtype", DTYPES, ids=name)
def test_int32_advice_works(dtype):
    a = general(dtype)
    n, ip, ix, data = int32(a)
    with pytest.raises(TypeError, match=r"indptr\.astype\(np\.int64\) converts it$"):
        tovik.lu_factor(n, ip, ix, data)
    b = rhs(N, dtype)
    x = tovik.lu_factor(n, ip.astype(np.int64), ix.astype(np.int64), data).solve(b)
    ref = np.linalg.solve(a.toarray(), b)
    assert np.linalg.norm(x - ref) <= TOL[dtype] * np.linalg.norm(ref)


def messy(m):
    """The CSC arrays of m as assembled triplets often leave them: each
    column's rows in reverse order and its first entry split into two halves."""
    ip, ix, vals = [0], [], []
    for j in range(N):
        rows = list(m.indices[m.indptr[j]:m.indptr[j + 1]][::-1])
        data = list(m.data[m.indptr[j]:m.indptr[j + 1]][::-1])
        data[-1] = data[-1] / 2
        rows.append(rows[-1])
        data.append(data[-1])
        ix += rows
        vals += data
        ip.append(len(ix))
    return sp.csc_matrix((np.array(vals, m.dtype), np.array(ix), np.array(ip)), shape=(N, N))


HINT = "; from Python, sum_duplicates() on the scipy.sparse.csc_matrix sorts its row indices and sums duplicate entries"


@pytest.mark.parametrize("dtype", DTYPES, ids=name)
@pytest.mark.parametrize("factor,start", [
    (tovik.lu_factor, "invalid input: GeneralCsc: row indices not strictly increasing in column 0 "),
    (tovik.klu_factor, "invalid input: GeneralCsc: row indices not strictly increasing in column 0 "),
    (tovik.auto_factor, "invalid input: GeneralCsc: row indices not strictly increasing in column 0 "),
    (tovik.ldlt_factor, "invalid input: row indices not sorted in column 0 "),
], ids=["lu", "klu", "auto", "ldlt"])
def test_unsorted_and_duplicate_entries_get_python_advice_that_works(factor, start, dtype):
    lower = factor is tovik.ldlt_factor
    a = general(dtype)
    meant = sp.tril(canonical(a + a.T), format="csc") if lower else a
    given = messy(meant)
    with pytest.raises(RuntimeError) as e:
        factor(*args(given))
    text = str(e.value)
    assert text.startswith(start) and text.endswith(HINT)
    if not lower:
        assert "sort and sum duplicates (see from_triplets)" + HINT in text
    # The advice, followed, gives the matrix meant.
    given.sum_duplicates()
    assert given.has_canonical_format
    b = rhs(N, dtype)
    x = factor(*args(given)).solve(b)
    full = meant.toarray()
    if lower:
        full = full + np.tril(full, -1).T
    ref = np.linalg.solve(full, b)
    assert np.linalg.norm(x - ref) <= TOL[dtype] * np.linalg.norm(ref)


def test_upper_entries_for_ldlt_get_the_lower_triangle_advice():
    a = general(np.float64)
    s = canonical(a + a.T)
    with pytest.raises(RuntimeError) as e:
        tovik.ldlt_factor(*args(s))
    assert str(e.value).endswith(
        "CscMatrix stores only the lower triangle (row >= col); "
        'from Python, scipy.sparse.tril(A, format="csc") cuts out the lower triangle')
    low = sp.tril(s, format="csc")
    b = rhs(N, np.float64)
    x = tovik.ldlt_factor(*args(low)).solve(b)
    np.testing.assert_allclose(s @ x, b, atol=1e-10)
