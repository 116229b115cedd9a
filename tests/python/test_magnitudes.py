"""Values at the edges of the floating-point range: tiny and huge pivots,
subnormal matrices, right-hand sides beyond single precision."""

import numpy as np
import pytest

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
