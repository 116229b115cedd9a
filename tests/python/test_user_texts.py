"""The refusals a user meets with SciPy habits (int32 indices, a column
vector for b, a block of the wrong height, unsorted or duplicate entries,
other dtypes, strided views, a tall or CSR matrix, NaN values): each keeps
its fixed text as the start and adds what was given and what to do; the
advice, followed, works."""

import re

import numpy as np
import pytest
import scipy.sparse as sp

import tovik
from supernodal_cases import DTYPES, TOL, args, canonical, first_non_finite, rhs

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


def strided(v):
    # Every other element of a twice as long array: the same values, not contiguous.
    return np.repeat(v, 2)[::2]


def tall(a):
    # a with two rows more, the last one holding an entry in column 0: rows
    # 0..N-1 of column 0 come first, then row N + 1.
    extra = sp.csc_matrix((np.ones(1, a.dtype), ([1], [0])), shape=(2, N))
    t = sp.csc_matrix(sp.vstack([a, extra]))
    return N, t.indptr.astype(np.int64), t.indices.astype(np.int64), t.data


def csr_of_wide(a):
    # The CSR arrays of a with two columns more, row 0 reaching column N + 1.
    w = sp.csr_matrix(sp.hstack([a, sp.csc_matrix((np.ones(1, a.dtype), ([0], [1])), shape=(N, 2))]))
    return N, w.indptr.astype(np.int64), w.indices.astype(np.int64), w.data


UNSUPPORTED = "unsupported dtype: expected float64, float32, complex128, or complex64"
CONTIGUOUS = "The given array is not contiguous"
TAKES = ("factor takes the values of the analysed pattern (a one-dimensional array in the pattern's order) or a "
         "SciPy CSC or CSR matrix with that pattern")
SQUARE = ("tovik solves square matrices given as CSC of order n, whose row indices are below n (a tall matrix, or the "
          "arrays of a CSR matrix passed as CSC, give larger ones)")
