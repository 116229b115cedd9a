"""Krylov methods on factor handles, through the public package only.

A complex symmetric Helmholtz-type problem (A = A^T, not Hermitian): the
five-point Laplacian on an N x N grid minus k^2 (1 + i eps), i.e. a damped
wave equation. It is solved

  * by COCG preconditioned by a mixed-precision factor: with an ``Ldlt``
    handle (``tovik.ldlt_factor(..., factor_dtype="complex64")``) COCG iterates
    in complex128 on the kept matrix while every preconditioner solve runs in
    complex64;
  * without ``Ldlt`` in the package, by COCG on A preconditioned by a KLU
    factor of the more strongly damped (complex-shifted) Laplacian, the
    classic preconditioner for this problem; the output says which one ran;
  * by COCR over a complex128 factor of the shifted Laplacian (COCR updates
    its preconditioned residual by recurrence only, so it needs a factor in
    the iteration's precision);
  * and for 16 right-hand sides at once by block GMRES with the same factor.

Prints times and relative residuals ||b - A x|| / ||b||; runs in seconds.

  bench/demo_krylov.py [--grid 128] [--k 12] [--nrhs 16]
"""

import argparse
import time

import numpy as np
import scipy.sparse as sp

import tovik


def helmholtz(N, k, eps):
    """-laplace(u) - k^2 (1 + i eps) u on an N x N grid, h = 1/(N+1), Dirichlet."""
    h = 1.0 / (N + 1)
    one = sp.diags([-np.ones(N - 1), 2 * np.ones(N), -np.ones(N - 1)], [-1, 0, 1]) / h**2
    eye = sp.identity(N)
    lap = sp.kron(one, eye) + sp.kron(eye, one)
    a = sp.csc_matrix(lap - (k**2 * (1 + 1j * eps)) * sp.identity(N * N), dtype=np.complex128)
    a.sum_duplicates()
    a.sort_indices()
    return a


def csc_args(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def relres(a, x, b):
    r = b - a @ x
    return np.linalg.norm(r, axis=0) / np.linalg.norm(b, axis=0)


def timed(f):
    t = time.perf_counter()
    out = f()
    return out, time.perf_counter() - t


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--grid", type=int, default=128, help="grid points per side (n = grid^2)")
    p.add_argument("--k", type=float, default=12.0, help="wavenumber")
    p.add_argument("--nrhs", type=int, default=16)
    args = p.parse_args()

    N, k = args.grid, args.k
    a = helmholtz(N, k, eps=0.01)
    n = a.shape[0]
    # Assert the symmetry the short recurrences rely on (not Hermitian).
    assert abs(a - a.T).max() == 0 and abs(a - a.conj().T).max() > 0
    rng = np.random.default_rng(0)
    b = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    B = rng.standard_normal((n, args.nrhs)) + 1j * rng.standard_normal((n, args.nrhs))
    print(f"Krylov: complex symmetric Helmholtz problem, grid {N} x {N} (n = {n}, nnz = {a.nnz}), k = {k:g}")

    if hasattr(tovik, "ldlt_factor"):
        lower = sp.csc_matrix(sp.tril(a, format="csc"))
        lower.sort_indices()
        f, t_fac = timed(lambda: tovik.ldlt_factor(*csc_args(lower), factor_dtype="complex64"))
        what = "mixed-precision LDL^T (complex64 factor, complex128 iteration)"
        op = None  # iterate on the kept matrix
    else:
        # No Ldlt handle: a KLU factor of the shifted Laplacian preconditions A.
        shifted = helmholtz(N, k, eps=0.5)
        f, t_fac = timed(lambda: tovik.klu_factor(*csc_args(shifted)))
        what = "KLU of the complex-shifted Laplacian (eps = 0.5; no Ldlt handle in this build)"
        op = csc_args(a)
    print(f"  preconditioner: {what}")
    print(f"  factor:      {t_fac:8.3f} s   {f!r}")

    for method in ("cocg", "gmres"):
        r, t = timed(lambda: getattr(f, method)(b, tol=1e-10, maxit=1000, operator=op))
        print(f"  {method:<11}  {t:8.3f} s   iters {r.iters:4d}  stop {r.stop:<9}  "
              f"reported {r.final_res:.2e}  true relres {relres(a, r.x, b):.2e}")

    # COCR carries its preconditioned residual by recurrence, never applying
    # the preconditioner to the residual again, so the rounding of a
    # single-precision factor accumulates in it: it runs here over a
    # full-precision factor of the complex-shifted Laplacian instead.
    shifted = helmholtz(N, k, eps=0.5)
    g, t_g = timed(lambda: tovik.klu_factor(*csc_args(shifted)))
    r, t = timed(lambda: g.cocr(b, tol=1e-10, maxit=1000, operator=csc_args(a)))
    print(f"  cocr         {t:8.3f} s   iters {r.iters:4d}  stop {r.stop:<9}  "
          f"reported {r.final_res:.2e}  true relres {relres(a, r.x, b):.2e}"
          f"  (complex128 KLU of the shifted Laplacian, factor {t_g:.3f} s)")

    r, t = timed(lambda: f.gmres_block(B, tol=1e-10, maxit=1000, operator=op))
    res = relres(a, r.x, B)
    print(f"  gmres_block  {t:8.3f} s   {args.nrhs} rhs, {r.iters} block steps, stop {r.stop}, "
          f"true relres max {res.max():.2e}")
    t_single = 0.0
    iters = 0
    for j in range(args.nrhs):
        s, t = timed(lambda: f.gmres(np.ascontiguousarray(B[:, j]), tol=1e-10, maxit=1000, operator=op))
        t_single += t
        iters += s.iters
    print(f"  gmres x {args.nrhs:<3} {t_single:8.3f} s   {iters} iterations in all (one column at a time)")


if __name__ == "__main__":
    main()
