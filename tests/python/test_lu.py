import warnings
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import tovik
from supernodal_cases import (DTYPES, LIST_DATA, TOL, UNSUPPORTED, args, canonical, dtype_text, errors_of, lap3,
                              read, relres, rhs, strided_text, wide)

# KLU's settings given to LU: the text names the entries that take them.
KLU_SETTINGS_TEXT = ("argument 'settings': 'KluSettings' object cannot be converted to 'Settings'; KluSettings are "
                     "KLU's: use klu_factor or analyze_klu, which take them as settings=, or pass them to auto_factor "
                     "or analyze_auto as klu_settings=")


def unsymmetric(n, seed, dtype=np.float64, shift=0.0):
    """A sparse unsymmetric matrix with a weak diagonal: pivoting and the row
    matching have work to do."""
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=6.0 / n, random_state=rng, data_rvs=lambda k: rng.uniform(-1, 1, k))
    a = a + sp.diags(rng.uniform(0.5, 1.5, n)) @ sp.random(n, n, density=1.0 / n, random_state=rng) + \
        sp.diags(rng.uniform(-0.1, 0.1, n))
    a = a + sp.eye(n, k=1) + sp.eye(n, k=-1) * 0.7 + shift * sp.eye(n)
    if np.issubdtype(dtype, np.complexfloating):
        a = a + 1j * sp.random(n, n, density=3.0 / n, random_state=rng)
    return canonical(a, dtype)


# --------------------------------------------------------------------- solves

def test_solves_against_dense(dtype):
    a = unsymmetric(120, 1, dtype)
    f = tovik.lu_factor(*args(a))
    name = np.dtype(dtype).name
    assert (f.n, f.dtype, f.factor_dtype) == (120, name, name)
    assert repr(f) == f"Lu(n=120, factor_nnz={f.factor_nnz}, dtype='{name}', factor_dtype='{name}')"
    dense = a.toarray().astype(wide(dtype))
    tol = TOL[dtype] * 1e4
    b = rhs(120, dtype)
    x = f.solve(b)
    assert x.dtype == dtype and x.shape == (120,)
    ref = np.linalg.solve(dense, b.astype(wide(dtype)))
    assert np.linalg.norm(x - ref) <= tol * np.linalg.norm(ref)
    # The plain transpose, never the conjugate one.
    y = f.solve_transpose(b)
    ref_t = np.linalg.solve(dense.T, b.astype(wide(dtype)))
    assert np.linalg.norm(y - ref_t) <= tol * np.linalg.norm(ref_t)
    B = rhs(120, dtype, seed=3, cols=7)
    X = f.solve_many(B)
    assert X.shape == (120, 7) and X.dtype == dtype and X.flags.c_contiguous
    ref_m = np.linalg.solve(dense, B.astype(wide(dtype)))
    assert np.linalg.norm(X - ref_m) <= tol * np.linalg.norm(ref_m)
    # Strided right-hand sides are accepted.
    b2 = np.repeat(b, 2)[::2]
    assert np.array_equal(f.solve(b2), x)
    d = f.diagnostics()
    assert d["n"] == 120 and d["solves"]["calls"] == 4 and d["solves"]["rhs"] == 10
    assert f.n_perturbed == 0 and f.heap_bytes > 0
    assert not hasattr(f, "refactor")


def test_refined_solve_of_the_mixed_arms():
    for wide_t, low in ((np.float64, "float32"), (np.complex128, "complex64")):
        a = unsymmetric(150, 2, wide_t, shift=4.0)
        own = tovik.lu_factor(*args(a))
        f = tovik.lu_factor(*args(a), factor_dtype=low)
        assert (f.dtype, f.factor_dtype) == (np.dtype(wide_t).name, low)
        assert repr(f).endswith(f"dtype='{np.dtype(wide_t).name}', factor_dtype='{low}')")
        assert f.heap_bytes < own.heap_bytes
        b = rhs(150, wide_t)
        x0 = f.solve(b)
        assert x0.dtype == wide_t
        assert 1e-12 < relres(a, x0, b) < 1e-5
        x = f.solve(b, refine=10, target=1e-14)
        assert relres(a, x, b) < 1e-13
        X = f.solve_many(rhs(150, wide_t, cols=3))
        assert X.dtype == wide_t
        y = f.solve_transpose(b)
        assert relres(a.T, y, b) < 1e-5
        # The report describes the single-precision factor and counts its solves.
        d = f.diagnostics()
        assert d["solves"]["calls"] >= 4
        # The same name as the data gives the own-dtype arm.
        g = tovik.lu_factor(*args(a), factor_dtype=np.dtype(wide_t).name)
        assert g.factor_dtype == np.dtype(wide_t).name


