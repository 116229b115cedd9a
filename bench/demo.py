"""The main job, through the public package only: sparse direct solves of
real-sized problems (a 3D Laplacian of 40^3, a 2D one of 500^2 and the
repository's test matrices) on every factorization path the package has,
with SciPy's splu beside them where it takes a few seconds at most.

For each problem and path it prints the analysis, factorization and solve
times (seconds, wall clock), the stored factor entries and the relative
residual ||b - A x|| / ||b||.

  bench/demo.py [--matrices DIR] [--grid3d 40] [--grid2d 500]
"""

import argparse
import glob
import os
import sys
import time

import numpy as np
import scipy.io
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovik

HERE = os.path.dirname(os.path.abspath(__file__))


def laplacian(k, dim):
    """The finite-difference Laplacian on a k^dim grid (Dirichlet boundary), SPD."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    if dim == 2:
        a = sp.kron(t, eye) + sp.kron(eye, t)
    else:
        a = sp.kron(sp.kron(t, eye), eye) + sp.kron(sp.kron(eye, t), eye) + sp.kron(sp.kron(eye, eye), t)
    return canonical(a)


def canonical(a):
    a = sp.csc_matrix(a)
    if not np.issubdtype(a.dtype, np.complexfloating):
        a = a.astype(np.float64)
    a.sum_duplicates()
    a.sort_indices()
    return a


def csc_args(a):
    """(n, indptr, indices, data): the form every tovik entry point takes."""
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def is_symmetric(a):
    return abs(a - a.T).max() == 0 if a.nnz else True


def timed(f):
    t0 = time.perf_counter()
    out = f()
    return time.perf_counter() - t0, out


def two_step(analyze_name, factor_name, args):
    """Analysis and factorization timed apart when the package has the analysis
    object, else the one-step function (analysis time then counted in the factor)."""
    if hasattr(tovik, analyze_name):
        t_an, sym = timed(lambda: getattr(tovik, analyze_name)(*args))
        t_f, f = timed(lambda: sym.factor(args[3]))
        return t_an, t_f, f
    t_f, f = timed(lambda: getattr(tovik, factor_name)(*args))
    return None, t_f, f


def run_lu(a, sym):
    return two_step("analyze_lu", "lu_factor", csc_args(a))


def run_lu32(a, sym):
    """A single-precision factor of the double-precision matrix (half the
    factor memory); its solves refine against the kept float64 matrix."""
    t_f, f = timed(lambda: tovik.lu_factor(*csc_args(a), factor_dtype="float32"))
    return None, t_f, f


def run_ldlt(a, sym):
    return two_step("analyze_ldlt", "ldlt_factor", csc_args(sp.tril(a, format="csc")))


def run_auto(a, sym):
    return two_step("analyze_auto", "auto_factor", csc_args(a))


def run_klu(a, sym):
    return two_step("analyze_klu", "klu_factor", csc_args(a))


def run_splu(a, sym):
    t_f, lu = timed(lambda: spla.splu(a))
    return None, t_f, lu


# (label, the function the path needs, runner)
PATHS = [
    ("tovik lu", "lu_factor", run_lu),
    ("tovik lu32", "lu_factor", run_lu32),
    ("tovik ldlt", "ldlt_factor", run_ldlt),
    ("tovik auto", "auto_factor", run_auto),
    ("tovik klu", "klu_factor", run_klu),
    ("scipy splu", None, run_splu),
]


def problems(o):
    """(name, matrix, paths left out): on the 3D grid KLU's left-looking
    per-block LU (made for circuit-like matrices) and SciPy's splu each take
    well over half a minute, so only the supernodal paths run there."""
    yield f"laplace3d {o.grid3d}^3", laplacian(o.grid3d, 3), {"tovik klu", "scipy splu"}
    yield f"laplace2d {o.grid2d}^2", laplacian(o.grid2d, 2), {"tovik lu32"}
    for path in sorted(glob.glob(os.path.join(o.matrices, "*.mtx"))):
        yield os.path.basename(path)[:-4], canonical(scipy.io.mmread(path)), {"tovik lu32"}


def fmt_s(t):
    return "-" if t is None else f"{t:.3f}"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--matrices", default=os.path.join(HERE, "..", "tests", "data"))
    p.add_argument("--grid3d", type=int, default=40)
    p.add_argument("--grid2d", type=int, default=500)
    o = p.parse_args()

    start = time.perf_counter()
    print(f"tovik {tovik.__version__}, SciPy splu beside it; times in seconds "
          "('-': analysis inside the factor call)")
    missing = list(dict.fromkeys(name for _, name, _ in PATHS if name and not hasattr(tovik, name)))
    if missing:
        print(f"note: this build has no {', '.join(missing)}; those paths are skipped")
    print("note: klu and splu are left out on the 3D grid (at 40^3 each takes over 30 s)")

    head = f"{'problem':<16} {'path':<11} {'n':>7} {'nnz(A)':>8} {'nnz(F)':>10} " \
           f"{'analyse':>8} {'factor':>8} {'solve':>7} {'relres':>9}  note"
    print(head)
    print("-" * len(head))
    failures = 0
    for name, a, skip in problems(o):
        n = a.shape[0]
        sym = is_symmetric(a)
        b = np.random.default_rng(1).standard_normal(n).astype(a.dtype)
        for label, needs, run in PATHS:
            if label in skip or (needs and not hasattr(tovik, needs)):
                continue
            if label == "tovik ldlt" and not sym:
                continue
            try:
                t_an, t_f, f = run(a, sym)
                refine = 2 if label == "tovik lu32" else 0
                t_s, x = timed(lambda: f.solve(b, refine=refine) if refine else f.solve(b))
            except Exception as e:  # shown, counted, and the demo goes on
                print(f"{name:<16} {label:<11} {n:>7} {a.nnz:>8}  error: {type(e).__name__}: {e}")
                failures += 1
                continue
            res = np.linalg.norm(b - a @ x) / np.linalg.norm(b)
            if label == "scipy splu":
                fnnz, note = f.L.nnz + f.U.nnz - n, ""
            else:
                fnnz = f.factor_nnz
                note = f"backend={f.backend}" if label == "tovik auto" else ""
                if label == "tovik lu32":
                    note = f"factor_dtype={f.factor_dtype}, solve(b, refine=2)"
                if label == "tovik ldlt" and hasattr(f, "inertia"):
                    note = f"inertia={f.inertia}"
            print(f"{name:<16} {label:<11} {n:>7} {a.nnz:>8} {fnnz:>10} "
                  f"{fmt_s(t_an):>8} {fmt_s(t_f):>8} {fmt_s(t_s):>7} {res:>9.2e}  {note}", flush=True)
            del f, x

    print(f"demo: {time.perf_counter() - start:.1f} s in all")
    if failures:
        sys.exit(f"demo: {failures} solve(s) failed")


if __name__ == "__main__":
    main()
