"""Indefinite and saddle-point matrices whose pivots cannot all be found inside
the supernodes: every route returns a solution of small componentwise
backward error, or refuses a singular matrix with a clear error."""

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovik
from supernodal_cases import args, backward_error, canonical, errors_of, lap2, lap3, rhs, wide

BOUND = {np.float64: 1e-12, np.complex128: 1e-12, np.float32: 1e-5, np.complex64: 1e-5}


def shifted(lap, k, s):
    a = lap(k)
    return canonical(a + s * sp.identity(a.shape[0]))


def laplacian(n, seed, random_weights):
    """A connected graph Laplacian plus the identity: integer weights (a path
    and a few chords) or random ones."""
    rng = np.random.default_rng(seed)
    i = np.concatenate([np.arange(n - 1), rng.integers(0, n, 2 * n)])
    j = np.concatenate([np.arange(1, n), rng.integers(0, n, 2 * n)])
    keep = i != j
    i, j = i[keep], j[keep]
    w = rng.uniform(0.5, 2.0, i.size) if random_weights else np.ones(i.size)
    adj = sp.coo_matrix((w, (i, j)), shape=(n, n))
    adj = adj + adj.T
    return canonical(sp.diags(np.asarray(adj.sum(axis=1)).ravel() + 1.0) - adj)


def saddle(n, m, seed, random_k, random_b, complex_values=False):
    """[[K, B^T], [B, 0]] with m constraint rows of three entries each."""
    rng = np.random.default_rng(seed)
    k = laplacian(n, seed, random_k)
    rows = np.repeat(np.arange(m), 3)
    cols = np.concatenate([rng.choice(n, 3, replace=False) for _ in range(m)])
    vals = rng.uniform(-1, 1, 3 * m) if random_b else rng.choice([-1.0, 1.0], 3 * m)
    b = sp.coo_matrix((vals, (rows, cols)), shape=(m, n)).tocsc()
    if complex_values:
        k = k + 1j * sp.diags(rng.uniform(0.1, 0.5, n))
        b = b + 1j * sp.coo_matrix((rng.uniform(-1, 1, 3 * m), (rows, cols)), shape=(m, n)).tocsc()
    return canonical(sp.bmat([[k, b.T], [b, None]]))


def helmholtz(k, kappa2):
    h = 1.0 / (k + 1)
    a = lap2(k) / h**2
    return canonical(a - kappa2 * sp.identity(a.shape[0]))


def random_indefinite(n, seed):
    """Sparse symmetric with diagonals of both signs, a third of them zero."""
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=3.0 / n, random_state=rng, data_rvs=lambda c: rng.uniform(-1, 1, c))
    d = rng.choice([-1.0, 1.0], n) * rng.uniform(0.5, 2.0, n)
    d[rng.random(n) < 1 / 3] = 0.0
    return canonical(a + a.T + sp.diags(d) + sp.eye(n, k=1) + sp.eye(n, k=-1))


FAMILIES = {
    "lap2-2": lambda: shifted(lap2, 30, -2.0),
    "lap2-3": lambda: shifted(lap2, 30, -3.0),
    "lap2-5": lambda: shifted(lap2, 30, -5.0),
    "lap3-2": lambda: shifted(lap3, 9, -2.0),
    "lap3-3": lambda: shifted(lap3, 9, -3.0),
    "lap3-4.5": lambda: shifted(lap3, 9, -4.5),
    "kkt-int": lambda: saddle(400, 60, 1, False, False),
    "kkt-rand": lambda: saddle(400, 60, 2, True, True),
    "kkt-mixed": lambda: saddle(300, 90, 3, False, True),
    "helmholtz": lambda: helmholtz(30, 200.0),
    "random": lambda: random_indefinite(500, 4),
}
REAL32 = {"lap2-2", "lap2-3", "lap2-5", "lap3-2", "lap3-3", "lap3-4.5"}
CASES = [(f, np.float64) for f in FAMILIES] + [(f, np.float32) for f in sorted(REAL32)]
CASES += [("kkt-complex", np.complex128), ("kkt-complex-int", np.complex128)]
FAMILIES["kkt-complex"] = lambda: saddle(300, 50, 5, True, True, True)
FAMILIES["kkt-complex-int"] = lambda: saddle(300, 50, 6, False, False, True)


