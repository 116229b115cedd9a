"""The stability figure of a factor (diagnostics()["numeric"]: rho and its
verdict per direction): factors it flags whatever their first right-hand
sides hold, factors it proves whose solves stay plain, and refactors judged
anew. Later solves are measured independently, in extended precision."""

import numpy as np
import pytest
import scipy.sparse as sp

import sweep_cases
import tovik
from supernodal_cases import args, backward_error, canonical, lap2, normwise_error, read, rhs
from test_klu import circuit

DTYPES = [np.float64, np.float32, np.complex128, np.complex64]
BOUND = {np.float64: 2.0**-40, np.complex128: 2.0**-40, np.float32: 2.0**-17, np.complex64: 2.0**-17}


def extended_normwise(a, x, b):
    """||b - A x|| / (||A|| ||x|| + ||b||) in long double (infinity norms)."""
    wide = np.clongdouble if np.iscomplexobj(a.data) else np.longdouble
    d = a.toarray().astype(wide)
    x = np.asarray(x).astype(wide)
    b = np.asarray(b).astype(wide)
    r = np.abs(b - d @ x).max()
    return float(r / (np.abs(d).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max()))


def matched_block(n, j, dtype):
    return canonical(sweep_cases.matched_block(n, j), dtype)


def solve_x(f, a, dtype, x):
    b = (a @ x.astype(dtype)).astype(dtype)
    return b, f.solve(b)


def later_solves_keep_the_promise(f, a, dtype, count=20, seed=1):
    """count solves of b = A x, x standard normal: each returns a solution
    whose normwise backward error (extended precision) is within the bound,
    or raises a clear error."""
    rng = np.random.default_rng(seed)
    n = a.shape[0]
    for _ in range(count):
        x = rng.standard_normal(n) + (1j * rng.standard_normal(n) if np.iscomplexobj(a.data) else 0)
        try:
            b, xs = solve_x(f, a, dtype, x)
        except RuntimeError as e:
            assert str(e).startswith("solve: "), str(e)
            continue
        assert extended_normwise(a, xs, b) <= BOUND[dtype]


BLOCK_ROUTES = {
    "lu": lambda a: tovik.lu_factor(*args(a)),
    "auto": lambda a: tovik.auto_factor(*args(a), supernodal_flops_per_entry=0.0),
    "analyze_lu": lambda a: tovik.analyze_lu(*args(a)).factor(a.data),
}


@pytest.mark.parametrize("j", [5, 14, 30, 39])
@pytest.mark.parametrize("route", list(BLOCK_ROUTES))
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_a_matched_and_scaled_factor_with_growth_is_flagged(dtype, route, j):
    # The first call, b = A e_39, is exactly solved; it vouches for nothing.
    a = matched_block(40, j, dtype)
    f = BLOCK_ROUTES[route](a)
    if route == "auto":
        assert f.backend == "lu"
    numeric = f.diagnostics()["numeric"]
    assert numeric["stability"] == "flagged" and numeric["rho"] > 1e6
    assert any(w.startswith("solves: the factor's stability figure") for w in f.diagnostics()["warnings"])
    f.solve((a @ np.eye(40)[:, 39]).astype(dtype))
    later_solves_keep_the_promise(f, a, dtype)
    assert f.diagnostics()["solves"]["checked"] >= 1


def test_the_block_beside_a_grid_is_flagged_on_the_automatic_lu_route():
    a = canonical(sp.block_diag((lap2(100), matched_block(40, 14, np.float64))), np.float64)
    f = tovik.auto_factor(*args(a), supernodal_flops_per_entry=0.0)
    assert f.backend == "lu" and f.diagnostics()["numeric"]["stability"] == "flagged"
    later_solves_keep_the_promise(f, a, np.float64, count=3)


@pytest.mark.parametrize("route", ["lu", "auto", "klu"])
def test_a_random_matrix_of_entries_far_apart_is_flagged(route):
    # Entries spanning 10^+-12: the first solve meets the bound, later
    # solves of b = A * ones did not.
    rng = np.random.default_rng(0)
    a = canonical(sp.csc_matrix(rng.standard_normal((150, 150)) * 10.0 ** rng.uniform(-12, 12, (150, 150))))
    f = getattr(tovik, route + "_factor")(*args(a))
    assert f.diagnostics()["numeric"]["stability"] == "flagged"
    f.solve(rhs(150, np.float64))
    b = a @ np.ones(150)
    x = f.solve(b)
    assert backward_error(a, x, b) <= BOUND[np.float64]
    later_solves_keep_the_promise(f, a, np.float64, count=5)


