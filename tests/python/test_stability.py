"""The stability figure of a factor (diagnostics()["numeric"]: rho and its
verdict per direction): factors it flags whatever their first right-hand
sides hold, factors it proves whose solves stay plain, and refactors judged
anew. Later solves are measured independently, in extended precision."""

import numpy as np
import pytest
import scipy.sparse as sp

import sweep_cases
import tovik
from supernodal_cases import (args, backward_error, canonical, conductance_circuit, exact_backward_error,
                              exact_residual, lap2, normwise_error, read, rhs)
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
    a = far_apart()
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
    """Flagged: by its figure, or by its own growth where the figure leaves it open."""
    return f.diagnostics()["numeric"]["stability"] == "flagged"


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




# ------------------------------------------- what the proof covers: lifted pivots


def near_block(scale):
    """scale [[1, 1], [1, 1 + 1e-7]]: a sound second pivot of 1e-7 however
    far the scale takes the entries from 1."""
    return canonical(sp.csc_matrix(scale * np.array([[1.0, 1.0], [1.0, 1.0 + 1e-7]])))


def extended_both(f, a, dtype, count=4, seed=3):
    """The largest normwise backward error (extended precision, against a's
    values) of count solves and transposed solves of b = A x, x normal."""
    rng = np.random.default_rng(seed)
    at = canonical(a.T, dtype)
    worst = 0.0
    for _ in range(count):
        x = rng.standard_normal(a.shape[0]).astype(dtype)
        b = (a @ x).astype(dtype)
        bt = (at @ x).astype(dtype)
        worst = max(worst, extended_normwise(a, f.solve(b), b), extended_normwise(at, f.solve_transpose(bt), bt))
    return worst


SCALES = [1e8, 1e10, 1e12, 1e16, 1e-8, 1e-10, 1e-12, 1e-16]


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("route", ["lu", "ldlt", "ldlt-identity"])
def test_a_force_accept_floor_in_the_scaled_units_lifts_no_sound_pivot(route, scale):
    # The floor was taken from the caller's values (at least 2^-52): far
    # above the scaled pivots, or above the pivot of entries far below 1.
    a = near_block(scale)
    if route == "lu":
        f = tovik.lu_factor(*args(a), force_accept=True)
    else:
        kw = {"scaling": "identity"} if route == "ldlt-identity" else {}
        f = tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc"))), force_accept=True, **kw)
    assert f.n_perturbed == 0
    assert extended_both(f, a, np.float64) <= BOUND[np.float64]


def test_the_grid_times_1e16_lifts_no_pivot_under_force_accept():
    a = canonical(lap2(5) * 1e16)
    f = tovik.lu_factor(*args(a), force_accept=True)
    assert f.n_perturbed == 0 and f.diagnostics()["numeric"]["stability"] == "proven"
    assert extended_both(f, a, np.float64) <= BOUND[np.float64]


def near_singular_beside_grid(scale, dtype, eps):
    # [[1, 1], [1, 1 + eps]] beside a grid: its second pivot is lifted (by
    # force_accept where eps = 0, by static pivoting where eps is below its
    # floor), the factor is one of a nearby matrix. b = A x is consistent.
    block = np.array([[1.0, 1.0], [1.0, 1.0 + eps]])
    return canonical(scale * sp.block_diag((block, lap2(4) + 0.5 * sp.identity(16))), dtype)