def test_factor_dtype_that_does_not_fit():
    a = unsymmetric(30, 3)
    n, ip, ix, data = args(a)
    cases = [
        (data, "complex64", "factor_dtype 'complex64' does not fit a float64 matrix: use 'float64' or 'float32'"),
        (data.astype(np.float32), "float64",
         "factor_dtype 'float64' does not fit a float32 matrix: use 'float32' (it has no lower-precision twin)"),
        (data.astype(np.complex128), "float32",
         "factor_dtype 'float32' does not fit a complex128 matrix: use 'complex128' or 'complex64'"),
        (data.astype(np.complex64), "complex128",
         "factor_dtype 'complex128' does not fit a complex64 matrix: use 'complex64' (it has no lower-precision twin)"),
    ]
    for values, fd, text in cases:
        assert errors_of(lambda: tovik.lu_factor(n, ip, ix, values, factor_dtype=fd)) == (ValueError, text)
    assert tovik.lu_factor(n, ip, ix, data.astype(np.float32), factor_dtype="float32").factor_dtype == "float32"


def test_mixed_arm_refuses_values_beyond_single_precision():
    a = unsymmetric(40, 4)
    for dt, low in ((np.float64, "float32"), (np.complex128, "complex64")):
        data = a.data.astype(dt)
        data[5] = 3e39 if dt is np.float64 else 1.0 + 3e39j
        with pytest.raises(ValueError) as e:
            tovik.lu_factor(a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), data,
                            factor_dtype=low)
        assert str(e.value) == (f"matrix value of modulus 3e+39 at stored position 5 is beyond the {low} range: "
                                f"factor_dtype '{low}' cannot hold it; factor in {np.dtype(dt).name} or rescale "
                                f"the matrix")
        # The own arm takes the same values.
        assert tovik.lu_factor(a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), data).n == 40
    # A right-hand side beyond the single range is scaled into it and solved.
    f = tovik.lu_factor(*args(a), factor_dtype="float32")
    b = np.ones(40)
    b[0] = 1e300
    x = f.solve(b)
    assert np.all(np.isfinite(x)) and relres(a, x * 1e-300, b * 1e-300) < 1e-3


@pytest.mark.parametrize("name", ["west0479", "mahindas"])
def test_shared_matrices(name):
    a = read(name)
    n = a.shape[0]
    f = tovik.lu_factor(*args(a))
    b = rhs(n, np.float64)
    assert relres(a, f.solve(b), b) < 1e-12
    assert relres(a.T, f.solve_transpose(b), b) < 1e-12
    assert relres(a, f.solve(b, refine=2), b) < 1e-14
    g = tovik.lu_factor(*args(a), factor_dtype="float32")
    assert relres(a, g.solve(b, refine=20, target=1e-14), b) < 1e-12


# ---------------------------------------------------------- analysis object

def test_analysis_object_and_scipy_input(dtype):
    a = unsymmetric(60, 5, dtype)
    s = tovik.analyze_lu(*args(a))
    assert s.n == 60
    assert repr(s) == f"LuSymbolic(n=60, factor_nnz={s.factor_nnz}, n_levels={s.n_levels})"
    assert s.n_levels == len(s.level_widths) and sum(s.level_widths) == len(s.front_dims)
    assert all(r >= c >= 1 for c, r in s.front_dims)
    assert s.heap_bytes > 8 * (61 + a.nnz)
    one = tovik.lu_factor(*args(a))
    f = s.factor(a.data)
    b = rhs(60, dtype)
    assert np.array_equal(f.solve(b), one.solve(b))
    # A SciPy matrix with the analysed pattern and new values.
    a2 = a.copy()
    a2.data = (a2.data * 2).astype(dtype)
    g = s.factor(sp.csr_matrix(a2))
    np.testing.assert_allclose(g.solve(b), f.solve(b) / 2, rtol=TOL[dtype] * 1e3, atol=TOL[dtype])
    assert s.settings is not s.settings and repr(s.settings) == repr(s.settings)
    # Any dtype is factored on one analysis.
    values = a.data.real if np.iscomplexobj(a.data) else a.data
    for other in DTYPES:
        assert s.factor(values.astype(other)).dtype == np.dtype(other).name


