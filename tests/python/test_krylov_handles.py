"""Krylov methods of the factor handles: gmres, gmres_block, cocg, cocr and
recycle, preconditioned by the handle's own factor."""

import inspect
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovik
import krylov_rounding_cases as kc
from krylov_rounding_cases import rhs

DTYPES = [np.float64, np.float32, np.complex128, np.complex64]
METHODS = ["gmres", "gmres_block", "cocg", "cocr"]


def is_single(dtype):
    return np.dtype(dtype) in (np.dtype(np.float32), np.dtype(np.complex64))


def krylov_tol(dtype):
    return 1e-6 if is_single(dtype) else 1e-12


def close_tol(dtype):
    return 1e-4 if is_single(dtype) else 1e-9


def is_complex(dtype):
    return np.issubdtype(dtype, np.complexfloating)


def csc(A, dtype):
    A = sp.csc_matrix(A, dtype=dtype)
    A.sum_duplicates()
    A.sort_indices()
    return A


def args(A):
    return A.shape[0], A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data


def general_matrix(n, dtype, seed=0):
    """Sparse, diagonally dominant, unsymmetric."""
    rng = np.random.default_rng(seed)
    R = sp.random(n, n, density=0.15, random_state=rng, format="csc")
    if is_complex(dtype):
        R = R + 1j * sp.random(n, n, density=0.15, random_state=rng, format="csc")
    return csc(R + sp.eye(n) * (abs(R).sum(axis=1).max() + 1.0), dtype)


def symmetric_matrix(n, dtype, seed=1):
    """Sparse, diagonally dominant, A = A^T (complex symmetric, not Hermitian)."""
    rng = np.random.default_rng(seed)
    R = sp.random(n, n, density=0.15, random_state=rng, format="csc")
    D = sp.eye(n) * 4.0
    if is_complex(dtype):
        R = R + 1j * sp.random(n, n, density=0.15, random_state=rng, format="csc")
        D = D * (1 + 0.5j)
    S = R + R.T
    return csc(S + D + sp.eye(n) * abs(S).sum(axis=1).max(), dtype)


def direct(A, b):
    # SciPy's sparse direct solver as the independent reference (no BLAS
    # threads to contend with on a loaded machine).
    x = spla.spsolve(sp.csc_matrix(A, dtype=np.complex128), b.astype(np.complex128))
    return x.reshape(b.shape)


def klu(A):
    return tovik.klu_factor(*args(A))


def matrix_for(method, n, dtype, seed=0):
    return symmetric_matrix(n, dtype, seed) if method in ("cocg", "cocr") else general_matrix(n, dtype, seed)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("method", METHODS)
def test_klu_methods_match_direct_solve(method, dtype):
    A = matrix_for(method, 40, dtype)
    b = rhs(40, dtype, cols=3 if method == "gmres_block" else None)
    f = klu(A)
    r = getattr(f, method)(b, tol=krylov_tol(dtype))
    assert r.converged and r.stop == "converged"
    assert r.x.dtype == dtype and r.x.shape == b.shape
    # The exact factor as preconditioner: one step (two in single precision).
    assert r.iters == 1 if not is_single(dtype) else 1 <= r.iters <= 3
    ref = direct(A, b)
    assert np.linalg.norm(r.x - ref) <= close_tol(dtype) * np.linalg.norm(ref)


# Every handle class the package has, on a symmetric matrix (which all of them
# factor); "-mixed" is the single-precision factor behind double-precision
# values. A class the package lacks, or one without the Krylov methods yet, is
# skipped with the reason.
LOW = {np.dtype(np.float64): "float32", np.dtype(np.complex128): "complex64"}


def lower(A):
    return csc(sp.tril(A), A.dtype)


MAKERS = {
    "klu": ("klu_factor", lambda A: tovik.klu_factor(*args(A))),
    "lu": ("lu_factor", lambda A: tovik.lu_factor(*args(A))),
    "lu-mixed": ("lu_factor", lambda A: tovik.lu_factor(*args(A), factor_dtype=LOW[A.dtype])),
    "ldlt": ("ldlt_factor", lambda A: tovik.ldlt_factor(*args(lower(A)))),
    "ldlt-mixed": ("ldlt_factor", lambda A: tovik.ldlt_factor(*args(lower(A)), factor_dtype=LOW[A.dtype])),
    "auto": ("auto_factor", lambda A: tovik.auto_factor(*args(A))),
}


def make_handle(kind, A):
    function, make = MAKERS[kind]
    if not hasattr(tovik, function):
        pytest.skip(f"no {function} in this build")
    if kind.endswith("-mixed") and A.dtype not in LOW:
        pytest.skip("no lower-precision twin")
    f = make(A)
    if not all(hasattr(f, m) for m in [*METHODS, "recycle"]):
        pytest.fail(f"{type(f).__name__} lacks the Krylov methods")
    return f


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("kind", list(MAKERS))
def test_every_handle_class_and_arm(kind, dtype):
    A = symmetric_matrix(40, dtype, seed=4)
    f = make_handle(kind, A)
    mixed = kind.endswith("-mixed")
    assert f.dtype == np.dtype(dtype).name
    assert f.factor_dtype == (LOW[np.dtype(dtype)] if mixed else f.dtype)
    # On the mixed arms the short recurrences stall near the single-precision
    # factor's rounding (which leaves its solves slightly unsymmetric), COCR first.
    mixed_tol = {"gmres": 1e-12, "gmres_block": 1e-12, "cocg": 1e-10, "cocr": 1e-6}
    for method in METHODS:
        b = rhs(40, dtype, cols=3 if method == "gmres_block" else None)
        tol = mixed_tol[method] if mixed else krylov_tol(dtype)
        r = getattr(f, method)(b, tol=tol)
        assert r.converged and r.x.dtype == dtype and r.x.shape == b.shape
        if not mixed and not is_single(dtype):
            assert r.iters == 1
        ref = direct(A, b)
        assert np.linalg.norm(r.x - ref) <= (100 * tol if mixed else close_tol(dtype)) * np.linalg.norm(ref)
    tol = 1e-12 if mixed else krylov_tol(dtype)
    # Workspaces and right-hand sides follow the value dtype, not the factor's.
    rec = f.recycle(2)
    assert rec.dtype == np.dtype(dtype).name
    assert f.gmres(rhs(40, dtype), tol=tol, recycle=rec).converged
    if mixed:
        with pytest.raises(ValueError, match=f"^b dtype does not match the factor dtype: expected a one-dimensional "
                                             f"array of {f.dtype}, got a 1-dimensional {f.factor_dtype} array"):
            f.cocg(rhs(40, dtype).astype(f.factor_dtype))
        single = tovik.klu_factor(*args(csc(A, f.factor_dtype))).recycle(2)
        with pytest.raises(ValueError, match="^recycle dtype does not match the factor dtype$"):
            f.gmres(rhs(40, dtype), recycle=single)
        with pytest.raises(ValueError, match="^operator data dtype does not match the factor dtype: expected a one-dimensional array of "):
            f.gmres(rhs(40, dtype), operator=args(csc(A, f.factor_dtype)))


