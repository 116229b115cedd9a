"""Krylov call frame: the unpreconditioned module functions, KrylovResult,
argument errors, and the Recycle workspace (through the test-only probe)."""

import inspect
import re
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

import tovik
from supernodal_cases import LIST_DATA, strided_text

DTYPES = [np.float32, np.float64, np.complex64, np.complex128]
PLAIN = [tovik.gmres_plain, tovik.cocg_plain, tovik.cocr_plain]


def is_single(dtype):
    return np.dtype(dtype) in (np.dtype(np.float32), np.dtype(np.complex64))


def close_tol(dtype):
    return 1e-4 if is_single(dtype) else 1e-9


def krylov_tol(dtype):
    return 1e-6 if is_single(dtype) else 1e-12


def csc_args(A, dtype):
    A = sp.csc_matrix(A)
    A.sort_indices()
    return A.shape[0], A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data.astype(dtype)


def general_matrix(n, dtype, seed=0):
    """Sparse, diagonally dominant, unsymmetric."""
    rng = np.random.default_rng(seed)
    R = sp.random(n, n, density=0.15, random_state=rng, format="csc")
    if np.iscomplexobj(np.zeros(1, dtype)):
        R = R + 1j * sp.random(n, n, density=0.15, random_state=rng, format="csc")
    return sp.csc_matrix(R + sp.eye(n) * (abs(R).sum(axis=1).max() + 1.0))


def symmetric_matrix(n, dtype, seed=1):
    """Sparse, diagonally dominant, A = A^T (complex symmetric, not Hermitian, for complex dtypes)."""
    rng = np.random.default_rng(seed)
    R = sp.random(n, n, density=0.15, random_state=rng, format="csc")
    D = sp.eye(n) * 4.0
    if np.iscomplexobj(np.zeros(1, dtype)):
        R = R + 1j * sp.random(n, n, density=0.15, random_state=rng, format="csc")
        D = D * (1 + 0.5j)
    S = R + R.T
    return sp.csc_matrix(S + D + sp.eye(n) * abs(S).sum(axis=1).max())


def rhs(n, dtype, seed=2, cols=None):
    rng = np.random.default_rng(seed)
    shape = (n,) if cols is None else (n, cols)
    b = rng.standard_normal(shape)
    if np.iscomplexobj(np.zeros(1, dtype)):
        b = b + 1j * rng.standard_normal(shape)
    return b.astype(dtype)


def direct(A, b):
    return np.linalg.solve(A.toarray().astype(np.complex128), b.astype(np.complex128))


def laplacian(n):
    return sp.diags([-np.ones(n - 1), 2 * np.ones(n), -np.ones(n - 1)], [-1, 0, 1], format="csc")


# ---------------------------------------------------------------------------
# Solutions against a direct solve


@pytest.mark.parametrize("dtype", DTYPES)
def test_gmres_plain_matches_direct_solve(dtype):
    A = general_matrix(40, dtype)
    b = rhs(40, dtype)
    r = tovik.gmres_plain(*csc_args(A, dtype), b, tol=krylov_tol(dtype))
    assert r.converged and r.stop == "converged" and r.final_res <= krylov_tol(dtype)
    assert r.x.dtype == dtype and r.x.shape == (40,)
    ref = direct(A, b)
    assert np.linalg.norm(r.x - ref) <= close_tol(dtype) * np.linalg.norm(ref)
    # Warm start at the answer: nothing left to do; restart=None is the default.
    again = tovik.gmres_plain(*csc_args(A, dtype), b, tol=1e-3, restart=None, x0=r.x)
    assert again.converged and again.iters == 0


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("fn", [tovik.cocg_plain, tovik.cocr_plain])
def test_cocg_cocr_plain_match_direct_solve(fn, dtype):
    A = symmetric_matrix(40, dtype)
    b = rhs(40, dtype)
    r = fn(*csc_args(A, dtype), b, tol=krylov_tol(dtype), maxit=200)
    assert r.converged and r.stop == "converged" and type(r.final_res) is float
    assert r.x.dtype == dtype
    ref = direct(A, b)
    assert np.linalg.norm(r.x - ref) <= close_tol(dtype) * np.linalg.norm(ref)


@pytest.mark.parametrize("dtype", DTYPES)
def test_gmres_block_plain_matches_direct_solve(dtype):
    A = general_matrix(40, dtype)
    B = rhs(40, dtype, cols=3)
    B[:, 1] = 0
    r = tovik.gmres_block_plain(*csc_args(A, dtype), B, tol=krylov_tol(dtype), restart=30)
    assert r.converged and r.stop == "converged"
    assert r.x.shape == (40, 3) and r.x.dtype == dtype and r.x.flags.c_contiguous
    assert r.final_res.shape == (3,) and r.final_res.dtype == np.float64 and r.final_res[1] == 0
    ref = direct(A, B)
    assert np.linalg.norm(r.x - ref) <= close_tol(dtype) * np.linalg.norm(ref)
    assert np.all(r.x[:, 1] == 0)
    # Any memory layout of B is the same block; a start block of B's shape is taken.
    for other in (np.asfortranarray(B), np.repeat(B, 2, axis=1)[:, ::2]):
        again = tovik.gmres_block_plain(*csc_args(A, dtype), other, tol=krylov_tol(dtype), restart=30)
        np.testing.assert_array_equal(again.x, r.x)
    warm = tovik.gmres_block_plain(*csc_args(A, dtype), B, tol=1e-3, x0=r.x)
    assert warm.converged and warm.iters == 0