def factor(route, a):
    if route == "ldlt":
        return tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc"))))
    return {"lu": tovik.lu_factor, "auto": tovik.auto_factor, "klu": tovik.klu_factor}[route](*args(a))


@pytest.mark.parametrize("route", ["ldlt", "lu", "auto"])
@pytest.mark.parametrize("family,dtype", CASES, ids=[f"{f}-{np.dtype(d).name}" for f, d in CASES])
def test_default_solves_meet_the_bound(family, dtype, route):
    a = canonical(FAMILIES[family](), dtype)
    n = a.shape[0]
    bound = BOUND[dtype]
    b = rhs(n, dtype)
    # The bar: SciPy's splu solves it (in double), so the matrix is not singular.
    ref = spla.splu(sp.csc_matrix(a, dtype=wide(dtype))).solve(b.astype(wide(dtype)))
    assert backward_error(a, ref, b) < 1e-12
    f = factor(route, a)
    x = f.solve(b)
    assert x.dtype == dtype and backward_error(a, x, b) <= bound
    if dtype in (np.float64, np.complex128):
        assert np.linalg.norm(x - ref) <= 1e-6 * np.linalg.norm(ref)
    xt = f.solve_transpose(b)
    assert backward_error(sp.csc_matrix(a.T), xt, b) <= bound
    bb = rhs(n, dtype, seed=11, cols=3)
    xx = f.solve_many(bb)
    for j in range(3):
        assert backward_error(a, xx[:, j], bb[:, j]) <= bound
    d = f.diagnostics()
    if route != "klu" and f.n_perturbed > 0:
        # A perturbed pivot makes every solve checked, and the report says so.
        assert d["numeric"]["perturbed"] == f.n_perturbed
        assert any(w.startswith("static pivoting: ") for w in d["warnings"])
        assert d["solves"]["checked"] == 3 and d["solves"]["sparse_backward_error"] <= bound


def test_cancelling_shifts_are_perturbed_and_refined():
    # The shapes the default once got wrong: a perturbed pivot or large
    # multipliers, then refinement steps, all reported.
    for a in (shifted(lap2, 30, -2.0), shifted(lap2, 30, -5.0), saddle(400, 60, 1, False, False)):
        f = tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc"))))
        d = f.diagnostics()
        assert any(w.startswith("static pivoting: ") for w in d["warnings"])
        b = rhs(a.shape[0], np.float64)
        x = f.solve(b)
        s = f.diagnostics()["solves"]
        assert s["checked"] == 1 and s["sparse_backward_error"] == pytest.approx(backward_error(a, x, b), rel=0.5, abs=1e-16)
        assert s["sparse_backward_error"] <= 1e-12