COO = f"{type(sp.coo_matrix((1, 1))).__module__}.coo_matrix"
CSC = f"{type(sp.csc_matrix((1, 1))).__module__}.csc_matrix"
RAVEL = "; pass b.ravel() for one right-hand side"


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
    ("list b", lambda a, f, dt: f.solve([1.0] * N), ValueError, "b dtype does not match the factor dtype",
     ": expected a one-dimensional array of {dtype}, got a 'list' object; np.asarray(b, dtype=np.{dtype}) converts it"),
    # An array of the right dtype with the wrong number of dimensions is told
    # its shape, not its dtype, is wrong.
    ("column b", lambda a, f, dt: f.solve(np.ones((N, 1), dt)), ValueError, "b must be a one-dimensional array",
     f", got a 2-dimensional {{dtype}} array of shape ({N}, 1){RAVEL}, or use solve_many for a block of right-hand "
     "sides"),
    ("column b, transpose", lambda a, f, dt: f.solve_transpose(np.ones((N, 1), dt)), ValueError,
     "b must be a one-dimensional array", f", got a 2-dimensional {{dtype}} array of shape ({N}, 1){RAVEL}"),
    ("row b", lambda a, f, dt: f.cocr(np.ones((1, N), dt)), ValueError, "b must be a one-dimensional array",
     f", got a 2-dimensional {{dtype}} array of shape (1, {N}){RAVEL}"),
    ("block b", lambda a, f, dt: f.solve(np.ones((N, 3), dt)), ValueError, "b must be a one-dimensional array",
     f", got a 2-dimensional {{dtype}} array of shape ({N}, 3); use solve_many for a block of right-hand sides"),
    ("matrix b", lambda a, f, dt: f.gmres(np.matrix(np.ones(N, dt)).T), ValueError,
     "b must be a one-dimensional array", f", got a 2-dimensional {{dtype}} numpy.matrix of shape ({N}, 1)"
     "; pass np.asarray(b).ravel() for one right-hand side"),
    ("column x0", lambda a, f, dt: f.gmres(np.ones(N, dt), x0=np.ones((N, 1), dt)), ValueError,
     "x0 must be a one-dimensional array", f", got a 2-dimensional {{dtype}} array of shape ({N}, 1); pass x0.ravel()"),
    ("column x0, plain", lambda a, f, dt: tovik.gmres_plain(*args(a), np.ones(N, dt), x0=np.ones((N, 1), dt)),
     ValueError, "x0 must be a one-dimensional array",
     f", got a 2-dimensional {{dtype}} array of shape ({N}, 1); pass x0.ravel()"),
    ("vector x0 to a block", lambda a, f, dt: f.gmres_block(np.ones((N, 1), dt), x0=np.ones(N, dt)), ValueError,
     "x0 must be a two-dimensional array",
     f", got a 1-dimensional {{dtype}} array of shape ({N},); x0 has the shape of b (x0.reshape(-1, 1) for one "
     "column)"),
    ("column b of another dtype", lambda a, f, dt: f.solve(np.ones((N, 1), other(dt))), ValueError,
     "b dtype does not match the factor dtype",
     f": expected a one-dimensional array of {{dtype}}, got a 2-dimensional {{other}} array of shape ({N}, 1)"
     "{real}"),
    ("long b", lambda a, f, dt: f.solve(np.ones(N + 1, dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got {N + 1}", f": b has {N + 1} entries where the matrix has {N} rows"),
    ("short b, transpose", lambda a, f, dt: f.solve_transpose(np.ones(N - 1, dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got {N - 1}", f": b has {N - 1} entries where the matrix has {N} rows"),
    ("short b, refined", lambda a, f, dt: f.solve(np.ones(N - 1, dt), refine=2), RuntimeError,
     f"dimension mismatch: expected {N}, got {N - 1}", f": b has {N - 1} entries where the matrix has {N} rows"),
    ("int64 data", lambda a, f, dt: tovik.lu_factor(*args(a)[:3], a.data.real.astype(np.int64)), ValueError,
     UNSUPPORTED, ": data has dtype int64; convert it with data.astype(np.float64)"),
    ("float16 data", lambda a, f, dt: tovik.analyze_klu(*args(a)[:3], a.data.real.astype(np.float16)), ValueError,
     UNSUPPORTED, ": data has dtype float16; convert it with data.astype(np.float64)"),
    ("clongdouble data", lambda a, f, dt: tovik.auto_factor(*args(a)[:3], a.data.astype(np.clongdouble)), ValueError,
     UNSUPPORTED, f": data has dtype {np.dtype(np.clongdouble).name}; convert it with data.astype(np.complex128)"),
    ("list data", lambda a, f, dt: tovik.auto_factor(*args(a)[:3], list(a.data)), ValueError,
     UNSUPPORTED, ": data is a 'list' object; np.asarray(data, dtype=np.float64) converts it"),
    ("dense to factor", lambda a, f, dt: tovik.analyze_lu(*args(a)).factor(a.toarray()), ValueError, UNSUPPORTED,
     f": data is a 2-dimensional {{dtype}} array of shape ({N}, {N}); {TAKES}"),
    ("coo to factor", lambda a, f, dt: tovik.analyze_klu(*args(a)).factor(a.tocoo()), ValueError, UNSUPPORTED,
     f": data is a 2-dimensional {{dtype}} {COO} of shape ({N}, {N}); {TAKES}; data.tocsc() converts it"),
    ("int data to factor", lambda a, f, dt: tovik.analyze_ldlt(*args(sp.tril(a, format="csc"))).factor(
        sp.tril(a, format="csc").data.real.astype(np.int32)), ValueError,
     UNSUPPORTED, ": data has dtype int32; convert it with data.astype(np.float64)"),
    ("strided data", lambda a, f, dt: tovik.lu_factor(*args(a)[:3], strided(a.data)), TypeError, CONTIGUOUS,
     ": data is a 1-dimensional {dtype} array of shape ({nnz},) with strides ({stride},); "
     "np.ascontiguousarray(data) copies it into one block"),
    ("strided indptr", lambda a, f, dt: tovik.klu_factor(N, strided(a.indptr.astype(np.int64)), *args(a)[2:]),
     TypeError, CONTIGUOUS, f": indptr is a 1-dimensional int64 array of shape ({N + 1},) with strides (16,); "
     "np.ascontiguousarray(indptr) copies it into one block"),
    ("strided indices", lambda a, f, dt: tovik.analyze_auto(*args(a)[:2], strided(args(a)[2]), a.data), TypeError,
     CONTIGUOUS, ": indices is a 1-dimensional int64 array of shape ({nnz},) with strides (16,); "
     "np.ascontiguousarray(indices) copies it into one block"),
    ("strided scaling", lambda a, f, dt: tovik.lu_factor(*args(a), scaling=strided(np.ones(N))), TypeError, CONTIGUOUS,
     f": scaling is a 1-dimensional float64 array of shape ({N},) with strides (16,); "
     "np.ascontiguousarray(scaling) copies it into one block"),
    ("tall matrix", lambda a, f, dt: tovik.lu_factor(*tall(a)), RuntimeError,
     f"invalid input: row index {N + 1} out of bounds in column 0", f": {SQUARE}"),
    ("tall matrix, auto", lambda a, f, dt: tovik.auto_factor(*tall(a)), RuntimeError,
     f"invalid input: row index {N + 1} out of bounds in column 0", f": {SQUARE}"),
    ("CSR as CSC", lambda a, f, dt: tovik.klu_factor(*csr_of_wide(a)), RuntimeError,
     f"invalid input: row index {N + 1} out of bounds in column 0", f": {SQUARE}"),
    ("tall matrix, ldlt", lambda a, f, dt: tovik.ldlt_factor(*tall(sp.tril(a, format="csc"))), RuntimeError,
     f"invalid input: row index {N + 1} out of bounds in column 0", f": {SQUARE}"),
    ("tall matrix, analyze_klu", lambda a, f, dt: tovik.analyze_klu(*tall(a)), RuntimeError,
     f"invalid input: row index {N + 1} out of bounds in column 0", f": {SQUARE}"),
    ("tall matrix, operator", lambda a, f, dt: f.gmres(np.ones(N, dt), operator=tall(a)), RuntimeError,
     f"invalid input: row index {N + 1} out of bounds in column 0", f": {SQUARE}"),
    ("tall matrix, plain", lambda a, f, dt: tovik.cocr_plain(*tall(a), np.ones(N, dt)), RuntimeError,
     f"invalid input: row index {N + 1} out of bounds in column 0", f": {SQUARE}"),
    ("tall matrix, lower_triangle", lambda a, f, dt: tovik.lower_triangle(*tall(a)), ValueError,
     f"lower_triangle: row index {N + 1} out of bounds in column 0", f": {SQUARE}"),
    ("tall matrix with NaN", lambda a, f, dt: tovik.auto_factor(*tall(a)[:3], np.full(a.nnz + 1, np.nan, dt)),
     RuntimeError, f"invalid input: row index {N + 1} out of bounds in column 0", f": {SQUARE}"),
    ("threads -1", lambda a, f, dt: tovik.lu_factor(*args(a), threads=-1), ValueError, "threads must be ",
     "a non-negative int (0: all cores), 'auto', ('auto', max) or 'ambient', got -1"),
    ("threads 2**64", lambda a, f, dt: tovik.Settings(threads=2**64), ValueError, "threads must be ",
     f"at most 4096, got {2**64}"),
    ("other dtype b", lambda a, f, dt: f.solve_transpose(np.ones(N, other(dt))), ValueError,
     "b dtype does not match the factor dtype",
     f": expected a one-dimensional array of {{dtype}}, got a 1-dimensional {{other}} array of shape ({N},)"
     "{convert}"),
    ("other dtype x0", lambda a, f, dt: f.gmres_block(np.ones((N, 2), dt), x0=np.ones((N, 2), other(dt))),
     ValueError, "x0 dtype does not match the factor dtype",
     f": expected a two-dimensional array of {{dtype}}, got a 2-dimensional {{other}} array of shape ({N}, 2)"),
    # A block of the wrong height is counted in rows, not in entries.
    ("tall block", lambda a, f, dt: f.solve_many(np.ones((N + 1, 2), dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got {N + 1}", f": the block has {N + 1} rows where the matrix has {N}"),
    ("short block", lambda a, f, dt: f.gmres_block(np.ones((N - 1, 3), dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got {N - 1}", f": the block has {N - 1} rows where the matrix has {N}"),
    ("short block, plain", lambda a, f, dt: tovik.gmres_block_plain(*args(a), np.ones((N - 1, 3), dt)),
     RuntimeError, f"dimension mismatch: expected {N}, got {N - 1}",
     f": the block has {N - 1} rows where the matrix has {N}"),
    ("rowless block", lambda a, f, dt: f.solve_many(np.ones((0, 2), dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got 0", f": the block has 0 rows where the matrix has {N}"),
    ("empty block", lambda a, f, dt: f.solve_many(np.ones((N, 0), dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got 0", f": the block of shape ({N}, 0) has no columns"),
    ("int b", lambda a, f, dt: f.solve(np.arange(N)), ValueError, "b dtype does not match the factor dtype",
     f": expected a one-dimensional array of {{dtype}}, got a 1-dimensional int64 array of shape ({N},); "
     "np.asarray(b, dtype=np.{dtype}) converts it"),
    ("int b, gmres", lambda a, f, dt: f.gmres(np.arange(N)), ValueError, "b dtype does not match the factor dtype",
     f": expected a one-dimensional array of {{dtype}}, got a 1-dimensional int64 array of shape ({N},); "
     "np.asarray(b, dtype=np.{dtype}) converts it"),
    ("list b, cocg plain", lambda a, f, dt: tovik.cocg_plain(*args(a), [1] * N), ValueError,
     "b dtype does not match the factor dtype",
     ": expected a one-dimensional array of {dtype}, got a 'list' object; np.asarray(b, dtype=np.{dtype}) converts it"),
    ("vector to solve_many", lambda a, f, dt: f.solve_many(np.ones(N, dt)), ValueError,
     "b must be a two-dimensional array",
     f", got a 1-dimensional {{dtype}} array of shape ({N},); pass a two-dimensional block (b.reshape(-1, 1) for one "
     "column), or use solve for one right-hand side"),
    ("vector to gmres_block", lambda a, f, dt: f.gmres_block(np.ones(N, dt)), ValueError,
     "b must be a two-dimensional array",
     f", got a 1-dimensional {{dtype}} array of shape ({N},); pass a two-dimensional block (b.reshape(-1, 1) for one "
     "column), or use gmres for one right-hand side"),
    ("vector to gmres_block_plain", lambda a, f, dt: tovik.gmres_block_plain(*args(a), np.ones(N, dt)), ValueError,
     "b must be a two-dimensional array",
     f", got a 1-dimensional {{dtype}} array of shape ({N},); pass a two-dimensional block (b.reshape(-1, 1) for one "
     "column), or use gmres_plain for one right-hand side"),
    ("list block", lambda a, f, dt: f.solve_many([[1.0]] * N), ValueError, "b dtype does not match the factor dtype",
     ": expected a two-dimensional array of {dtype}, got a 'list' object; np.asarray(b, dtype=np.{dtype}) converts it"),
    ("long x0", lambda a, f, dt: f.gmres(np.ones(N, dt), x0=np.ones(N + 1, dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got {N + 1}",
     f": x0 has {N + 1} entries where the matrix has {N} rows; pass an x0 of {N} entries, or none to start from zero"),
    ("short x0, plain", lambda a, f, dt: tovik.gmres_plain(*args(a), np.ones(N, dt), x0=np.ones(N - 1, dt)),
     RuntimeError, f"dimension mismatch: expected {N}, got {N - 1}",
     f": x0 has {N - 1} entries where the matrix has {N} rows; pass an x0 of {N} entries, or none to start from zero"),
    ("long b, cocr", lambda a, f, dt: f.cocr(np.ones(N + 1, dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got {N + 1}", f": b has {N + 1} entries where the matrix has {N} rows"),
    ("long b, gmres", lambda a, f, dt: f.gmres(np.ones(N + 1, dt), x0=np.ones(N + 1, dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got {N + 1}", f": b has {N + 1} entries where the matrix has {N} rows"),
    ("block x0 shape", lambda a, f, dt: f.gmres_block(np.ones((N, 2), dt), x0=np.ones((N, 3), dt)), ValueError,
     "x0 shape must match b", f": expected ({N}, 2), got ({N}, 3)"),
    ("n -1", lambda a, f, dt: tovik.lu_factor(-1, *args(a)[1:]), OverflowError, "n must be ",
     "a non-negative int (the order of the matrix), got -1"),
    ("n -1, analyze_klu", lambda a, f, dt: tovik.analyze_klu(-1, *args(a)[1:]), OverflowError, "n must be ",
     "a non-negative int (the order of the matrix), got -1"),
    ("n 2**64, plain", lambda a, f, dt: tovik.cocg_plain(2**64, *args(a)[1:], np.ones(N, dt)), OverflowError,
     "n must be ", f"a non-negative int (the order of the matrix), got {2**64}"),
    ("n -1, lower_triangle", lambda a, f, dt: tovik.lower_triangle(-1, *args(a)[1:]), OverflowError, "n must be ",
     "a non-negative int (the order of the matrix), got -1"),
    ("n -1, operator", lambda a, f, dt: f.gmres(np.ones(N, dt), operator=(-1, *args(a)[1:])), OverflowError,
     "operator n must be ", "a non-negative int (the order of the matrix), got -1"),
    # A wrong n is said beside the length of indptr, with the n that fits it.
    ("n too small", lambda a, f, dt: tovik.lu_factor(N - 1, *args(a)[1:]), ValueError,
     f"indptr has length {N + 1}, expected n + 1 = {N}",
     f": n = {N - 1} was given, and len(indptr) must be n + 1 (n = {N} fits this indptr)"),
    ("n too large, plain", lambda a, f, dt: tovik.cocg_plain(N + 2, *args(a)[1:], np.ones(N, dt)), ValueError,
     f"indptr has length {N + 1}, expected n + 1 = {N + 3}",
     f": n = {N + 2} was given, and len(indptr) must be n + 1 (n = {N} fits this indptr)"),
    ("n with an empty indptr", lambda a, f, dt: tovik.klu_factor(N, np.zeros(0, np.int64), *args(a)[2:]),
     ValueError, f"indptr has length 0, expected n + 1 = {N + 1}",
     f": n = {N} was given, and len(indptr) must be n + 1 (an indptr holds at least one entry, its leading 0)"),
    ("n too small, lower_triangle", lambda a, f, dt: tovik.lower_triangle(N - 1, *args(a)[1:]), ValueError,
     "lower_triangle: malformed CSC arrays",
     f": indptr has length {N + 1}, expected n + 1 = {N}: n = {N - 1} was given, and len(indptr) must be n + 1 "
     f"(n = {N} fits this indptr)"),
    # An unknown keyword is told the nearest valid one, where one is close.
    ("keyword typo", lambda a, f, dt: f.solve(np.ones(N, dt), refin=2), TypeError,
     "Lu.solve() got an unexpected keyword argument 'refin'", "; did you mean 'refine'?"),
    ("keyword typo, gmres", lambda a, f, dt: f.gmres(np.ones(N, dt), maxiter=5), TypeError,
     "Lu.gmres() got an unexpected keyword argument 'maxiter'", "; did you mean 'maxit'?"),
    ("keyword typo, plain", lambda a, f, dt: tovik.gmres_plain(*args(a), np.ones(N, dt), x_0=None), TypeError,
     "gmres_plain() got an unexpected keyword argument 'x_0'", "; did you mean 'x0'?"),
    ("keyword far from any", lambda a, f, dt: f.solve(np.ones(N, dt), verbose=True), TypeError,
     "Lu.solve() got an unexpected keyword argument 'verbose'", ""),
    ("setting typo", lambda a, f, dt: tovik.lu_factor(*args(a), pivot_treshold=0.5), TypeError,
     "unknown setting 'pivot_treshold'", "; did you mean 'pivot_threshold'?"),
    ("setting in another case", lambda a, f, dt: tovik.Settings(Threads=2), TypeError, "unknown setting 'Threads'",
     "; did you mean 'threads'?"),
    ("parameter typo, auto", lambda a, f, dt: tovik.auto_factor(*args(a), symetry_tol=0.1), TypeError,
     "unknown setting 'symetry_tol'", "; did you mean 'symmetry_tol'?"),
    ("parameter typo, analysis", lambda a, f, dt: tovik.analyze_lu(*args(a), setings=tovik.Settings()), TypeError,
     "unknown setting 'setings'", "; did you mean 'settings'?"),
    ("KLU setting typo", lambda a, f, dt: tovik.klu_factor(*args(a), bft=False), TypeError,
     "unknown KLU setting 'bft'", "; did you mean 'btf'?"),
    ("KLU setting far from any", lambda a, f, dt: tovik.KluSettings(verbose=3), TypeError,
     "unknown KLU setting 'verbose'", ""),
    ("supernodal setting to KLU", lambda a, f, dt: tovik.KluSettings(nemin=3), TypeError,
     "unknown KLU setting 'nemin'", "; nemin is a setting of the supernodal paths (Settings, lu_factor, ldlt_factor), "
     "not of KLU"),
    ("dense matrix", lambda a, f, dt: tovik.lu_factor(a.toarray()), TypeError,
     "lu_factor() takes the CSC arrays (n, indptr, indices, data), not a matrix",
     f": got a 2-dimensional {{dtype}} array of shape ({N}, {N}); with A = scipy.sparse.csc_matrix(A) and "
     "A.sum_duplicates(), call lu_factor(A.shape[0], A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data)"),
    ("scipy matrix, ldlt", lambda a, f, dt: tovik.ldlt_factor(a, threads=1), TypeError,
     "ldlt_factor() takes the CSC arrays (n, indptr, indices, data), not a matrix",
     f": got a 2-dimensional {{dtype}} {CSC} of shape ({N}, {N}); with A = scipy.sparse.tril(A, format=\"csc\") and "
     "A.sum_duplicates(), call ldlt_factor(A.shape[0], A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data)"),
    ("scipy matrix, analyze_auto", lambda a, f, dt: tovik.analyze_auto(a), TypeError,
     "analyze_auto() takes the CSC arrays (n, indptr, indices, data), not a matrix",
     f": got a 2-dimensional {{dtype}} {CSC} of shape ({N}, {N}); with A = scipy.sparse.csc_matrix(A) and "
     "A.sum_duplicates(), call analyze_auto(A.shape[0], A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data)"),
    ("dense matrix, klu", lambda a, f, dt: tovik.klu_factor(a.toarray(), np.ones(N)), TypeError,
     "klu_factor() takes the CSC arrays (n, indptr, indices, data), not a matrix",
     f": got a 2-dimensional {{dtype}} array of shape ({N}, {N}); with A = scipy.sparse.csc_matrix(A) and "
     "A.sum_duplicates(), call klu_factor(A.shape[0], A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data)"),
    ("dense matrix, plain", lambda a, f, dt: tovik.gmres_plain(a.toarray(), np.ones(N, dt)), TypeError,
     "gmres_plain() takes the CSC arrays (n, indptr, indices, data), not a matrix",
     f": got a 2-dimensional {{dtype}} array of shape ({N}, {N}); with A = scipy.sparse.csc_matrix(A) and "
     "A.sum_duplicates(), call gmres_plain(A.shape[0], A.indptr.astype(np.int64), A.indices.astype(np.int64), "
     "A.data, b)"),
    # A SciPy matrix where a dense array or the values are taken: its dtype is
    # not what is wrong, and the conversion is said.
    ("sparse column b", lambda a, f, dt: f.solve(sp.csc_matrix(np.ones((N, 1), dt))), ValueError,
     "b must be a dense NumPy array",
     f", got a 2-dimensional {{dtype}} {CSC} of shape ({N}, 1); pass b.toarray().ravel() for one right-hand side"),
    ("sparse column b, gmres", lambda a, f, dt: f.gmres(sp.csc_matrix(np.ones((N, 1), dt))), ValueError,
     "b must be a dense NumPy array",
     f", got a 2-dimensional {{dtype}} {CSC} of shape ({N}, 1); pass b.toarray().ravel() for one right-hand side"),
    ("sparse block b", lambda a, f, dt: f.solve_many(sp.csc_matrix(np.ones((N, 2), dt))), ValueError,
     "b must be a dense NumPy array", f", got a 2-dimensional {{dtype}} {CSC} of shape ({N}, 2); pass b.toarray()"),
    ("sparse x0", lambda a, f, dt: f.gmres(np.ones(N, dt), x0=sp.csc_matrix(np.ones((N, 1), dt))), ValueError,
     "x0 must be a dense NumPy array",
     f", got a 2-dimensional {{dtype}} {CSC} of shape ({N}, 1); pass x0.toarray().ravel()"),
    ("scipy matrix as data", lambda a, f, dt: tovik.lu_factor(*args(a)[:3], a), ValueError,
     "data must be the one-dimensional array of the stored values",
     f", got a 2-dimensional {{dtype}} {CSC} of shape ({N}, {N}); with the matrix A, pass A.data as data (A.indptr and "
     "A.indices as the index arrays)"),
    ("scipy matrix as data, plain", lambda a, f, dt: tovik.cocg_plain(*args(a)[:3], a, np.ones(N, dt)), ValueError,
     "data must be the one-dimensional array of the stored values",
     f", got a 2-dimensional {{dtype}} {CSC} of shape ({N}, {N}); with the matrix A, pass A.data as data (A.indptr and "
     "A.indices as the index arrays)"),
    # Right-hand sides stored as rows: the transpose is said.
    ("rows of b, solve_many", lambda a, f, dt: f.solve_many(np.ones((3, N), dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got 3",
     f": the block has 3 rows where the matrix has {N}; for right-hand sides given as rows of b, pass b.T"),
    ("rows of b, gmres_block", lambda a, f, dt: f.gmres_block(np.ones((2, N), dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got 2",
     f": the block has 2 rows where the matrix has {N}; for right-hand sides given as rows of b, pass b.T"),
    ("short block", lambda a, f, dt: f.solve_many(np.ones((N - 1, 2), dt)), RuntimeError,
     f"dimension mismatch: expected {N}, got {N - 1}", f": the block has {N - 1} rows where the matrix has {N}"),
    # A keyword of another path or library is told the name meant here.
    ("KLU keyword to auto_factor", lambda a, f, dt: tovik.auto_factor(*args(a), btf=False), TypeError,
     "unknown setting 'btf'", "; btf is a KLU setting: pass klu_settings=tovik.KluSettings(btf=False)"),
    ("KLU keyword to analyze_auto", lambda a, f, dt: tovik.analyze_auto(*args(a), par_min_nnz=10), TypeError,
     "unknown setting 'par_min_nnz'", "; par_min_nnz is a KLU setting: pass klu_settings=tovik.KluSettings("
     "par_min_nnz=10)"),
    ("KLU keyword to lu_factor", lambda a, f, dt: tovik.lu_factor(*args(a), row_scaling=False), TypeError,
     "unknown setting 'row_scaling'", "; row_scaling is a KLU setting, taken by klu_factor, analyze_klu and "
     "KluSettings"),
    ("threads to klu_factor", lambda a, f, dt: tovik.klu_factor(*args(a), threads=2), TypeError,
     "unknown KLU setting 'threads'", "; the KLU path has no thread count (it runs on the caller's thread pool): "
     "parallel=True or False forces its parallel block factorization on or off"),
    ("ordering to KluSettings", lambda a, f, dt: tovik.KluSettings(ordering="amd"), TypeError,
     "unknown KLU setting 'ordering'", "; ordering is a setting of the supernodal paths (Settings, lu_factor, "
     "ldlt_factor), not of KLU"),
    ("max_iter", lambda a, f, dt: f.gmres(np.ones(N, dt), max_iter=5), TypeError,
     "Lu.gmres() got an unexpected keyword argument 'max_iter'", "; did you mean 'maxit'?"),
    ("max_iter, plain", lambda a, f, dt: tovik.gmres_block_plain(*args(a), np.ones((N, 1), dt), max_iter=5),
     TypeError, "gmres_block_plain() got an unexpected keyword argument 'max_iter'", "; did you mean 'maxit'?"),
    ("rtol", lambda a, f, dt: f.cocg(np.ones(N, dt), rtol=1e-9), TypeError,
     "Lu.cocg() got an unexpected keyword argument 'rtol'", "; did you mean 'tol'?"),
    ("nthreads", lambda a, f, dt: tovik.lu_factor(*args(a), nthreads=2), TypeError, "unknown setting 'nthreads'",
     "; did you mean 'threads'?"),
    ("threads pair with a bool", lambda a, f, dt: tovik.ldlt_factor(*args(a), threads=("auto", True)), ValueError,
     "threads must be an int, 'auto', ('auto', max) or 'ambient', got ('auto', True)",
     "; the max of ('auto', max) is a worker count, an int such as 4"),
    ("factor_dtype float16", lambda a, f, dt: tovik.lu_factor(*args(a), factor_dtype="float16"), ValueError,
     "factor_dtype must be ", "'float64', 'float32', 'complex128' or 'complex64', got 'float16'"),
    ("factor_dtype float16, analysis", lambda a, f, dt: tovik.analyze_lu(*args(a)).factor(a.data, factor_dtype="f2"),
     ValueError, "factor_dtype must be ", "'float64', 'float32', 'complex128' or 'complex64', got 'float16'"),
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
    assert text[len(start):] == cause.format(dtype=name(dtype), other=name(other(dtype)), nnz=a.nnz,
                                             stride=2 * np.dtype(dtype).itemsize, convert=convert_hint(dtype),
                                             real=convert_hint(dtype) if dtype == np.float64 else "")


def convert_hint(dtype):
    # A b of the other dtype: converted, unless a complex b meets a real factor.
    if dtype == np.float64:
        return "; a real factor solves real right-hand sides: solve b.real and b.imag apart"
    return f"; np.asarray(b, dtype=np.{name(dtype)}) converts it"


@pytest.mark.parametrize("dtype", DTYPES, ids=name)
def test_conversion_advice_works(dtype):
    # b as a list, as ints, and the matrix itself instead of its arrays: the
    # conversions the texts show give the solution.
    a = general(dtype)
    f = tovik.lu_factor(*args(a))
    ref = np.linalg.solve(a.toarray(), np.arange(N).astype(dtype))
    for b in (list(range(N)), np.arange(N)):
        with pytest.raises(ValueError, match=r"np\.asarray\(b, dtype=np\.\w+\) converts it$"):
            f.solve(b)
        x = f.solve(np.asarray(b, dtype=getattr(np, name(dtype))))
        assert np.linalg.norm(x - ref) <= TOL[dtype] * np.linalg.norm(ref)
    for given in (a.toarray(), a.tocsr(), a.tocoo()):
        with pytest.raises(TypeError, match=r"^lu_factor\(\) takes the CSC arrays"):
            tovik.lu_factor(given)
        A = sp.csc_matrix(given)
        A.sum_duplicates()
        x = tovik.lu_factor(A.shape[0], A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data).solve(
            np.arange(N).astype(dtype))
        assert np.linalg.norm(x - ref) <= TOL[dtype] * np.linalg.norm(ref)
    b1 = np.arange(N).astype(dtype)
    with pytest.raises(ValueError, match=r"b\.reshape\(-1, 1\) for one column"):
        f.solve_many(b1)
    x = f.solve_many(b1.reshape(-1, 1))
    assert np.linalg.norm(x[:, 0] - ref) <= TOL[dtype] * np.linalg.norm(ref)


@pytest.mark.parametrize("dtype", DTYPES, ids=name)
@pytest.mark.parametrize("factor", [tovik.lu_factor, tovik.klu_factor, tovik.auto_factor])
def test_square_csr_arrays_solve_the_transpose(factor, dtype):
    # The arrays of a square CSR matrix are those of the transpose in CSC.
    a = general(dtype)
    r = sp.csr_matrix(a)
    r.sort_indices()
    b = rhs(N, dtype)
    x = factor(N, r.indptr.astype(np.int64), r.indices.astype(np.int64), r.data).solve(b)
    ref = np.linalg.solve(a.toarray().T, b)
    assert np.linalg.norm(x - ref) <= TOL[dtype] * np.linalg.norm(ref)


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


HINT = ("; from Python, A.sum_duplicates() on the scipy.sparse.csc_matrix A sorts its row indices and sums duplicate "
        "entries (A.sort_indices() only sorts)")


# The library's own texts name no C++ record or entry point the package lacks.
@pytest.mark.parametrize("dtype", DTYPES, ids=name)
@pytest.mark.parametrize("factor,start", [
    (tovik.lu_factor, "invalid input: row indices not strictly increasing in column 0 "),
    (tovik.klu_factor, "invalid input: row indices not strictly increasing in column 0 "),
    (tovik.auto_factor, "invalid input: row indices not strictly increasing in column 0 "),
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
    assert "GeneralCsc" not in text and "from_triplets" not in text
    if not lower:
        assert "sort and sum duplicates" + HINT in text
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


@pytest.mark.parametrize("factor", [tovik.lu_factor, tovik.klu_factor, tovik.auto_factor])
def test_unsorted_entries_are_sorted_by_sort_indices(factor):
    # Reversed rows in every column, no duplicates: sorting alone is the fix.
    a = general(np.float64)
    rows = np.concatenate([a.indices[a.indptr[j]:a.indptr[j + 1]][::-1] for j in range(N)])
    vals = np.concatenate([a.data[a.indptr[j]:a.indptr[j + 1]][::-1] for j in range(N)])
    given = sp.csc_matrix((vals, rows, a.indptr.copy()), shape=(N, N))
    with pytest.raises(RuntimeError, match=r"\(A\.sort_indices\(\) only sorts\)$"):
        factor(*args(given))
    given.sort_indices()
    b = rhs(N, np.float64)
    np.testing.assert_allclose(a @ factor(*args(given)).solve(b), b, atol=1e-12)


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


# (label, the bad call, the same call with the advice of its text followed)
ADVICE = [
    ("int64 data", lambda a: tovik.lu_factor(*args(a)[:3], a.data.real.astype(np.int64)),
     lambda a: tovik.lu_factor(*args(a)[:3], a.data.real.astype(np.int64).astype(np.float64))),
    ("strided data", lambda a: tovik.klu_factor(*args(a)[:3], strided(a.data)),
     lambda a: tovik.klu_factor(*args(a)[:3], np.ascontiguousarray(strided(a.data)))),
    ("coo to factor", lambda a: tovik.analyze_auto(*args(a)).factor(a.tocoo()),
     lambda a: tovik.analyze_auto(*args(a)).factor(a.tocoo().tocsc())),
    ("matrix as data", lambda a: tovik.lu_factor(*args(a)[:3], a), lambda a: tovik.lu_factor(*args(a)[:3], a.data)),
    ("KLU keyword to auto_factor", lambda a: tovik.auto_factor(*args(a), btf=False),
     lambda a: tovik.auto_factor(*args(a), klu_settings=tovik.KluSettings(btf=False))),
]


@pytest.mark.parametrize("label,bad,followed", ADVICE, ids=[c[0] for c in ADVICE])
def test_value_advice_works(label, bad, followed):
    a = general(np.float64)
    a.data = np.round(a.data * 4) + 8  # integral values: the int64 conversion loses nothing
    with pytest.raises((ValueError, TypeError)):
        bad(a)
    b = rhs(N, np.float64)
    np.testing.assert_allclose(a @ followed(a).solve(b), b, atol=1e-10)


@pytest.mark.parametrize("dtype", DTYPES, ids=name)
def test_sparse_and_transposed_b_advice_works(dtype):
    a = general(dtype)
    f = tovik.lu_factor(*args(a))
    b = rhs(N, dtype).reshape(N, 1)
    B = np.hstack([b, 2 * b])
    ref = np.linalg.solve(a.toarray(), B)
    column, block, rows = sp.csc_matrix(b), sp.csc_matrix(B), np.ascontiguousarray(B.T)
    for bad in (lambda: f.solve(column), lambda: f.solve_many(block), lambda: f.solve_many(rows)):
        with pytest.raises((ValueError, RuntimeError)):
            bad()
    for x, r in ((f.solve(column.toarray().ravel()), ref[:, 0]), (f.solve_many(block.toarray()), ref),
                 (f.solve_many(rows.T), ref)):
        assert np.linalg.norm(x - r) <= TOL[dtype] * np.linalg.norm(r)


@pytest.mark.parametrize("dtype", DTYPES, ids=name)
def test_column_b_advice_works(dtype):
    a = general(dtype)
    f = tovik.lu_factor(*args(a))
    b = rhs(N, dtype).reshape(N, 1)
    with pytest.raises(ValueError, match="pass b.ravel"):
        f.solve(b)
    ref = np.linalg.solve(a.toarray(), b)
    for x in (f.solve(b.ravel()).reshape(N, 1), f.solve_many(b)):
        assert np.linalg.norm(x - ref) <= TOL[dtype] * np.linalg.norm(ref)


def non_finite(dtype, where):
    """The test matrix with values that are not finite where `where` says,
    and the first column that holds one, read from the dense matrix."""
    a = general(dtype)
    data = a.data.copy()
    bad = np.inf if where == "inf" else np.nan
    if where == "empty column before":
        # Column 4 emptied: the pattern is singular too, but the values are told first.
        keep = np.ones(a.nnz, bool)
        keep[a.indptr[4]:a.indptr[5]] = False
        a = sp.csc_matrix((data[keep], a.indices[keep], np.concatenate([
            a.indptr[:5], a.indptr[5:] - (a.indptr[5] - a.indptr[4])])), shape=(N, N))
        data = a.data.copy()
        data[a.indptr[5]] = bad
    elif where == "first column":
        data[0] = bad
    elif where == "last column":
        data[-1] = bad
    elif where == "off the diagonal":
        k = next(k for k in range(a.indptr[5], a.indptr[6]) if a.indices[k] != 5)
        data[k] = bad
    elif where in ("inf", "two columns"):
        data[a.indptr[7]] = bad
        data[a.indptr[9]] = np.inf
    elif where == "imaginary part":
        data[a.indptr[3] + 1] = complex(1.0, np.nan) if np.iscomplexobj(data) else np.nan
    given = sp.csc_matrix((data, a.indices, a.indptr), shape=(N, N))
    first = int(np.nonzero(~np.isfinite(given.toarray()))[1].min())
    return given, first


NON_FINITE = ["first column", "off the diagonal", "last column", "empty column before", "two columns", "inf",
              "imaginary part"]


@pytest.mark.parametrize("dtype", DTYPES, ids=name)
@pytest.mark.parametrize("where", NON_FINITE)
def test_non_finite_values_through_auto_factor_name_their_column(where, dtype):
    given, first = non_finite(dtype, where)
    text = (f"numerically singular at column {first}: the column holds NaN or infinite values; "
            f"{first_non_finite(given)}")
    with pytest.raises(RuntimeError) as e:
        tovik.auto_factor(*args(given))
    assert str(e.value) == text
    if where != "empty column before":
        with pytest.raises(RuntimeError) as e:
            tovik.analyze_auto(*args(given)).factor(given.data)
        assert str(e.value) == text
        # The same values given to the refactor of a handle of finite ones.
        finite = sp.csc_matrix((np.where(np.isfinite(given.data), given.data, 1), given.indices, given.indptr),
                               shape=given.shape)
        h = tovik.auto_factor(*args(finite))
        with pytest.raises(RuntimeError) as e:
            h.refactor(given.data)
        assert str(e.value) == text


# ------------------------------------------------ structure and KLU refusals

def _without(a, rows=(), cols=()):
    """a with the entries of the given rows and columns left out of its pattern."""
    c = sp.coo_matrix(a)
    keep = ~np.isin(c.row, rows) & ~np.isin(c.col, cols)
    return canonical(sp.csc_matrix((c.data[keep], (c.row[keep], c.col[keep])), shape=a.shape), a.dtype)


def _crowded(a):
    # Columns 2 and 9 hold entries in row 2 only.
    c = sp.coo_matrix(a)
    keep = ~np.isin(c.col, [2, 9])
    rows = np.concatenate([c.row[keep], [2, 2]])
    cols = np.concatenate([c.col[keep], [2, 9]])
    data = np.concatenate([c.data[keep], np.ones(2, a.dtype)])
    return canonical(sp.csc_matrix((data, (rows, cols)), shape=a.shape), a.dtype)


def _symmetric(dtype):
    a = general(dtype)
    return canonical(a + a.T, dtype)


def _singular_text(shown_by, rank):
    return (f"matrix is structurally singular (incomplete column-row matching): {shown_by} (structural rank {rank} "
            f"of {N}, singular whatever the values)")


def _lower(a):
    return canonical(sp.tril(a, format="csc"), a.dtype)


# (label, the matrix, what the text names)
STRUCTURES = [
    ("empty row", lambda dt: _without(general(dt), rows=[4]), "row 4 has no entries"),
    ("empty column", lambda dt: _without(general(dt), cols=[7]), "column 7 has no entries"),
    ("two columns in one row", lambda dt: _crowded(general(dt)), "columns 2 and 9 hold entries in only 1 row"),
    ("empty row and column", lambda dt: _without(_symmetric(dt), rows=[5], cols=[5]), "column 5 has no entries"),
]
# Each route, given the full matrix (the LDL^T routes take its lower triangle).
ROUTES = {
    "lu_factor": lambda a: tovik.lu_factor(*args(a)),
    "analyze_lu": lambda a: tovik.analyze_lu(*args(a)),
    "lu_factor without matching": lambda a: tovik.lu_factor(*args(a), matching=False),
    "klu_factor": lambda a: tovik.klu_factor(*args(a)),
    "analyze_klu": lambda a: tovik.analyze_klu(*args(a)),
    "klu_factor without btf": lambda a: tovik.klu_factor(*args(a), btf=False),
    "auto_factor": lambda a: tovik.auto_factor(*args(a)),
    "analyze_auto": lambda a: tovik.analyze_auto(*args(a)),
    "ldlt_factor": lambda a: tovik.ldlt_factor(*args(_lower(a))),
    "analyze_ldlt": lambda a: tovik.analyze_ldlt(*args(_lower(a))),
}


# LDL^T takes the symmetric matrix only.
STRUCTURE_ROUTES = [(s, r) for s in STRUCTURES for r in ROUTES if "ldlt" not in r or s[0] == "empty row and column"]


@pytest.mark.parametrize("dtype", DTYPES, ids=name)
@pytest.mark.parametrize("structure,route", STRUCTURE_ROUTES, ids=[f"{s[0]}-{r}" for s, r in STRUCTURE_ROUTES])
def test_structurally_singular_patterns_are_refused_at_once(structure, route, dtype):
    from scipy.sparse import csgraph

    _, make, shown_by = structure
    a = make(dtype)
    # The rank named is the size of a maximum matching of the pattern.
    pattern = sp.csr_matrix((np.ones(a.nnz), a.indices, a.indptr), shape=a.shape)
    rank = int(np.count_nonzero(csgraph.maximum_bipartite_matching(pattern, perm_type="column") >= 0))
    assert rank < N
    with pytest.raises(RuntimeError) as e:
        ROUTES[route](a)
    assert str(e.value) == _singular_text(shown_by, rank)


@pytest.mark.parametrize("dtype", DTYPES, ids=name)
def test_a_pattern_with_a_perfect_matching_is_not_refused(dtype):
    # No entry on the diagonal, and a column of stored zeros: the pattern has a
    # perfect matching (a cyclic shift), so every analysis accepts it and
    # factors values that are not singular.
    shift = np.roll(np.arange(N), 1)
    rng = np.random.default_rng(2)
    base = sp.csc_matrix((4 + rng.random(N), (shift, np.arange(N))), shape=(N, N))
    extra = sp.csc_matrix((0.1 * rng.random(N), (np.roll(shift, 1), np.arange(N))), shape=(N, N))
    a = canonical(base + extra, dtype)
    zeros = a.data.copy()
    zeros[a.indptr[3]:a.indptr[4]] = 0
    b = rhs(N, dtype)
    ref = np.linalg.solve(a.toarray(), b)
    for analyze in (tovik.analyze_lu, tovik.analyze_klu, tovik.analyze_auto):
        s = analyze(N, a.indptr.astype(np.int64), a.indices.astype(np.int64), zeros)
        x = s.factor(a.data).solve(b)
        assert np.linalg.norm(x - ref) <= TOL[dtype] * np.linalg.norm(ref)
    sym = _lower(canonical(base + base.T, dtype))
    s = tovik.analyze_ldlt(*args(sym))
    full = sym + sp.tril(sym, -1).T
    x = s.factor(sym.data).solve(b)
    ref = np.linalg.solve(full.toarray(), b)
    assert np.linalg.norm(x - ref) <= TOL[dtype] * np.linalg.norm(ref)


def _scaled_far_apart(seed, dtype, span, n=300):
    # Diagonally dominant, then rows and columns scaled by 10^(+-span): well
    # conditioned for a factorization that scales the columns too.
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=0.02, random_state=rng, format="csc")
    if np.issubdtype(dtype, np.complexfloating):
        a = a + 1j * sp.random(n, n, density=0.02, random_state=rng, format="csc")
    a = a + sp.diags(np.asarray(abs(a).sum(axis=1)).ravel() + 1.0)
    r, c = 10.0 ** rng.uniform(-span, span, n), 10.0 ** rng.uniform(-span, span, n)
    return canonical(sp.diags(r) @ a @ sp.diags(c), dtype)


def _replayed_pair(dtype, tiny, n=200, seed=0):
    # One pattern, two value sets: the first makes KLU pivot off the diagonal,
    # where the second holds tiny entries; a fresh pivot search on the second
    # keeps the diagonal.
    rng = np.random.default_rng(seed)
    p = canonical(sp.random(n, n, density=0.01, random_state=rng) + sp.identity(n) + sp.eye(n, k=1))
    cols = np.repeat(np.arange(n), np.diff(p.indptr))
    off = p.indices != cols
    first = np.where(off, 1.0 + rng.random(p.nnz), 1e-3)
    second = np.where(off, tiny * rng.random(p.nnz), 4.0)
    return [sp.csc_matrix((v.astype(dtype), p.indices, p.indptr), shape=(n, n)) for v in (first, second)]


def _componentwise_backward_error(a, x, b):
    # In double precision, whose range holds the products of single values.
    a, x, b = a.astype(np.complex128), x.astype(np.complex128), b.astype(np.complex128)
    r = b - a @ x
    return float(np.max(np.abs(r) / (abs(a) @ np.abs(x) + np.abs(b))))


SCALED_RANGE = ("KLU pivots fall to [0-9.e+-]+ times the matrix's largest entry, lost to the range of its values: rows "
                "and columns scaled far apart, which the row scaling of KLU does not even out; try lu_factor or "
                "auto_factor, whose matching scales the columns too\\)$")
REPLAYED = ("the pivot order replayed from the last factorization does not suit these values; factor them afresh with "
            "klu_factor, as an automatic handle (auto_factor) does itself after its refactor)")
# (dtype, seed, span): a KLU factor that loses pivots to the range (none found for float32 within its range).
SCALED = [(np.float64, 4, 150), (np.complex128, 4, 150), (np.complex64, 1, 18)]


@pytest.mark.parametrize("dtype,seed,span", SCALED, ids=[name(s[0]) for s in SCALED])
def test_klu_refusal_names_pivots_lost_to_the_range(dtype, seed, span):
    import re

    from sweep_cases import backward_error

    a = _scaled_far_apart(seed, dtype, span)
    b = (a @ np.ones(a.shape[0])).astype(dtype)
    # KLU either reaches the sparse bound (refinement may mend what its
    # pivots lost) or refuses, saying what failed and which route to take.
    try:
        x = tovik.klu_factor(*args(a)).solve(b)
    except RuntimeError as e:
        assert str(e).startswith("solve: the sparse backward error reached is ")
        assert re.search(SCALED_RANGE, str(e)), str(e)
    else:
        assert backward_error(a, x, b) <= (2.0**-40 if dtype in (np.float64, np.complex128) else 2.0**-17)
    # The routes it names solve them (checked by their own measure; in single
    # precision the rounding of b alone leaves some rows of this matrix with
    # no componentwise accuracy to check against).
    for route in (tovik.lu_factor, tovik.auto_factor):
        x = route(*args(a)).solve(b)
        if dtype in (np.float64, np.complex128):
            assert _componentwise_backward_error(a, x, b) <= TOL[dtype]


def test_klu_refusal_of_pivots_lost_to_the_range_is_met():
    # At least one case of the table is still refused with that text.
    import re

    a = _scaled_far_apart(4, np.complex128, 150)
    b = (a @ np.ones(a.shape[0])).astype(np.complex128)
    with pytest.raises(RuntimeError, match=SCALED_RANGE) as e:
        tovik.klu_factor(*args(a)).solve(b)
    assert str(e.value).startswith("solve: the sparse backward error reached is ")


@pytest.mark.parametrize("dtype", DTYPES, ids=name)
def test_klu_refusal_after_refactor_names_the_replayed_pivot_order(dtype):
    double = dtype in (np.float64, np.complex128)
    first, second = _replayed_pair(dtype, 1e-10 if double else 1e-3, seed=0 if double else 1)
    b = rhs(first.shape[0], dtype)
    f = tovik.klu_factor(*args(first))
    f.refactor(second.data)
    with pytest.raises(RuntimeError) as e:
        f.solve(b)
    text = str(e.value)
    assert text.startswith("solve: the sparse backward error reached is ") and text.endswith(REPLAYED), text
    # What it advises works: a fresh factorization, or an automatic handle's refactor.
    x = tovik.klu_factor(*args(second)).solve(b)
    assert _componentwise_backward_error(second, x, b) <= TOL[dtype]
    h = tovik.auto_factor(*args(first))
    h.refactor(second.data)
    x = h.solve(b)
    assert _componentwise_backward_error(second, x, b) <= TOL[dtype]
    # A replay of the order found for the same values solves as well.
    g = tovik.klu_factor(*args(second))
    g.refactor(second.data)
    assert _componentwise_backward_error(second, g.solve(b), b) <= TOL[dtype]