LIFTING = {
    "lu-force": (0.0, lambda a: tovik.lu_factor(*args(a), force_accept=True)),
    "ldlt-force": (0.0, lambda a: tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc"))), force_accept=True)),
    "ldlt-static": (1e-12, lambda a: tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc"))))),
}


@pytest.mark.parametrize("scale", [1e8, 1e16, 1e-8, 1e-16])
@pytest.mark.parametrize("route", list(LIFTING))
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_a_factor_with_a_lifted_pivot_is_never_proven(dtype, route, scale):
    eps, make = LIFTING[route]
    if eps and dtype in (np.float32, np.complex64):
        eps = 1e-6  # below single precision's floor too
    a = near_singular_beside_grid(scale, dtype, eps)
    f = make(a)
    assert f.n_perturbed >= 1
    numeric = f.diagnostics()["numeric"]
    assert numeric["stability"] == "flagged"
    rng = np.random.default_rng(4)
    at = canonical(a.T, dtype)
    for op, solve in ((a, f.solve), (at, f.solve_transpose)):
        x = rng.standard_normal(a.shape[0]).astype(dtype)
        b = (op @ x).astype(dtype)
        assert backward_error(op, solve(b), b) <= BOUND[dtype]
    d = f.diagnostics()
    assert d["numeric"]["stability_transpose"] == "flagged" and d["solves"]["checked"] == 2
    assert any("pivots were lifted" in w for w in d["warnings"]), d["warnings"]


# --------------------- what the proof covers: a single-precision factor of double data

MIXED_ROUTES = {
    "lu": lambda a, low: tovik.lu_factor(*args(a), factor_dtype=low),
    "analyze_lu": lambda a, low: tovik.analyze_lu(*args(a)).factor(a.data, factor_dtype=low),
    "ldlt": lambda a, low: tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc"))), factor_dtype=low),
}
MIXED_DTYPES = {np.float64: "float32", np.complex128: "complex64"}


def mixed(route, a):
    return MIXED_ROUTES[route](a, MIXED_DTYPES[a.dtype.type])


def grid25(scale, dtype):
    a = canonical((lap2(5) + 0.5 * sp.identity(25)) * scale, dtype)
    return canonical(a * (0.6 + 0.8j), dtype) if np.iscomplexobj(a.data) else a


def normal(rng, shape, dtype):
    v = rng.standard_normal(shape)
    return v + 1j * rng.standard_normal(shape) if np.iscomplexobj(np.zeros(1, dtype)) else v
SINGLE_BOUND = 2.0**-17


def kept_or_refused(call, a, b):
    """The normwise backward error (extended precision, against the double
    values) of call()'s solution of a x = b, or 0 for a clear refusal."""
    try:
        x = call()
    except RuntimeError as e:
        assert str(e).startswith("solve: "), str(e)
        return 0.0
    if x.ndim == 2:
        return max(extended_normwise(a, x[:, j], b[:, j]) for j in range(x.shape[1]))
    return extended_normwise(a, x, b)


@pytest.mark.parametrize("scale", [1e-44, 1e-41])
@pytest.mark.parametrize("route", list(MIXED_ROUTES))
@pytest.mark.parametrize("dtype", list(MIXED_DTYPES), ids=lambda d: np.dtype(d).name)
def test_a_demotion_below_the_single_range_is_counted(dtype, route, scale):
    # Entries that the demotion takes below float32's normal range keep a few
    # bits: the figure's below-range term counts what they lost, and the
    # solves are checked against the double values.
    a = grid25(scale, dtype)
    f = mixed(route, a)
    assert f.factor_dtype == MIXED_DTYPES[dtype]
    assert f.diagnostics()["numeric"]["stability"] == "flagged"
    rng = np.random.default_rng(6)
    at = canonical(a.T, dtype)
    for _ in range(3):
        x = normal(rng, 25, dtype)
        b, bt = a @ x, at @ x
        assert kept_or_refused(lambda: f.solve(b), a, b) <= SINGLE_BOUND
        assert kept_or_refused(lambda: f.solve_transpose(bt), at, bt) <= SINGLE_BOUND


@pytest.mark.parametrize("big,small", [(1e25, 1e-18), (1e30, 1e-12), (1e-20, 1e-60)])
@pytest.mark.parametrize("route", list(MIXED_ROUTES))
@pytest.mark.parametrize("dtype", list(MIXED_DTYPES), ids=lambda d: np.dtype(d).name)
def test_a_single_precision_factor_checks_b_and_x_in_its_own_range(dtype, route, big, small):
    # x = A^-1 b lies below float32's normal range (or b does) though both
    # are normal doubles: the solve narrows them, so it is measured in the
    # factor's range and checked, whatever the verdict.
    a = grid25(big, dtype)
    f = mixed(route, a)
    rng = np.random.default_rng(8)
    at = canonical(a.T, dtype)
    b = normal(rng, 25, dtype) * small
    bb = normal(rng, (25, 3), dtype) * small
    assert kept_or_refused(lambda: f.solve(b), a, b) <= SINGLE_BOUND
    assert kept_or_refused(lambda: f.solve_transpose(b), at, b) <= SINGLE_BOUND
    assert kept_or_refused(lambda: f.solve_many(bb), a, bb) <= SINGLE_BOUND
    # Later calls of the same kind too (the first ones judged the factor).
    assert kept_or_refused(lambda: f.solve(2 * b), a, 2 * b) <= SINGLE_BOUND


# ------------------------------------------ what the proof covers: entries dropped by drop_tol


def dropping(n, dtype, t):
    """Entries -t beside entries near 1, which a drop tolerance of about
    10^4 t removes: n = 3, one in column 1; else a tridiagonal matrix with
    them in columns 1, 14 and 34. The probe's solution is small in those
    columns, so the probe and a first b = A e_0 pass where b = A e_1 or A 1
    miss by about t / ||A||."""
    if n == 3:
        a = sp.csc_matrix(np.array([[1.85, -t, 1.0], [0.0, 1.94, 0.0], [0.3, 0.5, 1.0]]))
    else:
        a = sp.diags([0.5 * np.ones(n - 1), 2.0 + 0.01 * np.arange(n), 0.6 * np.ones(n - 1)], [-1, 0, 1], format="lil")
        for c in (1, 14, 34):
            a[(c + 5) % n, c] = -t
    return canonical(a, dtype)


# (values, factor dtype): the four own types and the single-precision factors of double data.
DROP_TYPES = [(np.float64, None), (np.complex128, None), (np.float32, None), (np.complex64, None),
              (np.float64, "float32"), (np.complex128, "complex64")]
# Each route factors the values a with drop_tol (LDL^T: the lower triangle of
# folded(a)); it gives the factor and the matrix it solves with.
DROP_ROUTES = {
    "lu": lambda a, low, tol: (tovik.lu_factor(*args(a), drop_tol=tol, factor_dtype=low), a),
    "analyze_lu": lambda a, low, tol: (tovik.analyze_lu(*args(a)).factor(a.data, drop_tol=tol, factor_dtype=low), a),
    "auto": lambda a, low, tol: (tovik.auto_factor(*args(a), supernodal_flops_per_entry=0.0, drop_tol=tol), a),
    "ldlt": lambda a, low, tol: (lambda s: (tovik.ldlt_factor(*args(canonical(sp.tril(s), a.dtype)), drop_tol=tol,
                                                             factor_dtype=low), s))(folded(a)),
}


def folded(a):
    """The symmetric matrix whose lower triangle is a's with its upper one folded onto it."""
    low = sp.tril(a) + sp.triu(a, 1).T
    return canonical(low + sp.tril(low, -1).T, a.dtype)


def drop_case(n, dtype, low):
    """The values, the tolerance that drops their small entries and the bound of the factor's type."""
    single = low is not None or dtype in (np.float32, np.complex64)
    t, tol = (5.8e-4, 1e-2) if single else (5.8e-10, 1e-5)
    return dropping(n, dtype, t), tol, SINGLE_BOUND if single else BOUND[dtype]


@pytest.mark.parametrize("n", [3, 40])
@pytest.mark.parametrize("route", list(DROP_ROUTES))
@pytest.mark.parametrize("dtype,low", DROP_TYPES, ids=lambda v: np.dtype(v).name if v is not None else "own")
def test_a_factor_whose_entries_were_dropped_checks_every_solve(dtype, low, route, n):
    # Dropped entries make the factor one of a nearby matrix: no first solve
    # or probe vouches for the next right-hand side, so both directions are
    # flagged from the factorization on, and every solve kind returns x
    # within the bound of the factor's type (measured here in extended
    # precision against the values) or refuses.
    if route == "auto" and low is not None:
        pytest.skip("the automatic path factors in the values' own type")
    a, tol, bound = drop_case(n, dtype, low)
    f, m = DROP_ROUTES[route](a, low, tol)
    d = f.diagnostics()
    assert d["numeric"]["dropped"] > 0
    assert d["numeric"]["stability"] == d["numeric"]["stability_transpose"] == "flagged"
    assert any("dropped by drop_tol" in w for w in d["warnings"]), d["warnings"]
    mt = canonical(m.T, dtype)
    rng = np.random.default_rng(2)
    xs = [np.eye(n)[0], np.eye(n)[1], np.ones(n), normal(rng, n, dtype)]
    for x in (v.astype(dtype) for v in xs):
        b, bt = (m @ x).astype(dtype), (mt @ x).astype(dtype)
        assert kept_or_refused(lambda: f.solve(b), m, b) <= bound
        assert kept_or_refused(lambda: f.solve_transpose(bt), mt, bt) <= bound
    bb = np.stack([m @ xs[1], m @ xs[2]], axis=1).astype(dtype)
    assert kept_or_refused(lambda: f.solve_many(bb), m, bb) <= bound
    assert f.diagnostics()["solves"]["checked"] >= 1


@pytest.mark.parametrize("route", list(DROP_ROUTES))
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_a_drop_tolerance_that_drops_nothing_changes_nothing(dtype, route):
    # No entry lies below the tolerance: the factor, its figure and verdicts,
    # and how its solves run are those of the factor made without one.
    a = canonical(lap2(8) + 0.5 * sp.identity(64) + 0.25 * sp.eye(64, k=3), dtype)
    handles = [DROP_ROUTES[route](a, None, tol)[0] for tol in (None, 1e-30)]
    b = rhs(64, dtype)
    for f in handles:
        f.solve(b)
        f.solve_transpose(b)
        f.solve(2 * b)
    plain, dropped = (f.diagnostics() for f in handles)
    assert dropped["numeric"]["dropped"] == 0
    assert dropped["numeric"] == plain["numeric"]
    strip = ("wall_ms",)
    assert {k: v for k, v in dropped["solves"].items() if k not in strip} == \
        {k: v for k, v in plain["solves"].items() if k not in strip}
    assert dropped["warnings"] == plain["warnings"]


def test_refactor_counts_the_dropped_entries_of_its_own_values():
    # The count and the verdicts are the latest factorization's: as a fresh
    # factor of the same values reports them.
    small, _, _ = drop_case(40, np.float64, None)
    large = canonical(small.copy())
    large.data[np.abs(large.data) < 1e-6] = 0.3
    f = tovik.auto_factor(*args(small), supernodal_flops_per_entry=0.0, drop_tol=1e-5)
    for values in (large, small, large):
        f.refactor(values.data)
        fresh = tovik.auto_factor(*args(values), supernodal_flops_per_entry=0.0, drop_tol=1e-5)
        assert f.diagnostics()["numeric"] == fresh.diagnostics()["numeric"]
    assert f.diagnostics()["numeric"]["dropped"] < 9  # the small entries kept
    f.refactor(small.data)
    assert f.diagnostics()["numeric"]["dropped"] >= 3
    assert f.diagnostics()["numeric"]["stability_transpose"] == "flagged"


def test_a_refusal_counts_the_entries_dropped():
    # A tolerance that leaves little of the factor: refinement and GMRES
    # cannot reach the bound within the budget, and the refusal says why.
    a = canonical(lap2(20) - 0.3 * sp.eye(400, k=1))
    f = tovik.lu_factor(*args(a), drop_tol=0.9)
    dropped = f.diagnostics()["numeric"]["dropped"]
    with pytest.raises(RuntimeError, match=f"{dropped} entries were dropped by drop_tol"):
        f.solve(np.ones(400))


def test_a_factor_with_dropped_entries_preconditions_gmres_plainly():
    # As a Krylov preconditioner each application is one plain solve: none
    # of them is checked, and GMRES converges on the matrix itself.
    a = canonical(lap2(20) - 0.3 * sp.eye(400, k=1))
    f = tovik.lu_factor(*args(a), drop_tol=0.1)
    assert f.diagnostics()["numeric"]["dropped"] > 0
    b = rhs(400, np.float64)
    r = f.gmres(b)
    assert r.converged
    assert normwise_error(a, r.x, b) <= 1e-7
    assert "checked" not in f.diagnostics()["solves"]


@pytest.mark.parametrize("route", ["lu", "analyze_lu", "ldlt"])
@pytest.mark.parametrize("dtype", list(MIXED_DTYPES), ids=lambda d: np.dtype(d).name)
def test_a_checked_single_precision_factor_answers_within_its_own_bound(dtype, route):
    # A 20^2 grid plus 0.5 I with every other column scaled by 1e-39 (for
    # LDL^T every other row and column by 1e-20): the single-precision
    # factor lifts about 200 pivots, GMRES needs most of a column's budget to
    # mend them, and its checked solves end near 1e-10, above the double
    # bound but far within the factor's own: they return x, as every solve
    # kind does. A block of columns answers as its columns one by one, at no
    # more cost, each column having what it would alone.
    n = 400
    s = np.ones(n)
    grid = lap2(20) + 0.5 * sp.identity(n)
    if route == "ldlt":
        s[::2] = 1e-20
        a = canonical(sp.diags(s) @ grid @ sp.diags(s), dtype)
    else:
        s[::2] = 1e-39
        a = canonical(grid @ sp.diags(s), dtype)
    f = mixed(route, a)
    assert f.diagnostics()["numeric"]["perturbed"] > 100
    rng = np.random.default_rng(9)
    for b in (normal(rng, n, dtype), np.ones(n, dtype), a @ normal(rng, n, dtype)):
        x = f.solve(b)
        assert backward_error(a, x, b) <= SINGLE_BOUND
    bb = normal(rng, (n, 3), dtype)
    before = f.diagnostics()["solves"]["refine_steps"]
    xx = f.solve_many(bb)
    block = f.diagnostics()["solves"]["refine_steps"] - before
    for j in range(3):
        assert backward_error(a, xx[:, j], bb[:, j]) <= SINGLE_BOUND, j
    before = f.diagnostics()["solves"]["refine_steps"]
    for j in range(3):
        assert backward_error(a, f.solve(np.ascontiguousarray(bb[:, j])), bb[:, j]) <= SINGLE_BOUND, j
    alone = f.diagnostics()["solves"]["refine_steps"] - before
    assert 0 < block <= alone, (block, alone)
    assert f.diagnostics()["solves"]["checked"] == 7


# ------------------------------------------------ one verdict, from the figure first


@pytest.mark.parametrize("n", [3000, 30000])
@pytest.mark.parametrize("route", ["klu", "auto", "lu"])
def test_circuits_whose_growth_only_the_factor_units_show_solve_plain(route, n):
    # Conductances 10^+-3 on the columns: KLU's multipliers reach about 1000
    # in its own units (its growth figures trip), none in the matrix's; the
    # figure proves both directions, so no solve is measured or checked.
    a = conductance_circuit(n, 7)
    f = factor(route, a)
    d = f.diagnostics()
    if route != "lu":
        assert any(w.startswith("threshold pivoting: multipliers up to ") for w in d["warnings"]), d["warnings"]
    # LU's longest fronts at n = 30,000 leave its proof open: its first
    # solves are measured, none is checked.
    proven = ("proven",) if route != "lu" or n < 30000 else ("proven", "open")
    assert d["numeric"]["stability"] in proven
    rng = np.random.default_rng(1)
    at = canonical(a.T)
    b, bb = rng.standard_normal(n), rng.standard_normal((n, 2))
    assert normwise_error(a, f.solve(b), b) <= BOUND[np.float64]
    assert normwise_error(at, f.solve_transpose(b), b) <= BOUND[np.float64]
    xx = f.solve_many(bb)
    assert max(normwise_error(a, xx[:, j], bb[:, j]) for j in range(2)) <= BOUND[np.float64]
    d = f.diagnostics()
    assert d["numeric"]["stability_transpose"] in proven
    assert "checked" not in d["solves"]
    if proven == ("proven",):
        assert "first_measured" not in d["solves"]


def refactor_handles(a):
    flag = tovik.Interrupt()
    return {"klu": tovik.klu_factor(*args(a), interrupt=flag), "auto": tovik.auto_factor(*args(a), interrupt=flag)}, flag


@pytest.mark.parametrize("route", ["klu", "auto"])
def test_no_verdict_survives_a_refactor_that_failed_or_was_interrupted(route):
    a = conductance_circuit(300, 2)
    handles, flag = refactor_handles(a)
    f = handles[route]
    f.solve_transpose(np.ones(300))
    numeric = f.diagnostics()["numeric"]
    assert numeric["stability"] == numeric["stability_transpose"] == "proven" and numeric["rho"] >= 1
    gone = {"rho": None, "rho_transpose": None, "stability": None, "stability_transpose": None}
    flag.cancel()
    with pytest.raises(RuntimeError, match="interrupted by the caller's flag"):
        f.refactor(a.data * 1.5)
    assert {k: f.diagnostics()["numeric"][k] for k in gone} == gone
    flag.reset()
    f.refactor(a.data)
    assert f.diagnostics()["numeric"]["stability"] == "proven"
    bad = a.data.copy()
    bad[0] = np.nan
    with pytest.raises((RuntimeError, ValueError)):
        f.refactor(bad)
    assert {k: f.diagnostics()["numeric"][k] for k in gone} == gone
    f.refactor(a.data)
    assert f.diagnostics()["numeric"]["stability"] == "proven"


def far_apart(n=150, seed=0):
    rng = np.random.default_rng(seed)
    return canonical(sp.csc_matrix(rng.standard_normal((n, n)) * 10.0 ** rng.uniform(-12, 12, (n, n))))


@pytest.mark.parametrize("route", ["lu", "klu", "auto"])
def test_a_factor_its_growth_checks_shows_its_verdict(route):
    # Growth in the matrix's units (LU's in its own too): "flagged" and rho
    # in both directions, where factors whose growth checked their solves
    # showed none.
    a = sweep_cases.growth_core(40, "ones") if route == "lu" else far_apart()
    f = factor(route, a)
    if route == "lu":
        assert any(w.startswith("static pivoting: ") for w in f.diagnostics()["warnings"])
    f.solve_transpose(rhs(a.shape[0], np.float64))
    numeric = f.diagnostics()["numeric"]
    assert numeric["stability"] == numeric["stability_transpose"] == "flagged"
    assert numeric["rho"] > 64 and numeric["rho_transpose"] > 64


# ------------------------------------------ the measure itself: rows of many small terms


def many_small(kind, dtype):
    """A row of many terms of 0.9 u beside terms near 1 (u the unit roundoff
    of dtype; 40,000 of them in double, 600 in single), whose plain sums lose
    every small term: "row": row 0 holds 1 on the diagonal and the small
    entries beside it, the other rows the identity (b = A 1 rounded once;
    x_0 = b_0, the answer a plain measure passes, misses the bound by about
    2x); "hub": the graph Laplacian plus I of a star whose hub joins its
    leaves by the small weights (b = 1, and x = 1 is exact, which a plain
    measure refuses). Complex types scale the matrix by 0.6 + 0.8i."""
    single = dtype in (np.float32, np.complex64)
    k = 600 if single else 40000
    w = 0.9 * np.finfo(dtype).eps / 2
    n = k + 1
    leaves = np.arange(1, n)
    if kind == "row":
        rows = np.r_[np.arange(n), np.zeros(k, dtype=int)]
        cols = np.r_[np.arange(n), leaves]
        vals = np.r_[np.ones(n), np.full(k, w)]
    else:
        rows = np.r_[np.arange(n), np.zeros(k, dtype=int), leaves]
        cols = np.r_[np.arange(n), leaves, np.zeros(k, dtype=int)]
        vals = np.r_[1.0 + k * w, np.full(k, 1.0 + w), np.full(2 * k, -w)]
    a = sp.csc_matrix((vals, (rows, cols)), shape=(n, n))
    if np.iscomplexobj(np.zeros(1, dtype)):
        a = a * (0.6 + 0.8j)
    return canonical(a, dtype)


def droppable(a):
    """a with entries -t below the diagonal in a few columns of leaves, which
    drop_case's tolerance removes."""
    single = a.dtype in (np.float32, np.complex64)
    n = a.shape[0]
    extra = sp.csc_matrix((np.full(3, -(5.8e-4 if single else 5.8e-10)), ([6, 19, 39], [1, 14, 34])), shape=(n, n))
    return canonical(a + extra, a.dtype)


def symmetric(a):
    """a where it is symmetric, else the matrix folded from it."""
    return a if (a - a.T).nnz == 0 else folded(a)


# Each route factors a (LDL^T: symmetric(a)) and gives the factor and the
# matrix it solves with; "lu-drop" drops the small entries (a factor of a
# nearby matrix: every solve of it is checked).
SMALL_ROUTES = {
    "lu": lambda a: (tovik.lu_factor(*args(a)), a),
    "lu-drop": lambda a: (lambda d: (tovik.lu_factor(*args(d), drop_tol=1e-2 if d.dtype in (np.float32, np.complex64)
                                                   else 1e-5), d))(droppable(a)),
    "klu": lambda a: (tovik.klu_factor(*args(a)), a),
    "auto": lambda a: (tovik.auto_factor(*args(a)), a),
    "ldlt": lambda a: (lambda s: (tovik.ldlt_factor(*args(canonical(sp.tril(s), a.dtype))), s))(symmetric(a)),
}


@pytest.mark.parametrize("kind", ["row", "hub"])
@pytest.mark.parametrize("route", list(SMALL_ROUTES))
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_rows_of_many_small_terms_are_measured_exactly(dtype, route, kind):
    # The residual that judges an answer keeps the small terms: no x above
    # the bound passes a first call's measure or a checked solve (measured
    # here with rows summed exactly), and an exact x is not refused. The
    # first calls of both directions and of a block, each on a new factor;
    # the later solves of the factor whose every solve is checked.
    a = many_small(kind, dtype)
    n = a.shape[0]
    ones = np.ones(n, dtype=dtype)
    bound = BOUND[dtype]

    def first(call):
        f, m = SMALL_ROUTES[route](a)
        if route == "lu-drop":
            assert f.diagnostics()["numeric"]["dropped"] > 0
        mt = canonical(m.T, dtype)
        # (the star's Laplacian is symmetric: 1 solves both directions)
        b = ones if kind == "hub" else (m @ ones).astype(dtype)
        bt = ones if kind == "hub" else (mt @ ones).astype(dtype)
        return call(f, m, mt, b, bt)

    def within(x, m, b):
        assert exact_backward_error(m, x, b, dtype) <= bound

    def normwise_within(x, m, b):
        r = np.abs(exact_residual(m, x, b)).max()
        norm = abs(m).astype(np.float64).sum(axis=1).max()
        assert r <= bound * (norm * np.abs(x).max() + np.abs(b).max())

    def later(solve, m, b):
        within(solve(b), m, b)
        # Later solves of other right-hand sides: every one checked on the
        # drop_tol factor; on the others the faint entries, which a solve may
        # drop whole with one sign whatever b (after the first call of b, 5 b
        # missed by 1.7 times in double, 1.6 times in single), keep the
        # normwise promise.
        for s in (5, -1.5):
            x = solve(s * b)
            if route == "lu-drop":
                within(x, m, s * b)
            normwise_within(x, m, s * b)

    first(lambda f, m, mt, b, bt: later(f.solve, m, b))
    first(lambda f, m, mt, b, bt: later(f.solve_transpose, mt, bt))

    def block(f, m, mt, b, bt):
        bb = np.stack([b, 3 * b], axis=1)
        xx = f.solve_many(bb)
        for j in range(2):
            within(xx[:, j], m, bb[:, j])
    first(block)
