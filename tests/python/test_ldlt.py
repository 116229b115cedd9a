import threading

import numpy as np
import pytest
import scipy.sparse as sp

import tovik
from supernodal_cases import TOL, args, canonical, dtype_text, errors_of, lap3, read, relres, rhs, wide


def symmetric(n, seed, dtype=np.float64):
    """A sparse symmetric (complex symmetric, not Hermitian) indefinite matrix
    with diagonals of both signs, some small: 2x2 pivots occur; returned full."""
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=4.0 / n, random_state=rng, data_rvs=lambda k: rng.uniform(-1, 1, k))
    d = rng.choice([-1.0, 1.0], n) * rng.uniform(0.5, 2.0, n)
    a = a + a.T + sp.diags(d) + sp.eye(n, k=1) + sp.eye(n, k=-1)
    if np.issubdtype(dtype, np.complexfloating):
        c = sp.random(n, n, density=2.0 / n, random_state=rng)
        a = a + 1j * (c + c.T)
    return canonical(a, dtype)


def lower(a):
    return canonical(sp.tril(a, format="csc"))


def test_solves_against_dense(dtype):
    a = symmetric(120, 1, dtype)
    low = lower(a)
    f = tovik.ldlt_factor(*args(low))
    name = np.dtype(dtype).name
    assert (f.n, f.dtype, f.factor_dtype) == (120, name, name)
    assert repr(f) == f"Ldlt(n=120, factor_nnz={f.factor_nnz}, dtype='{name}', factor_dtype='{name}')"
    dense = a.toarray().astype(wide(dtype))
    b = rhs(120, dtype)
    ref = np.linalg.solve(dense, b.astype(wide(dtype)))
    tol = TOL[dtype] * 1e4
    x = f.solve(b)
    assert x.dtype == dtype and np.linalg.norm(x - ref) <= tol * np.linalg.norm(ref)
    assert np.linalg.norm(f.solve_transpose(b) - ref) <= tol * np.linalg.norm(ref)
    B = rhs(120, dtype, seed=4, cols=6)
    X = f.solve_many(B)
    ref_m = np.linalg.solve(dense, B.astype(wide(dtype)))
    assert X.shape == (120, 6) and np.linalg.norm(X - ref_m) <= tol * np.linalg.norm(ref_m)
    assert relres(a, f.solve(b, refine=2), b) < TOL[dtype]
    d = f.diagnostics()
    assert d["solves"]["calls"] == 4 and d["numeric"]["two_by_two"] > 0
    assert f.heap_bytes > 0 and not hasattr(f, "refactor")


def test_inertia_against_eigenvalues():
    for seed, dt in ((2, np.float64), (3, np.float64), (4, np.float32)):
        a = symmetric(90, seed, dt)
        ev = np.linalg.eigvalsh(a.toarray().astype(np.float64))
        expect = (int(np.sum(ev > 0)), int(np.sum(ev < 0)), 0)
        f = tovik.ldlt_factor(*args(lower(a)))
        assert f.inertia == expect
        assert f.diagnostics()["numeric"]["inertia"] is not None
    # A singular matrix under forced pivots reports its zero pivots as perturbed.
    ones = lower(canonical(np.ones((3, 3))))
    assert errors_of(lambda: tovik.ldlt_factor(*args(ones))) == (
        RuntimeError, "matrix is numerically rank-deficient: column 1 has no usable pivot")
    g = tovik.ldlt_factor(*args(ones), force_accept=True)
    assert g.n_perturbed > 0 and sum(g.inertia) == 3


def test_mixed_arms():
    for wide_t, low_name in ((np.float64, "float32"), (np.complex128, "complex64")):
        a = symmetric(150, 5, wide_t) + 6 * sp.eye(150)
        a = canonical(a, wide_t)
        low = lower(a)
        own = tovik.ldlt_factor(*args(low))
        f = tovik.ldlt_factor(*args(low), factor_dtype=low_name)
        assert (f.dtype, f.factor_dtype) == (np.dtype(wide_t).name, low_name)
        assert f.heap_bytes < own.heap_bytes
        if wide_t is np.float64:
            assert f.inertia == own.inertia
        b = rhs(150, wide_t)
        x0 = f.solve(b)
        assert x0.dtype == wide_t and 1e-12 < relres(a, x0, b) < 1e-5
        assert relres(a, f.solve(b, refine=10, target=1e-14), b) < 1e-13
        data = low.data.copy()
        data[2] = 5e38 * (1 + 1j if wide_t is np.complex128 else 1)
        with pytest.raises(ValueError, match=f"^matrix value of modulus .* at stored position 2 is beyond the "
                                             f"{low_name} range"):
            tovik.ldlt_factor(low.shape[0], low.indptr.astype(np.int64), low.indices.astype(np.int64), data,
                              factor_dtype=low_name)
    assert errors_of(lambda: tovik.ldlt_factor(*args(lower(symmetric(10, 1, np.float32))), factor_dtype="float64")) == (
        ValueError, "factor_dtype 'float64' does not fit a float32 matrix: use 'float32' (it has no lower-precision twin)")