def test_signatures():
    f = klu(general_matrix(5, np.float64))
    sig = {m: str(inspect.signature(getattr(f, m))) for m in [*METHODS, "recycle"]}
    assert sig == {
        "gmres": "(b, tol=1e-08, maxit=400, restart=None, x0=None, recycle=None, operator=None)",
        "gmres_block": "(b, tol=1e-08, maxit=400, restart=None, x0=None, operator=None)",
        "cocg": "(b, tol=1e-08, maxit=400, operator=None)",
        "cocr": "(b, tol=1e-08, maxit=400, operator=None)",
        "recycle": "(k)",
    }


def laplacian(n, dtype=np.float64, shift=0.0):
    return csc(sp.diags([-np.ones(n - 1), (2 + shift) * np.ones(n), -np.ones(n - 1)], [-1, 0, 1]), dtype)


# ---------------------------------------------------------------------------
# Starting vectors, other operators, and the edges of a run


@pytest.mark.parametrize("dtype", DTYPES)
def test_start_vectors(dtype):
    A = general_matrix(30, dtype)
    f = klu(A)
    b = rhs(30, dtype)
    ref = direct(A, b)
    # Starting from the solution leaves nothing to do.
    exact = f.solve(b)
    r = f.gmres(b, tol=krylov_tol(dtype) * 10, x0=exact)
    assert r.converged and r.iters == 0 and np.array_equal(r.x, exact)
    # A poor start still reaches the solution.
    r = f.gmres(b, tol=krylov_tol(dtype), x0=rhs(30, dtype, seed=9))
    assert r.converged and np.linalg.norm(r.x - ref) <= close_tol(dtype) * np.linalg.norm(ref)
    B = rhs(30, dtype, cols=2)
    X0 = np.asfortranarray(rhs(30, dtype, seed=4, cols=2))
    r = f.gmres_block(B, tol=krylov_tol(dtype), x0=X0)
    refB = direct(A, B)
    assert r.converged and r.x.shape == (30, 2)
    assert np.linalg.norm(r.x - refB) <= close_tol(dtype) * np.linalg.norm(refB)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("method", METHODS)
def test_operator_argument_iterates_on_another_matrix(method, dtype):
    A = matrix_for(method, 30, dtype)
    B = matrix_for(method, 30, dtype, seed=7)
    # A nearby matrix: the factor of A preconditions B well.
    B = csc(A + 0.05 * B, dtype)
    f = klu(A)
    b = rhs(30, dtype, cols=2 if method == "gmres_block" else None)
    r = getattr(f, method)(b, tol=krylov_tol(dtype), operator=args(B))
    assert r.converged and r.iters >= 2
    ref = direct(B, b)
    assert np.linalg.norm(r.x - ref) <= close_tol(dtype) * np.linalg.norm(ref)
    # None is the kept matrix.
    r = getattr(f, method)(b, tol=krylov_tol(dtype), operator=None)
    assert r.iters <= 3


@pytest.mark.parametrize("method", METHODS)
def test_run_edges(method):
    A = matrix_for(method, 20, np.complex128)
    f = klu(A)
    shape = (20, 2) if method == "gmres_block" else (20,)
    run = getattr(f, method)
    b = rhs(20, np.complex128, cols=shape[1] if len(shape) == 2 else None)
    # No budget: nothing done, the residual of the zero start.
    r = run(b, maxit=0)
    assert (r.converged, r.iters, r.stop) == (False, 0, "max_iter")
    assert not r.x.any() and np.all(np.asarray(r.final_res) == 1.0)
    # A zero right-hand side needs no step.
    r = run(np.zeros(shape, np.complex128))
    assert (r.converged, r.iters, r.stop) == (True, 0, "converged")
    assert not r.x.any() and np.all(np.asarray(r.final_res) == 0.0)
    # A strided or Fortran-ordered b is read as its values.
    wide = np.zeros((shape[0] * 2, *shape[1:]), np.complex128)
    wide[::2] = b
    view = np.asfortranarray(wide[::2])
    assert np.array_equal(run(view).x, run(b).x)


def test_block_zero_column_and_single_column():
    A = general_matrix(20, np.float64)
    f = klu(A)
    B = rhs(20, np.float64, cols=3)
    B[:, 1] = 0
    r = f.gmres_block(B)
    assert r.converged and r.stop == "converged"
    assert r.final_res.dtype == np.float64 and r.final_res.shape == (3,) and r.final_res[1] == 0.0
    assert not r.x[:, 1].any()
    r = f.gmres_block(B[:, :1].copy())
    assert r.x.shape == (20, 1) and r.final_res.shape == (1,)


def test_cocg_and_cocr_on_an_unsymmetric_operator_return_a_result():
    A = general_matrix(30, np.complex128)
    f = klu(symmetric_matrix(30, np.complex128))
    for method in ("cocg", "cocr"):
        r = getattr(f, method)(rhs(30, np.complex128), maxit=5, operator=args(A))
        assert r.stop in ("converged", "max_iter", "breakdown")


def test_every_preconditioner_application_is_a_logged_solve():
    A = symmetric_matrix(30, np.complex128)
    f = klu(A)
    B = csc(A + 0.05 * symmetric_matrix(30, np.complex128, seed=7), np.complex128)
    lines = []
    level = tovik.log_level()
    tovik.set_log_level("debug")
    tovik.set_log_sink(lambda lvl, msg: lines.append(msg))
    try:
        counts = {}
        for method in ("cocg", "cocr"):
            lines.clear()
            r = getattr(f, method)(rhs(30, np.complex128), operator=args(B))
            assert r.converged and r.iters >= 2
            counts[method] = (r.iters, sum(m.startswith("klu solve: n=30 rhs=1 refine_steps=0 ") for m in lines))
    finally:
        tovik.set_log_sink(None)
        tovik.set_log_level(level)
    # COCG: one solve before the first step and one after each step short of the target; COCR one more.
    assert counts["cocg"][1] == counts["cocg"][0]
    assert counts["cocr"][1] == counts["cocr"][0] + 1


