"""Krylov runs near the rounding level of their end measure, with long rows:
how many claim `converged` and how many of those claims are false (an exact
relative residual ||b - A x|| / ||b|| above tol, formed row by row with
error-free products and math.fsum).

Families (builders in tests/python/krylov_rounding_cases.py):
  arrowhead  symmetric arrowheads (a full border row) of n = 300, 1000, 3000
             in the four dtypes; gmres, gmres_block and cocg through KLU,
             LU and LDL^T, tol 1.05 to 4 times the one-rounding-per-row
             level 2^-53 (|| |A| |x| || + ||b||) / ||b|| of the solution
  scaled     200 x 200 sparse matrices scaled 10^+-4 on both sides, gmres
             through a single-precision LU of the double matrix, tol 1e-8,
             1e-10 and 1.05 to 4 times that level
  markov     transposed Markov generators (rates 10^+-6, first row ones) of
             n = 300, 1000, 3000, gmres through a single-precision LU,
             tol 1e-10, 1e-12 and 1.05 to 4 times that level

Each run that claims `converged` runs once more with tol 1.01 times the
final_res it reported ("tight"): the same iterations stop at the same x.

Prints CSV, one row per run:
  family,case,dtype,route,method,kind,tol,converged,stop,final_res,exact,false
then the totals per family: runs, claims, false claims, and runs that did
not claim although their exact residual meets tol (what caution costs).

Usage: krylov_rounding.py [--quick]   (--quick: the smallest size of each family)
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import krylov_rounding_cases as kc  # noqa: E402


def arrowhead_runs(quick):
    for n in (300,) if quick else (300, 1000, 3000):
        for dtype in kc.DTYPES:
            for seed in range(2):
                A = kc.arrowhead(n, dtype, seed=seed)
                b = kc.arrowhead_rhs(A, seed=seed + 10)
                level = kc.old_level(A, kc.reference_x(A, b), b)
                for route in ("klu", "lu", "ldlt"):
                    f = kc.handle(route, A)
                    for method in ("gmres", "gmres_block", "cocg"):
                        for factor in FACTORS:
                            bb = b[:, None] if method == "gmres_block" else b
                            yield (f"n{n}-s{seed}", dtype, route, method, factor * level, A, bb, f)


FACTORS = (1.05, 1.5, 2.0, 4.0)


def scaled_runs(quick):
    for dtype in ("float64", "complex128"):
        for seed in range(4 if quick else 16):
            A = kc.scaled_random(200, dtype, seed=seed)
            b = kc.rhs(200, dtype, seed=seed + 20)
            f = kc.handle("lu-low", A)
            level = kc.old_level(A, kc.reference_x(A, b), b)
            for tol in (1e-8, 1e-10) + tuple(x * level for x in FACTORS):
                yield (f"n200-s{seed}", dtype, "lu-low", "gmres", tol, A, b, f)


def markov_runs(quick):
    for n in (300,) if quick else (300, 1000, 3000):
        for dtype in ("float64", "complex128"):
            for seed in range(3):
                A = kc.markov(n, dtype, seed=seed)
                b = kc.rhs(n, dtype, seed=seed + 30)
                f = kc.handle("lu-low", A)
                level = kc.old_level(A, kc.reference_x(A, b), b)
                for tol in (1e-10, 1e-12) + tuple(x * level for x in FACTORS):
                    yield (f"n{n}-s{seed}", dtype, "lu-low", "gmres", tol, A, b, f)


FAMILIES = {"arrowhead": arrowhead_runs, "scaled": scaled_runs, "markov": markov_runs}


def one(family, case, dtype, route, method, tol, kind, A, b, f, counts):
    r = kc.run(route, method, A, b, tol, f=f)
    exact = float(np.max(kc.exact_rel(A, r.x, b)))
    bad = bool(r.converged) and exact > tol
    counts[0] += 1
    counts[1] += bool(r.converged)
    counts[2] += bad
    counts[3] += (not r.converged) and exact <= tol
    res = float(np.max(np.atleast_1d(r.final_res)))
    print(f"{family},{case},{dtype},{route},{method},{kind},{tol:.3g},{r.converged},{r.stop},{res:.3g},"
          f"{exact:.3g},{'FALSE' if bad else ''}", flush=True)
    return r, res


def main():
    quick = "--quick" in sys.argv[1:]
    print("family,case,dtype,route,method,kind,tol,converged,stop,final_res,exact,false")
    totals = {}
    t0 = time.perf_counter()
    for family, gen in FAMILIES.items():
        counts = [0, 0, 0, 0]
        for case, dtype, route, method, tol, A, b, f in gen(quick):
            r, res = one(family, case, dtype, route, method, tol, "base", A, b, f, counts)
            # A tol just above the figure a claimed run reported: the same run
            # stops at the same iterate, whose exact residual may lie above it.
            if r.converged and res > 0:
                one(family, case, dtype, route, method, 1.01 * res, "tight", A, b, f, counts)
        totals[family] = counts
    print()
    print("family,runs,converged,false_converged,not_converged_but_met")
    for family, (runs, claims, false, missed) in totals.items():
        print(f"{family},{runs},{claims},{false},{missed}")
    print(f"# {time.perf_counter() - t0:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
