"""Values at the edges of the floating-point range: tiny and huge pivots,
subnormal matrices, right-hand sides beyond single precision."""

import numpy as np
import pytest
import scipy.sparse as sp

import tovik


def general(path, n, ip, ix, v, **kw):
    return {"klu": tovik.klu_factor, "klu_nobtf": lambda *a: tovik.klu_factor(*a, btf=False),
            "lu": tovik.lu_factor, "auto": tovik.auto_factor}[path](n, np.array(ip), np.array(ix), v, **kw)


GENERAL_PATHS = ["klu", "klu_nobtf", "lu", "auto"]

# Complex pivots whose squared modulus leaves the range: below it (the
# textbook quotient divides by zero) and above it (by infinity).
PIVOTS = [
    (np.complex128, 1e-170), (np.complex128, 1e-300), (np.complex128, 1e300), (np.complex128, 1e308),
    (np.complex64, 1e-25), (np.complex64, 1e-40), (np.complex64, 1e37), (np.complex64, 1e38),
]


def case_id(v):
    return np.dtype(v).name if isinstance(v, type) else str(v)


@pytest.mark.parametrize("path", GENERAL_PATHS)
@pytest.mark.parametrize("dtype,p", PIVOTS, ids=case_id)
def test_complex_pivots_at_the_edges_of_the_range(path, dtype, p):
    eps = np.finfo(dtype).eps
    # The reproducer: [[p, 1], [0, 1]] x = [1, 1] has x = [0, 1] exactly.
    f = general(path, 2, [0, 1, 3], [0, 0, 1], np.array([p, 1, 1], dtype))
    x = f.solve(np.ones(2, dtype))
    assert np.array_equal(x, np.array([0, 1], dtype))
    r = f.gmres(np.ones(2, dtype))
    assert r.converged and np.all(np.isfinite(r.x))
    np.testing.assert_allclose(r.x, x, rtol=0, atol=8 * eps)
    # With q = p(1+i), U = [[q, 1], [0, 1]] and L = U^T: U^T x = L x = [q, 2]
    # has x = [1, 1].
    q = dtype(p * (1 + 1j))
    u = general(path, 2, [0, 1, 3], [0, 0, 1], np.array([q, 1, 1], dtype))
    lo = general(path, 2, [0, 2, 3], [0, 1, 1], np.array([q, 1, 1], dtype))
    b = np.array([q, 2], dtype)
    for x in (u.solve_transpose(b), lo.solve(b), lo.solve_many(b[:, None])[:, 0]):
        assert np.all(np.isfinite(x))
        np.testing.assert_allclose(x, np.ones(2), rtol=8 * eps, atol=0)


@pytest.mark.parametrize("dtype,p", PIVOTS, ids=case_id)
def test_complex_ldlt_pivots_at_the_edges_of_the_range(dtype, p):
    # The complex symmetric [[q, q], [q, 2q]] = L D L^T with D = (q, q).
    q = dtype(p * (1 + 1j)) if p < 1 else dtype(p * (0.25 + 0.25j))
    f = tovik.ldlt_factor(2, np.array([0, 2, 3]), np.array([0, 1, 1]), np.array([q, q, 2 * q], dtype))
    x = f.solve(np.array([2 * q, 3 * q], dtype))
    assert np.all(np.isfinite(x))
    np.testing.assert_allclose(x, np.ones(2), rtol=8 * np.finfo(dtype).eps, atol=0)


SUBNORMAL = [(np.float64, 1e-310), (np.complex128, 1e-310), (np.float32, 1e-39), (np.complex64, 1e-39),
             (np.float32, 1e-42), (np.complex64, 1e-42)]