def test_analysis_methods_and_errors():
    a = unsymmetric(20, 6)
    s = tovik.analyze_lu(*args(a))
    # One entry moved to a position the pattern does not have.
    coo = a.tocoo()
    taken = set(zip(coo.row.tolist(), coo.col.tolist()))
    free = next((i, j) for i in range(20) for j in range(20) if (i, j) not in taken)
    rows, cols = coo.row.copy(), coo.col.copy()
    rows[0], cols[0] = free
    moved = canonical(sp.csc_matrix((coo.data, (rows, cols)), shape=(20, 20)))
    cases = [
        (lambda: s.factor(a.data, tovik.KluSettings()), TypeError,
         KLU_SETTINGS_TEXT),
        (lambda: s.factor(a.data, nosuch=1), TypeError, "unknown setting 'nosuch'"),
        (lambda: s.factor(a.data[:-1]), ValueError, f"data length {a.nnz - 1} does not match the pattern nnz {a.nnz}"),
        (lambda: s.factor(sp.eye(3, format="csc")), ValueError, "matrix is 3x3, the analyzed pattern is 20x20"),
        (lambda: s.factor(moved), ValueError,
         "the matrix has a different sparsity pattern than the one that was analyzed (same positions, any values, "
         "are required; re-analyze for a new pattern)"),
        (lambda: s.factor(a.data.astype(np.int64)), ValueError,
         dtype_text("int64")),
        (lambda: s.factor(np.repeat(a.data, 2)[::2]), TypeError,
         f"The given array is not contiguous: data is a 1-dimensional float64 array of shape ({a.nnz},) with strides "
         "(16,); np.ascontiguousarray(data) copies it into one block"),
        (lambda: s.factor(a.data, factor_dtype="complex64"), ValueError,
         "factor_dtype 'complex64' does not fit a float64 matrix: use 'float64' or 'float32'"),
        (lambda: s.memory_plan("bad", foo=1), TypeError, "unknown setting 'foo'"),
        (lambda: s.memory_plan("int64"), ValueError,
         "dtype must be 'float64', 'float32', 'complex128' or 'complex64', got 'int64'"),
        (lambda: s.estimate_memory(8), TypeError, "argument 'dtype': 'int' object cannot be converted to 'str'"),
        (lambda: tovik.LuSymbolic(), TypeError, "No constructor defined for LuSymbolic"),
        (lambda: tovik.Lu(), TypeError, "No constructor defined for Lu"),
    ]
    for call, kind, text in cases:
        assert errors_of(call) == (kind, text), text
    assert s.memory_plan("c8") == s.memory_plan("F") == s.memory_plan("complex64")
    plan = s.memory_plan(nrhs=0)
    assert plan["nrhs"] == 0 and list(plan) == [
        "threads", "nrhs", "peak_bytes", "resident_bytes", "analysis_bytes", "analysis_growth_bytes",
        "factor_bytes", "factor_peak_bytes", "solve_bytes", "kept_bytes"]
    assert s.estimate_memory() == s.estimate_memory("float64")
    assert s.estimate_memory("f4")["value_bytes"] == 4


def test_pivot_mode_fold():
    a = canonical(np.ones((3, 3)))
    n, ip, ix, data = args(a)
    rank = "matrix is numerically rank-deficient: column 1 has no usable pivot"
    assert errors_of(lambda: tovik.lu_factor(n, ip, ix, data)) == (RuntimeError, rank)
    f = tovik.lu_factor(n, ip, ix, data, force_accept=True)
    assert f.n_perturbed > 0
    s = tovik.analyze_lu(n, ip, ix, data, force_accept=True)
    assert s.settings.to_dict()["force_accept"]
    # The fold only ever sets the mode: force_accept=False keeps forced pivots.
    assert s.factor(data, force_accept=False).n_perturbed > 0
    assert s.factor(data, settings=s.settings, force_accept=False).n_perturbed > 0
    # A default Settings object brings exact pivots.
    assert errors_of(lambda: s.factor(data, settings=tovik.Settings())) == (RuntimeError, rank)
    # A keyword with the value None counts as absent.
    assert s.factor(data, threads=None, force_accept=None).n_perturbed > 0


# ------------------------------------------------------------------ errors

