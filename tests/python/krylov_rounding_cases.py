"""Krylov runs whose tol lies near the rounding of their own end measure:
systems with long rows (a full border row) or rows whose entries cancel over
many orders of magnitude, solved with tol a small multiple of the residual's
rounding, or through a single-precision factor to a double-precision tol.
Shared by test_krylov_rounding.py (a small table) and
bench/krylov_rounding.py (larger sizes, counts of false claims).

Every result claiming `converged` must have an exact relative residual
||b - A x|| / ||b|| (b, A and x as stored) at or below tol; the residual is
formed here exactly row by row (error-free products, math.fsum), so the
check does not share the rounding it judges.
"""

import itertools
import math

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovik
from supernodal_cases import args, canonical

DTYPES = ("float64", "complex128", "float32", "complex64")
LOW = {"float64": "float32", "complex128": "complex64"}


def is_complex(dtype):
    return np.dtype(dtype).kind == "c"


# ------------------------------------------------------------ exact residual

_SPLIT = 134217729.0  # 2^27 + 1


def _two_product(a, b):
    """a * b = p + e exactly (float64 arrays, no overflow or underflow)."""
    p = a * b
    c = _SPLIT * a
    ah = c - (c - a)
    al = a - ah
    c = _SPLIT * b
    bh = c - (c - b)
    bl = b - bh
    e = ((ah * bh - p) + ah * bl + al * bh) + al * bl
    return p, e


def exact_residual(A, x, b):
    """b - A x, each entry the correctly rounded value (complex128 or float64)
    of the exact one, A, x and b taken as stored (widened exactly)."""
    C = sp.coo_matrix(A)
    rows = C.row.astype(np.int64)
    xc = np.asarray(x)[C.col]
    if is_complex(A.dtype) or np.iscomplexobj(x) or np.iscomplexobj(b):
        ar, ai = C.data.real.astype(np.float64), np.imag(C.data).astype(np.float64)
        xr, xi = xc.real.astype(np.float64), np.imag(xc).astype(np.float64)
        parts = {"re": [(_two_product(ar, xr), -1.0), (_two_product(ai, xi), 1.0)],
                 "im": [(_two_product(ar, xi), -1.0), (_two_product(ai, xr), -1.0)]}
        bparts = {"re": np.real(b).astype(np.float64), "im": np.imag(b).astype(np.float64)}
    else:
        parts = {"re": [(_two_product(C.data.astype(np.float64), xc.astype(np.float64)), -1.0)]}
        bparts = {"re": np.asarray(b, np.float64)}
    order = np.argsort(rows, kind="stable")
    starts = np.searchsorted(rows[order], np.arange(A.shape[0] + 1))
    out = {}
    for key, terms in parts.items():
        cols = [sign * v[order] for (p, e), sign in terms for v in (p, e)]
        m = len(cols)
        flat = np.stack(cols, axis=1).ravel().tolist()
        bl = bparts[key].tolist()
        out[key] = np.array([math.fsum(itertools.chain((bl[i],), flat[starts[i] * m:starts[i + 1] * m]))
                             for i in range(A.shape[0])])
    return out["re"] + 1j * out["im"] if "im" in out else out["re"]


def exact_rel(A, x, b):
    """Per column: the exact relative residual (to a few units of double)."""
    x = np.asarray(x).reshape(A.shape[0], -1)
    b = np.asarray(b).reshape(A.shape[0], -1)
    out = []
    for j in range(x.shape[1]):
        r = exact_residual(A, x[:, j], b[:, j])
        bj = b[:, j].astype(np.complex128 if is_complex(b.dtype) else np.float64)
        out.append(np.linalg.norm(r) / np.linalg.norm(bj))
    return np.array(out)


def old_level(A, x, b):
    """2^-53 (|| |A| |x| || + ||b||) / ||b||, |z| = |re| + |im|: one rounding
    per row, the figure a tol must exceed by the former rule."""
    ab = lambda v: np.abs(np.real(v)).astype(np.float64) + np.abs(np.imag(v)).astype(np.float64)
    C = sp.coo_matrix(A)
    absA = sp.csr_matrix((ab(C.data), (C.row, C.col)), shape=A.shape)
    bn = np.linalg.norm(np.asarray(b, np.complex128))
    return 2.0**-53 * (np.linalg.norm(absA @ ab(np.asarray(x))) + bn) / bn


# ------------------------------------------------------------------ families


def arrowhead(n, dtype, seed=0, spread=1.0):
    """A complex symmetric (real symmetric for real dtypes) arrowhead: a
    diagonal body 10^U(-spread, spread) with random signs, a full last row
    and column of 0.5 to 1.5, the corner 1."""
    rng = np.random.default_rng(seed)
    d = 10.0 ** rng.uniform(-spread, spread, n - 1) * rng.choice([-1.0, 1.0], n - 1)
    c = rng.uniform(0.5, 1.5, n - 1)
    if is_complex(dtype):
        d = d * np.exp(1j * rng.uniform(0, 0.5, n - 1))
        c = c * np.exp(1j * rng.uniform(-0.3, 0.3, n - 1))
    A = sp.lil_matrix((n, n), dtype=np.complex128 if is_complex(dtype) else np.float64)
    A.setdiag(np.r_[d, 1.0])
    A[n - 1, : n - 1] = c
    A[: n - 1, n - 1] = c[:, None]
    return canonical(A, dtype)