def test_well_pivoted_factors_stay_unchecked():
    # Nothing perturbed, no large multipliers: the solves are the plain ones,
    # with no backward-error keys in the report.
    a = canonical(lap2(20) + 0.5 * sp.identity(400))
    for f in (tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc")))), tovik.lu_factor(*args(a))):
        b = rhs(400, np.float64)
        f.solve(b)
        d = f.diagnostics()
        assert f.n_perturbed == 0 and not d["warnings"]
        assert "checked" not in d["solves"] and d["solves"]["refine_steps"] == 0


def singular_cases():
    lap = shifted(lap2, 12, -2.0).tolil()
    lap[5, :] = 0
    lap[:, 5] = 0
    zero_row_col = canonical(lap)
    dup = saddle(100, 10, 7, False, False).tolil()
    dup[101, :] = dup[100, :]
    dup[:, 101] = dup[:, 100]
    return {"zero-row-col": zero_row_col, "ones": canonical(np.ones((4, 4))), "duplicate-constraint": canonical(dup)}


ZERO_ROW_COL_TEXT = ("matrix is structurally singular (incomplete column-row matching): "
                     "column 5 has no entries (structural rank 143 of 144, singular "
                     "whatever the values)")


@pytest.mark.parametrize("name", ["zero-row-col", "ones", "duplicate-constraint"])
@pytest.mark.parametrize("route", ["ldlt", "lu", "auto"])
def test_singular_matrices_are_refused(name, route):
    a = singular_cases()[name]
    with pytest.raises(RuntimeError):
        spla.splu(a)

    def run():
        factor(route, a).solve(rhs(a.shape[0], np.float64))

    kind, text = errors_of(run)
    assert kind is RuntimeError
    # A pattern singular whatever its values is refused by the analysis.
    if name == "zero-row-col":
        assert text == ZERO_ROW_COL_TEXT
        return
    # The factorization's own refusal, naming the column, or a checked solve
    # naming the backward error it reached.
    assert (text.startswith("matrix is numerically rank-deficient: column ")
            or text.startswith("numerically singular at column ")
            or text.startswith("solve: the sparse backward error reached is ")), text


def test_preconditioner_floor_keeps_plain_solves():
    # An explicit floor is a preconditioner: perturbed pivots, no checking.
    a = shifted(lap2, 30, -3.0)
    f = tovik.lu_factor(*args(a), preconditioner=1e-10)
    assert f.n_perturbed > 0
    f.solve(rhs(a.shape[0], np.float64))
    assert "checked" not in f.diagnostics()["solves"]


# Single-precision members whose perturbed factors are too poor a
# preconditioner for plain corrections (they stall or diverge): the checked
# solves continue with GMRES on the correction equation and meet the bound.
GMRES_FAMILIES = {
    "lap2-60-3": lambda: shifted(lap2, 60, -3.0),
    "lap2-60-5": lambda: shifted(lap2, 60, -5.0),
    "random-300-3": lambda: random_indefinite(300, 3),
}
FAMILIES.update(GMRES_FAMILIES)
GMRES_CASES = [(f, d, r) for f in ("lap2-60-3", "lap2-60-5") for d in (np.float32, np.complex64)
               for r in ("ldlt", "lu", "auto")]
GMRES_CASES += [("random-300-3", d, "ldlt") for d in (np.float32, np.complex64)]


@pytest.mark.parametrize("family,dtype,route", GMRES_CASES,
                         ids=[f"{f}-{np.dtype(d).name}-{r}" for f, d, r in GMRES_CASES])
def test_stalled_refinement_continues_with_gmres(family, dtype, route):
    # solve, solve_transpose and solve_many against splu and the bound.
    test_default_solves_meet_the_bound(family, dtype, route)
    a = canonical(FAMILIES[family](), dtype)
    f = factor(route, a)
    assert f.n_perturbed > 0
    f.solve(rhs(a.shape[0], dtype))
    s = f.diagnostics()["solves"]
    assert s["checked"] == 1 and s["refine_steps"] > 0 and s["sparse_backward_error"] <= BOUND[dtype]


@pytest.mark.parametrize("route", ["ldlt", "lu", "auto"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128, np.complex64])
def test_exactly_singular_grid_is_refused_or_solved_within_the_bound(dtype, route):
    # 81 = 3^4: the 80 x 80 grid shifted by -2 has an exact zero eigenvalue
    # (2 cos(pi/3) twice). A b outside its range has no solution; the
    # checked solves either refuse or return a huge x that solves a matrix
    # within the bound of it (the sparse backward error, measured here
    # independently), as a backward-stable solve of a singular matrix does.
    a = canonical(shifted(lap2, 80, -2.0), dtype)
    b = rhs(a.shape[0], dtype)
    f = factor(route, a)
    try:
        x = f.solve(b)
    except RuntimeError as e:
        assert str(e).startswith("solve: the sparse backward error reached is "), str(e)
    else:
        assert np.all(np.isfinite(x)) and backward_error(a, x, b) <= BOUND[dtype]
        assert f.diagnostics()["solves"]["checked"] >= 1


SMALL_SINGULAR = {
    # k + 1 divisible by 3: the 2D grid shifted by -2 or -6 and the 3D grid
    # shifted by -3 have an exact zero eigenvalue. Their elimination can end
    # on a pivot left by cancellation, nonzero and tiny, with nothing below it.
    "lap2-11-2": lambda: shifted(lap2, 11, -2.0),
    "lap2-14-6": lambda: shifted(lap2, 14, -6.0),
    "lap3-8-3": lambda: shifted(lap3, 8, -3.0),
}


@pytest.mark.parametrize("route", ["ldlt", "lu", "auto", "klu"])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
@pytest.mark.parametrize("family", sorted(SMALL_SINGULAR))
def test_small_singular_grids_never_get_a_wrong_answer(family, dtype, route):
    a = canonical(SMALL_SINGULAR[family](), dtype)
    b = rhs(a.shape[0], dtype)
    for solve, op in ((lambda f: f.solve(b), a), (lambda f: f.solve_transpose(b), sp.csc_matrix(a.T))):
        try:
            x = solve(factor(route, a))
        except RuntimeError as e:
            assert "backward error" in str(e) or "rank-deficient" in str(e), str(e)
        else:
            assert backward_error(op, x, b) <= BOUND[dtype]


@pytest.mark.parametrize("route", ["ldlt", "lu"])
@pytest.mark.parametrize("family", ["lap2-60-3", "random-300-3"])
@pytest.mark.parametrize("dtype,factor_dtype", [(np.float64, "float32"), (np.complex128, "complex64")])
def test_mixed_precision_factors_reach_double_accuracy_through_gmres(family, route, dtype, factor_dtype):
    # A single-precision factor of a double-precision matrix: its perturbed
    # pivots once left the checked solves refused; GMRES preconditioned by
    # the narrowed solves reaches the double-precision bound.
    a = canonical(FAMILIES[family](), dtype)
    n = a.shape[0]
    src = canonical(sp.tril(a, format="csc")) if route == "ldlt" else a
    f = {"ldlt": tovik.ldlt_factor, "lu": tovik.lu_factor}[route](*args(src), factor_dtype=factor_dtype)
    assert f.factor_dtype == factor_dtype
    b = rhs(n, dtype)
    assert backward_error(a, f.solve(b), b) <= 1e-12
    assert backward_error(sp.csc_matrix(a.T), f.solve_transpose(b), b) <= 1e-12
    bb = rhs(n, dtype, seed=11, cols=2)
    xx = f.solve_many(bb)
    for j in range(2):
        assert backward_error(a, xx[:, j], bb[:, j]) <= 1e-12
    s = f.diagnostics()["solves"]
    assert s["checked"] == 3 and s["sparse_backward_error"] <= 1e-12


# The KLU handle: threshold pivoting keeps its pivots inside each block but
# lets multipliers reach 1 / pivot_threshold and the factors grow; a factor
# whose growth passes the limits checks its solves.

KLU_DTYPES = [np.float64, np.float32, np.complex128, np.complex64]
COMPLEX_ONLY = {"kkt-complex", "kkt-complex-int"}
KLU_CASES = [(f, d) for f in FAMILIES for d in KLU_DTYPES if f not in COMPLEX_ONLY or np.iscomplexobj(d(0))]
CHECKED_TEXT = "solve: the sparse backward error reached is "


def klu_checked(f):
    # Growth of the pivots, or of the factor's magnitudes against the matrix's.
    return any(w.startswith("threshold pivoting: ") or "stability figure" in w for w in f.diagnostics()["warnings"])


@pytest.mark.parametrize("family,dtype", KLU_CASES, ids=[f"{f}-{np.dtype(d).name}" for f, d in KLU_CASES])
def test_klu_solves_meet_the_bound_or_refuse(family, dtype):
    a = canonical(FAMILIES[family](), dtype)
    n = a.shape[0]
    bound = BOUND[dtype]
    b = rhs(n, dtype)
    bb = rhs(n, dtype, seed=11, cols=3)
    f = tovik.klu_factor(*args(a))
    checked = klu_checked(f)
    at = sp.csc_matrix(a.T)
    runs = [(lambda: f.solve(b), [(a, b)]), (lambda: f.solve_transpose(b), [(at, b)]),
            (lambda: f.solve_many(bb), [(a, bb[:, j]) for j in range(3)])]
    for run, systems in runs:
        try:
            x = run()
        except RuntimeError as e:
            # Only a checked factor refuses, only in single precision (every
            # matrix here is solvable in double), naming the error reached.
            assert checked and dtype in (np.float32, np.complex64)
            assert str(e).startswith(CHECKED_TEXT), str(e)
            continue
        x = x.reshape(n, -1)
        for j, (m, rhs_j) in enumerate(systems):
            assert backward_error(m, x[:, j], rhs_j) <= bound
    s = f.diagnostics()["solves"]
    assert ("checked" in s) == checked
    if checked:
        assert s["checked"] == 3


@pytest.mark.parametrize("dtype", KLU_DTYPES)
def test_klu_refuses_singular_matrices(dtype):
    cases = dict(singular_cases())
    # Exactly singular (an eigenvalue 4 - 2 cos(pi/3) - 2 cos(pi/3) - 2 = 0),
    # with pivots left by cancellation.
    cases["lap2-exact"] = shifted(lap2, 80, -2.0)
    for name, m in cases.items():
        a = canonical(m, dtype)
        b = rhs(a.shape[0], dtype)
        try:
            x = tovik.klu_factor(*args(a)).solve(b)
        except RuntimeError as e:
            text = str(e)
            if name == "zero-row-col":
                assert text == ZERO_ROW_COL_TEXT
                continue
            assert text.startswith("numerically singular at column ") or text.startswith(CHECKED_TEXT), text
        else:
            # Pivots left by cancellation rather than zero: a checked solve
            # that reaches the bound, as for the supernodal routes.
            assert name == "lap2-exact", name
            assert backward_error(a, x, b) <= BOUND[dtype]


@pytest.mark.parametrize("dtype", KLU_DTYPES)
def test_klu_tiny_pivots_check_the_solves(dtype):
    # A smaller exactly singular grid: no growth, but pivots left by
    # cancellation. Its solves are checked, so that what they return has a
    # small backward error (a solution of a matrix within rounding of it) or
    # they refuse; unchecked, they returned a backward error near 0.1.
    a = canonical(shifted(lap2, 11, -2.0), dtype)
    assert np.linalg.matrix_rank(a.toarray()) < 121
    f = tovik.klu_factor(*args(a))
    assert klu_checked(f)
    b = rhs(a.shape[0], dtype)
    try:
        assert backward_error(a, f.solve(b), b) <= BOUND[dtype]
    except RuntimeError as e:
        assert str(e).startswith(CHECKED_TEXT), str(e)


@pytest.mark.parametrize("dtype", KLU_DTYPES)
def test_klu_well_behaved_factors_stay_unchecked(dtype):
    # Small multipliers and entries, no tiny pivot: the plain solves, and the
    # report without the check's keys or warning.
    from supernodal_cases import read

    for a in (canonical(lap2(20) + 0.5 * sp.identity(400), dtype), read("bcsstk15").astype(dtype)):
        a = canonical(a)
        n = a.shape[0]
        f = tovik.klu_factor(*args(a))
        b = rhs(n, dtype)
        x = f.solve(b)
        f.solve_transpose(b)
        f.solve_many(rhs(n, dtype, cols=2))
        d = f.diagnostics()
        assert not d["warnings"]
        assert "checked" not in d["solves"] and "backward_error" not in d["solves"]
        assert d["solves"]["refine_steps"] == 0 and d["solves"]["calls"] == 3
        assert backward_error(a, x, b) <= BOUND[dtype]


@pytest.mark.parametrize("dtype", KLU_DTYPES)
def test_klu_refactor_recomputes_the_check(dtype):
    # The positive definite values pivot on the diagonal; replayed in that
    # order, the shifted ones grow; the first values again leave no growth.
    good = canonical(shifted(lap2, 12, 0.5), dtype)
    bad = canonical(shifted(lap2, 12, -2.9), dtype)
    assert np.array_equal(good.indices, bad.indices)
    n = good.shape[0]
    b = rhs(n, dtype)
    f = tovik.klu_factor(*args(good))
    assert not klu_checked(f)
    f.refactor(bad.data)
    assert klu_checked(f)
    try:
        assert backward_error(bad, f.solve(b), b) <= BOUND[dtype]
    except RuntimeError as e:
        assert dtype in (np.float32, np.complex64) and str(e).startswith(CHECKED_TEXT)
    assert f.diagnostics()["solves"]["checked"] == 1
    f.refactor(good.data)
    assert not klu_checked(f)
    x = f.solve(b)
    assert backward_error(good, x, b) <= BOUND[dtype]
    # The solve totals stay the handle's: the one checked solve before.
    assert f.diagnostics()["solves"]["checked"] == 1
