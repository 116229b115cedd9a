"""Krylov methods of the factor handles through the Python surface.

Two comparisons on generated convection-diffusion problems (upwind, Peclet
number 20: unsymmetric), every factor on --threads workers:

  mixed   a single-precision factor as the preconditioner of GMRES in double
          precision (``factor_dtype="float32"``) against the direct solve
          with the double-precision factor of the same matrix. Both sides
          count the same work: analysis + factorization + solve(s). On the
          2-D grids of --sizes and the 3-D grid of --size3d; then the complex
          Helmholtz case, ``ldlt_factor(..., factor_dtype="complex64")`` with
          COCG against the complex128 factor's direct solve.
  block   --nrhs right-hand sides by one block GMRES run against --nrhs
          single GMRES runs, same preconditioner (a factor of the operator's
          diffusion part; the iteration is on the whole operator through
          ``operator=``): KLU on the 2-D grids of --block2d, the supernodal
          LU in double and in single precision on the 3-D grids of --block3d.
          seconds is the Krylov part alone (the shared factorization is in
          the note line).

Prints CSV:
  case,method,type,n,nrhs,iterations,seconds,true_relres

method is ``direct`` for a plain factor + solve, else the Krylov method
(``gmres_x16``: that many single runs, iterations summed); type is the
factor's kind and scalar type (``lu-float32`` is the single-precision factor
of float64 data). seconds is the median of --reps runs, the two sides of a
comparison run in turn; true_relres is the largest ||b - A x|| / ||b|| over
the right-hand sides. Lines starting with ``#`` are notes: the phases of the
totals, the ratio of each comparison, the machine's load.

  bench/krylov.py [--sizes 100 300] [--size3d 40] [--block2d 100 200] [--block3d 40]
                  [--nrhs 16] [--reps 3] [--tol 1e-10] [--threads 8]
                  [--skip-block] [--skip-mixed]
"""

import argparse
import os
import statistics
import time

import numpy as np
import scipy.sparse as sp

import tovik

COLUMNS = "case,method,type,n,nrhs,iterations,seconds,true_relres"


def grid_1d(N):
    return sp.diags([-np.ones(N - 1), 2 * np.ones(N), -np.ones(N - 1)], [-1, 0, 1])


def upwind_1d(N):
    return sp.diags([-np.ones(N - 1), np.ones(N)], [-1, 0])


def canonical(a, dtype):
    a = sp.csc_matrix(a, dtype=dtype)
    a.sum_duplicates()
    a.sort_indices()
    return a


def kron_sum(ops, N):
    """sum over the axes d of I x ... x op_d x ... x I on an N^len(ops) grid."""
    eye = sp.identity(N)
    total = None
    for d, op in enumerate(ops):
        term = None
        for e in range(len(ops)):
            f = op if e == d else eye
            term = f if term is None else sp.kron(term, f)
        total = term if total is None else total + term
    return total


def convection_diffusion(N, dims, peclet=20.0):
    """-laplace(u) + peclet (sum of the first derivatives) on an N^dims grid
    (5-point in 2-D, 7-point in 3-D), upwind; returns (operator, its
    diffusion part)."""
    h = 1.0 / (N + 1)
    lap = kron_sum([grid_1d(N)] * dims, N) / h**2
    conv = peclet * kron_sum([upwind_1d(N)] * dims, N) / h
    return canonical(lap + conv, np.float64), canonical(lap, np.float64)


def helmholtz(N, k=12.0, eps=0.01):
    h = 1.0 / (N + 1)
    lap = kron_sum([grid_1d(N)] * 2, N) / h**2
    return canonical(lap - (k**2 * (1 + 1j * eps)) * sp.identity(N * N), np.complex128)