def test_entry_errors_in_order():
    a = unsymmetric(20, 8)
    n, ip, ix, data = args(a)
    for fn in (tovik.lu_factor, tovik.analyze_lu):
        name = fn.__name__
        cases = [
            (lambda: fn(n, ip.astype(np.int32), ix, data), TypeError,
             "argument 'indptr': 'ndarray' object cannot be converted to 'one-dimensional int64 array': indptr is a "
             "1-dimensional int32 array of shape (21,); indptr.astype(np.int64) converts it"),
            (lambda: fn(-1, ip, ix, data), OverflowError, None),
            (lambda: fn(n, ip, ix, data, tovik.KluSettings()), TypeError,
             KLU_SETTINGS_TEXT),
            (lambda: fn(n, ip[:-1], ix, data, nosuch=1), TypeError, "unknown setting 'nosuch'"),
            (lambda: fn(n, ip[::2], ix, data), TypeError,
             strided_text("indptr", "int64", 11)),
            (lambda: fn(n, ip[:-1], ix, list(data)), ValueError,
             "indptr has length 20, expected n + 1 = 21: n = 20 was given, and len(indptr) must be n + 1 (n = 19 fits this indptr)"),
            # n + 1 must not wrap: refused before any array is read.
            (lambda: fn(2**64 - 1, np.zeros(1, np.int64), ix, data), ValueError,
             "indptr has length 1, expected n + 1 = 18446744073709551616: n = 18446744073709551615 was given, and len(indptr) must be n + 1 (n = 0 fits this indptr)"),
            (lambda: fn(n, -ip, ix, data), ValueError, "negative index in the CSC pattern"),
            (lambda: fn(n, ip, ix, list(data)), ValueError,
             LIST_DATA),
            (lambda: fn(n, ip, ix, data.reshape(-1, 1)), ValueError,
             f"{UNSUPPORTED}: data is a 2-dimensional float64 array of shape ({a.nnz}, 1); the values are "
             "one-dimensional, one per stored entry"),
            (lambda: fn(n, ip, ix, np.repeat(data, 2)[::2]), TypeError,
             f"The given array is not contiguous: data is a 1-dimensional float64 array of shape ({a.nnz},) with "
             "strides (16,); np.ascontiguousarray(data) copies it into one block"),
            (lambda: fn(n, ip, ix, data[:-1]), ValueError,
             f"data length {a.nnz - 1} does not match the pattern nnz {a.nnz}"),
            # A keyword whose value is None counts as absent, even an unknown one.
            (lambda: fn(n, ip, ix, data, bogus=None), None, None),
        ]
        for call, kind, text in cases:
            got = errors_of(call)
            if kind is None:
                assert got is None, (name, got)
                continue
            assert got is not None and got[0] is kind, (name, text, got)
            if text is not None:
                assert got[1] == text, name
        got = errors_of(lambda: fn(n, ip, ix[::-1].copy(), data))
        assert got[0] is RuntimeError and got[1].startswith("invalid input: ")


def test_solve_errors():
    a = unsymmetric(20, 9)
    for f in (tovik.lu_factor(*args(a)), tovik.lu_factor(*args(a), factor_dtype="float32")):
        b = np.ones(20)
        cases = [
            # A float32 b is refused by the mixed handle too: b has the value dtype, not the factor's.
            (lambda: f.solve(b.astype(np.float32)), ValueError, "b dtype does not match the factor dtype: expected "
                                                                "a one-dimensional array of float64, got a "
                                                                "1-dimensional float32 array of shape (20,); "
                                                                "np.asarray(b, dtype=np.float64) converts it"),
            (lambda: f.solve(b.astype(np.complex128)), ValueError, "b dtype does not match the factor dtype: expected "
                                                                   "a one-dimensional array of float64, got a "
                                                                   "1-dimensional complex128 array of shape (20,); "
                                                                   "a real factor solves real right-hand sides: "
                                                                   "solve b.real and b.imag apart"),
            (lambda: f.solve_many(b), ValueError, "b must be a two-dimensional array, got a 1-dimensional "
                                                  f"{np.dtype(b.dtype).name} array of shape (20,); pass a "
                                                  "two-dimensional block (b.reshape(-1, 1) for one column), or use "
                                                  "solve for one right-hand side"),
            (lambda: f.solve(np.ones(19)), RuntimeError,
             "dimension mismatch: expected 20, got 19: b has 19 entries where the matrix has 20 rows"),
            (lambda: f.solve_transpose(np.ones(21)), RuntimeError,
             "dimension mismatch: expected 20, got 21: b has 21 entries where the matrix has 20 rows"),
            (lambda: f.solve_many(np.ones((19, 2))), RuntimeError,
             "dimension mismatch: expected 20, got 19: the block has 19 rows where the matrix has 20"),
            (lambda: f.solve(), TypeError, "Lu.solve() missing 1 required positional argument: 'b'"),
        ]
        for call, kind, text in cases:
            assert errors_of(call) == (kind, text), text


# ------------------------------------------------- interrupts and threads