@pytest.mark.parametrize("dtype", DTYPES)
def test_zero_right_hand_side_is_solved_at_once(dtype):
    A = symmetric_matrix(10, dtype)
    for fn in PLAIN:
        r = fn(*csc_args(A, dtype), np.zeros(10, dtype))
        assert (r.converged, r.iters, r.final_res, r.stop) == (True, 0, 0.0, "converged")
        assert not r.x.any()
    r = tovik.gmres_plain(*csc_args(A, dtype), np.zeros(10, dtype), x0=np.ones(10, dtype))
    assert not r.x.any()


@pytest.mark.parametrize("dtype", DTYPES)
def test_non_convergence_is_a_result(dtype):
    A = laplacian(200)
    b = rhs(200, dtype)
    args = csc_args(A, dtype)
    for fn in PLAIN:
        r = fn(*args, b, tol=1e-14, maxit=3)
        assert (r.converged, r.iters, r.stop) == (False, 3, "max_iter")
        assert r.final_res > 1e-14
    r = tovik.gmres_block_plain(*args, np.stack([b, b], axis=1), tol=1e-14, maxit=3)
    assert (r.converged, r.stop) == (False, "max_iter") and r.final_res.shape == (2,)


def test_explicit_restart_is_passed_on():
    A = laplacian(60)
    args = csc_args(A, np.float64)
    b = rhs(60, np.float64)
    # A basis of one vector per cycle still iterates (0 counts as 1).
    for restart in (0, 1):
        r = tovik.gmres_plain(*args, b, maxit=5, restart=restart)
        assert r.iters == 5 and r.stop == "max_iter"
    full = tovik.gmres_plain(*args, b, restart=60, maxit=60, tol=1e-10)
    assert full.converged


# ---------------------------------------------------------------------------
# KrylovResult


def test_krylov_result_protocol():
    A = general_matrix(12, np.float64)
    r = tovik.gmres_plain(*csc_args(A, np.float64), rhs(12, np.float64))
    assert type(r) is tovik.KrylovResult
    assert len(r) == 5
    x, converged, iters, final_res, stop = r
    assert x is r.x and r.x is r.x and final_res == r.final_res
    assert (converged, iters, stop) == (r.converged, r.iters, r.stop)
    assert type(r.converged) is bool and type(r.iters) is int and type(r.stop) is str
    for i, v in enumerate([r.x, r.converged, r.iters, r.final_res, r.stop]):
        assert r[i] is v or r[i] == v
        assert r[i - 5] is v or r[i - 5] == v
    assert r[-1] == r.stop and r[-5] is r.x
    for bad in (5, -6):
        with pytest.raises(IndexError, match="^KrylovResult index out of range$"):
            r[bad]
    for bad in ("a", slice(0, 2)):
        with pytest.raises(TypeError, match="^argument 'i': "):
            r[bad]
    with pytest.raises(OverflowError):
        r[2**70]
    assert repr(r) == f"KrylovResult(converged=True, iters={r.iters}, final_res={r.final_res!r}, stop='converged')"
    with pytest.raises(AttributeError):
        r.iters = 3
    with pytest.raises(TypeError):
        tovik.KrylovResult()


def test_block_result_repr_uses_the_array_repr():
    A = general_matrix(12, np.float64)
    r = tovik.gmres_block_plain(*csc_args(A, np.float64), rhs(12, np.float64, cols=2))
    assert repr(r) == (f"KrylovResult(converged={r.converged}, iters={r.iters}, final_res={r.final_res!r}, "
                       f"stop='{r.stop}')")
    assert r[3] is r.final_res and len(r) == 5


def test_class_docs_and_names():
    assert tovik.KrylovResult.__module__ == "tovik" and tovik.Recycle.__module__ == "tovik"
    doc = tovik.KrylovResult.__doc__
    assert doc.startswith("Outcome of an iterative solve.")
    assert doc.rstrip().endswith("The object unpacks as the 5-tuple (x, converged, iters, final_res, stop).")
    for text in ("Whether the residual target was met, as ``final_res`` shows it.",
                 "Iterations (matrix-vector products) run.",
                 "Final relative residual (one value per column for block solves).", "in double precision",
                 "'max_iter'", "'stalled'"):
        assert text in doc
    with pytest.raises(TypeError, match="^No constructor defined for Recycle$"):
        tovik.Recycle()
    for attr in ("k", "active", "dtype"):
        assert getattr(tovik.Recycle, attr).__doc__.strip(), attr


