"""Element growth that pivoting inside the supernodes does not bound: factors
whose entries grow over many columns, each multiplier small, check their
solves; those that do not grow keep the plain solves."""

import numpy as np
import pytest
import scipy.sparse as sp

import tovik
from supernodal_cases import DTYPES, args, backward_error, canonical, lap2, rhs

BOUND = {np.float64: 2.0**-40, np.complex128: 2.0**-40, np.float32: 2.0**-17, np.complex64: 2.0**-17}


def growth_matrix(n):
    """1 on the diagonal, -1 below it, 1 in the last column: elimination in
    the natural order doubles the last column at every step (U's last entry
    is 2^(n-1)) with every multiplier -1."""
    g = np.eye(n) - np.tril(np.ones((n, n)), -1)
    g[:, -1] = 1
    return g


def growth_case(n, variant, dtype):
    g = sp.csc_matrix(growth_matrix(n))
    rng = np.random.default_rng(n)
    if variant == "permuted":
        g = g[rng.permutation(n)][:, rng.permutation(n)]
    elif variant == "embedded":
        # Beside a sparse well-conditioned block, with couplings that keep the
        # growth block's own elimination, its indices spread among the
        # others in their order.
        k = lap2(10) + 4 * sp.identity(100)
        c = sp.random(100, n, density=0.05, random_state=rng)
        e = sp.bmat([[k, c], [None, g]], format="csc")
        size = 100 + n
        at = np.sort(rng.choice(size, n, replace=False))
        q = np.empty(size, dtype=np.int64)
        q[at] = np.arange(100, size)
        q[np.setdiff1d(np.arange(size), at)] = np.arange(100)
        g = e[q][:, q]
    if np.issubdtype(dtype, np.complexfloating):
        g = g * (0.6 + 0.8j)
    return canonical(g, dtype)


def solves_within_bound_or_refuse(f, a, dtype):
    """Every solve returns within the bound or raises the checked solve's
    error; returns the number of refusals."""
    n = a.shape[0]
    at = canonical(a.T)
    refused = 0
    b, bb = rhs(n, dtype), rhs(n, dtype, seed=3, cols=3)
    calls = [(lambda: f.solve(b), [(a, b)]), (lambda: f.solve_transpose(b), [(at, b)]),
             (lambda: f.solve_many(bb), [(a, bb[:, j]) for j in range(3)])]
    for call, systems in calls:
        try:
            x = call()
        except RuntimeError as e:
            assert str(e).startswith("solve: the sparse backward error reached is "), str(e)
            refused += 1
            continue
        xs = [x] if x.ndim == 1 else [x[:, j] for j in range(x.shape[1])]
        for (m, rhs_), xj in zip(systems, xs):
            assert xj.dtype == dtype and backward_error(m, xj, rhs_) <= BOUND[dtype]
    return refused


GROWTH = [(n, v) for n in (20, 40, 60) for v in ("plain", "permuted", "embedded")]


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("n,variant", GROWTH, ids=[f"{v}-{n}" for n, v in GROWTH])
def test_lu_growth_over_columns_is_checked(n, variant, dtype):
    a = growth_case(n, variant, dtype)
    f = tovik.lu_factor(*args(a))
    warnings = f.diagnostics()["warnings"]
    if variant != "permuted":
        # Pivoting finds nothing better: U's last column grows to about
        # 2^(n-1) times the matrix's largest entry, and the report says so
        # (renumbered, the growth block may be eliminated in an order that
        # does not grow).
        assert any(w.startswith("static pivoting: ") and "entries of U up to " in w for w in warnings), warnings
    refused = solves_within_bound_or_refuse(f, a, dtype)
    # Double precision holds the growth; what single precision cannot hold is refused, never returned.
    assert refused == 0 or dtype in (np.float32, np.complex64)
    if warnings:
        assert f.diagnostics()["solves"]["checked"] == 3  # refusals included


def arrow(m, dtype, seed):
    """A hub joined to m leaves, each its own supernode with pivot -1 and
    multiplier 1: every l^2 |d| is 1, while the hub's pivot, the sum of the
    leaves' updates, grows to 1 + m."""
    n = m + 1
    rows = np.concatenate([np.arange(m), np.arange(m), [m]])
    cols = np.concatenate([np.arange(m), np.full(m, m), [m]])
    off = 1j if np.issubdtype(dtype, np.complexfloating) else 1.0
    vals = np.concatenate([-np.ones(m), np.full(m, off), [1.0]])
    a = sp.coo_matrix((vals, (rows, cols)), shape=(n, n))
    a = sp.csc_matrix(a + sp.triu(a, 1).T)
    p = np.random.default_rng(seed).permutation(n)
    return canonical(a[p][:, p], dtype)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("m", [300, 2000])
def test_ldlt_growth_of_d_over_supernodes_is_checked(m, dtype):
    a = arrow(m, dtype, seed=m)
    f = tovik.ldlt_factor(*args(canonical(sp.tril(a, format="csc"))))
    warnings = f.diagnostics()["warnings"]
    assert f.n_perturbed == 0
    assert any(w.startswith("static pivoting: 0 pivots perturbed, 0 supernodes") and "entries of D up to " in w
               for w in warnings), warnings
    assert solves_within_bound_or_refuse(f, a, dtype) == 0
    # The stability figure decides first: a direction it proves runs plain,
    # any other is checked (its verdict "flagged").
    numeric = f.diagnostics()["numeric"]
    assert numeric["stability"] in ("proven", "flagged") and numeric["stability_transpose"] == numeric["stability"]
    assert f.diagnostics()["solves"].get("checked", 0) == (0 if numeric["stability"] == "proven" else 3)


def convection(k, dtype):
    t = sp.diags([-1.3, 2.0, -0.7], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    a = sp.kron(t, i) + sp.kron(i, t) + 0.1 * sp.identity(k * k)
    if np.issubdtype(dtype, np.complexfloating):
        a = a + 0.5j * sp.identity(k * k)
    return canonical(a, dtype)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
def test_factors_that_do_not_grow_keep_plain_solves(dtype):
    shifted = canonical(lap2(20) + 0.5 * sp.identity(400), dtype)
    for f in (tovik.lu_factor(*args(shifted)), tovik.lu_factor(*args(convection(20, dtype))),
              tovik.ldlt_factor(*args(canonical(sp.tril(shifted, format="csc"))))):
        b = rhs(400, dtype)
        f.solve(b)
        f.solve_transpose(b)
        d = f.diagnostics()
        assert f.n_perturbed == 0 and not d["warnings"]
        assert "checked" not in d["solves"] and d["solves"]["refine_steps"] == 0