@pytest.mark.parametrize("path", GENERAL_PATHS + ["ldlt"])
@pytest.mark.parametrize("dtype,p", SUBNORMAL, ids=case_id)
def test_matrix_whose_largest_entry_is_subnormal(path, dtype, p):
    # diag(p, 2, 3) x = (p, 2, 3): x = (1, 1, 1); the scale factors of the
    # first row and column are beyond the range, their product far beyond.
    ip, ix, v = [0, 1, 2, 3], [0, 1, 2], np.array([p, 2, 3], dtype)
    f = tovik.ldlt_factor(3, np.array(ip), np.array(ix), v) if path == "ldlt" else general(path, 3, ip, ix, v)
    x = f.solve(v.copy())
    np.testing.assert_allclose(x, np.ones(3), rtol=2 * np.finfo(dtype).eps * (1 if p > 1e-40 else 1e3), atol=0)
    # A 2x2 block below it: [[p, 0], [p, p]] y = (p, 2p) gives y = (1, 1).
    if path != "ldlt":
        g = general(path, 2, [0, 2, 3], [0, 1, 1], np.array([p, p, p], dtype))
        y = g.solve(np.array([p, 2 * p], dtype))
        assert np.all(np.isfinite(y))
        np.testing.assert_allclose(y, np.ones(2), rtol=1e-2 if p < 1e-40 else 8 * np.finfo(dtype).eps, atol=0)


# A single-precision factor of double-precision data: (handle maker, dtype).
def mixed(kind, dtype):
    low = "float32" if dtype is np.float64 else "complex64"
    ip, ix = np.array([0, 2, 4, 5]), np.array([0, 1, 0, 1, 2])
    if kind == "lu":  # [[4, 1, 0], [1, 3, 0], [0, 0, 5]]
        return tovik.lu_factor(3, ip, ix, np.array([4, 1, 1, 3, 5], dtype), factor_dtype=low)
    # Its lower triangle: [[4, 1, 0], [1, 3, 0], [0, 0, 5]] again.
    return tovik.ldlt_factor(3, np.array([0, 2, 3, 4]), np.array([0, 1, 1, 2]), np.array([4, 1, 3, 5], dtype),
                             factor_dtype=low)


DENSE = np.array([[4, 1, 0], [1, 3, 0], [0, 0, 5]], dtype=np.float64)


@pytest.mark.parametrize("kind", ["lu", "ldlt"])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=case_id)
@pytest.mark.parametrize("scale", [1e-300, 1e-50, 1e-45, 1.0, 1e39, 1e100, 1e300])
def test_single_precision_factor_solves_right_hand_sides_of_any_size(kind, dtype, scale):
    f = mixed(kind, dtype)
    b = np.array([1, -2, 3], dtype) * scale
    if dtype is np.complex128:
        b = b * (1 - 0.5j)
    ref = np.linalg.solve(DENSE, b)
    for refine in (0, 3):
        x = f.solve(b, refine=refine)
        assert np.all(np.isfinite(x))
        np.testing.assert_allclose(x, ref, rtol=1e-6 if refine == 0 else 1e-14, atol=0)
    np.testing.assert_allclose(f.solve_transpose(b), np.linalg.solve(DENSE.T, b), rtol=1e-6, atol=0)
    X = f.solve_many(np.stack([b, np.ones(3, dtype)], axis=1))
    np.testing.assert_allclose(X[:, 0], ref, rtol=1e-6, atol=0)
    if 1e-100 <= scale <= 1e100:  # beyond, the Krylov norms themselves leave the range
        r = f.gmres(b, tol=1e-12)
        assert r.converged and np.all(np.isfinite(r.x))
        np.testing.assert_allclose(r.x, ref, rtol=1e-10, atol=0)
    # The reproducer: b[0] beyond float32, b = (1e-50, 0, 0).
    for b in (np.array([scale, 0, 0], dtype), np.array([1e39, 1, 1], dtype)):
        np.testing.assert_allclose(f.solve(b), np.linalg.solve(DENSE, b), rtol=1e-6, atol=0)