SIGNATURES = {
    "gmres_plain": "(n, indptr, indices, data, b, tol=1e-08, maxit=400, restart=None, x0=None)",
    "gmres_block_plain": "(n, indptr, indices, data, b, tol=1e-08, maxit=400, restart=None, x0=None)",
    "cocg_plain": "(n, indptr, indices, data, b, tol=1e-08, maxit=400)",
    "cocr_plain": "(n, indptr, indices, data, b, tol=1e-08, maxit=400)",
}
SENTENCES = {
    "gmres_plain": "Unpreconditioned flexible GMRES on the CSC matrix ``(n, indptr, indices, data)``.",
    "gmres_block_plain": "Unpreconditioned block GMRES on the CSC matrix ``(n, indptr, indices, data)``.",
    "cocg_plain": "Unpreconditioned COCG on the CSC matrix ``(n, indptr, indices, data)``.",
    "cocr_plain": "Unpreconditioned COCR on the CSC matrix ``(n, indptr, indices, data)``.",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signatures_and_docstrings(name):
    fn = getattr(tovik, name)
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    # The sentence, then numpydoc sections for every parameter.
    doc = fn.__doc__
    assert doc.split("\n\n")[0] == SENTENCES[name]
    for heading in ("Parameters", "Returns", "Raises", "Notes"):
        assert f"\n{heading}\n{'-' * len(heading)}\n" in doc
    for param in inspect.signature(fn).parameters:
        assert f"\n{param} : " in doc or f"\n{param}, " in doc or f", {param} : " in doc, param
    # Every stop reason the function can give, each with its cause.
    returns = doc[doc.index("\nReturns\n"):doc.index("\nRaises\n")]
    for stop in ("converged", "max_iter", "breakdown", "stalled"):
        assert f'    - "{stop}": ' in returns, stop
    assert "a NaN or infinity in ``b``" in returns and "in double precision" in returns
    assert name in tovik.__all__


# ---------------------------------------------------------------------------
# Argument errors, in the order a call meets them

N3 = (3, np.array([0, 1, 2, 3], np.int64), np.array([0, 1, 2], np.int64), np.ones(3))
B3 = np.ones(3)

ERRORS = [
    (lambda: tovik.gmres_plain(*N3, B3, foo=1), TypeError, "gmres_plain() got an unexpected keyword argument 'foo'"),
    (lambda: tovik.cocg_plain(*N3, B3, restart=5), TypeError,
     "cocg_plain() got an unexpected keyword argument 'restart'"),
    (lambda: tovik.cocr_plain(*N3, B3, x0=B3), TypeError, "cocr_plain() got an unexpected keyword argument 'x0'"),
    (lambda: tovik.gmres_plain(*N3), TypeError, "gmres_plain() missing 1 required positional argument: 'b'"),
    (lambda: tovik.gmres_block_plain(*N3, B3, 1e-8, 400, None, None, 1), TypeError,
     "gmres_block_plain() takes from 5 to 9 positional arguments but 10 were given"),
    (lambda: tovik.gmres_plain(*N3, B3, tol=None), TypeError, "argument 'tol': "),
    (lambda: tovik.gmres_plain(*N3, B3, maxit=None), TypeError, "argument 'maxit': "),
    (lambda: tovik.gmres_plain(*N3, B3, restart="5"), TypeError, "argument 'restart': "),
    (lambda: tovik.cocg_plain(*N3, B3, maxit=True), TypeError,
     "argument 'maxit': 'bool' object cannot be converted to 'int'"),
    (lambda: tovik.gmres_block_plain(*N3, B3.reshape(3, 1), tol=1e-8 + 0j), TypeError, "argument 'tol': "),
    (lambda: tovik.gmres_plain(*N3, B3, maxit=-1), OverflowError,
     "maxit must be an int from 0 to 18446744073709551615, got -1"),
    (lambda: tovik.gmres_plain(-1, *N3[1:], B3), OverflowError,
     "n must be a non-negative int (the order of the matrix), got -1"),
    (lambda: tovik.gmres_plain(3, N3[1].astype(np.int32), N3[2], N3[3], B3), TypeError, "argument 'indptr': "),
    (lambda: tovik.cocg_plain(3, N3[1], [0, 1, 2], N3[3], B3, tol=None), TypeError, "argument 'indices': "),
    (lambda: tovik.gmres_plain(3, N3[1][:3], N3[2], N3[3], B3), ValueError,
     "indptr has length 3, expected n + 1 = 4: n = 3 was given, and len(indptr) must be n + 1 (n = 2 fits this "
     "indptr)"),
    (lambda: tovik.gmres_plain(3, N3[1], np.array([0, -1, 2], np.int64), N3[3], B3), ValueError,
     "negative index in the CSC pattern"),
    (lambda: tovik.gmres_plain(3, N3[1], N3[2], [1.0, 1.0, 1.0], B3), ValueError,
     LIST_DATA),
    (lambda: tovik.cocg_plain(3, N3[1], N3[2], np.ones(3, np.int64), B3), ValueError, "unsupported dtype: "),
    (lambda: tovik.cocr_plain(3, N3[1], N3[2], np.ones((3, 1)), B3), ValueError, "unsupported dtype: "),
    (lambda: tovik.gmres_plain(3, N3[1], N3[2], np.ones(6)[::2], B3), TypeError,
     strided_text("data", "float64", 3)),
    (lambda: tovik.gmres_plain(3, N3[1], N3[2], np.ones(2), B3), ValueError,
     "data length 2 does not match the pattern nnz 3"),
    (lambda: tovik.gmres_plain(3, N3[1], np.array([0, 3, 2], np.int64), N3[3], B3), RuntimeError, "invalid input: "),
    (lambda: tovik.gmres_plain(*N3, B3.astype(np.float32)), ValueError, "b dtype does not match the factor dtype: "
     "expected a one-dimensional array of float64, got a 1-dimensional float32 array of shape (3,); "
     "np.asarray(b, dtype=np.float64) converts it"),
    (lambda: tovik.cocg_plain(*N3, [1.0, 1.0, 1.0]), ValueError,
     "b dtype does not match the factor dtype: expected a one-dimensional array of float64, got a 'list' object; "
     "np.asarray(b, dtype=np.float64) converts it"),
    (lambda: tovik.gmres_plain(*N3, np.ones((3, 1))), ValueError, "b must be a one-dimensional array, got a "
     "2-dimensional float64 array of shape (3, 1); pass b.ravel() for one right-hand side"),
    (lambda: tovik.gmres_block_plain(*N3, B3), ValueError, "b must be a two-dimensional array, got a 1-dimensional "
     "float64 array of shape (3,); pass a two-dimensional block (b.reshape(-1, 1) for one column), or use gmres_plain "
     "for one right-hand side"),
    (lambda: tovik.gmres_plain(*N3, B3, x0=np.ones(3, np.complex128)), ValueError,
     "x0 dtype does not match the factor dtype: expected a one-dimensional array of float64, "
     "got a 1-dimensional complex128 array of shape (3,)"),
    (lambda: tovik.gmres_block_plain(*N3, np.ones((3, 2)), x0=np.ones(3)), ValueError,
     "x0 must be a two-dimensional array, got a 1-dimensional float64 array of shape (3,); x0 has the shape of b "
     "(x0.reshape(-1, 1) for one column)"),
    (lambda: tovik.gmres_block_plain(*N3, np.ones((3, 2)), x0=np.ones((3, 3))), ValueError,
     "x0 shape must match b: expected (3, 2), got (3, 3)"),
    (lambda: tovik.gmres_block_plain(*N3, np.ones((3, 2)), x0=np.ones((4, 2))), ValueError,
     "x0 shape must match b: expected (3, 2), got (4, 2)"),
    (lambda: tovik.gmres_plain(*N3, np.ones(4)), RuntimeError,
     "dimension mismatch: expected 3, got 4: b has 4 entries where the matrix has 3 rows"),
    (lambda: tovik.cocr_plain(*N3, np.ones(4)), RuntimeError,
     "dimension mismatch: expected 3, got 4: b has 4 entries where the matrix has 3 rows"),
    (lambda: tovik.gmres_plain(*N3, B3, x0=np.ones(2)), RuntimeError, "dimension mismatch: expected 3, got 2: x0 has 2 "
     "entries where the matrix has 3 rows; pass an x0 of 3 entries, or none to start from zero"),
    (lambda: tovik.gmres_block_plain(*N3, np.ones((3, 0))), RuntimeError,
     "dimension mismatch: expected 0, got 0: "),
    (lambda: tovik.gmres_plain(*N3, B3, tol=float("nan")), ValueError, "tol must be a number >= 0, got NaN"),
    (lambda: tovik.gmres_block_plain(*N3, np.ones((3, 2)), tol=-1e-8), ValueError,
     "tol must be a number >= 0, got -1e-8"),
    (lambda: tovik.cocg_plain(*N3, B3, tol=-0.5), ValueError, "tol must be a number >= 0, got -0.5"),
    (lambda: tovik.cocr_plain(*N3, B3, tol=float("-inf")), ValueError, "tol must be a number >= 0, got -inf"),
    (lambda: tovik.gmres_block_plain(*N3, np.ones((4, 2))), RuntimeError,
     "dimension mismatch: expected 3, got 4: the block has 4 rows where the matrix has 3"),
]


@pytest.mark.parametrize("call,exc,text", ERRORS)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value).startswith(text)
    if text and not text.endswith(": "):
        assert str(info.value) == text


