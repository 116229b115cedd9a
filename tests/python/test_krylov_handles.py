"""Krylov methods of the factor handles: gmres, gmres_block, cocg, cocr and
recycle, preconditioned by the handle's own factor."""

import inspect

import numpy as np
import pytest
import scipy.sparse as sp

import tovik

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


def rhs(n, dtype, seed=2, cols=None):
    rng = np.random.default_rng(seed)
    shape = (n,) if cols is None else (n, cols)
    b = rng.standard_normal(shape)
    if is_complex(dtype):
        b = b + 1j * rng.standard_normal(shape)
    return b.astype(dtype)


def direct(A, b):
    return np.linalg.solve(A.toarray().astype(np.complex128), b.astype(np.complex128))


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
    # The exact factor as preconditioner: a step or two.
    assert 1 <= r.iters <= 3
    ref = direct(A, b)
    assert np.linalg.norm(r.x - ref) <= close_tol(dtype) * np.linalg.norm(ref)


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