def bcsstk15():
    return read("bcsstk15")


PROVEN = {
    "grid-lu": (lambda: lap2(30) + 0.5 * sp.identity(900), "lu"),
    "grid-ldlt": (lambda: lap2(30) + 0.5 * sp.identity(900), "ldlt"),
    "grid-auto": (lambda: lap2(30) + 0.5 * sp.identity(900), "auto"),
    "circuit-klu": (lambda: circuit(3000, 3), "klu"),
    "circuit-auto": (lambda: circuit(3000, 3), "auto"),
    "spd-ldlt": (bcsstk15, "ldlt"),
    "spd-auto": (bcsstk15, "auto"),
}
# Complex arithmetic counts twice the terms: its long fronts stay open.
REAL_ONLY = {"spd-ldlt", "spd-auto"}


def factor(route, a):
    if route == "ldlt":
        return tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc"))))
    return getattr(tovik, route + "_factor")(*args(a))


@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("case", list(PROVEN))
def test_factors_the_figure_proves_solve_plain_within_the_bound(case, dtype):
    make, route = PROVEN[case]
    if case in REAL_ONLY and np.iscomplexobj(np.zeros(1, dtype)):
        pytest.skip("the figure of complex long fronts is left to the first solves")
    a = canonical(make(), dtype)
    if np.iscomplexobj(a.data):
        a = canonical(a * (0.6 + 0.8j), dtype)
    n = a.shape[0]
    f = factor(route, a)
    numeric = f.diagnostics()["numeric"]
    # The transposed direction is judged on its first call.
    assert numeric["stability"] == "proven" and numeric["stability_transpose"] is None
    rng = np.random.default_rng(2)
    at = canonical(a.T, dtype)
    for k in range(3):
        x = rng.standard_normal(n) * 10.0 ** rng.uniform(-6 * k, 0, n)
        b = (a @ x.astype(dtype)).astype(dtype)
        assert normwise_error(a, f.solve(b), b) <= BOUND[dtype]
        bt = (at @ x.astype(dtype)).astype(dtype)
        assert normwise_error(at, f.solve_transpose(bt), bt) <= BOUND[dtype]
        bb = np.stack([b, bt], axis=1)
        xx = f.solve_many(bb)
        assert max(normwise_error(a, xx[:, c], bb[:, c]) for c in range(2)) <= BOUND[dtype]
    d = f.diagnostics()
    assert d["numeric"]["stability_transpose"] == "proven" and 1.0 <= d["numeric"]["rho"] < 64
    # Plain: nothing measured, nothing checked, no probe.
    assert "first_measured" not in d["solves"] and "checked" not in d["solves"] and not d["warnings"]


def judged_unstable(f):
    """Flagged by its figure, or its solves checked by its own growth."""
    d = f.diagnostics()
    return d["numeric"]["stability"] == "flagged" or (d["numeric"]["stability"] is None and bool(d["warnings"]))


@pytest.mark.parametrize("route", ["klu", "auto"])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_a_refactor_is_judged_anew(dtype, route):
    # A replayed pivot order sound for the first values, losing for the
    # second (its first pivot tiny), sound again for the third.
    good = canonical(sp.csc_matrix(np.full((3, 3), 1.0) + 3.0 * np.eye(3)), dtype)
    bad = good.copy()
    bad.data = bad.data.copy()
    bad.data[0] = 1e-7
    f = getattr(tovik, route + "_factor")(*args(good))
    assert f.diagnostics()["numeric"]["stability"] == "proven"
    for m, unstable in ((bad, True), (good, False)):
        f.refactor(m.data)
        assert judged_unstable(f) == unstable
        assert (f.diagnostics()["numeric"]["stability"] == "proven") != unstable
        later_solves_keep_the_promise(f, m, dtype, count=3)


def test_a_drop_tolerance_leaves_the_verdict_to_the_first_solves():
    a = canonical(lap2(20) + 0.5 * sp.identity(400))
    f = tovik.lu_factor(*args(a), drop_tol=1e-3)
    assert f.diagnostics()["numeric"]["stability"] == "open"
    b = rhs(400, np.float64)
    f.solve(b)
    assert f.diagnostics()["solves"]["first_measured"] == 1