def test_strided_rhs_is_accepted():
    b = np.arange(6.0)[::2]
    r = tovik.gmres_plain(*N3, b)
    np.testing.assert_allclose(r.x, b)


def test_restart_range():
    # 0 counts as 1, and nothing else bounds an explicit value: a cycle takes
    # at most maxit steps, so a huge restart with the default budget runs.
    one = tovik.gmres_plain(*N3, B3 * [1, 2, 3], restart=1, maxit=5)
    zero = tovik.gmres_plain(*N3, B3 * [1, 2, 3], restart=0, maxit=5)
    assert np.array_equal(one.x, zero.x) and one.iters == zero.iters
    A = csc_args(laplacian(30), np.float64)
    b = rhs(30, np.float64)
    ref = tovik.gmres_plain(*A, b, restart=400)
    for restart in (65536, 65537, 100_000, 10**12, 2**62, 2**64 - 1):
        r = tovik.gmres_plain(*A, b, restart=restart)
        assert r.converged and np.array_equal(r.x, ref.x) and r.iters == ref.iters
        assert tovik.gmres_block_plain(*A, np.stack([b, b], axis=1), restart=restart).converged
    # A basis that cannot be addressed is refused before anything is
    # allocated, naming the bytes it needs: two copies of restart + 1
    # vectors of 3 values and two (restart + 1) x restart arrays, 8 bytes a
    # value, counted in 128 bits (beyond that, the count it exceeds).
    for restart in (2**40, 10**12, 2**62):
        count = 8 * (2 * (restart + 1) * 3 + 2 * (restart + 1) * restart)
        needs = str(count) if count < 2**128 else f"more than {2**128 - 1}"
        with pytest.raises(MemoryError, match=f"^restart {restart} is too large: a Krylov basis of {restart} steps "
                                              f"for 1 right-hand side of length 3 needs {needs} bytes, more than "
                                              f"this machine can address$"):
            tovik.gmres_plain(*N3, B3, restart=restart, maxit=restart)
        with pytest.raises(MemoryError, match=f"^restart {restart} is too large: .* for 2 right-hand sides of "
                                              f"length 3 needs .* bytes, more than this machine can address$"):
            tovik.gmres_block_plain(*N3, np.ones((3, 2)), restart=restart, maxit=2**64 - 1)
    with pytest.raises(OverflowError,
                       match="^restart must be an int from 0 to 18446744073709551615, got 18446744073709551616$"):
        tovik.gmres_plain(*N3, B3, restart=2**64)
    # A basis that can be addressed but exceeds the machine's memory is
    # refused the same way.
    wide = csc_args(sp.eye(2_000_000, format="csc"), np.float64)
    count = 8 * (2 * 65537 * 2_000_000 + 2 * 65537 * 65536)
    with pytest.raises(MemoryError, match=f"^restart 65536 is too large: .* needs {count} bytes, more than the .* "
                                          f"bytes of memory of this machine$"):
        tovik.gmres_plain(*wide, np.ones(2_000_000), restart=65536, maxit=65536)


