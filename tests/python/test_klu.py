import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovik
from supernodal_cases import LIST_DATA, RAVEL_SOLVE, dtype_text, strided_text

# What a supernodal keyword given to the KLU path is told.
# The supernodal paths' settings given to KLU: the text names the entries that take them.
SETTINGS_TEXT = ("argument 'settings': 'Settings' object cannot be converted to 'KluSettings'; a Settings is for "
                 "lu_factor, ldlt_factor, auto_factor and their analyses: use one of those, or give KLU a "
                 "tovik.KluSettings(...)")
SUPERNODAL_HINT = "; {} is a setting of the supernodal paths (Settings, lu_factor, ldlt_factor), not of KLU"
THREADS_HINT = ("; the KLU path has no thread count (it runs on the caller's thread pool): parallel=True or False "
                "forces its parallel block factorization on or off")

TOL = {np.float64: 1e-10, np.complex128: 1e-10, np.float32: 2e-4, np.complex64: 2e-4}


def circuit(n, seed, dtype=np.float64):
    """Small strongly connected blocks coupled block-triangularly, two dense-ish
    rows and columns, hidden by random permutations."""
    rng = np.random.default_rng(seed)
    rows, cols, vals = [], [], []
    s = 0
    while s < n:
        k = min(int(rng.integers(1, 7)), n - s)
        for i in range(k):
            rows.append(s + i), cols.append(s + i), vals.append(3.0 + rng.uniform(-1, 1))
            if k >= 2:
                rows.append(s + (i + 1) % k), cols.append(s + i), vals.append(rng.uniform(-1, 1))
            if s > 0 and rng.random() < 0.6:
                rows.append(int(rng.integers(max(0, s - 16), s))), cols.append(s + i), vals.append(rng.uniform(-1, 1))
        s += k
    for d in range(2):
        for j in range(3, n, 7):
            rows.append(d), cols.append(j), vals.append(0.1 * rng.uniform(-1, 1))
    vals = np.array(vals)
    if np.issubdtype(dtype, np.complexfloating):
        vals = vals + 1j * rng.uniform(-0.5, 0.5, vals.size)
    pr, pc = rng.permutation(n), rng.permutation(n)
    a = sp.csc_matrix((vals, (pr[rows], pc[cols])), shape=(n, n))
    a.sum_duplicates()
    a.sort_indices()
    return sp.csc_matrix(a, dtype=dtype)


