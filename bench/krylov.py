"""Krylov methods of the factor handles through the Python surface.

Two comparisons, on generated problems of a few sizes:

  block   block GMRES on nrhs right-hand sides in one run, against nrhs
          single GMRES runs, both with the same preconditioner: a KLU factor
          of the diffusion part of a 2-D convection-diffusion operator, the
          iteration on the whole operator (``operator=``);
  mixed   a single-precision factor as the preconditioner of GMRES in double
          precision (``lu_factor(..., factor_dtype="float32")``, the
          complex Helmholtz case through ``ldlt_factor(...,
          factor_dtype="complex64")`` and COCG), against the direct solve
          with the double-precision factor. Skipped, with a note, when the
          package has no ``Lu``/``Ldlt`` handles.

Prints CSV:
  problem,case,method,n,nnz,nrhs,factor_s,solve_s,iters,relres,factor_bytes

Times are the best of --reps runs; relres is the largest true relative
residual ||b - A x|| / ||b|| over the right-hand sides; factor_bytes is the
handle's heap_bytes (factor plus kept matrix).

  bench/krylov.py [--sizes 100 200 300] [--nrhs 16] [--reps 3] [--tol 1e-10]
"""

import argparse
import sys
import time

import numpy as np
import scipy.sparse as sp

import tovik

COLUMNS = "problem,case,method,n,nnz,nrhs,factor_s,solve_s,iters,relres,factor_bytes"


def grid_1d(N):
    return sp.diags([-np.ones(N - 1), 2 * np.ones(N), -np.ones(N - 1)], [-1, 0, 1])


def canonical(a, dtype):
    a = sp.csc_matrix(a, dtype=dtype)
    a.sum_duplicates()
    a.sort_indices()
    return a


def convection_diffusion(N, peclet=20.0):
    """-laplace(u) + peclet (u_x + u_y) on an N x N grid, upwind; returns
    (operator, its diffusion part)."""
    h = 1.0 / (N + 1)
    eye = sp.identity(N)
    lap = (sp.kron(grid_1d(N), eye) + sp.kron(eye, grid_1d(N))) / h**2
    up = sp.diags([-np.ones(N - 1), np.ones(N)], [-1, 0]) / h
    conv = peclet * (sp.kron(up, eye) + sp.kron(eye, up))
    return canonical(lap + conv, np.float64), canonical(lap, np.float64)


def helmholtz(N, k=12.0, eps=0.01):
    h = 1.0 / (N + 1)
    eye = sp.identity(N)
    lap = (sp.kron(grid_1d(N), eye) + sp.kron(eye, grid_1d(N))) / h**2
    return canonical(lap - (k**2 * (1 + 1j * eps)) * sp.identity(N * N), np.complex128)


def csc_args(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def relres(a, x, b):
    r = b - a @ x
    return float(np.max(np.linalg.norm(r, axis=0) / np.linalg.norm(b, axis=0)))


def best(reps, f):
    """(last result, best time) of reps runs of f."""
    t_best, out = float("inf"), None
    for _ in range(reps):
        t = time.perf_counter()
        out = f()
        t_best = min(t_best, time.perf_counter() - t)
    return out, t_best


def row(problem, case, method, a, nrhs, factor_s, solve_s, iters, res, factor_bytes):
    print(f"{problem},{case},{method},{a.shape[0]},{a.nnz},{nrhs},{factor_s:.6f},{solve_s:.6f},{iters},"
          f"{res:.3e},{factor_bytes}", flush=True)


def block_case(N, nrhs, reps, tol):
    a, diffusion = convection_diffusion(N)
    problem = f"convdiff{N}"
    rng = np.random.default_rng(1)
    B = rng.standard_normal((a.shape[0], nrhs))
    f, t_fac = best(reps, lambda: tovik.klu_factor(*csc_args(diffusion)))
    op = csc_args(a)
    r, t = best(reps, lambda: f.gmres_block(B, tol=tol, maxit=2000, operator=op))
    row(problem, "block", "gmres_block", a, nrhs, t_fac, t, r.iters, relres(a, r.x, B), f.heap_bytes)

    cols = [np.ascontiguousarray(B[:, j]) for j in range(nrhs)]

    def singles():
        return [f.gmres(c, tol=tol, maxit=2000, operator=op) for c in cols]

    rs, t = best(reps, singles)
    X = np.stack([s.x for s in rs], axis=1)
    row(problem, "block", "gmres_x_nrhs", a, nrhs, t_fac, t, sum(s.iters for s in rs), relres(a, X, B), f.heap_bytes)


def mixed_case(N, reps, tol):
    rng = np.random.default_rng(2)
    a, _ = convection_diffusion(N)
    problem = f"convdiff{N}"
    b = rng.standard_normal(a.shape[0])
    # Double-precision factor and a direct solve.
    f, t_fac = best(reps, lambda: tovik.lu_factor(*csc_args(a)))
    x, t = best(reps, lambda: f.solve(b))
    row(problem, "mixed", "lu64_solve", a, 1, t_fac, t, 0, relres(a, x, b), f.heap_bytes)
    # Single-precision factor preconditioning double-precision GMRES.
    g, t_fac = best(reps, lambda: tovik.lu_factor(*csc_args(a), factor_dtype="float32"))
    r, t = best(reps, lambda: g.gmres(b, tol=tol))
    row(problem, "mixed", "lu32_gmres", a, 1, t_fac, t, r.iters, relres(a, r.x, b), g.heap_bytes)

    if not hasattr(tovik, "ldlt_factor"):
        return
    h = helmholtz(N)
    lower = canonical(sp.tril(h), np.complex128)
    problem = f"helmholtz{N}"
    c = rng.standard_normal(h.shape[0]) + 1j * rng.standard_normal(h.shape[0])
    f, t_fac = best(reps, lambda: tovik.ldlt_factor(*csc_args(lower)))
    x, t = best(reps, lambda: f.solve(c))
    row(problem, "mixed", "ldlt128_solve", h, 1, t_fac, t, 0, relres(h, x, c), f.heap_bytes)
    g, t_fac = best(reps, lambda: tovik.ldlt_factor(*csc_args(lower), factor_dtype="complex64"))
    r, t = best(reps, lambda: g.cocg(c, tol=tol))
    row(problem, "mixed", "ldlt64_cocg", h, 1, t_fac, t, r.iters, relres(h, r.x, c), g.heap_bytes)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", type=int, nargs="+", default=[100, 200, 300], help="grid points per side")
    p.add_argument("--nrhs", type=int, default=16)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--tol", type=float, default=1e-10)
    args = p.parse_args()

    print(COLUMNS, flush=True)
    for N in args.sizes:
        block_case(N, args.nrhs, args.reps, args.tol)
    if hasattr(tovik, "lu_factor"):
        for N in args.sizes:
            mixed_case(N, args.reps, args.tol)
    else:
        print("# mixed: skipped, this build has no Lu/Ldlt handles (mixed-precision factors)", file=sys.stderr)


if __name__ == "__main__":
    main()