def test_interrupt_before_and_from_another_thread():
    a = lap3(26)
    flag = tovik.Interrupt()
    flag.cancel()
    text = "factorization interrupted by the caller's flag"
    assert errors_of(lambda: tovik.lu_factor(*args(a), interrupt=flag)) == (RuntimeError, text)
    flag.reset()
    s = tovik.analyze_lu(*args(a), interrupt=flag)
    timer = threading.Timer(0.005, flag.cancel)
    timer.start()
    try:
        got = errors_of(lambda: s.factor(a.data))
    finally:
        timer.join()
    assert got == (RuntimeError, text)
    flag.reset()
    f = s.factor(a.data)
    b = rhs(a.shape[0], np.float64)
    assert relres(a, f.solve(b), b) < 1e-13


UNDER_A_LIMIT = """
import resource, sys, numpy as np, scipy.sparse as sp, tovik
m = 10
t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
i = sp.identity(m)
a = sp.csc_matrix(sp.kron(sp.kron(t, i), i) + sp.kron(sp.kron(i, t), i) + sp.kron(sp.kron(i, i), t))
if sys.argv[1] == "ldlt_factor":
    a = sp.csc_matrix(sp.tril(a))
args = (a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
kw = {} if sys.argv[2] == "default" else {"threads": int(sys.argv[2])}
make = getattr(tovik, sys.argv[1])
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 300 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    f = make(*args, **kw)
    full = a + sp.tril(a, -1).T if sys.argv[1] == "ldlt_factor" else a
    print("solved", np.allclose(full @ f.solve(np.ones(a.shape[0])), 1))
except (MemoryError, RuntimeError) as e:
    print("refused", type(e).__name__, e)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit")
@pytest.mark.parametrize("make,threads", [("lu_factor", "8"), ("lu_factor", "default"), ("auto_factor", "default"),
                                          ("ldlt_factor", "8")])
def test_worker_threads_without_address_space_never_end_the_process(make, threads):
    # Each worker thread takes its stack and the C library's per-thread malloc
    # arena; a pool that finds no room for all of them runs with fewer.
    out = subprocess.run([sys.executable, "-c", UNDER_A_LIMIT, make, threads], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ))
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    assert out.stdout.split()[:2] in (["solved", "True"], ["refused", "MemoryError"]), out.stdout


BLOCK_SOLVE = """
import resource, sys, numpy as np, scipy.sparse as sp, tovik
m = 20
t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
i = sp.identity(m)
a = sp.csc_matrix(sp.kron(sp.kron(t, i), i) + sp.kron(sp.kron(i, t), i) + sp.kron(sp.kron(i, i), t))
n = a.shape[0]
kw = {} if sys.argv[1] == "klu_factor" else {"threads": 1}
f = getattr(tovik, sys.argv[1])(n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data, **kw)
B = np.random.default_rng(1).standard_normal((n, 1300))  # about 80 MiB
f.solve_many(B[:, :3])
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
# Room for the result and one working copy of B, with a little to spare.
resource.setrlimit(resource.RLIMIT_AS, (used + int(2.6 * B.nbytes), resource.getrlimit(resource.RLIMIT_AS)[1]))
X = f.solve_many(B)
resource.setrlimit(resource.RLIMIT_AS, resource.getrlimit(resource.RLIMIT_AS)[1:] * 2)
print(np.abs(a @ X - B).max() < 1e-8)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit")
@pytest.mark.parametrize("make", ["lu_factor", "klu_factor", "auto_factor"])
def test_a_block_solve_needs_the_result_and_one_working_copy(make):
    out = subprocess.run([sys.executable, "-c", BLOCK_SOLVE, make], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ))
    assert (out.returncode, out.stdout.strip()) == (0, "True"), out.stderr[-2000:]


@pytest.mark.parametrize("factor_dtype", [None, "float32"])
def test_refinement_that_misses_its_target_warns(factor_dtype):
    kw = {} if factor_dtype is None else {"factor_dtype": factor_dtype}
    # Diagonal enough that the single-precision factor's entries of U stay
    # small: its solves are the plain ones, refined as asked.
    a = unsymmetric(60, 5, shift=3.0)
    f = tovik.lu_factor(*args(a), **kw)
    assert not f.diagnostics()["warnings"]
    b = rhs(60, np.float64)
    with pytest.warns(RuntimeWarning, match=r"refinement stopped at a backward error of .* above the target 1e-30"):
        x = f.solve(b, refine=2, target=1e-30)
    assert relres(a, x, b) < 1e-13
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f.solve(b, refine=2)
        # A negative or NaN target asks for every correction: none is missed.
        for target in (-1.0, float("nan")):
            before = f.diagnostics()["solves"]["refine_steps"]
            f.solve(b, refine=3, target=target)
            assert f.diagnostics()["solves"]["refine_steps"] - before == 3