def test_single_precision_factor_keeps_bits_in_range_and_refuses_what_it_cannot_hold():
    f = mixed("lu", np.float64)
    b = np.array([1.5, -2.0, 0.25])
    # In the comfortable range the narrowed solve is the plain one.
    low = tovik.lu_factor(3, np.array([0, 2, 4, 5]), np.array([0, 1, 0, 1, 2]), np.array([4, 1, 1, 3, 5], np.float32))
    assert np.array_equal(f.solve(b), low.solve(b.astype(np.float32)).astype(np.float64))
    # A solution beyond float64 itself is an error, not infinities.
    tiny = tovik.lu_factor(2, np.array([0, 1, 2]), np.array([0, 1]), np.array([1e-30, 1.0]), factor_dtype="float32")
    with pytest.raises(RuntimeError, match="is not finite for a finite right-hand side"):
        tiny.solve(np.array([1e300, 1.0]))


@pytest.mark.parametrize("kind", ["lu", "ldlt"])
@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=case_id)
def test_refined_solve_counts_alike_for_own_and_single_precision_factors(kind, dtype):
    b = np.array([1, -2, 3], dtype)
    low = mixed(kind, dtype)
    own = (tovik.lu_factor(3, np.array([0, 2, 4, 5]), np.array([0, 1, 0, 1, 2]), np.array([4, 1, 1, 3, 5], dtype))
           if kind == "lu" else
           tovik.ldlt_factor(3, np.array([0, 2, 3, 4]), np.array([0, 1, 1, 2]), np.array([4, 1, 3, 5], dtype)))
    for f in (low, own):
        f.solve(b, refine=3, target=-1.0)
        s = f.diagnostics()["solves"]
        assert (s["calls"], s["rhs"], s["refine_steps"]) == (1, 1, 3)


# Matrices whose entries are all subnormal (scale, dtype): the shifted
# Laplacian of a 3x3 grid times the scale.
TINY = [(np.float64, 1e-320), (np.float64, 1e-315), (np.complex128, 1e-320), (np.complex128, 1e-310),
        (np.float32, 1e-42), (np.float32, 1e-39), (np.complex64, 1e-42)]
TINY_PATHS = {
    "lu": lambda *a: tovik.lu_factor(*a),
    "ldlt": lambda *a: tovik.ldlt_factor(*a),
    "ldlt_identity": lambda *a: tovik.ldlt_factor(*a, scaling="identity"),
    "klu": lambda *a: tovik.klu_factor(*a),
    "klu_unscaled": lambda *a: tovik.klu_factor(*a, row_scaling=False),
    "klu_parallel": lambda *a: tovik.klu_factor(*a, parallel=True, btf=False),
    "auto": lambda *a: tovik.auto_factor(*a),
}


def tiny_matrix(k, dtype, scale):
    # k = 3: shifted by -2.5 (indefinite); larger grids by +1, away from
    # their eigenvalues, which lie dense; "saddle": the 3x3 grid with three
    # constraint rows and a zero block (its diagonal needs a matching).
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(3 if k == "saddle" else k,) * 2)
    i = sp.identity(t.shape[0])
    a = sp.kron(t, i) + sp.kron(i, t) + (-2.5 if k == 3 else 1.0) * sp.identity(t.shape[0] ** 2)
    if k == "saddle":
        c = sp.csr_matrix(np.array([[1, 2, 0, 0, 0, 0, 0, 0, 1], [0, 0, 3, 1, 0, 0, 2, 0, 0],
                                    [0, 0, 0, 0, 1, 2, 0, 3, 0]], dtype=float))
        a = sp.bmat([[a, c.T], [c, None]])
    if np.issubdtype(dtype, np.complexfloating):
        a = a * (0.6 + 0.8j)
    a = sp.csc_matrix(a.toarray() * scale, dtype=dtype)
    a.sort_indices()
    return a


def scaled_backward_error(a, x, b):
    """The componentwise backward error in double, A and b scaled by a power
    of two first (exact) so that the measure itself stays in the normal range."""
    w = np.complex128 if np.issubdtype(a.dtype, np.complexfloating) else np.float64
    a = sp.csc_matrix(a, dtype=w) * 2.0**1000
    b = np.asarray(b, dtype=w) * 2.0**1000
    x = np.asarray(x, dtype=w)
    return float(np.max(np.abs(b - a @ x) / (abs(a) @ np.abs(x) + np.abs(b))))