def args(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def rhs(n, dtype, seed=7, cols=None):
    rng = np.random.default_rng(seed)
    shape = (n,) if cols is None else (n, cols)
    b = rng.standard_normal(shape)
    if np.issubdtype(dtype, np.complexfloating):
        b = b + 1j * rng.standard_normal(shape)
    return b.astype(dtype)


def close(x, ref, dtype):
    ref = np.asarray(ref)
    assert np.linalg.norm(x - ref) <= TOL[dtype] * max(1.0, np.linalg.norm(ref)) * 10


# --------------------------------------------------------------------- solves

def test_solves_against_dense_and_scipy(dtype):
    a = circuit(80, 1, dtype)
    f = tovik.klu_factor(*args(a))
    assert (f.n, f.dtype, f.factor_dtype) == (80, np.dtype(dtype).name, np.dtype(dtype).name)
    dense = a.toarray().astype(np.complex128 if np.iscomplexobj(a.data) else np.float64)
    b = rhs(80, dtype)
    x = f.solve(b)
    assert x.dtype == dtype and x.shape == (80,)
    close(x, np.linalg.solve(dense, b), dtype)
    close(x, spla.spsolve(sp.csc_matrix(dense), b.astype(dense.dtype)), dtype)
    close(f.solve_transpose(b), np.linalg.solve(dense.T, b), dtype)
    B = rhs(80, dtype, cols=3)
    X = f.solve_many(B)
    assert X.shape == (80, 3) and X.dtype == dtype and X.flags.c_contiguous
    close(X, np.linalg.solve(dense, B), dtype)
    # A strided right-hand side is read in its logical order.
    wide = np.repeat(b, 2)
    np.testing.assert_array_equal(f.solve(wide[::2]), x)
    # Refinement against the kept matrix: the same or a better residual.
    xr = f.solve(b, refine=3, measure="componentwise")
    assert np.linalg.norm(a @ xr - b) <= np.linalg.norm(a @ x - b) * 1.01 + 1e-30
    np.testing.assert_array_equal(f.solve(b, refine=0, target=1e-3, measure="componentwise"), x)
    solves = f.diagnostics()["solves"]
    assert solves["calls"] == 6 and solves["rhs"] == 8 and solves["refine_steps"] <= 3


def test_complex_transpose_is_not_conjugated():
    a = circuit(40, 3, np.complex128)
    f = tovik.klu_factor(*args(a))
    b = rhs(40, np.complex128)
    np.testing.assert_allclose(a.T @ f.solve_transpose(b), b, atol=1e-12)
    y = np.conj(f.solve_transpose(np.conj(b)))
    np.testing.assert_allclose(a.conj().T @ y, b, atol=1e-12)


def test_analysis_object_and_scipy_input(dtype):
    a = circuit(60, 2, dtype)
    s = tovik.analyze_klu(*args(a), btf=True)
    assert s.n == 60 and s.n_blocks == len(s.block_ptr) - 1 and s.block_ptr[0] == 0 and s.block_ptr[-1] == 60
    assert s.max_block_size == max(np.diff(s.block_ptr))
    assert repr(s) == f"KluSymbolic(n=60, n_blocks={s.n_blocks}, factor_nnz={s.factor_nnz})"
    assert s.settings.to_dict() == tovik.KluSettings(btf=True).to_dict()
    assert s.memory_plan("float64") == s.memory_plan("complex64")
    assert s.estimate_memory() == s.estimate_memory("f8")
    b = rhs(60, dtype)
    for data in (a.data, a * 2, (a * 2).tocsr()):
        f = s.factor(data)
        scale = 1 if data is a.data else 2
        close(f.solve(b), spla.spsolve(sp.csc_matrix(a * scale, dtype=np.complex128), b), dtype)
    assert f.factor_nnz == s.factor_nnz
    one = tovik.klu_factor(*args(a))
    np.testing.assert_array_equal(s.factor(a.data).solve(b), one.solve(b))
    # The handle keeps its own copy of the matrix: the Krylov methods, whose
    # operator it is, do not see a later change of the array it was factored
    # from.
    data = a.data.copy()
    f = s.factor(data)
    data *= 3
    r = f.gmres(b, tol=TOL[dtype])
    assert r.converged
    close(r.x, spla.spsolve(sp.csc_matrix(a, dtype=np.complex128), b), dtype)


def test_analysis_of_empty_matrix():
    s = tovik.analyze_klu(0, np.zeros(1, np.int64), np.zeros(0, np.int64), np.zeros(0))
    assert (s.n, s.n_blocks, s.block_ptr, s.max_block_size) == (0, 0, [0], 0)


# ------------------------------------------------------------------- refactor

def test_refactor_with_new_values(dtype):
    a = circuit(70, 4, dtype)
    f = tovik.klu_factor(*args(a))
    b = rhs(70, dtype)
    a2 = a.copy()
    a2.data = (a.data * np.linspace(0.5, 2.0, a.nnz)).astype(dtype)
    f.refactor(a2.data)
    fresh = tovik.klu_factor(*args(a2))
    close(f.solve(b), fresh.solve(b), dtype)
    close(f.solve(b), spla.spsolve(sp.csc_matrix(a2, dtype=np.complex128), b), dtype)
    assert f.diagnostics()["stages"][-1]["name"] == "klu-refactor"
    # The same values again, as a SciPy matrix.
    f.refactor(a)
    close(f.solve(b), tovik.klu_factor(*args(a)).solve(b), dtype)
    # Refinement uses the new kept matrix.
    f.refactor(a2)
    x = f.solve(b, refine=2)
    assert np.linalg.norm(a2 @ x - b) <= 10 * TOL[dtype] * np.linalg.norm(b)
    # The kept matrix takes a copy of the array refactored from: the Krylov
    # methods, whose operator it is, see its values and not a later change.
    f.refactor(a)
    data = a2.data.copy()
    f.refactor(data)
    data *= 3
    r = f.gmres(b, tol=TOL[dtype])
    assert r.converged
    close(r.x, spla.spsolve(sp.csc_matrix(a2, dtype=np.complex128), b), dtype)


def test_failed_refactor_refuses_solves_until_a_refactor_succeeds(dtype):
    n = 4
    a = sp.csc_matrix(np.array([[4, 1, 0, 0], [1, 4, 0, 0], [0, 0, 4, 1], [0, 0, 1, 4]], dtype=dtype))
    f = tovik.klu_factor(*args(a), pivot_threshold=1.0)
    bad = a.copy()
    bad.data[:] = 1  # the first block becomes [[1, 1], [1, 1]]
    replayed = (r"^numerically singular at column \d+: the pivot order replayed from the last factorization does not "
                r"suit these values; factor them afresh with klu_factor$")
    with pytest.raises(RuntimeError, match=replayed):
        f.refactor(bad.data)
    for call in (lambda: f.solve(np.ones(n, dtype)), lambda: f.solve_many(np.ones((n, 2), dtype)),
                 lambda: f.solve_transpose(np.ones(n, dtype)), lambda: f.solve(np.ones(n, dtype), refine=1)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "invalid input: the last refactorization failed; refactor before solving"
    f.refactor(a.data)
    close(f.solve(np.ones(n, dtype)), np.linalg.solve(a.toarray(), np.ones(n)), dtype)


def test_refactor_argument_errors():
    a = circuit(30, 5)
    f = tovik.klu_factor(*args(a))
    b = rhs(30, np.float64)
    x = f.solve(b)
    cases = [
        (a.data.astype(np.float32), ValueError, "data dtype does not match the factor dtype: expected a one-dimensional "
                                              f"array of float64, got a 1-dimensional float32 array of shape ({a.nnz},)"),
        (np.append(a.data, 1.0), ValueError, f"data length {a.nnz + 1} does not match the factored pattern nnz {a.nnz}"),
        (a + sp.eye(30, k=5), ValueError, "the matrix has a different sparsity pattern than the one that was analyzed "
                                          "(same positions, any values, are required; re-analyze for a new pattern)"),
        (sp.eye(31, format="csc"), ValueError, "matrix is 31x31, the analyzed pattern is 30x30"),
        (list(a.data), ValueError, "data dtype does not match the factor dtype: expected a one-dimensional array "
                                   "of float64, got a 'list' object"),
    ]
    for data, kind, text in cases:
        with pytest.raises(kind) as e:
            f.refactor(data)
        assert str(e.value) == text
    np.testing.assert_array_equal(f.solve(b), x)  # unchanged


# --------------------------------------------------------------------- export

def test_export_reproduces_the_scaled_permuted_matrix(dtype):
    a = circuit(90, 6, dtype)
    f = tovik.klu_factor(*args(a))
    L, U, F = f.L, f.U, f.F
    for m in (L, U, F):
        assert isinstance(m, sp.csc_matrix) and m.shape == (90, 90) and m.dtype == dtype
        assert m.indices.dtype == np.int64 and m.indptr.dtype == np.int64
    P, Q, R = f.perm_r, f.perm_c, f.row_scale
    assert P.dtype == np.int64 and Q.dtype == np.int64 and R.dtype == np.float64
    assert sorted(P) == list(range(90)) and sorted(Q) == list(range(90))
    M = (sp.diags(R) @ a.astype(np.complex128)).tocsr()[P][:, Q]
    err = abs(M - (L @ U + F).astype(np.complex128)).max()
    assert err <= TOL[dtype] * abs(M).max() * 10
    np.testing.assert_array_equal(L.diagonal(), np.ones(90))
    assert f.factor_nnz == L.nnz + U.nnz + F.nnz - 90
    assert f.n_perturbed == 0
    bp = f.block_ptr
    assert bp[0] == 0 and bp[-1] == 90 and f.n_blocks == len(bp) - 1
    assert repr(f) == f"Klu(n=90, factor_nnz={f.factor_nnz}, n_blocks={f.n_blocks}, dtype='{np.dtype(dtype).name}')"
    assert f.heap_bytes > a.nnz * np.dtype(dtype).itemsize
    # F lies above the diagonal blocks, L and U inside them.
    block = np.repeat(np.arange(f.n_blocks), np.diff(bp))
    for m, inside in ((L, True), (U, True), (F, False)):
        c = m.tocoo()
        assert np.all((block[c.row] == block[c.col]) == inside)


def test_single_block_without_row_scaling():
    a = sp.csc_matrix(np.array([[4.0, 1, 1], [1, 4, 1], [1, 1, 4]]))
    f = tovik.klu_factor(*args(a), row_scaling=False)
    assert list(f.block_ptr) == [0, 3] and f.n_blocks == 1 and f.F.nnz == 0
    np.testing.assert_array_equal(f.row_scale, np.ones(3))


# --------------------------------------------------------------------- errors

def errors_of(call):
    try:
        call()
    except BaseException as e:  # noqa: BLE001
        return type(e), str(e)
    return None


def test_entry_errors_in_order():
    a = circuit(20, 8)
    n, ip, ix, data = args(a)
    cases = [
        (lambda: tovik.klu_factor(n, ip.astype(np.int32), ix, data), TypeError,
         "argument 'indptr': 'ndarray' object cannot be converted to 'one-dimensional int64 array': indptr is a "
         "1-dimensional int32 array of shape (21,); indptr.astype(np.int64) converts it"),
        (lambda: tovik.klu_factor(-1, ip, ix, data), OverflowError, None),
        (lambda: tovik.klu_factor("x", ip, ix, data), TypeError, "argument 'n': 'str' object cannot be converted to 'int'"),
        (lambda: tovik.klu_factor(n, ip, ix, data, tovik.Settings()), TypeError,
         SETTINGS_TEXT),
        (lambda: tovik.klu_factor(n, ip, ix, data, factor_dtype="float32"), TypeError,
         "unknown KLU setting 'factor_dtype'" + SUPERNODAL_HINT.format("factor_dtype")),
        (lambda: tovik.analyze_klu(n, ip, ix, data, threads=2), TypeError, "unknown KLU setting 'threads'" + THREADS_HINT),
        (lambda: tovik.klu_factor(n, ip, ix, data, btf=1), ValueError, "btf must be a bool, got 1"),
        # The keyword error comes before a malformed pattern.
        (lambda: tovik.klu_factor(n, ip[:-1], ix, data, nosuch=1), TypeError, "unknown KLU setting 'nosuch'"),
        (lambda: tovik.klu_factor(n, ip[::2], ix, data), TypeError,
         strided_text("indptr", "int64", 11)),
        (lambda: tovik.klu_factor(n, ip[:-1], ix, list(data)), ValueError,
         "indptr has length 20, expected n + 1 = 21: n = 20 was given, and len(indptr) must be n + 1 (n = 19 fits this indptr)"),
        (lambda: tovik.klu_factor(2**64 - 1, np.zeros(1, np.int64), ix, data), ValueError,
         "indptr has length 1, expected n + 1 = 18446744073709551616: n = 18446744073709551615 was given, and len(indptr) must be n + 1 (n = 0 fits this indptr)"),
        (lambda: tovik.klu_factor(n, -ip, ix, data), ValueError, "negative index in the CSC pattern"),
        (lambda: tovik.klu_factor(n, ip, ix, list(data)), ValueError,
         LIST_DATA),
        (lambda: tovik.klu_factor(n, ip, ix, data.astype(np.int64)), ValueError,
         dtype_text("int64")),
        (lambda: tovik.klu_factor(n, ip, ix, np.repeat(data, 2)[::2]), TypeError,
         f"The given array is not contiguous: data is a 1-dimensional float64 array of shape ({a.nnz},) with strides "
         "(16,); np.ascontiguousarray(data) copies it into one block"),
        (lambda: tovik.klu_factor(n, ip, ix, data[:-1]), ValueError,
         f"data length {a.nnz - 1} does not match the pattern nnz {a.nnz}"),
        (lambda: tovik.klu_factor(n, ip, ix[::-1].copy(), data), RuntimeError, None),
        (lambda: tovik.klu_factor(2, np.array([0, 1, 2]), np.array([0, 0]), np.ones(2)), RuntimeError,
         "matrix is structurally singular (incomplete column-row matching): "
         "row 1 has no entries (structural rank 1 of 2, singular whatever the "
         "values)"),
        (lambda: tovik.Klu(), TypeError, "No constructor defined for Klu"),
        (lambda: tovik.KluSymbolic(), TypeError, "No constructor defined for KluSymbolic"),
    ]
    for call, kind, text in cases:
        got = errors_of(call)
        assert got is not None and got[0] is kind, (text, got)
        if text is not None:
            assert got[1] == text
    assert errors_of(lambda: tovik.klu_factor(n, ip, ix[::-1].copy(), data))[1].startswith("invalid input: ")


def test_malformed_structure_texts_match_the_checked_paths():
    # The KLU entries leave the structure test to the library: same error, same text.
    n, ip, d = 3, np.array([0, 2, 3, 4]), np.ones(4)
    for ix in (np.array([1, 0, 1, 2]), np.array([0, 5, 1, 2])):
        want = errors_of(lambda: tovik.analyze_lu(n, ip, ix, d))
        assert want[0] is RuntimeError and want[1].startswith("invalid input: row ind") and "GeneralCsc" not in want[1]
        for call in (tovik.analyze_klu, tovik.klu_factor):
            assert errors_of(lambda: call(n, ip, ix, d)) == want


MISMATCH = "b dtype does not match the factor dtype"
CONVERT = "; np.asarray(b, dtype=np.float64) converts it"


def test_solve_errors():
    a = circuit(20, 9)
    f = tovik.klu_factor(*args(a))
    b = np.ones(20)
    cases = [
        (lambda: f.solve(b.astype(np.float32)), ValueError, f"{MISMATCH}: expected a one-dimensional array of "
                                                            "float64, got a 1-dimensional float32 array of shape (20,)"
                                                            + CONVERT),
        (lambda: f.solve(list(b)), ValueError, f"{MISMATCH}: expected a one-dimensional array of float64, "
                                               "got a 'list' object" + CONVERT),
        (lambda: f.solve(b.reshape(20, 1)), ValueError, "b must be a one-dimensional array, got a 2-dimensional "
                                                        "float64 array of shape (20, 1)" + RAVEL_SOLVE),
        (lambda: f.solve_many(b), ValueError, "b must be a two-dimensional array, got a 1-dimensional float64 array "
                                              "of shape (20,); pass a two-dimensional block (b.reshape(-1, 1) for "
                                              "one column), or use solve for one right-hand side"),
        (lambda: f.solve(np.ones(19)), RuntimeError,
         "dimension mismatch: expected 20, got 19: b has 19 entries where the matrix has 20 rows"),
        (lambda: f.solve_transpose(np.ones(21)), RuntimeError,
         "dimension mismatch: expected 20, got 21: b has 21 entries where the matrix has 20 rows"),
        (lambda: f.solve_many(np.ones((20, 0))), RuntimeError,
         "dimension mismatch: expected 20, got 0: the block of shape (20, 0) has no columns"),
        (lambda: f.solve_many(np.ones((19, 2))), RuntimeError,
         "dimension mismatch: expected 20, got 19: the block has 19 rows where the matrix has 20"),
        (lambda: f.solve(b, measure="Normwise"), ValueError,
         "measure must be 'normwise' or 'componentwise', got 'Normwise'"),
        (lambda: f.solve(b.astype(np.float32), measure="Normwise"), ValueError,
         f"{MISMATCH}: expected a one-dimensional array of float64, got a 1-dimensional float32 array of shape (20,)"
         + CONVERT),
        (lambda: f.solve(b, refine=-1), OverflowError, "refine must be an integer from 0 to 1000, got -1"),
        (lambda: f.solve(b, refine=2**64), OverflowError,
         "refine must be an integer from 0 to 1000, got 18446744073709551616"),
        (lambda: f.solve(b, refine=None), TypeError, "argument 'refine': 'NoneType' object cannot be converted to 'int'"),
        (lambda: f.solve(b, refine=True), TypeError, "argument 'refine': 'bool' object cannot be converted to 'int'"),
        (lambda: f.solve(b, refine=2, target=np.False_), TypeError,
         "argument 'target': 'bool' object cannot be converted to 'float'"),
        (lambda: f.solve(b, refine=2, target=np.complex128(1e-12 + 1e-3j)), TypeError,
         "argument 'target': 'complex128' object cannot be converted to 'float'"),
        (lambda: f.solve(b, 0, None, None), TypeError, "argument 'measure': 'NoneType' object cannot be converted to 'str'"),
        (lambda: f.solve(), TypeError, "Klu.solve() missing 1 required positional argument: 'b'"),
        (lambda: f.solve(b, bogus=1), TypeError, "Klu.solve() got an unexpected keyword argument 'bogus'"),
    ]
    for call, kind, text in cases:
        got = errors_of(call)
        assert got is not None and got[0] is kind, (text, got)
        if text is not None:
            assert got[1] == text
    assert f.solve_many(b.reshape(20, 1)).shape == (20, 1)
    assert f.diagnostics()["solves"]["calls"] == 1


def test_symbolic_method_errors():
    a = circuit(20, 10)
    s = tovik.analyze_klu(*args(a))
    cases = [
        (lambda: s.factor(a.data, tovik.Settings()), TypeError,
         SETTINGS_TEXT),
        (lambda: s.factor(a.data, factor_dtype="float32"), TypeError,
         "unknown KLU setting 'factor_dtype'" + SUPERNODAL_HINT.format("factor_dtype")),
        (lambda: s.factor(a.data[:-1]), ValueError, f"data length {a.nnz - 1} does not match the pattern nnz {a.nnz}"),
        (lambda: s.factor(sp.eye(3, format="csc")), ValueError, "matrix is 3x3, the analyzed pattern is 20x20"),
        (lambda: s.memory_plan("bad", foo=1), TypeError, "unknown KLU setting 'foo'"),
        (lambda: s.memory_plan("int64"), ValueError,
         "dtype must be 'float64', 'float32', 'complex128' or 'complex64', got 'int64'"),
        (lambda: s.estimate_memory(8), TypeError, "argument 'dtype': 'int' object cannot be converted to 'str'"),
    ]
    for call, kind, text in cases:
        got = errors_of(call)
        assert got == (kind, text), got
    assert s.memory_plan(nrhs=0)["nrhs"] == 0


# ----------------------------------------------------------------- interrupts

def test_interrupt_set_before_factoring():
    a = circuit(50, 12)
    flag = tovik.Interrupt()
    flag.cancel()
    with pytest.raises(RuntimeError) as e:
        tovik.klu_factor(*args(a), interrupt=flag)
    assert str(e.value) == "factorization interrupted by the caller's flag"
    s = tovik.analyze_klu(*args(a), settings=tovik.KluSettings(interrupt=flag))
    with pytest.raises(RuntimeError, match="interrupted by the caller's flag"):
        s.factor(a.data)
    flag.reset()
    f = s.factor(a.data)
    # The factor keeps the flag: a refactor polls it, then solves are refused.
    flag.cancel()
    with pytest.raises(RuntimeError, match="^factorization interrupted by the caller's flag$"):
        f.refactor(a.data)
    with pytest.raises(RuntimeError, match="last refactorization failed"):
        f.solve(np.ones(50))
    flag.reset()
    f.refactor(a.data)
    assert np.allclose(a @ f.solve(np.ones(50)), 1)


def dense_block(n):
    """A dense n x n matrix with a dominant diagonal: one block of much work
    per column (about a second to factor at n = 1500)."""
    rng = np.random.default_rng(3)
    a = sp.csc_matrix(rng.standard_normal((n, n)) + n * np.eye(n))
    a.sort_indices()
    return a


def test_interrupt_set_while_one_large_block_factors():
    # The flag is set from another thread once the call runs: the block's
    # factorization, and then a refactor's replay, stop inside the block.
    a = dense_block(1500)
    flag = tovik.Interrupt()
    s = tovik.analyze_klu(*args(a), interrupt=flag)
    assert s.n_blocks == 1
    f = s.factor(a.data)
    for call in (lambda: s.factor(a.data), lambda: f.refactor(a.data)):
        flag.reset()
        timer = threading.Timer(0.05, flag.cancel)
        timer.start()
        kind, text = errors_of(call)
        timer.join()
        assert (kind, text) == (RuntimeError, "factorization interrupted by the caller's flag")
    with pytest.raises(RuntimeError, match="last refactorization failed"):
        f.solve(np.ones(1500))
    flag.reset()
    f.refactor(a.data)
    assert np.allclose(a @ f.solve(np.ones(1500)), 1)


# Ctrl-C during a refactor of one large block: KeyboardInterrupt, raised while
# the replay runs (the handle then refuses solves until a refactor succeeds,
# which a replay that ran to the end would not leave), and on a klu_factor
# call too.
KLU_CTRL_C = textwrap.dedent(
    """
    import os, signal, threading
    import numpy as np, scipy.sparse as sp, tovik
    # Ctrl-C raises here even where the test runs with SIGINT ignored (a
    # background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    n = 1500
    a = sp.csc_matrix(np.random.default_rng(3).standard_normal((n, n)) + n * np.eye(n))
    a.sort_indices()
    args = (n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
    f = tovik.klu_factor(*args)

    def interrupted(call):
        timer = threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGINT))
        timer.start()
        try:
            call()
            what = "finished"
        except KeyboardInterrupt:
            what = "KeyboardInterrupt"
        timer.join()
        return what

    print(interrupted(lambda: f.refactor(a.data)))
    try:
        f.solve(np.ones(n))
        print("solved")
    except RuntimeError as e:
        print("refused" if "last refactorization failed" in str(e) else str(e))
    print(interrupted(lambda: tovik.klu_factor(*args)))
    f.refactor(a.data)
    print("again", bool(np.allclose(a @ f.solve(np.ones(n)), 1)))
    """
)


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
def test_ctrl_c_reaches_a_long_klu_factorization():
    run = subprocess.run([sys.executable, "-c", KLU_CTRL_C], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["KeyboardInterrupt", "refused", "KeyboardInterrupt", "again", "True"], run.stdout


# ---------------------------------------------------------------- concurrency

def test_refactor_while_another_thread_solves_is_refused():
    a = circuit(3000, 14)
    f = tovik.klu_factor(*args(a))
    B = rhs(3000, np.float64, cols=64)
    stop = threading.Event()

    def solver():
        while not stop.is_set():
            f.solve_many(B)

    t = threading.Thread(target=solver)
    t.start()
    seen = None
    try:
        deadline = time.monotonic() + 20
        while seen is None and time.monotonic() < deadline:
            try:
                f.refactor(a.data)
            except RuntimeError as e:
                seen = str(e)
    finally:
        stop.set()
        t.join()
    assert seen == "Already borrowed"


def test_uses_during_a_refactor_are_refused(monkeypatch):
    # A SciPy matrix passes through the package's _full_csc while the refactor
    # holds the handle exclusively: every other use must fail at once.
    a = circuit(30, 15)
    f = tovik.klu_factor(*args(a))
    seen = []
    real = tovik._full_csc

    def spy(m):
        for call in (lambda: f.solve(np.ones(30)), lambda: f.n, lambda: repr(f), lambda: f.diagnostics(),
                     lambda: f.L):
            seen.append(errors_of(call))
        seen.append(errors_of(lambda: f.refactor(a.data)))
        return real(m)

    monkeypatch.setattr(tovik, "_full_csc", spy)
    f.refactor(a)
    assert seen[:-1] == [(RuntimeError, "Already mutably borrowed")] * 5
    assert seen[-1] == (RuntimeError, "Already borrowed")
    assert f.n == 30 and np.allclose(a @ f.solve(np.ones(30)), 1)


# ------------------------------------------------------------------- memory

@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit")
def test_allocation_failure_without_the_lock_is_memory_error():
    code = """
import resource, numpy as np, scipy.sparse as sp, tovik
a = sp.identity(1000, format="csc")
f = tovik.klu_factor(1000, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
B = np.ones((1000, 20000))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 250 * 2**20, hard))
seen = set()
for _ in range(20):  # every failure, not only the first few the allocator reports
    try:
        f.solve_many(B)
        seen.add("ok")
    except MemoryError as e:
        seen.add("MemoryError " + str(e))
print(*sorted(seen))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ))
    assert out.stdout.strip() == "MemoryError out of memory", (out.stdout, out.stderr)


def test_analysis_settings_are_fresh_copies_sharing_the_flag():
    a = circuit(20, 16)
    flag = tovik.Interrupt()
    s = tovik.analyze_klu(*args(a), settings=tovik.KluSettings(parallel=False), interrupt=flag)
    one, two = s.settings, s.settings
    assert one is not two
    assert repr(one).startswith("KluSettings(pivot_threshold=0.001, row_scaling=True, btf=True, matching=True, "
                                "parallel=False,")
    one.to_dict()["interrupt"].cancel()
    assert flag.is_set and two.to_dict()["interrupt"].is_set


# ------------------------------------------- values taken before the lock goes

def _flipping(data, values):
    """A thread that keeps overwriting `data` with values * 1, 2, 1, ... while
    the interpreter lock is free for it."""
    stop = threading.Event()

    def run():
        k = 0
        while not stop.is_set():
            data[:] = values * (1 + k % 2)
            k += 1

    t = threading.Thread(target=run)
    t.start()
    return stop, t


@pytest.mark.parametrize("make", ["klu", "auto", "klu_analysis", "auto_analysis"])
def test_a_refactor_factors_the_values_it_keeps(dtype, make):
    # Another thread writes to the caller's array while the call runs: the
    # factored values and the kept matrix (used by refinement) must be the
    # same, whichever of the written values they are.
    a = circuit(3000, 31, dtype)
    n = a.shape[0]
    b = rhs(n, dtype)
    data = a.data.copy()
    if make == "klu":
        f = tovik.klu_factor(*args(a))
        call = lambda: f.refactor(data)  # noqa: E731
    elif make == "auto":
        f = tovik.auto_factor(*args(a))
        call = lambda: f.refactor(data)  # noqa: E731
    else:
        s = (tovik.analyze_klu if make == "klu_analysis" else tovik.analyze_auto)(*args(a))
        call = lambda: s.factor(data)  # noqa: E731
    stop, t = _flipping(data, a.data)
    try:
        for _ in range(20):
            g = call() or f
            x0 = g.solve(b)
            x1 = g.solve(b, refine=2)
            # Twice the matrix would halve the refined solution.
            assert np.allclose(x1, x0, rtol=100 * TOL[dtype], atol=0), make
    finally:
        stop.set()
        t.join()


# ------------------------------------------------------- long calls, refine

def test_predicted_fill_runs_without_the_lock():
    # A thread noting the time while factor_nnz (and estimate_memory) run:
    # with the lock held for the whole fill it could note none in its middle.
    m = 22
    t1 = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    i1 = sp.identity(m)
    a = sp.csc_matrix(sp.kron(sp.kron(t1, i1), i1) + sp.kron(sp.kron(i1, t1), i1) + sp.kron(sp.kron(i1, i1), t1))
    for query in (lambda s: s.factor_nnz, lambda s: s.estimate_memory()):
        s = tovik.analyze_klu(*args(a))
        seen = []
        stop = threading.Event()

        def note():
            while not stop.is_set():
                seen.append(time.perf_counter())
                time.sleep(0.001)

        t = threading.Thread(target=note)
        t.start()
        try:
            time.sleep(0.01)
            start = time.perf_counter()
            query(s)
            end = time.perf_counter()
        finally:
            stop.set()
            t.join()
        middle = [x for x in seen if start + 0.2 * (end - start) < x < end - 0.2 * (end - start)]
        assert end - start < 0.05 or len(middle) > 0, (end - start, len(seen))


def test_refine_counts_beyond_any_use_are_refused():
    a = circuit(30, 32)
    f = tovik.klu_factor(*args(a))
    b = np.ones(30)
    assert np.allclose(a @ f.solve(b, refine=1000), b)
    for count in (1001, 10**8, 2**64 - 1):
        with pytest.raises(ValueError) as e:
            f.solve(b, refine=count)
        assert str(e.value) == f"refine must be at most 1000, got {count}"
    assert f.diagnostics()["solves"]["calls"] == 1


# ------------------------------------------------------------ argument texts

def test_masked_arrays_are_refused(dtype):
    a = circuit(20, 33, dtype)
    n = a.shape[0]
    f = tovik.klu_factor(*args(a))
    b = rhs(n, dtype)
    masked = np.ma.masked_array(b, mask=np.arange(n) % 3 == 0)
    block = np.ma.masked_array(np.stack([b, b], axis=1), mask=False)
    cases = [
        (lambda: f.solve(masked), "b"),
        (lambda: f.solve_transpose(masked), "b"),
        (lambda: f.solve_many(block), "b"),
        (lambda: f.refactor(np.ma.masked_array(a.data, mask=False)), "data"),
        (lambda: f.gmres(masked), "b"),
        (lambda: tovik.klu_factor(n, a.indptr.astype(np.int64), a.indices.astype(np.int64),
                                  np.ma.masked_array(a.data, mask=False)), "data"),
        (lambda: tovik.klu_factor(n, np.ma.masked_array(a.indptr.astype(np.int64)),
                                  a.indices.astype(np.int64), a.data), "indptr"),
    ]
    for call, label in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == f"{label} is a masked array (numpy.ma), whose mask would be ignored: pass a plain array"


@pytest.mark.parametrize("given,what", [
    (None, "None"),
    ([1.0, 2.0], "a 'list' object" + CONVERT),
    (np.float64(1.0), "a 0-dimensional float64 numpy.float64 of shape ()"),
    (np.ones(()), "a 0-dimensional float64 array of shape ()"),
    (np.ones(2, np.complex128), "a 1-dimensional complex128 array of shape (2,); a real factor solves real "
                                "right-hand sides: solve b.real and b.imag apart"),
    ("ab", "a 'str' object"),
])
def test_rhs_texts_say_what_was_given(given, what):
    a = circuit(2, 34)
    f = tovik.klu_factor(*args(a))
    with pytest.raises(ValueError) as e:
        f.solve(given)
    assert str(e.value) == ("b dtype does not match the factor dtype: expected a one-dimensional array of "
                            f"float64, got {what}")
    # A column of the right dtype: its shape is what is wrong.
    with pytest.raises(ValueError) as e:
        f.solve(np.ones((2, 1)))
    assert str(e.value) == "b must be a one-dimensional array, got a 2-dimensional float64 array of shape (2, 1)" + \
        RAVEL_SOLVE


def test_recycle_sizes_beyond_any_use_are_refused():
    f = tovik.klu_factor(*args(circuit(20, 35)))
    assert f.recycle(65536).k == 65536
    for k in (65537, 2**62, 2**64 - 1):
        with pytest.raises(ValueError) as e:
            f.recycle(k)
        assert str(e.value) == f"k must be at most 65536, got {k}"
