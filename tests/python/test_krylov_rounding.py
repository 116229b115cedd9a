"""Krylov `converged` near the rounding of the end measure: every result that
claims it has an exact relative residual (error-free products, math.fsum)
at or below tol, for systems whose long rows (a full border row, rows that
cancel over many orders of magnitude) round many times in double, solved
by every method to a tol a small multiple of one rounding per row, or just
above the figure a first run reported."""

import numpy as np
import pytest

import tovik
import krylov_rounding_cases as kc

FACTORS = (1.05, 2.0, 4.0)
SINGLE = ("float32", "complex64")


def claims(runs, A, b, tol, dtype):
    """Runs each (label, run(tol)) at tol and, when it claims converged, once
    more at 1.01 times the figure it reported (the same iterations stop at
    the same x). Returns the results as (label, tol, result) and asserts what
    every result must keep: a converged claim meets tol exactly, final_res
    of the claim at or below tol, and a final_res near the exact residual
    wherever it decides (within 1% of tol)."""
    out = []
    for label, go in runs:
        todo = [tol]
        while todo:
            t = todo.pop()
            r = go(t)
            exact = kc.exact_rel(A, r.x, b)
            res = np.atleast_1d(r.final_res)
            assert r.converged == (r.stop == "converged"), (label, t, r)
            if r.converged:
                assert np.all(res <= t) and np.all(exact <= t), (label, dtype, t, res, exact)
                if t == tol and res.max() > 0:
                    todo.append(1.01 * res.max())
            near = np.abs(res - t) <= 0.01 * t
            assert np.allclose(res[near], exact[near], rtol=1e-6), (label, dtype, t, res, exact)
            out.append((label, t, r))
    return out


def handle_runs(A, b, routes, methods, maxit):
    runs = []
    for route in routes:
        f = kc.handle(route, A)
        for method in methods:
            bb = b[:, None] if method == "gmres_block" else b
            runs.append((f"{route}.{method}", lambda t, f=f, m=method, bb=bb: getattr(f, m)(bb, tol=t, maxit=maxit)))
        if "gmres" in methods:
            rec = f.recycle(2)
            f.gmres(b, tol=1e-6, recycle=rec)
            runs.append((f"{route}.gmres+recycle", lambda t, f=f, rec=rec: f.gmres(b, tol=t, maxit=maxit, recycle=rec)))
    return runs


@pytest.mark.parametrize("dtype", kc.DTYPES)
@pytest.mark.parametrize("seed", [0, 1])
def test_arrowhead_long_row_claims_only_what_it_meets(dtype, seed):
    # The border row sums 300 terms whose partial sums climb to about 75
    # and come back: one rounding per row undercounts its rounding about
    # tenfold, so tol = 1.05 to 4 times that count was claimed met with an
    # exact residual up to 3.6 times tol.
    n = 300
    A = kc.arrowhead(n, dtype, seed=seed)
    b = kc.arrowhead_rhs(A, seed=seed + 10)
    level = kc.old_level(A, kc.reference_x(A, b), b)
    # Single precision cannot come near these tols: a short budget shows it.
    maxit = 40 if dtype in SINGLE else 400
    runs = handle_runs(A, b, ("klu", "lu", "ldlt"), ("gmres", "gmres_block", "cocg", "cocr"), maxit)
    args = kc.args(A)
    for name in ("gmres_plain", "cocg_plain", "cocr_plain", "gmres_block_plain"):
        fn = getattr(tovik, name)
        bb = b[:, None] if name == "gmres_block_plain" else b
        runs.append((name, lambda t, fn=fn, bb=bb: fn(*args, bb, tol=t, maxit=min(maxit, 150))))
    seen = []
    for factor in FACTORS:
        seen += claims(runs, A, b, factor * level, dtype)
    if dtype not in SINGLE:
        assert any(r.converged for _, _, r in seen)
    # An ordinary tol converges on every handle method.
    tol = 1e-4 if dtype in SINGLE else 1e-8
    for label, go in runs:
        if not label.endswith("_plain"):
            r = go(tol)
            assert r.converged and kc.exact_rel(A, r.x, b).max() <= tol, (label, r)


@pytest.mark.parametrize("dtype", ["float64", "complex128"])
@pytest.mark.parametrize("family,size,seeds", [("scaled", 200, (7, 12)), ("markov", 300, (0, 1))])
def test_single_precision_factor_claims_only_what_it_meets(family, size, seeds, dtype):
    # GMRES through a float32 LU of a double matrix scaled 10^+-4 on both
    # sides, or of a Markov generator with rates 10^+-6: rows whose terms
    # cancel over many orders of magnitude. Claimed: final_res 9.98e-9 with
    # an exact 1.04e-8 at tol 1e-8, and 3.1e-13 with an exact 2.0e-12 at
    # tol 1e-12.
    build = kc.scaled_random if family == "scaled" else kc.markov
    for seed in seeds:
        A = build(size, dtype, seed=seed)
        b = kc.rhs(size, dtype, seed=seed + 20)
        f = kc.handle("lu-low", A)
        level = kc.old_level(A, kc.reference_x(A, b), b)
        runs = [("lu-low.gmres", lambda t: f.gmres(b, tol=t))]
        for tol in ((1e-8,) if family == "scaled" else (1e-12,)) + tuple(x * level for x in FACTORS):
            claims(runs, A, b, tol, dtype)
        # The ordinary tol still converges.
        assert f.gmres(b, tol=1e-8).converged