@pytest.mark.parametrize("path", list(TINY_PATHS))
@pytest.mark.parametrize("dtype,scale", TINY, ids=case_id)
def test_subnormal_matrices_solve_to_the_bound(path, dtype, scale):
    bound = 2.0**-40 if dtype in (np.float64, np.complex128) else 2.0**-17
    for k in (3, 12, "saddle"):
        a = tiny_matrix(k, dtype, scale)
        n = a.shape[0]
        m = sp.csc_matrix(sp.tril(a)) if path.startswith("ldlt") else a
        m.sort_indices()
        f = TINY_PATHS[path](n, m.indptr.astype(np.int64), m.indices.astype(np.int64), m.data)
        rng = np.random.default_rng(0 if k == "saddle" else k)
        x_true = rng.standard_normal((n, 3))
        wide = np.complex128 if np.issubdtype(dtype, np.complexfloating) else np.float64
        # b = A x at the matrix's scale, the products formed in the normal range.
        bb = ((sp.csc_matrix(a, dtype=wide) * 2.0**1000) @ x_true / 2.0**1000).astype(dtype)
        at = sp.csc_matrix(a.T)
        for x, mat, b in [(f.solve(bb[:, 0]), a, bb[:, 0]), (f.solve_transpose(bb[:, 1]), at, bb[:, 1])] + \
                         [(f.solve_many(bb)[:, j], a, bb[:, j]) for j in range(3)]:
            assert x.dtype == dtype and np.all(np.isfinite(x))
            assert scaled_backward_error(mat, x, b) <= bound
        if hasattr(f, "refactor"):
            f.refactor(m.data)
            x = f.solve(bb[:, 2])
            assert scaled_backward_error(a, x, bb[:, 2]) <= bound
        # The data's own scale does not make the solves checked.
        assert "checked" not in f.diagnostics()["solves"]


def convection_diffusion(k):
    """The 2D convection-diffusion grid of side k (cell Peclet number 10):
    unsymmetric, not diagonally dominant, condition number near 30."""
    h = 1 / (k + 1)
    t = sp.diags([-1 - 500 * h, 2, -1 + 500 * h], [-1, 0, 1], shape=(k, k))
    return (sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), t)).tocsc()


# Column or row scalings 10^u, u uniform in [-r, r], far wider than the
# precision (and narrow enough that A's products of the solution stay in
# range).
SCALED_FAR_APART = [(np.float64, 150), (np.complex128, 100), (np.float32, 15), (np.complex64, 12)]


@pytest.mark.parametrize("path", ["lu", "auto"])
@pytest.mark.parametrize("side", ["col", "row"])
@pytest.mark.parametrize("dtype,r", SCALED_FAR_APART, ids=case_id)
def test_well_conditioned_matrix_scaled_far_apart(path, side, dtype, r):
    # A = C D (or D C) with C well conditioned: each solution is D^-1 and
    # C^-1 (or C^-T) applied in turn, each entry as accurate as C allows.
    k = 16
    c = convection_diffusion(k)
    n = k * k
    rng = np.random.default_rng(3)
    d = 10.0 ** rng.uniform(-r, r, n)
    if np.iscomplexobj(dtype(0)):
        c = c + 0.5j * sp.diags(np.ones(n - 1), 1)
    a = (c @ sp.diags(d) if side == "col" else sp.diags(d) @ c).astype(dtype).tocsc()
    a.sort_indices()
    b = rng.standard_normal(n).astype(dtype)
    wide = b.astype(np.complex128)
    dense = c.toarray()
    f = general(path, n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
    tol = 1e-11 if np.finfo(dtype).eps < 1e-10 else 1e-3
    # Each solution (times D where D is applied last) against its dense
    # reference, entry by entry at the scale of the largest.
    for x, outer, want in [(f.solve(b), side == "col", np.linalg.solve(dense, wide if side == "col" else wide / d)),
                           (f.solve_transpose(b), side == "row",
                            np.linalg.solve(dense.T, wide / d if side == "col" else wide))]:
        got = d * x if outer else x
        np.testing.assert_allclose(got, want, rtol=0, atol=tol * np.max(np.abs(want)))