def test_concurrent_runs_on_one_handle_agree():
    A = general_matrix(300, np.complex128)
    B = csc(A + 0.05 * general_matrix(300, np.complex128, seed=7), np.complex128)
    f = klu(A)
    bs = [rhs(300, np.complex128, seed=s) for s in range(6)]
    alone = [f.gmres(b, tol=1e-12, operator=args(B)).x for b in bs]
    out = [None] * len(bs)

    def run(i):
        out[i] = f.gmres(bs[i], tol=1e-12, operator=args(B)).x

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(bs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(x, y) for x, y in zip(out, alone))


# ---------------------------------------------------------------------------
# KrylovResult


def test_krylov_result_protocol():
    A = general_matrix(20, np.float64)
    f = klu(A)
    r = f.gmres(rhs(20, np.float64))
    assert len(r) == 5
    x, converged, iters, final_res, stop = r
    assert x is r.x and r.x is r.x and final_res is r.final_res
    assert (converged, iters, stop) == (r.converged, r.iters, r.stop)
    assert isinstance(converged, bool) and isinstance(iters, int) and isinstance(final_res, float)
    assert r[-5] is r.x and r[4] == r[-1] == "converged" and r[1] is True and r[2] == iters
    for i in (5, -6):
        with pytest.raises(IndexError, match="^KrylovResult index out of range$"):
            r[i]
    for i in ("a", slice(0, 2)):
        with pytest.raises(TypeError, match="^argument 'i': "):
            r[i]
    assert repr(r) == f"KrylovResult(converged=True, iters={iters}, final_res={final_res!r}, stop='converged')"
    with pytest.raises(AttributeError):
        r.iters = 3
    with pytest.raises(TypeError):
        tovik.KrylovResult()
    rb = f.gmres_block(rhs(20, np.float64, cols=2), maxit=0)
    assert len(rb) == 5 and rb.final_res is rb[3]
    assert repr(rb) == f"KrylovResult(converged=False, iters=0, final_res={rb.final_res!r}, stop='max_iter')"


# ---------------------------------------------------------------------------
# Argument errors


