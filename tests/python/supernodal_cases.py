"""Shared matrices and checks of the Lu and Ldlt tests."""

import os

import numpy as np
import scipy.io
import scipy.sparse as sp
import scipy.sparse.linalg as spla

DTYPES = [np.float64, np.float32, np.complex128, np.complex64]
TOL = {np.float64: 1e-10, np.complex128: 1e-10, np.float32: 2e-4, np.complex64: 2e-4}
# The repository's test matrices (tests/data), found from this file.
MATRICES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")


# Refusals of value and index arrays, as the binding words them.
UNSUPPORTED = "unsupported dtype: expected float64, float32, complex128, or complex64"
LIST_DATA = f"{UNSUPPORTED}: data is a 'list' object; np.asarray(data, dtype=np.float64) converts it"
RAVEL_SOLVE = "; pass b.ravel() for one right-hand side, or use solve_many for a block of right-hand sides"


def dtype_text(dtype):
    return f"{UNSUPPORTED}: data has dtype {dtype}; convert it with data.astype(np.float64)"


def strided_text(label, dtype, length, stride=16):
    """The refusal of a one-dimensional array that is not contiguous."""
    return (f"The given array is not contiguous: {label} is a 1-dimensional {dtype} array of shape ({length},) with "
            f"strides ({stride},); np.ascontiguousarray({label}) copies it into one block")


def args(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def canonical(a, dtype=None):
    a = sp.csc_matrix(a, dtype=dtype)
    a.sum_duplicates()
    a.sort_indices()
    return a


def rhs(n, dtype, seed=7, cols=None):
    rng = np.random.default_rng(seed)
    shape = (n,) if cols is None else (n, cols)
    b = rng.standard_normal(shape)
    if np.issubdtype(dtype, np.complexfloating):
        b = b + 1j * rng.standard_normal(shape)
    return b.astype(dtype)


def wide(dtype):
    return np.complex128 if np.issubdtype(dtype, np.complexfloating) else np.float64


def backward_error(a, x, b):
    """Componentwise backward error max_i |b - A x|_i / (|A| |x| + |b|)_i, in double."""
    a = sp.csc_matrix(a, dtype=wide(a.dtype))
    x = np.asarray(x, dtype=wide(x.dtype))
    b = np.asarray(b, dtype=wide(b.dtype))
    r = np.abs(b - a @ x)
    d = abs(a) @ np.abs(x) + np.abs(b)
    return float(np.max(np.where(d > 0, r / np.where(d > 0, d, 1), r)))


def relres(a, x, b):
    """Relative residual in double precision."""
    a = sp.csc_matrix(a, dtype=wide(a.dtype))
    x = np.asarray(x, dtype=wide(x.dtype))
    b = np.asarray(b, dtype=wide(b.dtype))
    return np.linalg.norm(a @ x - b) / (spla.norm(a, np.inf) * np.linalg.norm(x) + np.linalg.norm(b))


def errors_of(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    return None


def lap3(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return canonical(sp.kron(sp.kron(t, i), i) + sp.kron(sp.kron(i, t), i) + sp.kron(sp.kron(i, i), t))


def lap2(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return canonical(sp.kron(t, i) + sp.kron(i, t))


def read(name):
    return canonical(scipy.io.mmread(f"{MATRICES}/{name}.mtx"))