def test_maxit_takes_every_64_bit_count():
    for maxit in (0, 2**63, 2**64 - 1):
        r = tovik.gmres_block_plain(*N3, np.ones((3, 1)), maxit=maxit)
        assert r.converged == (maxit > 0)
    for maxit in (-1, 2**64):
        with pytest.raises(OverflowError, match=f"^maxit must be an int from 0 to 18446744073709551615, got {maxit}$"):
            tovik.cocr_plain(*N3, B3, maxit=maxit)


# ---------------------------------------------------------------------------
# The interpreter lock


def test_the_interpreter_lock_is_released_while_iterating():
    n = 40_000
    args = csc_args(laplacian(n), np.float64)
    b = rhs(n, np.float64)
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    t = threading.Thread(target=count)
    t.start()
    try:
        while not ticks:
            time.sleep(0.001)
        start = time.perf_counter()
        r = tovik.cocg_plain(*args, b, tol=1e-30, maxit=1000)
        end = time.perf_counter()
    finally:
        stop.set()
        t.join()
    assert r.stop == "max_iter" and end - start > 0.05
    # With the lock held for the whole call the other thread could run only
    # around its ends (one switch interval each), never in its middle.
    span = end - start
    assert any(start + 0.3 * span < x < start + 0.7 * span for x in ticks)


# ---------------------------------------------------------------------------
# Recycle workspaces and the recycled GMRES frame (through the probe, which
# runs the handle methods' GMRES routine with the identity preconditioner)


@pytest.fixture(scope="module")
def probe():
    return pytest.importorskip("_tovik_probe")