def test_argument_errors():
    n = 10
    f = klu(general_matrix(n, np.float64))
    b = np.ones(n)
    B = np.ones((n, 2))
    cases = [
        (lambda: f.gmres(), TypeError, r"^Klu\.gmres\(\) missing 1 required positional argument: 'b'$"),
        (lambda: f.gmres(b, foo=1), TypeError, r"^Klu\.gmres\(\) got an unexpected keyword argument 'foo'$"),
        (lambda: f.gmres_block(B, recycle=None), TypeError,
         r"^Klu\.gmres_block\(\) got an unexpected keyword argument 'recycle'$"),
        (lambda: f.cocg(b, restart=3), TypeError, r"^Klu\.cocg\(\) got an unexpected keyword argument 'restart'$"),
        (lambda: f.cocr(b, x0=b), TypeError, r"^Klu\.cocr\(\) got an unexpected keyword argument 'x0'$"),
        (lambda: f.cocg(b, 1e-8, 3, None, 5), TypeError,
         r"^Klu\.cocg\(\) takes from 1 to 4 positional arguments but 5 were given$"),
        (lambda: f.gmres(b, b=b), TypeError, r"^Klu\.gmres\(\) got multiple values for argument 'b'$"),
        (lambda: f.gmres(b, tol=None), TypeError, r"^argument 'tol': "),
        (lambda: f.gmres_block(B, tol="x"), TypeError, r"^argument 'tol': "),
        (lambda: f.cocg(b, maxit=None), TypeError, r"^argument 'maxit': "),
        (lambda: f.gmres(b, maxit=-1), OverflowError, "^maxit must be an int from 0 to 18446744073709551615, got -1$"),
        (lambda: f.cocg(b, maxit=2**64), OverflowError, "^maxit must be an int from 0 to 18446744073709551615, got "),
        (lambda: f.gmres(b, restart=-1), OverflowError,
         "^restart must be an int from 0 to 18446744073709551615, got -1$"),
        (lambda: f.gmres_block(B, restart=2**40, maxit=2**40), MemoryError,
         r"^restart 1099511627776 is too large: a Krylov basis of 1099511627776 steps for 2 right-hand sides of "
         r"length 10 needs \d+ bytes, more than this machine can address$"),
        (lambda: f.gmres(b, restart=1.5), TypeError, r"^argument 'restart': "),
        # A bool is no count, a complex value no tolerance (its imaginary part would be dropped).
        (lambda: f.gmres(b, maxit=True), TypeError, r"^argument 'maxit': 'bool' object cannot be converted to 'int'$"),
        (lambda: f.gmres_block(B, restart=np.True_), TypeError,
         r"^argument 'restart': 'bool' object cannot be converted to 'int'$"),
        (lambda: f.cocr(b, tol=False), TypeError, r"^argument 'tol': 'bool' object cannot be converted to 'float'$"),
        (lambda: f.cocg(b, tol=np.complex64(1e-8 + 1j)), TypeError,
         r"^argument 'tol': 'complex64' object cannot be converted to 'float'$"),
        (lambda: f.gmres(b, tol=np.complex128(1e-8)), TypeError,
         r"^argument 'tol': 'complex128' object cannot be converted to 'float'$"),
        (lambda: f.recycle(True), TypeError, r"^argument 'k': 'bool' object cannot be converted to 'int'$"),
        (lambda: f.gmres(b, recycle=object()), TypeError, r"^argument 'recycle': "),
        (lambda: f.recycle(), TypeError, r"^Klu\.recycle\(\) missing 1 required positional argument: 'k'$"),
        (lambda: f.recycle("3"), TypeError, r"^argument 'k': "),
        (lambda: f.recycle(-1), OverflowError, "^k must be an int from 0 to 65536, got -1$"),
        (lambda: tovik.Recycle(), TypeError, "^No constructor defined for"),
        (lambda: tovik.Klu.cocr(object(), b), TypeError, None),
        (lambda: f.gmres(b.astype(np.float32)), ValueError, r"^b dtype does not match the factor dtype: expected a "
                                                            r"one-dimensional array of float64, got a 1-dimensional "
                                                            r"float32 array of shape \(10,\); np\.asarray\(b, "
                                                            r"dtype=np\.float64\) converts it$"),
        (lambda: f.gmres([1.0] * n), ValueError,
         r"^b dtype does not match the factor dtype: expected a one-dimensional array of (\w+), got a 'list' object; "
         r"np\.asarray\(b, dtype=np\.\1\) converts it$"),
        (lambda: f.cocg(B), ValueError, r"^b must be a one-dimensional array, got a 2-dimensional float64 array "
                                        r"of shape \(10, 2\)$"),
        (lambda: f.gmres_block(b), ValueError, r"^b must be a two-dimensional array, got a 1-dimensional float64 "
                                               r"array of shape \(10,\); pass a two-dimensional block "
                                               r"\(b\.reshape\(-1, 1\) for one column\), or use gmres for one "
                                               r"right-hand side$"),
        (lambda: f.gmres(b, x0=b.astype(np.complex128)), ValueError, r"^x0 dtype does not match the factor dtype: "
                                                                     r"expected a one-dimensional array of float64, "
                                                                     r"got a 1-dimensional complex128 array"),
        (lambda: f.gmres_block(B, x0=b), ValueError, r"^x0 must be a two-dimensional array, got a 1-dimensional "
                                                     r"float64 array of shape \(10,\); x0 has the shape of b "
                                                     r"\(x0\.reshape\(-1, 1\) for one column\)$"),
        (lambda: f.gmres_block(B, x0=np.ones((n, 3))), ValueError,
         r"^x0 shape must match b: expected \(10, 2\), got \(10, 3\)$"),
        (lambda: f.gmres_block(B, x0=np.ones((n + 1, 2))), ValueError,
         r"^x0 shape must match b: expected \(10, 2\), got \(11, 2\)$"),
        (lambda: f.gmres(np.ones(n + 1)), RuntimeError,
         "^dimension mismatch: expected 10, got 11: b has 11 entries where the matrix has 10 rows$"),
        (lambda: f.cocr(np.ones(n + 1)), RuntimeError,
         "^dimension mismatch: expected 10, got 11: b has 11 entries where the matrix has 10 rows$"),
        (lambda: f.gmres(b, x0=np.ones(3)), RuntimeError, "^dimension mismatch: expected 10, got 3: x0 has 3 entries "
         "where the matrix has 10 rows; pass an x0 of 10 entries, or none to start from zero$"),
        (lambda: f.gmres_block(np.ones((n, 0))), RuntimeError,
         r"^dimension mismatch: expected 0, got 0: b has shape \(10, 0\)"),
        (lambda: f.gmres(b, tol=float("nan")), ValueError, "^tol must be a number >= 0, got NaN$"),
        (lambda: f.gmres_block(B, tol=-1.0), ValueError, "^tol must be a number >= 0, got -1.0$"),
        (lambda: f.cocg(b, tol=-1e-300), ValueError, "^tol must be a number >= 0, got -1e-300$"),
        (lambda: f.cocr(b, tol=float("nan")), ValueError, "^tol must be a number >= 0, got NaN$"),
        (lambda: f.gmres_block(np.ones((n + 1, 2))), RuntimeError,
         "^dimension mismatch: expected 10, got 11: the block has 11 rows where the matrix has 10$"),
        (lambda: f.gmres(b, restart=2**40, maxit=2**40, recycle=f.recycle(2)), MemoryError,
         r"^restart 1099511627776 is too large: a Krylov basis of 1099511627776 steps for 1 right-hand side of "
         r"length 10 needs \d+ bytes, more than this machine can address$"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text):
            call()
    # None is the default for restart, x0, recycle and operator.
    r = f.gmres(b, restart=None, x0=None, recycle=None, operator=None)
    assert r.converged


def test_operator_errors_come_before_rhs_errors():
    n = 10
    f = klu(general_matrix(n, np.float64))
    op = args(general_matrix(n, np.float64, seed=3))
    b = np.ones(n)
    for method in METHODS:
        run = getattr(f, method)
        bb = np.ones((n, 2)) if method == "gmres_block" else b
        cases = [
            (op[:3], ValueError, r"^expected tuple of length 4, but got tuple of length 3$"),
            (list(op), TypeError, "^argument 'operator': "),
            ((n, op[1].astype(np.int32), op[2], op[3]), TypeError, r"^argument 'operator': .*: indptr is a "
                                                                   r"1-dimensional int32 array of shape \(11,\); "
                                                                   r"indptr.astype\(np.int64\) converts it$"),
            ((-1, *op[1:]), OverflowError, None),
            ((n, op[1], op[2], op[3].astype(np.float32)), ValueError,
             "^operator data dtype does not match the factor dtype: expected a one-dimensional array of "),
            ((n, op[1], op[2], op[3][:-1]), ValueError, "^data length"),
            ((n + 1, op[1], op[2], op[3]), ValueError, "^indptr has length"),
        ]
        for bad, exc, text in cases:
            with pytest.raises(exc, match=text):
                run(bb.astype(np.float32), operator=bad)
        # An operator of another size fails at the first preconditioner application.
        small = args(general_matrix(4, np.float64))
        sb = np.ones((4, 2)) if method == "gmres_block" else np.ones(4)
        text = "expected 20, got 8" if method == "gmres_block" else "expected 10, got 4"
        with pytest.raises(RuntimeError, match=f"^dimension mismatch: {text}$"):
            run(sb, operator=small)
    # The handle stays usable.
    assert f.gmres(b).converged


# ---------------------------------------------------------------------------
# Recycle workspaces made by handles


@pytest.mark.parametrize("dtype", DTYPES)
def test_recycle_carries_vectors_and_cuts_iterations(dtype):
    name = np.dtype(dtype).name
    n = 200
    A = laplacian(n, dtype, shift=0.02)
    # The factor of a rougher matrix: GMRES on A has real work to do.
    f = klu(laplacian(n, dtype, shift=0.5))
    rec = f.recycle(6)
    assert repr(rec) == f"Recycle(k=6, active=0, dtype='{name}')"
    assert (rec.k, rec.active, rec.dtype) == (6, 0, name)
    tol = krylov_tol(dtype) * 100
    cold, warm = 0, 0
    for seed in range(4):
        b = rhs(n, dtype, seed=seed)
        c = f.gmres(b, tol=tol, restart=12, operator=args(A))
        r = f.gmres(b, tol=tol, restart=12, operator=args(A), recycle=rec)
        assert c.converged and r.converged and r.x.dtype == dtype
        ref = direct(A, b)
        # The relative residual bound, times the condition number of A (about 2e3).
        assert np.linalg.norm(r.x - ref) <= 1e4 * tol * np.linalg.norm(ref)
        assert 0 < rec.active <= 6
        if seed > 0:
            cold, warm = cold + c.iters, warm + r.iters
    assert warm < cold
    rec.clear()
    assert (rec.k, rec.active, rec.dtype) == (6, 0, name)


def test_recycle_rules_across_handles():
    A = general_matrix(20, np.float64)
    f = klu(A)
    b = rhs(20, np.float64)
    rec0 = f.recycle(0)
    assert repr(rec0) == "Recycle(k=0, active=0, dtype='float64')"
    r = f.gmres(b, recycle=rec0)
    assert r.converged and rec0.active == 0
    # Workspaces follow the handle's dtype.
    f32 = klu(general_matrix(20, np.float32))
    single = f32.recycle(3)
    assert single.dtype == "float32"
    with pytest.raises(ValueError, match="^recycle dtype does not match the factor dtype$"):
        f.gmres(b, recycle=single)
    # b is checked before the workspace.
    with pytest.raises(ValueError, match="^b dtype does not match the factor dtype: .* got a 1-dimensional complex64"):
        f.gmres(b.astype(np.complex64), recycle=single)
    assert repr(single) == "Recycle(k=3, active=0, dtype='float32')"
    # Any handle of the same dtype may use a workspace, of any dimension.
    rec = f.recycle(3)
    other = klu(laplacian(50, shift=0.5))
    r = other.gmres(rhs(50, np.float64), restart=8, tol=1e-12, recycle=rec, operator=args(laplacian(50, shift=0.1)))
    assert r.converged and rec.active > 0
    held = rec.active
    with pytest.raises(RuntimeError, match="^dimension mismatch: expected 50, got 20: b has 20 entries where the matrix has 50 rows$"):
        other.gmres(b, recycle=rec)
    assert rec.active == held
    r = f.gmres(b, tol=1e-12, recycle=rec)
    assert r.converged and r.x.shape == (20,)
    # The workspace outlives its handle.
    del f
    assert rec.k == 3


def test_recycle_in_use_and_refactor_during_a_solve():
    n = 50_000
    f = klu(sp.eye(n, format="csc") * 2.0)
    op = args(laplacian(n))
    b = rhs(n, np.float64)
    rec = f.recycle(4)
    done = []

    def solve():
        try:
            done.append(f.gmres(b, tol=1e-30, maxit=400, restart=40, recycle=rec, operator=op))
        except BaseException as e:  # pragma: no cover - reported below
            done.append(e)

    t = threading.Thread(target=solve)
    t.start()
    seen = []
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and t.is_alive():
            try:
                rec.active
            except RuntimeError as e:
                seen.append(str(e))
                break
            time.sleep(0.0002)
        assert seen, "the solve never held the workspace"
        uses = (lambda: rec.k, lambda: rec.dtype, lambda: repr(rec), rec.clear,
                lambda: f.gmres(np.ones(n), recycle=rec), lambda: klu(laplacian(5)).gmres(np.ones(5), recycle=rec))
        for use in uses:
            try:
                use()
            except RuntimeError as e:
                seen.append(str(e))
            else:
                assert not t.is_alive(), "a use of a held workspace went through"
        # The handle is held shared: other solves run, a refactor is refused at once.
        assert f.solve(np.ones(n))[0] == 0.5
        try:
            f.refactor(np.full(n, 2.0))
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
        else:
            assert not t.is_alive()
    finally:
        t.join()
    assert len(done) == 1 and not isinstance(done[0], BaseException)
    assert done[0].stop == "max_iter" and done[0].iters == 400
    text = "this Recycle workspace is in use by a running gmres call; use it again when that call has returned"
    assert set(seen) == {text}
    assert 0 < rec.active <= 4 and rec.k == 4


# ---------------------------------------------------------------------------
# Measured results at the edges: mixed-precision COCR, extreme right-hand sides


def true_res(A, x, b):
    """||b - A x|| / ||b|| in complex128 from the returned x."""
    A = A.astype(np.complex128)
    b = b.astype(np.complex128)
    return np.linalg.norm(b - A @ x.astype(np.complex128)) / np.linalg.norm(b)


def grid2(k, dtype):
    T = sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    A = sp.kron(sp.eye(k), T) + sp.kron(T, sp.eye(k))
    if is_complex(dtype):
        A = A + 0.3j * sp.eye(k * k)  # complex symmetric
    return csc(A, dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("name,A", [("tridiagonal 10", laplacian), ("grid 20x20", grid2)])
@pytest.mark.parametrize("method", ["cocg", "cocr", "gmres"])
def test_mixed_precision_factor_converges_in_a_few_steps(method, name, A, dtype):
    # A single-precision factor of double data: COCR starts afresh from the
    # true residual when its carried M^-1 r goes stale, so it needs a few
    # steps as COCG and GMRES do, not the whole budget.
    A = A(10, dtype) if name.startswith("tri") else A(20, dtype)
    f = tovik.ldlt_factor(*args(lower(A)), factor_dtype=LOW[np.dtype(dtype)])
    b = rhs(A.shape[0], dtype)
    r = getattr(f, method)(b, tol=1e-10)
    assert r.converged and r.stop == "converged" and r.iters <= 10
    assert r.final_res <= 1e-10
    assert true_res(A, r.x, b) == pytest.approx(r.final_res, rel=1e-3)


TWO = (np.array([0, 2, 4]), np.array([0, 1, 0, 1]), np.array([4.0, 1.0, 1.0, 3.0]))
TWO_X = np.array([1.0, 7.0]) / 11.0  # [[4, 1], [1, 3]] x = [1, 2]
SCALES = {
    np.float64: [1e-200, 1e-160, 1e-156, 2.0**-1060, 1e160, 1e300],
    np.complex128: [1e-200, 1e-157, 1e300],
    np.float32: [1e-30, 1e-25, 1e20, 1e35],
    np.complex64: [1e-30, 1e25],
}


@pytest.mark.parametrize("dtype,scale", [(d, s) for d, ss in SCALES.items() for s in ss])
@pytest.mark.parametrize("method", ["gmres", "gmres-recycle", "gmres_block", "cocg", "cocr", "gmres_plain",
                                    "gmres_block_plain", "cocg_plain", "cocr_plain"])
def test_tiny_and_huge_right_hand_sides_are_solved(method, dtype, scale):
    # Norms and recurrences see b scaled by a power of two, so x = 0 is never
    # taken for a solution and nothing turns NaN.
    ip, ix, v = TWO
    f = tovik.lu_factor(2, ip, ix, v.astype(dtype))
    unit = (1 + 1j) if is_complex(dtype) else 1.0
    b = (np.array([1.0, 2.0]) * unit * scale).astype(dtype)
    tol = krylov_tol(dtype)
    if method.endswith("_plain"):
        block = method == "gmres_block_plain"
        r = getattr(tovik, method)(2, ip, ix, v.astype(dtype), np.stack([b, b], axis=1) if block else b, tol=tol)
        x, res = (r.x[:, 1], r.final_res[1]) if block else (r.x, r.final_res)
    elif method == "gmres_block":
        r = f.gmres_block(np.stack([b, b], axis=1), tol=tol)
        x, res = r.x[:, 1], r.final_res[1]
    elif method == "gmres-recycle":
        r = f.gmres(b, tol=tol, recycle=f.recycle(2))
        x, res = r.x, r.final_res
    else:
        r = getattr(f, method)(b, tol=tol)
        x, res = r.x, r.final_res
    assert np.all(np.isfinite(x))
    expected = TWO_X * unit * scale
    subnormal = 4.0 * np.finfo(np.float64).smallest_subnormal if scale < 1e-300 else 0.0
    assert np.allclose(x, expected, rtol=1e-4 if is_single(dtype) else 1e-12, atol=subnormal)
    if not subnormal:
        assert r.converged and res <= krylov_tol(dtype)
        return
    # A subnormal x carries too few digits for tol: measured as returned
    # (at a scale where the residual is exact), never claimed converged.
    A = np.array([[4.0, 1.0], [1.0, 3.0]])
    up = lambda v: np.ldexp(v.real, 1060) + 1j * np.ldexp(v.imag, 1060)
    truth = np.linalg.norm(up(b) - A @ up(x)) / np.linalg.norm(up(b))
    assert not r.converged and r.stop == "stalled"
    assert truth > krylov_tol(dtype) and res == pytest.approx(truth, rel=1e-6)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("method", METHODS)
def test_scaled_right_hand_side_gives_the_same_bits(method, dtype):
    # A power-of-two scaling that neither under- nor overflows anything
    # changes no bit of the result.
    A = symmetric_matrix(30, dtype)
    f = tovik.klu_factor(*args(A))
    b = rhs(30, dtype, cols=2 if method == "gmres_block" else None)
    kw = dict(tol=1e-30, maxit=7, operator=args(csc(A + sp.eye(30) * 0.5, dtype)))
    base = getattr(f, method)(b, **kw)
    for k in (-700, 600):
        r = getattr(f, method)(b * 2.0**k, **kw)
        assert np.array_equal(r.x, base.x * 2.0**k)
        assert np.array_equal(np.asarray(r.final_res), np.asarray(base.final_res))
        assert r.iters == base.iters


# ---------------------------------------------------------------------------
# Magnitudes at the edges of single precision, non-finite data, and stopping
# a run: every route (the four handle classes and the plain functions).


def lap2_shifted(k, dtype):
    T = sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    I = sp.eye(k)
    return csc(sp.kron(T, I) + sp.kron(I, T) + 4 * sp.eye(k * k), dtype)


ROUTES = ["lu", "ldlt", "klu", "auto", "plain"]
RUNS = ["gmres", "gmres-recycle", "gmres_block", "cocg", "cocr"]


def route_handle(route, A, interrupt=None):
    extra = {} if interrupt is None else {"interrupt": interrupt}
    return {"lu": lambda: tovik.lu_factor(*args(A), **extra),
            "ldlt": lambda: tovik.ldlt_factor(*args(lower(A)), **extra),
            "klu": lambda: tovik.klu_factor(*args(A), **extra),
            "auto": lambda: tovik.auto_factor(*args(A), **extra),
            "plain": lambda: None}[route]()


def run_route(route, method, A, b, f=None, **kw):
    """One right-hand side through a route (or the handle f) and a method: (x, result)."""
    block = method == "gmres_block"
    rhs_ = b[:, None] if block else b
    if route == "plain":
        fn = getattr(tovik, ("gmres" if method == "gmres-recycle" else method) + "_plain")
        r = fn(*args(A), rhs_, **kw)
    else:
        f = f if f is not None else route_handle(route, A)
        if method == "gmres-recycle":
            r = f.gmres(rhs_, recycle=f.recycle(2), **kw)
        else:
            r = getattr(f, method)(rhs_, **kw)
    return (r.x[:, 0], r) if block else (r.x, r)


def residual_at_scale(A, x, b, e):
    """||b - A x|| / ||b|| with x and b scaled by 2^e first (exact), in complex128."""
    up = lambda v: np.ldexp(v.real.astype(np.float64), e) + 1j * np.ldexp(v.imag.astype(np.float64), e)
    Ab = sp.csc_matrix(A, dtype=np.complex128)
    return np.linalg.norm(up(b) - Ab @ up(x)) / np.linalg.norm(up(b))


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
@pytest.mark.parametrize("route", ROUTES)
def test_single_precision_at_the_edges_of_the_range(route, dtype):
    # b = 1e-40 * (random): the solution lies in the subnormal range, where
    # float32 keeps about four digits; tol = 1e-6 cannot be met by the x
    # returned, whose true residual is reported. Near the overflow range
    # nothing is rounded and the runs converge.
    A = lap2_shifted(5, dtype)
    for scale, e, met in ((1e-40, 140, False), (1e37, -120, True)):
        b = (rhs(25, dtype, seed=9) * scale).astype(dtype)
        assert np.all(np.isfinite(b))
        for method in RUNS:
            x, r = run_route(route, method, A, b, tol=1e-6)
            truth = residual_at_scale(A, x, b, e)
            res = np.atleast_1d(r.final_res)[0]
            assert res == pytest.approx(truth, rel=1e-3, abs=1e-7), (method, scale)
            assert r.converged == met and (truth <= 1e-6) == met, (method, scale, truth)
            assert r.stop == ("converged" if met else "stalled"), (method, scale)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("route", ROUTES)
def test_non_finite_right_hand_side_ends_at_once(route, dtype):
    A = lap2_shifted(4, dtype)
    for bad in (np.nan, np.inf):
        b = rhs(16, dtype, seed=3)
        b[5] = bad
        for method in RUNS:
            x, r = run_route(route, method, A, b, maxit=10**6)
            assert (r.converged, r.iters, r.stop) == (False, 0, "breakdown"), (method, bad)
            assert np.isnan(np.atleast_1d(r.final_res)[0]) and not x.any(), (method, bad)
        # No budget: the budget ended it.
        assert run_route(route, "gmres", A, b, maxit=0)[1].stop == "max_iter"
    # A bad column of a block ends alone; the others converge.
    if route == "plain":
        return
    f = tovik.klu_factor(*args(A))
    B = rhs(16, dtype, seed=4, cols=3)
    B[2, 1] = np.nan
    r = f.gmres_block(B, tol=krylov_tol(dtype))
    assert (r.converged, r.stop) == (False, "breakdown")
    assert np.isnan(r.final_res[1]) and not r.x[:, 1].any()
    assert r.final_res[0] <= krylov_tol(dtype) and r.final_res[2] <= krylov_tol(dtype)


def neumann_system(n, dtype):
    """A factor of the 1D Laplacian plus I and, as the operator, the Laplacian
    with Neumann ends and a random diagonal: an indefinite system on which
    every method runs for seconds with tol = 0."""
    T = sp.diags([-np.ones(n - 1), 2 * np.ones(n), -np.ones(n - 1)], [-1, 0, 1]).tolil()
    T[0, 0] = T[n - 1, n - 1] = 1
    D = sp.diags(np.random.default_rng(0).uniform(-0.3, 0.3, n))
    return csc(T + sp.eye(n), dtype), csc(T + D, dtype)


INTERRUPTED = "^iteration interrupted by the caller's flag: "


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("route", ROUTES[:4])
def test_a_set_interrupt_flag_stops_every_method(route, dtype):
    # The flag of the settings a handle was factored with, set before the call.
    A = symmetric_matrix(30, dtype)
    flag = tovik.Interrupt()
    f = route_handle(route, A, interrupt=flag)
    flag.cancel()
    for method in RUNS:
        with pytest.raises(RuntimeError, match=INTERRUPTED + method.split("-")[0] + " stopped"):
            run_route(route, method, A, rhs(30, dtype), f=f, tol=1e-6)
    # Once it is reset the same calls run.
    flag.reset()
    for method in RUNS:
        assert run_route(route, method, A, rhs(30, dtype), f=f, tol=krylov_tol(dtype))[1].converged


@pytest.mark.parametrize("route", ROUTES[:4])
def test_interrupt_from_another_thread_stops_a_long_run_promptly(route):
    n = 20_000
    F, O = neumann_system(n, np.float64)
    flag = tovik.Interrupt()
    f = {"lu": lambda: tovik.lu_factor(*args(F), interrupt=flag),
         "ldlt": lambda: tovik.ldlt_factor(*args(lower(F)), settings=tovik.Settings(interrupt=flag)),
         "klu": lambda: tovik.klu_factor(*args(F), settings=tovik.KluSettings(interrupt=flag)),
         "auto": lambda: tovik.auto_factor(*args(F), interrupt=flag)}[route]()
    b = rhs(n, np.float64)
    calls = {
        "gmres": lambda kw: f.gmres(b, **kw),
        "gmres-recycle": lambda kw: f.gmres(b, recycle=f.recycle(4), **kw),
        "gmres_block": lambda kw: f.gmres_block(b[:, None], **kw),
        "cocg": lambda kw: f.cocg(b, **kw),
        "cocr": lambda kw: f.cocr(b, **kw),
    }
    for method, call in calls.items():
        flag.reset()
        timer = threading.Timer(0.05, flag.cancel)
        timer.start()
        start = time.perf_counter()
        try:
            with pytest.raises(RuntimeError, match=INTERRUPTED + method.split("-")[0]):
                call(dict(tol=0.0, maxit=10**9, operator=args(O)))
        finally:
            timer.join()
        assert time.perf_counter() - start < 2.0, method


class Stop(Exception):
    pass


def test_ctrl_c_stops_a_run_on_the_main_thread():
    # The pending signal handlers run while the iteration goes on; the one a
    # handler raises (KeyboardInterrupt for the default SIGINT handler) comes
    # back from the call. A handler of our own keeps a late signal harmless.
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")
    import os
    import signal

    n = 20_000
    F, O = neumann_system(n, np.float64)
    f = tovik.klu_factor(*args(F))
    b = rhs(n, np.float64)
    calls = [lambda: tovik.gmres_plain(*args(O), b, tol=0.0, maxit=10**9),
             lambda: tovik.cocr_plain(*args(O), b, tol=0.0, maxit=10**9),
             lambda: f.gmres_block(b[:, None], tol=0.0, maxit=10**9, operator=args(O)),
             lambda: f.cocg(b, tol=0.0, maxit=10**9, operator=args(O))]

    def handler(signum, frame):
        raise Stop()

    old = signal.signal(signal.SIGINT, handler)
    try:
        for call in calls:
            timer = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            start = time.perf_counter()
            try:
                with pytest.raises(Stop):
                    call()
            finally:
                timer.join()
            assert time.perf_counter() - start < 2.0
    finally:
        signal.signal(signal.SIGINT, old)


def test_recycle_of_zero_keeps_no_vectors():
    A = general_matrix(40, np.float64)
    f = klu(A)
    rec = f.recycle(0)
    for seed in range(3):
        b = rhs(40, np.float64, seed=seed)
        r = f.gmres(b, tol=1e-12, recycle=rec, operator=args(csc(A + sp.eye(40) * 0.3, np.float64)))
        assert r.converged and rec.active == 0 and rec.k == 0


# ---------------------------------------------------------------------------
# Converged only where the end measure shows it: the residual of the
# returned x in double precision (compensated where its rounding could
# decide), with the bound on its own rounding, against tol.


def arrowhead(n, dtype, low=1e-5, high=1e8, border=1e3, seed=1):
    """A symmetric arrowhead (complex symmetric for complex dtypes): a
    diagonal graded from `low` to `high` with mixed signs, a border of
    size `border` and a corner of 1e-6. Its solutions hold large entries
    that cancel, so b - A x in double carries rounding far above 1e-16."""
    rng = np.random.default_rng(seed)
    d = np.geomspace(low, high, n - 1) * rng.choice([-1.0, 1.0], n - 1)
    c = border * rng.uniform(0.5, 1.5, n - 1)
    diag = np.r_[d, 1e-6] * ((1 + 0.3j) if is_complex(dtype) else 1.0)
    A = sp.diags(diag).tolil()
    A[n - 1, : n - 1] = c
    A[: n - 1, n - 1] = c[:, None]
    return csc(A, dtype)


def tandem_queue(k):
    """Two k-state queues in tandem (arrivals at rate 1, services at 1.1 and
    1.05): the transposed generator of its k^2 states with the first row
    replaced by ones, the system pi Q = 0, sum(pi) = 1 of its stationary law."""
    idx = lambda i, j: i * k + j
    rows, cols, vals = [], [], []
    for i in range(k):
        for j in range(k):
            for di, dj, rate, ok in ((1, 0, 1.0, i < k - 1), (-1, 1, 1.1, i > 0 and j < k - 1), (0, -1, 1.05, j > 0)):
                if ok:
                    rows.append(idx(i, j))
                    cols.append(idx(i + di, j + dj))
                    vals.append(rate)
    Q = sp.csr_matrix((vals, (rows, cols)), shape=(k * k, k * k))
    Q = Q - sp.diags(np.asarray(Q.sum(axis=1)).ravel())
    A = Q.T.tolil()
    A[0, :] = 1.0
    return A.tocsc()


def column_measures(A, x, b):
    """Per column: ||b - A x|| / ||b|| in complex128 (SciPy's product), the
    exact one (error-free products, math.fsum), and the one-rounding-per-row
    level 2^-53 (|| |A| |x| || + ||b||) / ||b|| with |z| = |re| + |im|."""
    x = x.reshape(len(x), -1)
    b = b.reshape(len(b), -1)
    Ad = sp.csc_matrix(A, dtype=np.complex128)
    xd, bd = x.astype(np.complex128), b.astype(np.complex128)
    dbl = np.linalg.norm(bd - Ad @ xd, axis=0) / np.linalg.norm(bd, axis=0)
    ext = kc.exact_rel(A, x, b)
    level = np.array([kc.old_level(A, x[:, j], b[:, j]) for j in range(x.shape[1])])
    return dbl, ext, level


def assert_judged(r, A, b, tol):
    """What a result says against independent measures of its x."""
    dbl, ext, level = column_measures(A, r.x, b)
    res = np.atleast_1d(r.final_res)
    # final_res is the residual of the returned x: measured in double, it
    # agrees with SciPy's to a few digits or to a few times its rounding
    # per row; measured with compensated sums, with the exact one.
    n = A.shape[0]
    assert np.all((np.abs(res - dbl) <= 1e-3 * dbl + 4 * n * level) | (np.abs(res - ext) <= 1e-6 * ext)), \
        (res, dbl, ext, level)
    assert r.converged == (r.stop == "converged")
    if r.converged:
        assert np.all(res <= tol) and np.all(ext <= tol), (res, ext, tol)
    else:
        # Not converged: some column's figure misses tol, or lies within its rounding.
        assert np.any(res > tol * (1 - 1e-9)), (res, ext, tol)
    return dbl, ext, level


def test_float32_klu_tandem_queue_block_is_stalled_not_converged():
    # The 961-state tandem queue in float32 through KLU: the iteration's own
    # float32 residuals meet tol = 1e-4, the returned columns' residuals,
    # measured in double, do not (about 1e-3).
    A = tandem_queue(31)
    A32 = csc(A, np.float32)
    f = tovik.klu_factor(*args(A32))
    B = np.random.default_rng(0).random((961, 4)).astype(np.float32)
    r = f.gmres_block(B, tol=1e-4)
    dbl, _, _ = assert_judged(r, A32, B, 1e-4)
    assert (r.converged, r.stop) == (False, "stalled")
    assert np.any(dbl > 1e-4) and np.array_equal(r.final_res > 1e-4, dbl > 1e-4)
    for method in ("gmres", "cocg", "cocr"):
        assert_judged(getattr(f, method)(B[:, 3], tol=1e-4), A32, B[:, 3], 1e-4)


def test_float64_ldlt_arrowhead_below_its_rounding_level_is_stalled():
    # cond_1 about 7e13. GMRES(2) from x0 = 1e3 b brings b - A x, formed in
    # double, to 7e-11; the rounding of that residual weighs 6e-9 and the
    # exact residual is 1e-9: tol = 1e-10 is not met, and final_res is the
    # exact figure, measured again with compensated sums.
    A = arrowhead(60, np.float64)
    f = tovik.ldlt_factor(*args(lower(A)))
    b = np.random.default_rng(8).standard_normal(60)
    r = f.gmres(b, tol=1e-10, restart=2, x0=1e3 * b)
    dbl, ext, level = assert_judged(r, A, b, 1e-10)
    assert (r.converged, r.stop) == (False, "stalled")
    assert dbl[0] <= 1e-10 < ext[0] and r.final_res == pytest.approx(ext[0], rel=1e-9)
    # A tol above the exact residual is met by the same iterate.
    r = f.gmres(b, tol=1e-6, restart=2, x0=1e3 * b)
    assert r.converged and r.stop == "converged"
    assert_judged(r, A, b, 1e-6)


# Per dtype, tolerances from easy to below what the type can show.
JUDGED_TOLS = {np.float64: (1e-6, 1e-9, 1e-11, 1e-13), np.complex128: (1e-6, 1e-9, 1e-11, 1e-13),
               np.float32: (1e-2, 1e-4, 1e-5, 1e-7), np.complex64: (1e-2, 1e-4, 1e-5, 1e-7)}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("route", ROUTES)
def test_every_route_claims_only_what_it_measured(route, dtype):
    # Two arrowheads, a mild one (cond about 1e5) and a hard one (about
    # 1e13), every method and tol, cold and from a far start with short
    # cycles: every result is what an independent measure of its x says.
    outcomes = set()
    for A in (arrowhead(40, dtype, low=1e-2, high=1e2, border=10.0), arrowhead(40, dtype)):
        b = rhs(40, dtype, seed=8)
        f = route_handle(route, A)
        for method in RUNS:
            for tol in JUDGED_TOLS[dtype]:
                starts = [{}]
                if method.startswith("gmres"):
                    x0 = 1e3 * (b[:, None] if method == "gmres_block" else b)
                    starts.append(dict(x0=x0, restart=2))
                for kw in starts:
                    _, r = run_route(route, method, A, b, f=f, tol=tol, **kw)
                    assert_judged(r, A, b, tol)
                    outcomes.add(r.stop)
    assert {"converged", "stalled"} <= outcomes, outcomes