def arrowhead_rhs(A, seed, cols=None):
    """b = A x for an x whose border terms c_i x_i are positive over the first
    half of the body and negative over the second: the long row's partial
    sums climb to about n/4 and come back near 0, so its rounding in double
    is about sqrt(n) times what one rounding per row counts."""
    n = A.shape[0]
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(1 if cols is None else cols):
        x = (rng.uniform(0.5, 1.5, n) * np.where(np.arange(n) < n // 2, 1.0, -1.0)).astype(complex if is_complex(A.dtype) else float)
        x[-1] = 1.0
        C = sp.csc_matrix(A, dtype=np.complex128 if is_complex(A.dtype) else np.float64)
        border = C[n - 1, : n - 1].toarray().ravel()
        x[: n - 1] = x[: n - 1] / border  # c_i x_i = the signed weights above
        out.append((C @ x).astype(A.dtype))
    return out[0] if cols is None else np.stack(out, axis=1)


def scaled_random(n, dtype, seed=0, decades=4.0):
    """A well-conditioned sparse unsymmetric matrix scaled on both sides by
    10^U(-decades, decades): D1 (M + diag) D2."""
    rng = np.random.default_rng(seed)
    R = sp.random(n, n, density=0.05, random_state=rng)
    if is_complex(dtype):
        R = R + 1j * sp.random(n, n, density=0.05, random_state=rng)
    M = R + sp.eye(n) * (abs(R).sum(axis=1).max() + 1.0)
    d1 = 10.0 ** rng.uniform(-decades, decades, n)
    d2 = 10.0 ** rng.uniform(-decades, decades, n)
    return canonical(sp.diags(d1) @ M @ sp.diags(d2), dtype)


def markov(n, dtype, seed=0, decades=6.0, degree=4):
    """The transposed generator of a random continuous-time Markov chain on n
    states (a ring plus random jumps, rates 10^U(-decades, decades)) with its
    first row replaced by ones: the system pi Q = 0, sum(pi) = 1. Each row
    of Q^T sums terms of both signs to zero."""
    rng = np.random.default_rng(seed)
    src = np.r_[np.arange(n), rng.integers(0, n, degree * n)]
    dst = np.r_[(np.arange(n) + 1) % n, rng.integers(0, n, degree * n)]
    keep = src != dst
    src, dst = src[keep], dst[keep]
    rates = 10.0 ** rng.uniform(-decades, decades, len(src))
    Q = sp.csr_matrix((rates, (src, dst)), shape=(n, n))
    Q = Q - sp.diags(np.asarray(Q.sum(axis=1)).ravel())
    A = Q.T.tolil()
    A[0, :] = 1.0
    return canonical(A, dtype)


def rhs(n, dtype, seed=2, cols=None):
    rng = np.random.default_rng(seed)
    shape = (n,) if cols is None else (n, cols)
    b = rng.standard_normal(shape)
    if is_complex(dtype):
        b = b + 1j * rng.standard_normal(shape)
    return b.astype(dtype)


def reference_x(A, b):
    Aw = sp.csc_matrix(A, dtype=np.complex128 if is_complex(A.dtype) else np.float64)
    return spla.spsolve(Aw, b.astype(Aw.dtype))


# ---------------------------------------------------------------------- runs


def handle(route, A):
    """The factor handle a route names: lu, klu, ldlt (lower triangle), or
    "lu-low" (LU in the single twin of a double dtype)."""
    if route == "lu":
        return tovik.lu_factor(*args(A))
    if route == "lu-low":
        return tovik.lu_factor(*args(A), factor_dtype=LOW[A.dtype.name])
    if route == "klu":
        return tovik.klu_factor(*args(A))
    if route == "ldlt":
        return tovik.ldlt_factor(*args(canonical(sp.tril(A), A.dtype)))
    raise ValueError(route)


def run(route, method, A, b, tol, f=None, **kw):
    """One run: a handle method, or the module's *_plain function for route
    "plain"."""
    if route == "plain":
        fn = getattr(tovik, f"{method}_plain")
        return fn(*args(A), b, tol=tol, **kw)
    return getattr(f if f is not None else handle(route, A), method)(b, tol=tol, **kw)


def judge(r, A, b, tol):
    """(claimed, false): whether the result claims converged, and whether
    that claim is false (some column's exact relative residual above tol)."""
    claimed = bool(r.converged)
    if not claimed:
        return False, False
    return True, bool(np.any(exact_rel(A, r.x, b) > tol))