def test_bcsstk15():
    a = read("bcsstk15")
    n = a.shape[0]
    s = tovik.analyze_ldlt(*args(lower(a)))
    f = s.factor(a)  # a SciPy matrix with both triangles: its lower triangle is taken
    b = rhs(n, np.float64)
    assert relres(a, f.solve(b), b) < 1e-14
    assert f.inertia == (n, 0, 0)
    g = s.factor(lower(a).data, factor_dtype="float32")
    assert relres(a, g.solve(b, refine=30, target=1e-15), b) < 1e-12


def test_analysis_object(dtype):
    a = symmetric(60, 6, dtype)
    low = lower(a)
    s = tovik.analyze_ldlt(*args(low))
    assert s.n == 60 and repr(s) == f"LdltSymbolic(n=60, factor_nnz={s.factor_nnz}, n_levels={s.n_levels})"
    assert s.n_levels == len(s.level_widths) and sum(s.level_widths) == len(s.front_dims)
    assert s.factor_nnz >= low.nnz
    b = rhs(60, dtype)
    assert np.array_equal(s.factor(low.data).solve(b), tovik.ldlt_factor(*args(low)).solve(b))
    assert s.memory_plan("c8") == s.memory_plan("complex64") and s.memory_plan(nrhs=0)["nrhs"] == 0
    assert s.estimate_memory() == s.estimate_memory()
    assert s.settings is not s.settings


@pytest.mark.parametrize("threads", [1, 3, None])
def test_first_factorization_reports_the_estimate_made_before_it(threads):
    # The estimate a first factorization reports is the one asked for before
    # any numeric work, whenever the factorization makes it.
    low = lower(lap3(9) + sp.eye(729))
    kw = {} if threads is None else {"threads": threads}
    before = tovik.analyze_ldlt(*args(low), **kw).estimate_memory()
    f = tovik.analyze_ldlt(*args(low), **kw).factor(low.data)
    assert f.diagnostics()["estimate"] == before
    assert tovik.ldlt_factor(*args(low), **kw).diagnostics()["estimate"] == before


def test_errors():
    a = symmetric(20, 7)
    low = lower(a)
    n, ip, ix, data = args(low)
    full = args(a)
    s = tovik.analyze_ldlt(n, ip, ix, data)
    cases = [
        (lambda: tovik.ldlt_factor(n, ip, ix, data[:-1]), ValueError,
         f"data length {low.nnz - 1} does not match the pattern nnz {low.nnz}"),
        (lambda: tovik.ldlt_factor(n, ip, ix, np.repeat(data, 2)[::2]), TypeError,
         f"The given array is not contiguous: data is a 1-dimensional float64 array of shape ({low.nnz},) with strides "
         "(16,); np.ascontiguousarray(data) copies it into one block"),
        (lambda: tovik.analyze_ldlt(2**64 - 1, np.zeros(1, np.int64), ix, data), ValueError,
         "indptr has length 1, expected n + 1 = 18446744073709551616: n = 18446744073709551615 was given, and len(indptr) must be n + 1 (n = 0 fits this indptr)"),
        (lambda: tovik.ldlt_factor(n, ip, ix, data, nosuch=1), TypeError, "unknown setting 'nosuch'"),
        (lambda: s.factor(sp.eye(3, format="csc")), ValueError, "matrix is 3x3, the analyzed pattern is 20x20"),
        (lambda: s.factor(data.astype(np.int32)), ValueError,
         dtype_text("int32")),
        (lambda: tovik.LdltSymbolic(), TypeError, "No constructor defined for LdltSymbolic"),
        (lambda: tovik.Ldlt(), TypeError, "No constructor defined for Ldlt"),
    ]
    for call, kind, text in cases:
        assert errors_of(call) == (kind, text), text
    # Entries above the diagonal fail the structure validation.
    for fn in (tovik.ldlt_factor, tovik.analyze_ldlt):
        got = errors_of(lambda: fn(*full))
        assert got[0] is RuntimeError and got[1].startswith("invalid input: ")
    f = s.factor(data)
    for call, kind, text in [
        (lambda: f.solve(np.ones(19)), RuntimeError,
         "dimension mismatch: expected 20, got 19: b has 19 entries where the matrix has 20 rows"),
        (lambda: f.solve(np.ones(20, np.complex128)), ValueError, "b dtype does not match the factor dtype: expected "
         "a one-dimensional array of float64, got a 1-dimensional complex128 array of shape (20,); a real factor "
         "solves real right-hand sides: solve b.real and b.imag apart"),
        (lambda: f.solve_many(np.ones((21, 1))), RuntimeError,
         "dimension mismatch: expected 20, got 21: the block has 21 rows where the matrix has 20"),
        (lambda: f.solve(), TypeError, "Ldlt.solve() missing 1 required positional argument: 'b'"),
    ]:
        assert errors_of(call) == (kind, text), text


def test_interrupt_before_and_from_another_thread():
    low = lower(lap3(28))
    flag = tovik.Interrupt()
    flag.cancel()
    text = "factorization interrupted by the caller's flag"
    assert errors_of(lambda: tovik.ldlt_factor(*args(low), interrupt=flag)) == (RuntimeError, text)
    flag.reset()
    s = tovik.analyze_ldlt(*args(low), interrupt=flag)
    timer = threading.Timer(0.003, flag.cancel)
    timer.start()
    try:
        got = errors_of(lambda: s.factor(low.data))
    finally:
        timer.join()
    assert got == (RuntimeError, text)
    flag.reset()
    assert s.factor(low.data).n == low.shape[0]