def op_tuple(A, dtype):
    return csc_args(A, dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_recycle_workspace_carries_vectors_across_solves(probe, dtype):
    name = np.dtype(dtype).name
    rec = probe.recycle(name, 4)
    assert repr(rec) == f"Recycle(k=4, active=0, dtype='{name}')"
    assert (rec.k, rec.active, rec.dtype) == (4, 0, name)
    A = general_matrix(50, dtype, seed=3)
    op = op_tuple(A, dtype)
    for seed in range(3):
        b = rhs(50, dtype, seed=seed)
        r = probe.frame_gmres(b, tol=krylov_tol(dtype), restart=10, recycle=rec, operator=op)
        assert r.converged and r.x.dtype == dtype
        ref = direct(A, b)
        assert np.linalg.norm(r.x - ref) <= close_tol(dtype) * np.linalg.norm(ref)
        assert 0 < rec.active <= 4
    rec.clear()
    assert (rec.k, rec.active, rec.dtype) == (4, 0, name)
    rec.clear()
    assert rec.active == 0
    # A zero right-hand side empties the workspace.
    probe.frame_gmres(rhs(50, dtype), restart=10, recycle=rec, operator=op)
    assert rec.active > 0
    r = probe.frame_gmres(np.zeros(50, dtype), recycle=rec, operator=op)
    assert r.iters == 0 and rec.active == 0


def test_recycle_rules(probe):
    A = general_matrix(20, np.float64)
    op = op_tuple(A, np.float64)
    b = rhs(20, np.float64)
    assert repr(probe.recycle("float64", 0)) == "Recycle(k=0, active=0, dtype='float64')"
    # k = 0 still runs the recycled path and keeps nothing.
    rec0 = probe.recycle("float64", 0)
    assert probe.frame_gmres(b, recycle=rec0, operator=op).converged and rec0.active == 0
    with pytest.raises(TypeError, match="^argument 'k': "):
        probe.recycle("float64", "3")
    with pytest.raises(OverflowError):
        probe.recycle("float64", -1)
    # A workspace of another dtype is refused, after b and x0, and left as it was.
    single = probe.recycle("float32", 3)
    with pytest.raises(ValueError, match="^recycle dtype does not match the factor dtype$"):
        probe.frame_gmres(b, recycle=single, operator=op)
    with pytest.raises(ValueError, match=r"^b dtype does not match the factor dtype: expected a one-dimensional "
                                         r"array of float64, got a 1-dimensional float32 array of shape \(20,\); "
                                         r"np\.asarray\(b, dtype=np\.float64\) converts it$"):
        probe.frame_gmres(b.astype(np.float32), recycle=single, operator=op)
    assert repr(single) == "Recycle(k=3, active=0, dtype='float32')"
    with pytest.raises(TypeError, match="^argument 'recycle': "):
        probe.frame_gmres(b, recycle=object(), operator=op)
    # A length error of b leaves the workspace untouched and free.
    rec = probe.recycle("float64", 3)
    probe.frame_gmres(b, restart=8, recycle=rec, operator=op)
    held = rec.active
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 20, got 21: b has 21 entries where the matrix has 20 rows$"):
        probe.frame_gmres(np.ones(21), recycle=rec, operator=op)
    assert rec.active == held
    # Vectors of another dimension are dropped by the next solve.
    A2 = general_matrix(30, np.float64, seed=5)
    r = probe.frame_gmres(rhs(30, np.float64), restart=8, recycle=rec, operator=op_tuple(A2, np.float64))
    assert r.converged and r.x.shape == (30,)


def test_operator_tuple_errors(probe):
    b = np.ones(3)
    with pytest.raises(ValueError, match=r"^expected tuple of length 4, but got tuple of length 3$"):
        probe.frame_gmres(b, operator=N3[:3])
    with pytest.raises(TypeError, match="^argument 'operator': "):
        probe.frame_gmres(b, operator=list(N3))
    with pytest.raises(TypeError, match="^argument 'operator': "):
        probe.frame_gmres(b, operator=(3, N3[1].astype(np.int32), N3[2], N3[3]))
    with pytest.raises(OverflowError):
        probe.frame_gmres(b, operator=(-1, *N3[1:]))
    with pytest.raises(ValueError, match="^data length 2 does not match the pattern nnz 3$"):
        probe.frame_gmres(b, operator=(3, N3[1], N3[2], np.ones(2)))


def test_recycle_in_use_fails_at_once_and_changes_nothing(probe):
    n = 20_000
    A = laplacian(n)
    op = op_tuple(A, np.float64)
    b = rhs(n, np.float64)
    rec = probe.recycle("float64", 4)
    errors = []

    def solve():
        try:
            probe.frame_gmres(b, tol=1e-30, maxit=300, restart=30, recycle=rec, operator=op)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    t = threading.Thread(target=solve)
    t.start()
    seen = []
    try:
        # Wait until the solve holds the workspace.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and t.is_alive():
            try:
                rec.active
            except RuntimeError as e:
                seen.append(str(e))
                break
            time.sleep(0.0005)
        assert seen, "the solve never held the workspace"
        for use in (lambda: rec.k, lambda: rec.dtype, lambda: repr(rec), rec.clear,
                    lambda: probe.frame_gmres(np.ones(3), recycle=rec, operator=N3)):
            try:
                use()
            except RuntimeError as e:
                seen.append(str(e))
            else:
                assert not t.is_alive(), "a use of a held workspace went through"
    finally:
        t.join()
    assert not errors
    text = "this Recycle workspace is in use by a running gmres call; use it again when that call has returned"
    assert set(seen) == {text}
    # Afterwards the workspace holds the finished solve's vectors and is free again.
    assert 0 < rec.active <= 4 and rec.k == 4
    rec.clear()
    assert rec.active == 0


# ---------------------------------------------------------------------------
# The handle entry of the frame, with a KLU factor as the preconditioner
# (full precision, or single precision behind MixedPrecision)

METHODS = ["gmres", "gmres_block", "cocg", "cocr"]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("method", METHODS)
def test_factor_preconditioned_methods_match_direct_solve(probe, method, dtype):
    A = symmetric_matrix(30, dtype) if method in ("cocg", "cocr") else general_matrix(30, dtype)
    b = rhs(30, dtype, cols=2 if method == "gmres_block" else None)
    r = probe.frame_klu(method, csc_args(A, dtype), False, b, tol=krylov_tol(dtype))
    assert r.converged and r.stop == "converged" and r.x.dtype == dtype and r.x.shape == b.shape
    # The exact factor as preconditioner: at most a couple of steps.
    assert r.iters <= 3
    ref = direct(A, b)
    assert np.linalg.norm(r.x - ref) <= close_tol(dtype) * np.linalg.norm(ref)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("method", METHODS)
def test_mixed_precision_factor_reaches_double_accuracy(probe, method, dtype):
    A = symmetric_matrix(30, dtype) if method in ("cocg", "cocr") else general_matrix(30, dtype)
    b = rhs(30, dtype, cols=2 if method == "gmres_block" else None)
    # COCR's short recurrence stalls near the single-precision factor's
    # rounding, which makes the preconditioner slightly unsymmetric.
    tol = 1e-6 if method == "cocr" else 1e-13
    r = probe.frame_klu(method, csc_args(A, dtype), True, b, tol=tol)
    assert r.converged and r.x.dtype == dtype
    ref = direct(A, b)
    assert np.linalg.norm(r.x - ref) <= 100 * tol * np.linalg.norm(ref)
    # The arm's value dtype, not the factor's, is what b must have.
    low = np.complex64 if dtype == np.complex128 else np.float32
    expected, given = np.dtype(dtype).name, np.dtype(low).name
    with pytest.raises(ValueError, match=f"^b dtype does not match the factor dtype: expected a .* array of "
                                         f"{expected}, got a .*{given} array of shape"):
        probe.frame_klu(method, csc_args(A, dtype), True, b.astype(low))


def test_handle_operator_argument(probe):
    A = general_matrix(20, np.float64)
    M = csc_args(A, np.float64)
    b = rhs(20, np.float64)
    other = general_matrix(20, np.float64, seed=9)
    for method in METHODS:
        bb = np.stack([b, b], axis=1) if method == "gmres_block" else b
        B = other
        if method in ("cocg", "cocr"):
            # Symmetric operator and symmetric preconditioner for the short recurrences.
            M = csc_args(symmetric_matrix(20, np.float64), np.float64)
            B = symmetric_matrix(20, np.float64, seed=7)
        # Another matrix to iterate on, with the factor of A as preconditioner.
        r = probe.frame_klu(method, M, False, bb, operator=csc_args(B, np.float64), tol=1e-12)
        assert r.converged
        ref = direct(B, bb)
        assert np.linalg.norm(r.x - ref) <= 1e-9 * np.linalg.norm(ref)
        # An operator of another size fails at the first preconditioner application.
        small = csc_args(general_matrix(10, np.float64), np.float64)
        small_b = np.ones((10, 2)) if method == "gmres_block" else np.ones(10)
        # (the block method applies it to both columns at once)
        text = "expected 40, got 20" if method == "gmres_block" else "expected 20, got 10"
        with pytest.raises(RuntimeError, match=f"^dimension mismatch: {text}$"):
            probe.frame_klu(method, M, False, small_b, operator=small)
        # The operator's data must have the arm's value dtype, even behind a float32 factor.
        bad = csc_args(B, np.float32)
        with pytest.raises(ValueError, match="^operator data dtype does not match the factor dtype: expected a one-dimensional array of "):
            probe.frame_klu(method, M, True, bb, operator=bad)
        # A bad operator is reported before a bad b.
        with pytest.raises(ValueError, match="^expected tuple of length 4, but got tuple of length 3$"):
            probe.frame_klu(method, M, False, bb.astype(np.float32), operator=bad[:3])
    r = probe.frame_klu("gmres", M, False, np.zeros(10), operator=small)
    assert r.converged and r.iters == 0
    with pytest.raises(TypeError, match="^frame_klu\\(\\) got an unexpected keyword argument 'restart'$"):
        probe.frame_klu("cocg", M, False, b, restart=3)


def test_recycle_dtype_follows_the_value_dtype_of_a_mixed_arm(probe):
    A = general_matrix(25, np.float64)
    M = csc_args(A, np.float64)
    rec = probe.recycle("float64", 3)
    for mixed in (False, True, True):
        r = probe.frame_klu("gmres", M, mixed, rhs(25, np.float64), tol=1e-12, restart=8, recycle=rec)
        assert r.converged
    single = probe.recycle("float32", 3)
    with pytest.raises(ValueError, match="^recycle dtype does not match the factor dtype$"):
        probe.frame_klu("gmres", M, True, rhs(25, np.float64), recycle=single)
    assert repr(single) == "Recycle(k=3, active=0, dtype='float32')"


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("method", METHODS)
def test_kept_lower_triangle_is_applied_as_the_full_symmetric_matrix(probe, method, dtype):
    A = symmetric_matrix(25, dtype)
    L = csc_args(sp.tril(A, format="csc"), dtype)
    b = rhs(25, dtype, cols=2 if method == "gmres_block" else None)
    r = probe.frame_klu(method, L, "lower", b, tol=krylov_tol(dtype), maxit=200)
    assert r.converged
    ref = direct(A, b)
    assert np.linalg.norm(r.x - ref) <= close_tol(dtype) * np.linalg.norm(ref)
    # A given operator is a general matrix, even beside a lower-triangle kept one.
    if method in ("gmres", "gmres_block"):
        r = probe.frame_klu(method, L, "lower", b, tol=krylov_tol(dtype), operator=L)
        ref = direct(sp.tril(A), b)
        assert np.linalg.norm(r.x - ref) <= close_tol(dtype) * np.linalg.norm(ref)


# ---------------------------------------------------------------------------
# Measured results: converged only on the true residual, the best iterate kept


def true_res(A, x, b):
    """||b - A x|| / ||b|| in complex128, from the returned x."""
    b = b.astype(np.complex128)
    return np.linalg.norm(b - A.astype(np.complex128) @ x.astype(np.complex128)) / np.linalg.norm(b)


def indefinite(n, dtype):
    Q = sp.random(n, n, density=0.03, random_state=1)
    S = Q + Q.T + 0.5 * sp.eye(n)
    if np.iscomplexobj(np.zeros(1, dtype)):
        S = S + 0.05j * sp.eye(n)
    return sp.csc_matrix(S)


MEASURED = [  # (matrix, tol, maxit): runs where the recurrence drifts from b - A x in single precision
    ("indefinite 200", lambda dt: indefinite(200, dt), 1e-7, 3000),
    ("poisson 100", lambda dt: laplacian(100), 1e-6, 3000),
    ("poisson 300", lambda dt: laplacian(300), 1e-6, 1000),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("fn", [tovik.cocg_plain, tovik.cocr_plain, tovik.gmres_plain], ids=lambda f: f.__name__)
@pytest.mark.parametrize("case", MEASURED, ids=lambda c: c[0])
def test_converged_only_on_the_true_residual(case, fn, dtype):
    _, make, tol, maxit = case
    A = make(dtype)
    b = rhs(A.shape[0], dtype, seed=0)
    r = fn(*csc_args(A, dtype), b, tol=tol, maxit=maxit)
    actual = true_res(A.astype(dtype), r.x, b)
    # final_res is the residual of the returned x measured in double, for
    # the single types too; converged means that residual met tol (these
    # tols lie far above its rounding level).
    assert r.converged == (r.final_res <= tol) and r.converged == (r.stop == "converged")
    assert r.final_res == pytest.approx(actual, rel=1e-6, abs=1e-14)
    if r.converged:
        assert actual <= tol


def singular(n, kind):
    if kind == "neumann":
        T = laplacian(n).tolil()
        T[0, 0] = T[n - 1, n - 1] = 1.0  # rows sum to zero
        return sp.csc_matrix(T)
    A = (sp.random(n, n, density=0.1, random_state=3) + sp.diags(np.random.default_rng(3).standard_normal(n))).tolil()
    A[:, 0] = 0
    A[0, :] = 0
    return sp.csc_matrix(A + A.T)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("fn", [*PLAIN, tovik.gmres_block_plain], ids=lambda f: f.__name__)
@pytest.mark.parametrize("kind", ["neumann", "zero row"])
def test_singular_systems_return_the_best_iterate_seen(kind, fn, dtype):
    # An inconsistent singular system: the run ends by the budget with a
    # finite iterate no worse than x = 0 and no worse than a shorter run's.
    A = singular(40, kind)
    b = rhs(40, dtype, seed=4)
    rhs_in = np.stack([b, b], axis=1) if fn is tovik.gmres_block_plain else b
    results = [fn(*csc_args(A, dtype), rhs_in, maxit=m) for m in (5, 400)]
    for r in results:
        res = np.max(r.final_res)
        assert not r.converged and np.all(np.isfinite(r.x)) and np.isfinite(res)
        assert res <= 1.0
        x = r.x[:, 0] if r.x.ndim == 2 else r.x
        assert np.max(r.final_res) == pytest.approx(true_res(A.astype(dtype), x, b), rel=1e-3)
    if fn is not tovik.gmres_plain and fn is not tovik.gmres_block_plain:
        # The short recurrences see the 5-step iterate on the way.
        assert np.max(results[1].final_res) <= np.max(results[0].final_res) * 1.001
