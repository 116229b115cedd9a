"""What every direct solve of a handle guarantees: the first solve after each
factorization measures its backward error and makes the factor's solves of
that direction checked when it misses the bound; no solution that is not
finite comes back from a finite right-hand side; checked solves measure in a
form that neither overflows nor underflows."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import sweep_cases as sc
import tovik
from supernodal_cases import DTYPES, args, canonical, lap2, rhs, wide
from supernodal_cases import backward_error as sparse_backward_error
from supernodal_cases import promised

# The documented bounds (2^-40 and 2^-17), with room for the residual in
# double that the tests form where the library forms it in the value type.
BOUND = {np.float64: 1e-12, np.complex128: 1e-12, np.float32: 1e-5, np.complex64: 1e-5}
SINGLE = (np.float32, np.complex64)


def backward_error(a, x, b, measure=sparse_backward_error):
    """A backward error in double (the sparse one by default). Where a
    product of |A| |x| or an entry of b would overflow, x and b are first
    scaled by the power of two that brings the largest of them to 2^960 (the
    measures are the same)."""
    dtype = np.asarray(x).dtype
    a = sp.coo_matrix(a, dtype=wide(a.dtype))
    x = np.asarray(x, dtype=wide(x.dtype))
    b = np.asarray(b, dtype=wide(b.dtype))
    with np.errstate(divide="ignore"):
        ex = np.frexp(np.abs(x))[1]
        top = max(np.max(np.frexp(np.abs(a.data))[1] + ex[a.col], initial=-2000), np.max(np.frexp(np.abs(b))[1]))
    if top > 960:
        def pow2(v):
            k = int(960 - top)
            return np.ldexp(v.real, k) + 1j * np.ldexp(v.imag, k) if np.iscomplexobj(v) else np.ldexp(v, k)
        x, b = pow2(x), pow2(b)
    return measure(a.tocsc(), x, b, dtype)


def in_dtype(a, dtype):
    """The matrix in dtype; complex types get an imaginary part on the diagonal."""
    if np.issubdtype(dtype, np.complexfloating):
        a = a + 0.1j * sp.identity(a.shape[0])
    return canonical(a, dtype)


def growth(n):
    """1 on the diagonal, -1 below it, 1 in the last column: partial pivoting
    doubles the last column at every step."""
    a = np.eye(n) - np.tril(np.ones((n, n)), -1)
    a[:, -1] = 1
    return canonical(a)


def graded(n, span, seed):
    """A random sparse matrix between row and column scales of 10^(+-span)."""
    rng = np.random.default_rng(seed)
    m = sp.random(n, n, density=0.03, random_state=seed) + sp.identity(n)
    return canonical(sp.diags(10.0 ** rng.uniform(-span, span, n)) @ m @ sp.diags(10.0 ** rng.uniform(-span, span, n)))


def saddle(k, m, delta, seed):
    """[[K, B^T], [B, -delta I]] with K a 2D Laplacian and m constraints of
    three entries, every fifth a copy of the one before (rank-deficient)."""
    rng = np.random.default_rng(seed)
    kk = lap2(k)
    n = kk.shape[0]
    rows = np.repeat(np.arange(m), 3)
    cols = np.concatenate([rng.choice(n, 3, replace=False) for _ in range(m)])
    bb = sp.coo_matrix((rng.choice([-1.0, 1.0], 3 * m), (rows, cols)), shape=(m, n)).tolil()
    for i in range(5, m, 5):
        bb[i] = bb[i - 1]
    return canonical(sp.bmat([[kk, bb.tocsc().T], [bb.tocsc(), -delta * sp.identity(m)]]))


FAMILIES = {
    "growth40": (lambda: growth(40), False),
    "growth60": (lambda: growth(60), False),
    "graded": (lambda: graded(200, 8, 3), False),
    "saddle": (lambda: saddle(20, 50, 1e-3, 1), True),
    "lap2-2": (lambda: canonical(lap2(30) - 2.0 * sp.identity(900)), True),
}


def make(route, a):
    if route == "ldlt":
        return tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc"))))
    return {"lu": tovik.lu_factor, "klu": tovik.klu_factor, "auto": tovik.auto_factor}[route](*args(a))


def proven(f, transpose=False):
    """Whether the factor's stability figure proves every solve of that
    direction within the bound (its solves then run plain, unmeasured)."""
    return f.diagnostics()["numeric"]["stability_transpose" if transpose else "stability"] == "proven"


def checked_or_refused(run, a, b, bound):
    """The solution meets the bound, or the call raised a clear error."""
    try:
        x = run()
    except RuntimeError as e:
        assert str(e).startswith("solve: "), str(e)
        return None
    assert x.dtype == b.dtype and np.all(np.isfinite(x))
    assert backward_error(a, x, b) <= bound
    return x


CASES = [(f, r) for f, (_, sym) in FAMILIES.items() for r in ["lu", "klu", "auto"] + (["ldlt"] if sym else [])]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("family,route", CASES, ids=[f"{f}-{r}" for f, r in CASES])
def test_every_solve_meets_the_bound_or_refuses(family, route, dtype):
    a = in_dtype(FAMILIES[family][0](), dtype)
    n = a.shape[0]
    bound = BOUND[dtype]
    f = make(route, a)
    flagged = bool(f.diagnostics()["warnings"])
    b = rhs(n, dtype)
    at = canonical(a.T)
    checked_or_refused(lambda: f.solve(b), a, b, bound)
    checked_or_refused(lambda: f.solve_transpose(b), at if route != "ldlt" else a, b, bound)
    bb = rhs(n, dtype, seed=3, cols=3)
    try:
        xx = f.solve_many(bb)
        for j in range(3):
            assert backward_error(a, xx[:, j], bb[:, j]) <= bound
    except RuntimeError as e:
        assert str(e).startswith("solve: "), str(e)
    checked_or_refused(lambda: f.solve(b, refine=2), a, b, bound)
    d = f.diagnostics()
    s = d["solves"]
    if flagged:
        return
    # A factor nothing flagged measured the first solve of each direction
    # its figure did not prove; a miss is said, and that direction's solves
    # were checked.
    if not (proven(f) and proven(f, True)):
        assert s["first_measured"] >= 1
    missed = [w for w in d["warnings"] if w.startswith("first ")]
    for w in missed:
        assert w.startswith(("first solve: normwise backward error ",
                             "first transposed solve: normwise backward error "))
        assert w.endswith("solves measure their backward error and refine until the next factorization")
    if missed:
        assert s["checked"] >= 1


# The growth matrix, whose factor's entries double at every step: the
# GMRES continuation of its checked solves gave up early (its cycles' own
# residuals far above their estimates), where splu or LAPACK reach the bound.
GROWTH = [(150, np.float64, True), (150, np.complex128, True), (60, np.float32, False), (80, np.float32, False),
          (100, np.float64, False), (100, np.complex64, False), (70, np.complex64, False),
          (80, np.complex128, False)]


@pytest.mark.parametrize("route", ["lu", "klu", "auto"])
@pytest.mark.parametrize("n,dtype,transpose", GROWTH,
                         ids=[f"{n}-{np.dtype(d).name}{'-T' if t else ''}" for n, d, t in GROWTH])
def test_checked_solves_of_the_growth_matrix_reach_the_bound(n, dtype, transpose, route):
    a = canonical(growth(n), dtype)
    b = rhs(n, dtype)
    f = make(route, a)
    x = f.solve_transpose(b) if transpose else f.solve(b)
    assert backward_error(canonical(a.T) if transpose else a, x, b) <= BOUND[dtype]


def test_first_solves_are_measured_once_per_direction_and_keep_their_bits():
    # In single precision the figure of this grid's factors leaves their
    # stability open (the first solves judge it); in double it proves them,
    # and no solve is measured.
    a = canonical(lap2(20) + 0.5 * sp.identity(400), np.float32)
    b = rhs(400, np.float32)
    for route in ["lu", "klu", "auto", "ldlt"]:
        d = make(route, a.astype(np.float64))
        d.solve(b.astype(np.float64))
        d.solve_transpose(b.astype(np.float64))
        assert proven(d) and proven(d, True) and "first_measured" not in d.diagnostics()["solves"]
        f = make(route, a)
        assert not proven(f)
        x = f.solve(b)
        s = f.diagnostics()["solves"]
        assert s["first_measured"] == 1 and s["first_sparse_backward_error"] < 1e-6
        assert "checked" not in s and s["refine_steps"] == 0
        # Measuring changed nothing: a second, plain solve gives the same bits.
        assert np.array_equal(f.solve(b), x)
        f.solve_many(np.stack([b, b], axis=1))
        assert f.diagnostics()["solves"]["first_measured"] == 1
        f.solve_transpose(b)
        f.solve_transpose(b)
        s = f.diagnostics()["solves"]
        assert s["first_measured"] == 2 and s["calls"] == 5 and not f.diagnostics()["warnings"]


@pytest.mark.parametrize("route", ["lu", "auto"])
def test_a_first_solve_that_misses_checks_its_direction_until_the_next_factorization(route):
    # The graded matrix in float32 with this b: the first transposed solve
    # misses the bound, the first plain one does not.
    a = canonical(graded(200, 8, 3), np.float32)
    b = rhs(200, np.float32, seed=5)
    f = make(route, a)
    if f.diagnostics()["warnings"]:
        pytest.skip("the factorization flags this matrix itself")
    bound = 2.0**-17
    x = f.solve(b)
    plain = f.diagnostics()["solves"]["first_sparse_backward_error"]
    assert backward_error(a, x, b) <= BOUND[np.float32]
    xt = f.solve_transpose(b)
    transposed = f.diagnostics()["solves"]["first_sparse_backward_error"]
    assert backward_error(canonical(a.T), xt, b) <= BOUND[np.float32]
    d = f.diagnostics()
    assert d["solves"]["first_measured"] == 2
    missed = ["first solve"] * (plain > bound) + ["first transposed solve"] * (transposed > bound)
    assert [w.split(":")[0] for w in d["warnings"]] == missed
    if not missed:
        pytest.skip("both first solves met the bound")
    assert d["solves"]["checked"] == len(missed)
    # Later solves of a direction that missed are checked, the others not.
    f.solve_transpose(b)
    f.solve(b)
    assert f.diagnostics()["solves"]["checked"] == 2 * len(missed)
    if route == "auto":
        # A refactor starts over: no warning until a first solve misses again.
        f.refactor(a.data * np.float32(1.0001))
        assert not f.diagnostics()["warnings"]
        f.solve_transpose(b)
        assert f.diagnostics()["solves"]["first_measured"] == 3


@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=lambda d: np.dtype(d).name)
def test_single_precision_factors_are_judged_by_their_own_bound_and_checked_in_double(dtype):
    a = in_dtype(graded(200, 8, 3), dtype)
    low = "float32" if dtype is np.float64 else "complex64"
    b = rhs(200, dtype)
    for kind in ["plain", "transpose", "refined"]:
        f = tovik.lu_factor(*args(a), factor_dtype=low)
        flagged = bool(f.diagnostics()["warnings"])
        if kind == "transpose":
            x, m = f.solve_transpose(b), canonical(a.T)
        else:
            x, m = f.solve(b, refine=2 if kind == "refined" else 0), a
        s = f.diagnostics()["solves"]
        if flagged or "checked" in s:
            # Checked with the double-precision targets.
            assert backward_error(m, x, b) <= BOUND[np.float64]
        else:
            assert s["first_sparse_backward_error"] <= 2.0**-17
            assert backward_error(m, x, b) <= 2.0**-17 if kind != "refined" else 1e-12


def test_solve_many_measures_its_first_column_and_checks_the_whole_call_on_a_miss():
    a = canonical(graded(200, 8, 3), np.float32)
    bb = rhs(200, np.float32, seed=5, cols=4)
    f = tovik.lu_factor(*args(a))
    flagged = bool(f.diagnostics()["warnings"])
    xx = f.solve_many(bb)
    s = f.diagnostics()["solves"]
    # A factor flagged when made checks the call; one that is not measures it.
    assert s["first_measured" if not flagged else "checked"] == 1
    if "checked" in s:
        assert s["checked"] == 1
    for j in range(4):
        assert backward_error(a, xx[:, j], bb[:, j]) <= BOUND[np.float32]


def test_preconditioner_factors_and_krylov_applications_are_not_measured():
    a = canonical(lap2(20) - 2.0 * sp.identity(400))
    b = rhs(400, np.float64)
    f = tovik.lu_factor(*args(a), preconditioner=1e-10)
    f.solve(b)
    f.solve_transpose(b)
    assert "first_measured" not in f.diagnostics()["solves"]
    g = tovik.klu_factor(*args(canonical(lap2(20) + 0.5 * sp.identity(400))))
    assert g.gmres(b).converged
    assert "first_measured" not in g.diagnostics()["solves"]


# ------------------------------------------------------------ lifted pivots


def ldu(n, seed, dtype, density=0.01, spread=8.0):
    """A = L D U: unit triangular L and U with entries uniform in [0, 1) at
    the given density, D log-uniform in 10^[-spread, 0] (random phases for
    the complex types). cond_1 about 1e9: the supernodal LU's static pivoting
    lifts a pivot in double and 10 to 20 in single, where KLU and a dense
    solve reach the bound."""
    rng = np.random.default_rng(seed)

    def unit_triangle(lower):
        m = sp.random(n, n, density=density, random_state=rng)
        return (sp.tril(m, -1) if lower else sp.triu(m, 1)) + sp.identity(n)

    lo, up = unit_triangle(True), unit_triangle(False)
    d = 10.0 ** rng.uniform(-spread, 0, n)
    if np.issubdtype(dtype, np.complexfloating):
        d = d * np.exp(2j * np.pi * rng.uniform(size=n))
    return canonical(lo @ sp.diags(d) @ up, dtype)


@pytest.mark.parametrize("seed", [0, 6, 12])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_lu_factors_that_lifted_pivots_solve_to_the_bound(dtype, seed):
    a = ldu(300, seed, dtype)
    f = tovik.lu_factor(*args(a))
    assert f.n_perturbed > 0
    b = rhs(300, dtype, seed=seed)
    dense = a.toarray().astype(wide(dtype))
    for x, m, ref in [(f.solve(b), a, np.linalg.solve(dense, b)),
                      (f.solve_transpose(b), canonical(a.T), np.linalg.solve(dense.T, b))]:
        assert x.dtype == b.dtype
        assert backward_error(m, x, b) <= BOUND[dtype]
        # The bound is within reach: a dense solve rounded to the dtype meets it.
        assert backward_error(m, ref.astype(dtype), b) <= BOUND[dtype]
    assert f.diagnostics()["solves"]["checked"] == 2


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_lu_refusal_names_the_lifted_pivots_and_the_way_around(dtype):
    # Row 7 stored as zeros: (b - A x)_7 = b_7 = (|b| + |A| |x|)_7 for every
    # x, a backward error of 1 that no refinement can lower.
    a = ldu(300, 0, dtype).tocsr()
    a.data[a.indptr[7]:a.indptr[8]] = 0
    a = canonical(a)
    f = tovik.lu_factor(*args(a))
    k = f.n_perturbed
    assert k > 0
    with pytest.raises(RuntimeError) as e:
        f.solve(rhs(300, dtype))
    text = str(e.value)
    assert text.startswith("solve: the sparse backward error reached is "), text
    assert text.endswith(f" (this factorization lifted {k} tiny pivots to the floor of static pivoting, its pivot "
                         "search confined to each supernode; try klu_factor or auto_factor, whose threshold partial "
                         "pivoting lifts none)"), text
    with pytest.raises(RuntimeError, match="^numerically singular at column "):
        tovik.klu_factor(*args(a))


# ------------------------------------------------- rows far apart in scale


@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=lambda d: np.dtype(d).name)
def test_checked_solves_of_rows_far_apart_reach_the_bound_at_both_ends_of_the_range(dtype):
    # The sweep's random matrix between row and column scales of 10^(+-7.5):
    # its rows lie up to 10^44 apart, beyond the floor of the weights of the
    # GMRES continuation. x of entries of one magnitude just above the normal
    # range of double, and the same systems times 2^1000. KLU's transposed
    # solves of it are checked (its growth is large); they once refused
    # about a third of these at 1e-12 to 1e-7: GMRES declared the measure met
    # before its first step, and at the bottom of the range the smallest
    # rows' products lost their digits.
    name = np.dtype(dtype).name
    a = sc.canonical(sc.rhs_base(None, "rand200both", False, 30), name)
    at = sc.canonical(a.T)
    f = tovik.klu_factor(*args(a))
    rng = np.random.default_rng(5)
    misses = []
    for t in range(6):
        low = sc.hostile_rhs("low", at, name, rng)
        for k in (0, 1000):
            def up(v, e):
                return v.real * 2.0**e + 1j * v.imag * 2.0**e if np.iscomplexobj(v) else v * 2.0**e
            b = up(low, k)
            try:
                x = f.solve_transpose(b)
            except RuntimeError as e:
                misses.append((t, k, str(e)[:60]))
                continue
            # Measured at the top scale (exact, and the measure does not
            # change), so that the test's products in double keep their digits.
            assert backward_error(at, up(x, 1000 - k), up(b, 1000 - k)) <= BOUND[dtype], (t, k)
    assert not misses, misses


# ------------------------------------------------------- non-finite results


def convdiff_graded_columns(k, peclet, seed):
    """A 2D convection-diffusion matrix whose columns are scaled by 10^k, k
    uniform in [-150, 150]."""
    h = 1.0 / (k + 1)
    t = sp.diags([-1 - peclet * h / 2, 2.0, -1 + peclet * h / 2], [-1, 0, 1], shape=(k, k))
    d = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    a = sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), d)
    rng = np.random.default_rng(seed)
    return canonical(a @ sp.diags(10.0 ** rng.uniform(-150, 150, k * k)))


@pytest.mark.parametrize("route", ["lu", "klu", "auto"])
def test_graded_columns_are_solved_or_refused_never_infinite(route):
    a = convdiff_graded_columns(50, 1e3, 0)
    b = rhs(a.shape[0], np.float64)
    f = make(route, a)
    checked_or_refused(lambda: f.solve_transpose(b), canonical(a.T), b, BOUND[np.float64])
    checked_or_refused(lambda: f.solve(b), a, b, BOUND[np.float64])
    # Without the row scaling KLU solves both.
    if route == "klu":
        g = tovik.klu_factor(*args(a), settings=tovik.KluSettings(row_scaling=False))
        assert backward_error(canonical(a.T), g.solve_transpose(b), b) <= BOUND[np.float64]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_transposed_solve_whose_scaled_unknowns_overflow(dtype):
    # Row scales spread the transposed solve's unknowns (the solution over
    # the row scales) beyond the range while the solution stays inside it:
    # the solve goes again on a scaled right-hand side.
    single = dtype in SINGLE
    n = 300
    m = sp.random(n, n, density=0.02, random_state=2) + sp.identity(n)
    rng = np.random.default_rng(0)
    span = 19 if single else 150
    for _ in range(6):  # the draws of the reproducer
        r1, c1 = 10.0 ** rng.uniform(-span, span, n), 10.0 ** rng.uniform(-span, span, n)
    a = in_dtype(sp.diags(r1) @ m @ sp.diags(c1), dtype)
    b = rhs(n, dtype)
    for route in ["klu", "lu", "auto"]:
        f = make(route, a)
        checked_or_refused(lambda: f.solve_transpose(b), canonical(a.T), b, BOUND[dtype])
        checked_or_refused(lambda: f.solve(b), a, b, BOUND[dtype])


def permuted(m, seed):
    rng = np.random.default_rng(seed)
    p, q = rng.permutation(m.shape[0]), rng.permutation(m.shape[0])
    return canonical(sp.csc_matrix(m)[p][:, q])


TRIANGULAR = {
    # x_i = 10 x_{i-1} + 1: 1.1e59 at the end.
    "triangular": lambda: permuted(sp.diags([np.ones(60), -10.0 * np.ones(59)], [0, -1]), 3),
    # 2x2 blocks coupled downwards by -20: 3.9e44.
    "block": lambda: permuted(sp.block_diag([np.array([[2.0, 1.0], [1.0, 3.0]])] * 40)
                              + sp.diags([-20.0 * np.ones(78)], [-2]), 4),
}


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("name", list(TRIANGULAR))
@pytest.mark.parametrize("route", ["lu", "klu", "auto"])
def test_solutions_beyond_single_precision_are_refused(route, name, dtype):
    a = canonical(TRIANGULAR[name](), dtype)
    n = a.shape[0]
    b = np.ones(n, dtype)
    f = make(route, a)
    calls = [lambda: f.solve(b), lambda: f.solve_transpose(b), lambda: f.solve_many(np.ones((n, 2), dtype)),
             lambda: f.solve(b, refine=2)]
    if dtype in SINGLE:
        wider = "float64" if dtype is np.float32 else "complex128"
        for call in calls:
            with pytest.raises(RuntimeError, match=rf"^solve: the solution overflows {np.dtype(dtype).name}.*"
                                                   rf"; factor the matrix in {wider}$"):
                call()
    else:
        assert backward_error(a, f.solve(b), b) <= BOUND[dtype]
        assert backward_error(canonical(a.T), f.solve_transpose(b), b) <= BOUND[dtype]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("route", ["lu", "klu", "auto"])
def test_a_solution_beyond_the_range_is_refused_whatever_the_scale_of_b(route, dtype):
    # x_i = 10 x_{i-1} + b_i: the solution of b of normal entries is about
    # 10^(n-1) times b. The retry of a solve that overflowed must not scale b
    # into the subnormal range or to zeros: their solution, zero, came back
    # as a checked success for the smaller scales, while the larger ones were
    # refused. In single precision the solution is beyond the range at every
    # scale of the table; in double the factor of a nearby matrix may give a
    # solution in range that meets the bound (the matrix's condition is
    # 10^700), or the call is refused.
    single = dtype in SINGLE
    n, scales = (120, [1e-30, 1e-25, 1e-20, 1e-15, 1e-10]) if single else (
        700, [1e-300, 1e-250, 1e-200, 1e-150, 1e-100])
    m = permuted(sp.diags([np.ones(n), -10.0 * np.ones(n - 1)], [0, -1]), 3)
    a = canonical(m * (0.6 + 0.8j) if np.issubdtype(dtype, np.complexfloating) else m, dtype)
    at = canonical(a.T)
    z = rhs(n, dtype)
    name = np.dtype(dtype).name
    for scale in scales:
        b = (scale * z / np.abs(z).max()).astype(dtype)
        f = make(route, a)
        # Each call gives the solution of b (solve_many's second column, of 2 b).
        for call, op in [(lambda: f.solve(b), a), (lambda: f.solve_many(np.stack([b, 2 * b], 1))[:, 1] / 2, a),
                         (lambda: f.solve_transpose(b), at), (lambda: f.solve(b, refine=2), a)]:
            try:
                x = call()
            except RuntimeError as e:
                assert str(e).startswith(f"solve: the solution overflows {name}"), str(e)
                continue
            assert not single and np.all(np.isfinite(x)) and np.any(x != 0), scale
            assert sc.backward_error(op, x, b, "sparse") <= BOUND[dtype], scale


@pytest.mark.parametrize("route,dtype", [("lu", np.float32), ("lu", np.complex64), ("lu", "mixed"),
                                         ("klu", np.float32), ("auto", np.float32), ("auto", np.complex64)],
                         ids=lambda v: v if isinstance(v, str) else np.dtype(v).name)
def test_a_single_precision_pivot_without_reciprocal_still_solves(route, dtype):
    # A = 1e10 (I + 1000 S), S the shift above the diagonal: the LU's scaling
    # and threshold pivoting leave a last pivot near 1e-42, whose reciprocal
    # overflows float32, so every solve reaching it gave infinities, refused
    # as overflowing even with b scaled down, though the solutions lie in the
    # range (up to 1e32, for b = e_n). "mixed": the float32 factor of the
    # float64 matrix.
    n = 15
    m = 1e10 * (sp.identity(n) + 1000 * sp.diags([np.ones(n - 1)], [1]))
    if dtype == np.complex64:
        m = m * (0.6 + 0.8j)
    data = np.float64 if dtype == "mixed" else dtype
    a = canonical(m, data)
    kw = {"factor_dtype": "float32"} if dtype == "mixed" else {}
    f = {"lu": tovik.lu_factor, "klu": tovik.klu_factor, "auto": tovik.auto_factor}[route](*args(a), **kw)
    at = canonical(a.T)
    for k in (0, n - 1):
        b = np.eye(n, dtype=data)[:, k]
        for run, op in [(lambda: f.solve(b), a), (lambda: f.solve_transpose(b), at),
                        (lambda: f.solve_many(np.stack([b, 2 * b], 1))[:, 1] / 2, a)]:
            x = run()
            sparse, normwise = sc.backward_errors(op, x, b)
            assert normwise <= 2.0 ** -17 and sparse <= BOUND[np.float32], (k, sparse, normwise)


def far_block(base, dtype, top):
    """A block of 120 right-hand sides on the sweep's matrix `base` (their
    factors' solves are checked on some route): b of normal entries times
    `top` (solutions of 10^42 to 10^65, far beyond single precision), or,
    with top None, b = A x for x of magnitudes up to 0.3 times the largest
    value of dtype (which a first solve may overflow, and a scaled one then
    brings in)."""
    a = sc.rhs_base(np.random.default_rng(0), base, np.issubdtype(dtype, np.complexfloating), 30)
    rng = np.random.default_rng(1)
    n = a.shape[0]

    def normal(*shape):
        z = rng.standard_normal(shape)
        return z + 1j * rng.standard_normal(shape) if np.issubdtype(dtype, np.complexfloating) else z

    if top is not None:
        return canonical(a, dtype), (top * normal(n, 120)).astype(dtype)
    x = 0.3 * float(np.finfo(dtype).max) * rng.uniform(0.5, 1, (n, 120)) * np.sign(rng.standard_normal((n, 120)))
    return canonical(a, dtype), (a @ x).astype(dtype)


FAR_BLOCKS = [(base, d, 1e37) for base in ("rand200both", "west0479", "ldu300") for d in SINGLE] + [
    ("ldu300", np.float32, None)]


@pytest.mark.parametrize("route", ["lu", "klu", "auto"])
@pytest.mark.parametrize("base,dtype,top", FAR_BLOCKS,
                         ids=[f"{b}-{np.dtype(d).name}-{'far' if t else 'near'}" for b, d, t in FAR_BLOCKS])
def test_a_block_beyond_single_precision_is_refused_at_the_cost_of_one_column(route, base, dtype, top):
    # A checked factor whose first solve of the block overflows solves it
    # again scaled: where a column still lies beyond the range once scaled
    # back, the call is refused after that column's corrections alone (it
    # spent 100 to 1,500 corrections on every column first); a block that
    # the corrections bring into the range is solved.
    a, b = far_block(base, dtype, top)
    f = make(route, a)
    if top is None:
        x = f.solve_many(b)
        worst = max(backward_error(a, x[:, j], b[:, j]) for j in range(b.shape[1]))
        assert worst <= BOUND[dtype]
        # The totals report the measure of the x returned, not of a scaled system's.
        assert 0.5 * worst <= f.diagnostics()["solves"]["sparse_backward_error"] <= 2 * worst
        return
    with pytest.raises(RuntimeError, match=rf"^solve: the solution overflows {np.dtype(dtype).name}: "):
        f.solve_many(b)
    assert f.diagnostics()["solves"]["refine_steps"] <= 20


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("route", ["lu", "klu", "auto", "ldlt"])
def test_solutions_below_the_normal_range_are_refused(route, dtype):
    # A = big (I + T/4), T tridiagonal, and b = tiny (1, -1, 2, 1): every x_i
    # lies in the subnormal range, where it keeps too few digits for the
    # bound, and every row is measured componentwise (none is tiny against
    # the others).
    single = dtype in SINGLE
    big, tiny, up = (1e30, 1e-12, 1e10) if single else (1e300, 1e-15, 1e20)
    a = in_dtype(sp.csc_matrix(big * sp.diags([[1.0] * 4, [0.25] * 3, [0.25] * 3], [0, 1, -1])), dtype)
    b = (tiny * np.array([1.0, -1.0, 2.0, 1.0])).astype(dtype)
    f = make(route, a)
    name = np.dtype(dtype).name
    tail = f"; factor the matrix in {'float64' if dtype is np.float32 else 'complex128'}" if single else \
        "; scale the right-hand side up"
    for call in (lambda: f.solve(b), lambda: f.solve_transpose(b), lambda: f.solve_many(np.stack([b, b], 1)),
                 lambda: f.solve(b, refine=2)):
        with pytest.raises(RuntimeError, match=rf"^solve: the solution underflows {name}: its entries below the "
                                               rf"smallest normal {name} value keep too few digits, and the "
                                               rf"sparse backward error reached is .*{tail}$"):
            call()
    # Right-hand sides whose solutions are normal numbers solve as ever.
    c = (b * up).astype(dtype)
    assert backward_error(a, f.solve(c), c) <= BOUND[dtype]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("route", ["lu", "klu", "auto", "ldlt"])
def test_a_subnormal_entry_in_a_tiny_row_is_not_refused(route, dtype):
    # x_0 = b_0 / big lies in the subnormal range, but row 0's values are
    # tiny against its scale (big times the largest x): rounding x_0 to the
    # subnormal spacing is within the bound of the sparse measure, and the
    # solution is returned, on every call.
    single = dtype in SINGLE
    big, tiny = (1e30, 1e-12) if single else (1e300, 1e-15)
    a = in_dtype(sp.csc_matrix(sp.diags([[big, 1.0, 1.0, 1.0], [0, 0.25, 0.25], [0, 0.25, 0.25]], [0, 1, -1])), dtype)
    b = np.array([tiny, 1.0, -1.0, 2.0], dtype)
    f = make(route, a)
    for x, op, rhs_ in ((f.solve(b), a, b), (f.solve_transpose(b), canonical(a.T), b), (f.solve(b, refine=2), a, b),
                        (f.solve_many(np.stack([b, b], 1))[:, 1], a, b)):
        assert np.all(np.isfinite(x)) and 0 < abs(x[0]) < np.finfo(dtype).smallest_normal
        assert backward_error(op, x, rhs_) <= BOUND[dtype]


def test_checked_solves_measure_huge_right_hand_sides_truly():
    # A checked LDL^T factor (perturbed pivots) of a shifted grid: the
    # backward error it reports is the true one at any scale of b, and a
    # solution beyond float64 is refused.
    a = canonical(lap2(30) - 2.0 * sp.identity(900))
    f = tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc"))))
    assert f.n_perturbed > 0
    b0 = rhs(900, np.float64)
    for scale in [1.0, 1e300, 1e305, 1e-300]:
        x = f.solve(b0 * scale)
        reported = f.diagnostics()["solves"]["sparse_backward_error"]
        true = backward_error(a, x, b0 * scale)
        assert np.all(np.isfinite(x)) and true <= BOUND[np.float64]
        assert reported == pytest.approx(true, rel=0.5, abs=1e-17)
    # Nearly singular: the solution of 1e305 b is beyond float64.
    ev = np.linalg.eigvalsh(lap2(30).toarray())[400]
    near = canonical(lap2(30) - (ev + 1e-9) * sp.identity(900))
    g = tovik.ldlt_factor(*args(canonical(sp.tril(near, format="csc"))))
    with pytest.raises(RuntimeError, match=r"^solve: the solution overflows float64: an entry is beyond the largest "
                                           r"float64 value$"):
        g.solve(b0 * 1e305)
    x = g.solve(b0 * 1e290)
    assert backward_error(near, x, b0 * 1e290) <= BOUND[np.float64]


def test_right_hand_sides_with_nan_come_back_as_they_are():
    a = canonical(lap2(10) + sp.identity(100))
    b = rhs(100, np.float64)
    b[3] = np.nan
    for route in ["lu", "klu", "auto", "ldlt"]:
        f = make(route, a)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            x = f.solve(b)
        assert np.isnan(x).any()
        # No verdict from it: the next solve is measured, unless the
        # factor's figure proved its solves.
        f.solve(rhs(100, np.float64))
        assert f.diagnostics()["solves"].get("first_measured", 0) == (0 if proven(f) else 1)


# ---------------------------------------------------------------- the promise of every call
#
# A call that measured or checked its solution promises a sparse backward
# error within the bound, a later plain solve of a factor nothing flagged a
# normwise one (supernodal_cases.promised tells which).

def sparse_units(dtype):
    """A well-conditioned random sparse matrix (n = 300, cond_1 about 2e2)
    and b of three unit entries: the solution has exact zeros and entries
    tiny against the rest, which no solve gets to a few digits."""
    rng = np.random.default_rng(1)
    m = sp.random(300, 300, density=0.005, random_state=1, data_rvs=rng.standard_normal)
    a = in_dtype(m + sp.diags(rng.uniform(1, 2, 300)), dtype)
    b = np.zeros(300, dtype)
    b[[3, 150, 299]] = 1
    return a, b


def graded_solution(dtype):
    """The 2D Laplacian of side 40 shifted by -1.3 (indefinite) and b made
    from a solution whose entries span 1e-12 to 1."""
    a = in_dtype(lap2(40) - 1.3 * sp.identity(1600), dtype)
    x = 10.0 ** np.random.default_rng(0).uniform(-12, 0, 1600)
    return a, (a @ x.astype(dtype)).astype(dtype)


PROMISE_SYSTEMS = {"units": sparse_units, "graded": graded_solution}


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("route", ["lu", "klu", "auto"])
@pytest.mark.parametrize("system", list(PROMISE_SYSTEMS))
def test_every_call_keeps_its_promise_whatever_came_before(system, route, dtype):
    a, b = PROMISE_SYSTEMS[system](dtype)
    n = a.shape[0]
    other = rhs(n, dtype, seed=5)
    at = canonical(a.T)
    for first in (True, False):
        f = make(route, a)
        if not first:
            f.solve(other)
            f.solve_transpose(other)
        for run, op in ((lambda: f.solve(b), a), (lambda: f.solve_transpose(b), at)):
            x, measure = promised(f, run)
            assert measure(op, x, b, dtype) <= BOUND[dtype], (first, measure.__name__)
        xx, measure = promised(f, lambda: f.solve_many(np.stack([other, b], 1)))
        for j, c in enumerate((other, b)):
            assert measure(a, xx[:, j], c, dtype) <= BOUND[dtype], (first, j)
        # Whichever b came first, the factor is judged stable: its later
        # solves run plain in both orders.
        assert not [w for w in f.diagnostics()["warnings"] if w.startswith("first ")], first


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("route", ["lu", "klu", "auto"])
def test_the_first_block_measures_every_column(route, dtype):
    # Column 0 meets the bound as solved, column 1 (a graded solution) does
    # not: measured too, it is checked, and the call counts one first solve.
    a, b = graded_solution(dtype)
    other = rhs(a.shape[0], dtype, seed=5)
    f = make(route, a)
    xx = f.solve_many(np.stack([other, b], 1))
    for j, c in enumerate((other, b)):
        assert backward_error(a, xx[:, j], c) <= BOUND[dtype], j
    if "first_measured" in f.diagnostics()["solves"]:
        assert f.diagnostics()["solves"]["first_measured"] == 1


@pytest.mark.parametrize("route", ["lu", "klu", "auto"])
def test_a_nan_column_leaves_the_other_columns_checked(route):
    # The growth matrix (n = 300) defeats every factor in float64: a column
    # refused alone is refused beside a NaN column too.
    a = growth(300)
    b = rhs(300, np.float64)
    for block in (b[:, None], np.stack([b, np.full(300, np.nan)], 1), np.stack([np.full(300, np.inf), b], 1)):
        with pytest.raises(RuntimeError, match=r"^solve: the sparse backward error reached is "):
            make(route, a).solve_many(block)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("route", ["lu", "ldlt", "auto"])
def test_a_nan_column_propagates_beside_checked_columns(route, dtype):
    # A checked factor (perturbed pivots of the shifted grid): the finite
    # column is refined to the bound, the NaN column is NaN.
    a = in_dtype(lap2(30) - 2.0 * sp.identity(900), dtype) if route != "ldlt" else \
        canonical(lap2(30) - 2.0 * sp.identity(900), dtype)
    b = rhs(900, dtype)
    f = make(route, a)
    xx = f.solve_many(np.stack([b, np.full(900, np.nan, dtype)], 1))
    assert backward_error(a, xx[:, 0], b) <= BOUND[dtype]
    assert np.all(np.isnan(xx[:, 1]))


@pytest.mark.parametrize("route", ["lu", "klu", "auto"])
def test_a_block_with_a_column_beyond_the_type_is_refused_and_leaves_the_handle(route):
    # After an ordinary first solve (the later blocks run plain, in place),
    # one column's solution is beyond float64: the call raises the overflow
    # text on every route, and the handle solves on as before.
    a = canonical(TRIANGULAR["triangular"](), np.float64)
    n = a.shape[0]
    f = make(route, a)
    ones = np.ones(n)
    x0 = f.solve(ones)
    backend = getattr(f, "backend", None)
    with pytest.raises(RuntimeError, match=r"^solve: the solution overflows float64: an entry is beyond the largest "):
        f.solve_many(np.stack([ones, 1e300 * ones], 1))
    assert getattr(f, "backend", None) == backend
    np.testing.assert_array_equal(f.solve_many(np.stack([ones, ones], 1))[:, 1], x0)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_a_refined_first_solve_of_an_automatic_ldlt_backend_is_measured(dtype):
    # Whatever `refine` asks, as a plain solve would be.
    a = in_dtype(lap2(40) + 0.5 * sp.identity(1600), dtype)
    f = tovik.auto_factor(*args(a), supernodal_flops_per_entry=0)
    assert f.backend == "ldlt"
    b = rhs(a.shape[0], dtype)
    x = f.solve(b, refine=1)
    assert f.diagnostics()["solves"].get("first_measured", 0) == (0 if proven(f) else 1)
    assert backward_error(a, x, b) <= BOUND[dtype]


def keeps_promise(f, run, op, b, dtype):
    """The call returns a solution within the measure it promises, or raises
    a clear error."""
    try:
        x, measure = promised(f, run)
    except RuntimeError as e:
        assert str(e).startswith("solve: "), str(e)
    else:
        assert measure(op, x, b, dtype) <= BOUND[dtype]


@pytest.mark.parametrize("n", [60, 40])
@pytest.mark.parametrize("first", ["zero", "e1", "none"])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_force_accept_factors_measure_their_growth(dtype, first, n):
    # Tiny pivots accepted as they are: growth is still measured, so the
    # growth matrix's factor checks its solves from the start, whatever the
    # first right-hand sides (zero, or A e_1, solved exactly) tell.
    a = in_dtype(growth(n), dtype)
    b = rhs(n, dtype)
    f = tovik.lu_factor(*args(a), force_accept=True)
    assert any("entries of U up to" in w for w in f.diagnostics()["warnings"])
    if first != "none":
        b0 = np.zeros(n, dtype) if first == "zero" else (a @ np.eye(n, dtype=dtype)[:, 0]).astype(dtype)
        f.solve(b0)
        f.solve_transpose(b0)
    for run, op in ((lambda: f.solve(b), a), (lambda: f.solve_transpose(b), canonical(a.T))):
        keeps_promise(f, run, op, b, dtype)
    assert f.diagnostics()["solves"].get("checked", 0) >= 1


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_right_hand_sides_of_zeros_settle_no_verdict(dtype):
    # A call of zeros is solved exactly by any factor: the next call is still
    # the first one of its direction, measured.
    # (A factor whose figure proved its solves measures none of them.)
    a = in_dtype(lap2(10) + 0.5 * sp.identity(100), dtype)
    f = tovik.lu_factor(*args(a))
    one = 0 if proven(f) else 1
    assert one == (1 if dtype in (np.float32, np.complex64) else 0)
    assert np.array_equal(f.solve(np.zeros(100, dtype)), np.zeros(100, dtype))
    assert np.array_equal(f.solve_many(np.zeros((100, 2), dtype)), np.zeros((100, 2), dtype))
    assert f.diagnostics()["solves"].get("first_measured", 0) == 0
    f.solve(rhs(100, dtype))
    assert f.diagnostics()["solves"].get("first_measured", 0) == one and not f.diagnostics()["warnings"]
    f.solve(rhs(100, dtype))
    assert f.diagnostics()["solves"].get("first_measured", 0) == one


ARROW_ROUTES = {
    "lu": lambda a: tovik.lu_factor(*args(a)),
    "auto": lambda a: tovik.auto_factor(*args(a), supernodal_flops_per_entry=0.0),
    "analyze_lu": lambda a: tovik.analyze_lu(*args(a)).factor(a.data),
}


@pytest.mark.parametrize("first", ["random", "zero", "exact"])
@pytest.mark.parametrize("route", list(ARROW_ROUTES))
@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=lambda d: np.dtype(d).name)
def test_the_verdict_on_a_factor_does_not_depend_on_the_first_b(dtype, route, first):
    a = canonical(sc.arrowhead(500, 7), dtype)
    rng = np.random.default_rng(3)
    f = ARROW_ROUTES[route](a)
    if route == "auto":
        assert f.backend == "lu"
    b0 = {"random": rhs(500, dtype, seed=4), "zero": np.zeros(500, dtype),
          "exact": (a @ np.eye(500, dtype=dtype)[:, 1]).astype(dtype)}[first]
    f.solve(b0)
    f.solve_transpose(b0)
    # b = A x for x graded from 1e-8 to 1: the unstable factor's solution
    # misses the normwise bound unless the solve is checked.
    x = rng.choice([-1.0, 1.0], 500) * 10.0 ** rng.uniform(-8, 0, 500)
    for op, solve in ((a, f.solve), (canonical(a.T), f.solve_transpose)):
        b = (op @ x).astype(dtype)
        keeps_promise(f, lambda: solve(b), op, b, dtype)
    # Its figure flags it in both directions, whatever the first calls held.
    warned = [w for w in f.diagnostics()["warnings"] if "stability figure" in w]
    assert len(warned) == 2 and warned[0].startswith("solves: ") and warned[1].startswith("transposed solves: ")


@pytest.mark.parametrize("route", list(ARROW_ROUTES))
def test_a_first_block_flags_an_unstable_factor_whatever_its_columns(route):
    # The factor's figure judges it whatever the block holds: benign and
    # exactly solved columns vouch for nothing.
    a = canonical(sc.arrowhead(500, 7), np.float64)
    f = ARROW_ROUTES[route](a)
    assert f.diagnostics()["numeric"]["stability"] == "flagged"
    bb = np.stack([rhs(500, np.float64, seed=4), a @ np.eye(500)[:, 1], np.zeros(500)], axis=1)
    f.solve_many(bb)
    warned = [w for w in f.diagnostics()["warnings"] if w.startswith("solves: the factor's stability figure")]
    assert warned and f.diagnostics()["solves"]["checked"] == 1


FIRST_CALLS = {
    "solve": (lambda f, b, bb: f.solve(b), 1),
    "solve_transpose": (lambda f, b, bb: f.solve_transpose(b), 1),
    "solve_many": (lambda f, b, bb: f.solve_many(bb), 3),
}


@pytest.mark.parametrize("call", list(FIRST_CALLS))
@pytest.mark.parametrize("route,threads", [("lu", 1), ("lu", 4), ("klu", None), ("auto", 1), ("auto", 4),
                                           ("ldlt", 1), ("ldlt", 4)])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_a_first_call_keeps_its_bits_and_counts(dtype, route, threads, call):
    # The first call's solution is the later plain call's, bit for bit, on
    # one thread or several, and the totals count the caller's columns only
    # (the factor's probe is not one of them).
    a = canonical(lap2(20) + 0.5 * sp.identity(400), dtype)
    b = rhs(400, dtype)
    bb = np.asfortranarray(np.stack([rhs(400, dtype, seed=s) for s in (1, 2, 3)], axis=1))
    if threads is None:
        f = make(route, a)
    else:
        m = canonical(sp.tril(a, format="csc"), dtype) if route == "ldlt" else a
        f = getattr(tovik, route + "_factor")(*args(m), threads=threads)
    run, k = FIRST_CALLS[call]
    x = run(f, b, bb)
    op = canonical(a.T, dtype) if call == "solve_transpose" else a
    for c, xc in zip(np.reshape(bb if k > 1 else b, (400, -1)).T, np.reshape(x, (400, -1)).T):
        assert backward_error(op, xc, c) <= BOUND[dtype]
    assert np.array_equal(run(f, b, bb), x)
    s = f.diagnostics()["solves"]
    assert s["calls"] == 2 and s["rhs"] == 2 * k and "retries" not in s, s
    assert s.get("first_measured", 0) == (0 if proven(f, call == "solve_transpose") else 1)
    assert not f.diagnostics()["warnings"]


@pytest.mark.parametrize("p", [0.0, 1e-8, 1e308])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_a_klu_factor_under_a_pivot_floor_is_watched(dtype, p):
    # KLU lifts no pivot to the floor: the automatic path's KLU factor
    # checks its solves as it does without one.
    a = in_dtype(growth(60), dtype)
    b = rhs(60, dtype)
    f = tovik.auto_factor(*args(a), preconditioner=p)
    assert f.backend == "klu"
    for run, op in ((lambda: f.solve(b), a), (lambda: f.solve_transpose(b), canonical(a.T)),
                    (lambda: f.solve(b), a)):
        keeps_promise(f, run, op, b, dtype)
    assert f.diagnostics()["solves"].get("checked", 0) >= 1


def range_case(dtype):
    """(lap2(8) + 0.5 I) scaled so that b near the bottom of the range has a
    solution below it (double), or b subnormal a solution inside it (single)."""
    single = dtype in SINGLE
    a = in_dtype(lap2(8) + 0.5 * sp.identity(64), dtype)
    a = canonical(a * (1e-30 if single else 1e150), dtype)
    return a, np.full(64, 1e-44 if single else 1e-310).astype(dtype)


RANGE_ROUTES = ["lu", "klu", "auto", "ldlt"]


@pytest.mark.parametrize("call", ["solve", "solve_transpose", "solve_many"])
@pytest.mark.parametrize("route", RANGE_ROUTES)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_later_solves_at_the_ends_of_the_range_keep_the_promise_of_first_ones(dtype, route, call):
    a, b = range_case(dtype)
    if route == "ldlt" and np.iscomplexobj(a.data) and not np.allclose(a.toarray(), a.toarray().T):
        pytest.skip("values not symmetric")
    outcomes = []
    for later in (False, True):
        f = make(route, a)
        if later:
            f.solve(rhs(64, dtype))
            f.solve_transpose(rhs(64, dtype))
        op = canonical(a.T) if call == "solve_transpose" else a
        run = {"solve": lambda: f.solve(b.copy()), "solve_transpose": lambda: f.solve_transpose(b.copy()),
               "solve_many": lambda: f.solve_many(np.stack([b, 2 * b], axis=1))}[call]
        try:
            x = run()
        except RuntimeError as e:
            assert str(e).startswith("solve: "), str(e)
            outcomes.append("refused")
            continue
        x = x if x.ndim == 2 else x[:, None]
        assert np.all(np.isfinite(x)) and np.all(np.any(x != 0, axis=0)), "zeros for a nonzero b"
        for j, bj in enumerate([b, 2 * b][: x.shape[1]]):
            assert sparse_backward_error(op, x[:, j], bj.astype(dtype), np.dtype(dtype)) <= BOUND[dtype]
        outcomes.append("ok")
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("route", RANGE_ROUTES)
@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=lambda d: np.dtype(d).name)
def test_a_solution_that_underflows_whole_is_refused_on_later_calls(dtype, route):
    # b inside the normal range, its solution (about 1e-450) below it: x of
    # zeros is no answer.
    a, _ = range_case(dtype)
    b = np.full(64, 1e-300).astype(dtype)
    f = make(route, a)
    f.solve(rhs(64, dtype))
    with pytest.raises(RuntimeError, match="underflows"):
        f.solve(b)
    with pytest.raises(RuntimeError, match="underflows"):
        f.solve_many(np.stack([b, b], axis=1))


@pytest.mark.parametrize("route", ["lu", "ldlt"])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_a_pivot_floor_exempts_only_factors_that_lifted_pivots_to_it(dtype, route):
    # The growth matrix (symmetrized for LDL^T: its indefinite twin) under a
    # floor of 0 lifts nothing: the factor of the matrix itself, watched as
    # any other. A floor above every pivot lifts them all: a preconditioner,
    # whose solves claim nothing and measure nothing.
    a = in_dtype(growth(40), dtype)
    if route == "ldlt":
        a = canonical(sp.tril(a, -1) + sp.tril(a, -1).T + sp.diags(a.diagonal()) * 1e-3, dtype)
    b = rhs(40, dtype)
    f = make_with(route, a, preconditioner=0.0)
    assert f.n_perturbed == 0
    for run, op in ((lambda: f.solve(b), a), (lambda: f.solve_transpose(b), canonical(a.T)),
                    (lambda: f.solve(b), a)):
        keeps_promise(f, run, op, b, dtype)
    s = f.diagnostics()["solves"]
    assert s.get("checked", 0) + s.get("first_measured", 0) >= 1 or (proven(f) and proven(f, True))
    g = make_with(route, a, preconditioner=2.0)
    assert g.n_perturbed > 0
    g.solve(b)
    s = g.diagnostics()["solves"]
    assert "first_measured" not in s and "checked" not in s


def make_with(route, a, **kw):
    if route == "ldlt":
        return tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc"))), **kw)
    return {"lu": tovik.lu_factor, "klu": tovik.klu_factor, "auto": tovik.auto_factor}[route](*args(a), **kw)