def csc_args(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def relres(a, x, b):
    r = b - a @ x
    return float(np.max(np.linalg.norm(r, axis=0) / np.linalg.norm(b, axis=0)))


def timed(f):
    t = time.perf_counter()
    out = f()
    return out, time.perf_counter() - t


def alternate(reps, sides):
    """Runs each side's function in turn, reps rounds; returns per side the
    last result and the list of its times. A side returns (result, phases)
    with phases a dict of seconds; its time is their sum."""
    out = [None] * len(sides)
    phases = [[] for _ in sides]
    for _ in range(reps):
        for i, f in enumerate(sides):
            out[i], ph = f()
            phases[i].append(ph)
    return out, phases


def median_phases(runs):
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def total(phases):
    return statistics.median(sum(r.values()) for r in phases)


def row(case, method, kind, n, nrhs, iters, seconds, res):
    print(f"{case},{method},{kind},{n},{nrhs},{iters},{seconds:.6f},{res:.3e}", flush=True)


def note(text):
    print(f"# {text}", flush=True)


def phase_text(ph):
    return " + ".join(f"{k} {v:.4f}" for k, v in ph.items())


# ---------------------------------------------------------------------------
# Mixed precision against the double-precision direct solve


def mixed_case(case, a, reps, tol, threads):
    args = csc_args(a)
    b = np.random.default_rng(2).standard_normal(a.shape[0])

    def direct():
        sym, t_an = timed(lambda: tovik.analyze_lu(*args, threads=threads))
        f, t_fac = timed(lambda: sym.factor(a.data, threads=threads))
        x, t_sol = timed(lambda: f.solve(b))
        return x, {"analyze": t_an, "factor": t_fac, "solve": t_sol}

    def mixed():
        sym, t_an = timed(lambda: tovik.analyze_lu(*args, threads=threads))
        f, t_fac = timed(lambda: sym.factor(a.data, threads=threads, factor_dtype="float32"))
        r, t_sol = timed(lambda: f.gmres(b, tol=tol))
        return r, {"analyze": t_an, "factor": t_fac, "gmres": t_sol}

    (x, r), (ph_d, ph_m) = alternate(reps, [direct, mixed])
    n = a.shape[0]
    row(case, "direct", "lu-float64", n, 1, 0, total(ph_d), relres(a, x, b))
    row(case, "gmres", "lu-float32", n, 1, r.iters, total(ph_m), relres(a, r.x, b))
    note(f"{case} lu-float64 direct: {phase_text(median_phases(ph_d))}")
    note(f"{case} lu-float32 gmres:  {phase_text(median_phases(ph_m))}")
    note(f"{case} mixed/direct total time {total(ph_m) / total(ph_d):.3f} "
         f"(medians of {reps}, threads={threads}, converged={r.converged})")


def helmholtz_case(N, reps, tol, threads):
    h = helmholtz(N)
    lower = canonical(sp.tril(h), np.complex128)
    args = csc_args(lower)
    rng = np.random.default_rng(3)
    c = rng.standard_normal(h.shape[0]) + 1j * rng.standard_normal(h.shape[0])
    case = f"helmholtz2d{N}"

    def direct():
        f, t_fac = timed(lambda: tovik.ldlt_factor(*args, threads=threads))
        x, t_sol = timed(lambda: f.solve(c))
        return x, {"analyze+factor": t_fac, "solve": t_sol}

    def mixed():
        f, t_fac = timed(lambda: tovik.ldlt_factor(*args, threads=threads, factor_dtype="complex64"))
        r, t_sol = timed(lambda: f.cocg(c, tol=tol))
        return r, {"analyze+factor": t_fac, "cocg": t_sol}

    (x, r), (ph_d, ph_m) = alternate(reps, [direct, mixed])
    n = h.shape[0]
    row(case, "direct", "ldlt-complex128", n, 1, 0, total(ph_d), relres(h, x, c))
    row(case, "cocg", "ldlt-complex64", n, 1, r.iters, total(ph_m), relres(h, r.x, c))
    note(f"{case} ldlt-complex128 direct: {phase_text(median_phases(ph_d))}")
    note(f"{case} ldlt-complex64 cocg:    {phase_text(median_phases(ph_m))}")


# ---------------------------------------------------------------------------
# Block GMRES against single runs


def block_case(case, a, f, kind, t_fac, nrhs, reps, tol):
    op = csc_args(a)
    B = np.random.default_rng(1).standard_normal((a.shape[0], nrhs))
    cols = [np.ascontiguousarray(B[:, j]) for j in range(nrhs)]

    def block():
        r, t = timed(lambda: f.gmres_block(B, tol=tol, maxit=2000, operator=op))
        return r, {"gmres_block": t}

    def singles():
        rs, t = timed(lambda: [f.gmres(c, tol=tol, maxit=2000, operator=op) for c in cols])
        return rs, {"gmres": t}

    (r, rs), (ph_b, ph_s) = alternate(reps, [block, singles])
    n = a.shape[0]
    X = np.stack([s.x for s in rs], axis=1)
    row(case, "gmres_block", kind, n, nrhs, r.iters, total(ph_b), relres(a, r.x, B))
    row(case, f"gmres_x{nrhs}", kind, n, nrhs, sum(s.iters for s in rs), total(ph_s), relres(a, X, B))
    note(f"{case} {kind}: block GMRES {total(ph_s) / total(ph_b):.2f}x faster than {nrhs} single runs "
         f"(factor {t_fac:.3f} s shared, medians of {reps})")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", type=int, nargs="*", default=[100, 300], help="2-D grid points per side")
    p.add_argument("--size3d", type=int, nargs="*", default=[40], help="3-D grid points per side (mixed)")
    p.add_argument("--block2d", type=int, nargs="*", default=[100, 200], help="2-D grid points per side (block, KLU)")
    p.add_argument("--block3d", type=int, nargs="*", default=[40], help="3-D grid points per side (block, LU)")
    p.add_argument("--nrhs", type=int, default=16)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--tol", type=float, default=1e-10)
    p.add_argument("--threads", type=int, default=8, help="workers of every factor (0 = all cores)")
    p.add_argument("--skip-block", action="store_true")
    p.add_argument("--skip-mixed", action="store_true")
    args = p.parse_args()

    note(f"threads={args.threads} cores={os.cpu_count()} load={os.getloadavg()[0]:.2f} tol={args.tol:g}")
    print(COLUMNS, flush=True)
    if not args.skip_mixed:
        for N in args.sizes:
            a, _ = convection_diffusion(N, 2)
            mixed_case(f"convdiff2d{N}", a, args.reps, args.tol, args.threads)
        for N in args.size3d:
            a, _ = convection_diffusion(N, 3)
            mixed_case(f"convdiff3d{N}", a, args.reps, args.tol, args.threads)
        for N in args.sizes:
            helmholtz_case(N, args.reps, args.tol, args.threads)
    if not args.skip_block:
        for N in args.block2d:
            a, diffusion = convection_diffusion(N, 2)
            f, t = timed(lambda: tovik.klu_factor(*csc_args(diffusion)))
            block_case(f"convdiff2d{N}", a, f, "klu-float64", t, args.nrhs, args.reps, args.tol)
        for N in args.block3d:
            a, diffusion = convection_diffusion(N, 3)
            for dtype in ("float64", "float32"):
                f, t = timed(lambda: tovik.lu_factor(*csc_args(diffusion), threads=args.threads, factor_dtype=dtype))
                block_case(f"convdiff3d{N}", a, f, f"lu-{dtype}", t, args.nrhs, args.reps, args.tol)
    note(f"load={os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main()
