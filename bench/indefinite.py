"""Indefinite and saddle-point families through the Python surface: the
supernodal LDL^T and LU, the automatic path, KLU and SciPy's splu, with the
sparse and the componentwise backward error of every solution beside the
times, so that a loss of accuracy shows as plainly as a loss of speed.

Families: integer 2D (5-point) and 3D (7-point) Laplacians shifted into the
indefinite range, saddle points [[K, B^T], [B, 0]] with an integer or random
Laplacian K and constraint rows of +-1 or random values (float64, and one
complex128), a real Helmholtz grid (Laplacian minus k^2 inside the spectrum)
and a random sparse symmetric indefinite matrix.

Prints CSV:
  matrix,dtype,solver,n,nnz,factor_s,solve_s,berr,perturbed,refine_steps,cw_berr

factor_s and solve_s are medians of --reps runs (one thread); berr is the
sparse backward error (the measure the checked solves promise; see the
README) and cw_berr the componentwise one, max_i |b - A x|_i / (|A| |x| +
|b|)_i, of the solution of one fixed right-hand side, in double; perturbed
and refine_steps are the handle's n_perturbed and the refinement steps of
its solves.

  bench/indefinite.py [--scale 1] [--reps 3] [--solvers ldlt lu auto klu splu] [--only PREFIX ...]
"""

import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovik

# The generators of the families, shared with the tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from supernodal_cases import backward_error  # noqa: E402
from test_indefinite import random_indefinite, saddle  # noqa: E402


def canonical(a, dtype=None):
    a = sp.csc_matrix(a, dtype=dtype)
    a.sum_duplicates()
    a.sort_indices()
    return a


def lap2(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return canonical(sp.kron(t, i) + sp.kron(i, t))


def lap3(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return canonical(sp.kron(sp.kron(t, i), i) + sp.kron(sp.kron(i, t), i) + sp.kron(sp.kron(i, i), t))


def families(scale):
    # Sizes whose shifted grids stay nonsingular: k + 1 with no factor 2, 3
    # or 5 (200 would make the 2D grid shifted by -2 exactly singular).
    # The saddle points' Laplacians have random chords (expanders): their
    # fill grows fast, hence the smaller n.
    k2, k3, nk = int(208 * scale), int(22 * scale), int(4000 * scale)
    h = 1.0 / (k2 + 1)
    shift = lambda a, s: canonical(a + s * sp.identity(a.shape[0]))  # noqa: E731
    yield "lap2-%d-2" % k2, np.float64, lambda: shift(lap2(k2), -2.0)
    yield "lap2-%d-3" % k2, np.float64, lambda: shift(lap2(k2), -3.0)
    yield "lap2-%d-5" % k2, np.float64, lambda: shift(lap2(k2), -5.0)
    yield "lap2-%d-3" % k2, np.float32, lambda: shift(lap2(k2), -3.0)
    yield "lap3-%d-2" % k3, np.float64, lambda: shift(lap3(k3), -2.0)
    yield "lap3-%d-3" % k3, np.float64, lambda: shift(lap3(k3), -3.0)
    yield "lap3-%d-4.5" % k3, np.float64, lambda: shift(lap3(k3), -4.5)
    yield "lap3-%d-4.5" % k3, np.float32, lambda: shift(lap3(k3), -4.5)
    yield "kkt-int-%d" % nk, np.float64, lambda: saddle(nk, nk // 5, 1, False, False)
    yield "kkt-rand-%d" % nk, np.float64, lambda: saddle(nk, nk // 5, 2, True, True)
    yield "kkt-rand-%d" % nk, np.complex128, lambda: saddle(nk, nk // 5, 5, True, True, True)
    yield "helm2-%d" % k2, np.float64, lambda: canonical(lap2(k2) / h**2 - 2000.0 * sp.identity(k2 * k2))
    yield "randsym-%d" % nk, np.float64, lambda: random_indefinite(nk, 4)
    # Single precision where the perturbed factor is a poor preconditioner:
    # plain corrections stall and GMRES on the correction equation finishes.
    yield "lap2-%d-5" % k2, np.complex64, lambda: shift(lap2(k2), -5.0)
    yield "randsym-%d" % nk, np.float32, lambda: random_indefinite(nk, 4)
    yield "randsym-%d" % nk, np.complex64, lambda: random_indefinite(nk, 4)
    # Families where every pivot passes: the safety must cost nothing here.
    yield "lap2-%d-spd" % k2, np.float64, lambda: lap2(k2)
    yield "lap3-%d-spd" % k3, np.float64, lambda: lap3(k3)


def componentwise_error(a, x, b):
    wide = np.complex128 if np.iscomplexobj(a.data) else np.float64
    a = sp.csc_matrix(a, dtype=wide)
    x = np.asarray(x, dtype=wide)
    b = np.asarray(b, dtype=wide)
    r = np.abs(b - a @ x)
    d = abs(a) @ np.abs(x) + np.abs(b)
    return float(np.max(np.where(d > 0, r / np.where(d > 0, d, 1), r)))


def args(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def median_time(f, reps):
    times, out = [], None
    for _ in range(reps):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return float(np.median(times)), out


def run(name, dtype, a, solver, reps):
    n = a.shape[0]
    rng = np.random.default_rng(7)
    b = rng.standard_normal(n)
    if np.issubdtype(dtype, np.complexfloating):
        b = b + 1j * rng.standard_normal(n)
    b = b.astype(dtype)
    perturbed, steps, cw = "", "", ""
    try:
        if solver == "splu":
            fs, f = median_time(lambda: spla.splu(a), reps)
        else:
            lower = canonical(sp.tril(a, format="csc")) if solver == "ldlt" else a
            make = {"ldlt": tovik.ldlt_factor, "lu": tovik.lu_factor, "auto": tovik.auto_factor,
                    "klu": tovik.klu_factor}[solver]
            fs, f = median_time(lambda: make(*args(lower), threads=1) if solver != "klu" else make(*args(lower)),
                                reps)
        ss, x = median_time(lambda: f.solve(b), reps)
        berr = "%.1e" % backward_error(a, x, b)
        cw = "%.1e" % componentwise_error(a, x, b)
        if solver != "splu":
            perturbed = str(f.n_perturbed)
            steps = str(f.diagnostics()["solves"]["refine_steps"] // reps)
    except Exception as e:  # noqa: BLE001
        fs = ss = float("nan")
        berr = "error: " + str(e).split(" (")[0][:60].replace(",", ";")
    print(f"{name},{np.dtype(dtype).name},{solver},{n},{a.nnz},{fs:.4f},{ss:.5f},{berr},{perturbed},{steps},{cw}",
          flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--scale", type=float, default=1.0)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--solvers", nargs="+", default=["ldlt", "lu", "auto", "klu", "splu"])
    p.add_argument("--only", nargs="+", default=None, help="matrix name prefixes to run")
    o = p.parse_args()
    print("matrix,dtype,solver,n,nnz,factor_s,solve_s,berr,perturbed,refine_steps,cw_berr")
    for name, dtype, make in families(o.scale):
        if o.only and not any(name.startswith(x) for x in o.only):
            continue
        a = canonical(make(), dtype)
        for solver in o.solvers:
            if solver == "ldlt" and abs(a - a.T).max() != 0:
                continue
            run(name, dtype, a, solver, o.reps)
    return 0


if __name__ == "__main__":
    sys.exit(main())
