import concurrent.futures
import gc
import re
import inspect
import threading

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg  # noqa: F401  (sp.linalg.norm)

import sweep_cases as sc
import tovik
from test_klu import args, circuit, close, errors_of, rhs

NOT_FACTORED = "invalid input: auto: no successful factorization to solve with"
INTERRUPTED = "factorization interrupted by the caller's flag"


def is_complex(dtype):
    return np.issubdtype(dtype, np.complexfloating)


def grid3(k, kind, dtype, seed=0):
    """A k^3 27-point pattern (from k = 7 on, dense work per factor entry: the
    supernodal route) with values that are SPD, symmetric (complex symmetric
    for complex dtypes, indefinite for real ones) or unsymmetric."""
    t = sp.diags([np.ones(k - 1), np.ones(k), np.ones(k - 1)], [-1, 0, 1])
    a = (30 * sp.identity(k**3) - sp.kron(sp.kron(t, t), t)).tocsc()
    rng = np.random.default_rng(seed)
    if kind == "symmetric":
        low = sp.tril(a, -1).tocsc()
        low.data = rng.uniform(-1, 1, low.nnz) + (1j * rng.uniform(-1, 1, low.nnz) if is_complex(dtype) else 0)
        diag = rng.uniform(-3, 3, a.shape[0]) + (1j * rng.uniform(-1, 1, a.shape[0]) if is_complex(dtype) else 0)
        a = low + low.T + sp.diags(diag)
    elif kind == "unsymmetric":
        a = a.tocsc().copy()
        a.data = a.data + 0.3 * rng.uniform(-1, 1, a.nnz)
    a = sp.csc_matrix(a, dtype=dtype)
    a.sort_indices()
    return a


def check(a, x, b, dtype):
    """x solves a x = b: against NumPy's dense solve for small matrices, and by
    its normwise backward error always (larger dense solves are left out:
    threaded BLAS next to the solver's pool crawls on a loaded machine)."""
    wide = np.complex128 if is_complex(dtype) else np.float64
    assert x.dtype == dtype and x.shape == b.shape
    a = sp.csc_matrix(a, dtype=wide)
    xw, bw = x.astype(wide), b.astype(wide)
    if a.shape[0] <= 100:
        close(x, np.linalg.solve(a.toarray(), bw), dtype)
    eps = np.finfo(dtype).eps
    err = np.linalg.norm(a @ xw - bw) / (sp.linalg.norm(a, np.inf) * np.linalg.norm(xw) + np.linalg.norm(bw))
    assert err <= 1e3 * eps, err


def zero_pivot_alone(dtype):
    """Symmetric and nonsingular: a 6x6 grid plus one node of zero diagonal
    tied to a single grid node, so that node is eliminated first and alone in
    its supernode (with nemin=1): LDL^T cannot pivot it, LU can."""
    k = 6
    t = sp.diags([np.full(k - 1, -1.0), np.full(k, 4.0), np.full(k - 1, -1.0)], [-1, 0, 1])
    c = sp.diags([np.full(k - 1, -1.0), np.full(k - 1, -1.0)], [-1, 1])
    g = (sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), c)).tocoo()
    n = k * k + 1
    rows = np.concatenate([g.row + 1, [0, 7, 0]])
    cols = np.concatenate([g.col + 1, [7, 0, 0]])
    vals = np.concatenate([g.data, [1.0, 1.0, 0.0]])
    a = sp.csc_matrix((vals, (rows, cols)), shape=(n, n), dtype=dtype)
    a.sort_indices()
    assert a[0, 0] == 0 and a.nnz == len(vals)  # the zero is stored
    return a


# ------------------------------------------------------------ route choice

@pytest.mark.parametrize("kind, route, backend", [
    ("spd", "supernodal", "ldlt"),
    ("symmetric", "supernodal", "ldlt"),
    ("unsymmetric", "supernodal", "lu"),
    ("circuit", "klu", "klu"),
])
def test_route_choice_and_solves(dtype, kind, route, backend):
    a = circuit(200, 3, dtype) if kind == "circuit" else grid3(7, kind, dtype)
    n = a.shape[0]
    s = tovik.analyze_auto(*args(a))
    assert s.route == route and s.n == n
    assert repr(s) == f"AutoSymbolic(n={n}, route='{route}')"
    for f in (tovik.auto_factor(*args(a)), s.factor(a.data), s.factor(a)):
        assert f.backend == backend
        assert (f.n, f.dtype, f.factor_dtype) == (n, np.dtype(dtype).name, np.dtype(dtype).name)
        assert f.factor_nnz > 0 and f.heap_bytes > 0
        assert repr(f) == f"Auto(n={n}, backend='{backend}', factor_nnz={f.factor_nnz}, dtype='{np.dtype(dtype).name}')"
        b = rhs(n, dtype)
        x = f.solve(b)
        assert x.dtype == dtype
        check(a, x, b, dtype)
        check(a.T.tocsc(), f.solve_transpose(b), b, dtype)
        B = rhs(n, dtype, cols=3)
        check(a, f.solve_many(B), B, dtype)
        check(a, f.solve(b, refine=2), b, dtype)
        d = f.diagnostics()
        assert d["n"] == n and d["solves"]["calls"] == 4 and d["solves"]["rhs"] == 6
        assert d["factor_nnz"] == f.factor_nnz
    # The handle keeps a copy of the array it was factored from: the Krylov
    # methods, whose operator it is, do not see a later change of the array.
    data = a.data.copy()
    f = s.factor(data)
    data *= 3
    b = rhs(n, dtype)
    double = np.finfo(dtype).eps < 1e-10
    r = f.gmres(b, tol=1e-10 if double else 1e-5)
    assert r.converged
    xd = f.solve(b)
    assert np.linalg.norm(r.x - xd) <= (1e-7 if double else 1e-2) * np.linalg.norm(xd)


def test_thresholds_steer_the_route():
    a = circuit(200, 4)
    assert tovik.auto_factor(*args(a), supernodal_flops_per_entry=0).backend == "lu"
    assert tovik.analyze_auto(*args(a), supernodal_flops_per_entry=0.0).route == "supernodal"
    g = grid3(10, "spd", np.float64)
    assert tovik.auto_factor(*args(g), supernodal_flops_per_entry=float("nan")).backend == "klu"
    assert tovik.auto_factor(*args(g), supernodal_flops_per_entry=float("inf")).backend == "klu"


def test_symmetry_tol_factors_the_lower_triangle(dtype):
    a = grid3(6, "spd", dtype)
    # Perturb the upper triangle only, a little.
    upper = sp.triu(a, 1).tocsc()
    upper.data = upper.data * (1 + 1e-7)
    skew = (sp.tril(a) + upper).tocsc()
    skew.sort_indices()
    assert tovik.auto_factor(*args(skew), supernodal_flops_per_entry=0).backend == "lu"
    f = tovik.auto_factor(*args(skew), supernodal_flops_per_entry=0, symmetry_tol=1e-5)
    assert f.backend == "ldlt"
    # The factor is that of the symmetric matrix of the lower triangle.
    low = sp.tril(skew)
    sym = (low + sp.tril(skew, -1).T).tocsc()
    b = rhs(a.shape[0], dtype)
    check(sym, f.solve(b), b, dtype)


# -------------------------------------------------------------- fall-backs

def test_ldlt_zero_pivot_falls_back_to_lu(dtype):
    a = zero_pivot_alone(dtype)
    n = a.shape[0]
    # The supernodal route with the symmetric values: LDL^T first.
    assert tovik.auto_factor(*args(a), supernodal_flops_per_entry=0).backend in ("ldlt", "lu")
    f = tovik.auto_factor(*args(a), supernodal_flops_per_entry=0, nemin=1)
    assert f.backend == "lu"
    b = rhs(n, dtype)
    check(a, f.solve(b), b, dtype)
    # Symmetric values without the zero pivot go back to LDL^T on refactor.
    good = a.copy()
    good.data[0] = 1.0
    f.refactor(good.data)
    assert f.backend == "ldlt"
    check(good, f.solve(b), b, dtype)


# ---------------------------------------------------------------- refactor

@pytest.mark.parametrize("kind, backend", [("spd", "ldlt"), ("unsymmetric", "lu"), ("circuit", "klu")])
def test_refactor_on_each_route(dtype, kind, backend):
    a = circuit(200, 5, dtype) if kind == "circuit" else grid3(7, kind, dtype)
    flops = 25.0 if kind == "circuit" else 0.0
    s = tovik.analyze_auto(*args(a), supernodal_flops_per_entry=flops)
    f = s.factor(a.data)
    assert f.backend == backend
    b = rhs(a.shape[0], dtype)
    a2 = a.copy()
    a2.data = (a2.data * 1.5 + 0.1 * np.abs(a2.data)).astype(dtype)
    if kind != "unsymmetric":
        a2 = sp.csc_matrix((a2 + a2.T) * 0.5, dtype=dtype) if kind == "spd" else a2
        a2.sort_indices()
        assert np.array_equal(a2.indices, a.indices)
    f.refactor(a2.data)
    assert f.backend == backend
    check(a2, f.solve(b), b, dtype)
    f.refactor(a2)  # a SciPy matrix with the pattern, the same values
    check(a2, f.solve(b), b, dtype)
    f.refactor(a.data)
    check(a, f.solve(b), b, dtype)
    # The kept matrix is the new one: refinement runs against it.
    check(a, f.solve(b, refine=3), b, dtype)
    # Values equal to the last factored ones cost nothing.
    stages = f.diagnostics()["stages"]
    f.refactor(a.data.copy())
    assert f.diagnostics()["stages"] == stages
    # The kept matrix takes a copy of the array: the Krylov methods, whose
    # operator it is, see its values and not a later change.
    data = a2.data.copy()
    f.refactor(data)
    data *= 3
    double = np.finfo(dtype).eps < 1e-10
    r = f.gmres(b, tol=1e-10 if double else 1e-5)
    assert r.converged
    xd = f.solve(b)
    assert np.linalg.norm(r.x - xd) <= (1e-7 if double else 1e-2) * np.linalg.norm(xd)


@pytest.mark.parametrize("kind", ["spd", "unsymmetric", "circuit"])
def test_failed_refactor_refuses_until_a_refactor_succeeds(dtype, kind):
    a = circuit(60, 6, dtype) if kind == "circuit" else grid3(4, kind, dtype)
    flops = 25.0 if kind == "circuit" else 0.0
    f = tovik.auto_factor(*args(a), supernodal_flops_per_entry=flops)
    backend = f.backend
    b = rhs(a.shape[0], dtype)
    f.solve(b)
    zeros = np.zeros_like(a.data)
    for _ in range(2):  # the same failing values fail again
        with pytest.raises(RuntimeError):
            f.refactor(zeros)
        assert f.backend == "none" and f.factor_nnz == 0 and f.n_perturbed == 0
        assert repr(f).startswith(f"Auto(n={a.shape[0]}, backend='none', factor_nnz=0,")
        for call in (lambda: f.solve(b), lambda: f.solve_transpose(b), lambda: f.solve_many(b[:, None]),
                     lambda: f.solve(b, refine=2)):
            assert errors_of(call) == (RuntimeError, NOT_FACTORED)
        d = f.diagnostics()
        assert d["stages"] == [] and d["estimate"] is None and d["factor_nnz"] == 0
        assert d["solves"]["calls"] == 1  # the totals of the handle stay
    f.refactor(a.data)
    assert f.backend == backend
    check(a, f.solve(b), b, dtype)


def test_refactor_argument_errors():
    a = grid3(4, "spd", np.float64)
    f = tovik.auto_factor(*args(a), supernodal_flops_per_entry=0)
    assert f.backend == "ldlt"
    nnz = a.nnz
    cases = [
        (lambda: f.refactor(a.data.astype(np.float32)), ValueError, "data dtype does not match the factor dtype: expected "
         f"a one-dimensional array of float64, got a 1-dimensional float32 array of shape ({nnz},)"),
        (lambda: f.refactor(np.ones(nnz + 1)), ValueError,
         f"data length {nnz + 1} does not match the factored pattern nnz {nnz}"),
        (lambda: f.refactor(sp.identity(a.shape[0] + 1, format="csc")), ValueError, "matrix is"),
        (lambda: f.refactor(a + sp.csc_matrix(([1.0], ([0], [a.shape[0] - 1])), shape=a.shape)), ValueError,
         "different sparsity pattern"),
        (lambda: f.refactor(), TypeError, None),
    ]
    for call, exc, text in cases:
        e = errors_of(call)
        assert e[0] is exc, e
        if text:
            assert text in e[1], e
    # Nothing changed: still the first factorization.
    assert f.backend == "ldlt"
    assert np.allclose(a @ f.solve(np.ones(a.shape[0])), 1)


# ------------------------------------------------------- interrupts, borrows

def test_callers_interrupt_reaches_the_klu_steps():
    a = circuit(80, 7)
    assert tovik.analyze_auto(*args(a)).route == "klu"
    flag = tovik.Interrupt()
    flag.cancel()
    for call in (lambda: tovik.auto_factor(*args(a), interrupt=flag),
                 lambda: tovik.auto_factor(*args(a), settings=tovik.Settings(interrupt=flag)),
                 lambda: tovik.analyze_auto(*args(a), interrupt=flag).factor(a.data)):
        assert errors_of(call) == (RuntimeError, INTERRUPTED)
    # KLU settings with a flag of their own poll only that one.
    own = tovik.KluSettings(interrupt=tovik.Interrupt())
    assert tovik.auto_factor(*args(a), interrupt=flag, klu_settings=own).backend == "klu"
    # A refactor polls the caller's flag too, then the handle refuses solves.
    flag.reset()
    f = tovik.auto_factor(*args(a), interrupt=flag)
    flag.cancel()
    a2 = a.copy()
    a2.data = a2.data * 2
    assert errors_of(lambda: f.refactor(a2.data)) == (RuntimeError, INTERRUPTED)
    assert f.backend == "none"
    assert errors_of(lambda: f.solve(np.ones(80))) == (RuntimeError, NOT_FACTORED)
    flag.reset()
    f.refactor(a2.data)
    assert f.backend == "klu" and np.allclose(a2 @ f.solve(np.ones(80)), 1)


def test_uses_during_a_refactor_are_refused(monkeypatch):
    a = grid3(4, "spd", np.float64)
    f = tovik.auto_factor(*args(a), supernodal_flops_per_entry=0)
    n = a.shape[0]
    seen = []
    real = tovik._full_csc

    def spy(m):
        for call in (lambda: f.solve(np.ones(n)), lambda: f.backend, lambda: repr(f), lambda: f.diagnostics(),
                     lambda: f.heap_bytes):
            seen.append(errors_of(call))
        seen.append(errors_of(lambda: f.refactor(a.data)))
        return real(m)

    monkeypatch.setattr(tovik, "_full_csc", spy)
    f.refactor(a)
    assert seen[:-1] == [(RuntimeError, "Already mutably borrowed")] * 5
    assert seen[-1] == (RuntimeError, "Already borrowed")
    assert np.allclose(a @ f.solve(np.ones(n)), 1)


# ------------------------------------------------- analysis object, memory

def test_handles_share_the_analysis_and_outlive_it():
    a = grid3(6, "unsymmetric", np.float64)
    s = tovik.analyze_auto(*args(a), supernodal_flops_per_entry=0)
    assert s.heap_bytes > 8 * (a.nnz + a.shape[0])
    f = s.factor(a.data)
    g = s.factor(a.data.astype(np.complex64))
    shared = f.heap_bytes
    del s
    gc.collect()
    # The analysis now counts in f only while f alone holds it.
    assert f.heap_bytes == shared
    del g
    gc.collect()
    assert f.heap_bytes > shared
    assert f.backend == "lu" and np.allclose(a @ f.solve(np.ones(a.shape[0])), 1)


def test_memory_plan():
    keys = {"threads", "nrhs", "peak_bytes", "resident_bytes", "analysis_bytes", "analysis_growth_bytes",
            "factor_bytes", "factor_peak_bytes", "solve_bytes", "kept_bytes"}
    k = tovik.analyze_auto(*args(circuit(100, 8)))
    plan = k.memory_plan()
    assert set(plan) == keys and plan["nrhs"] == 1
    # On the KLU route the supernodal settings do not change the plan.
    assert k.memory_plan(nemin=1) == plan
    assert k.memory_plan(dtype="complex64") == plan
    s = tovik.analyze_auto(*args(grid3(6, "spd", np.float64)), supernodal_flops_per_entry=0)
    assert s.memory_plan(dtype="complex128", nrhs=4)["nrhs"] == 4
    assert s.memory_plan()["factor_bytes"] < s.memory_plan(dtype="complex128")["factor_bytes"]
    for call, exc, text in [
        (lambda: s.memory_plan(btf=True), TypeError, "unknown setting 'btf'"),
        (lambda: s.memory_plan(dtype="int8"), ValueError, "dtype must be"),
        (lambda: s.memory_plan(settings=tovik.KluSettings()), TypeError, "argument 'settings'"),
    ]:
        e = errors_of(call)
        assert e[0] is exc and text in e[1], e


def test_memory_plan_of_symmetric_values_covers_lu_and_ldlt(dtype):
    # Symmetric values factor by LDL^T, but may fall back to LU: the plan
    # makes the LU analysis and combines both plans (sums of what is held,
    # the larger of the peaks and solve workspaces), as analyses made alone
    # give them. The binding adds the kept pattern and matrix to each.
    a = grid3(6, "spd", dtype)
    n, e = a.shape[0], np.dtype(dtype).itemsize
    low = sp.csc_matrix(sp.tril(a, format="csc"))
    low.sort_indices()
    lines = []
    tovik.set_log_sink(lambda level, message: lines.append(message))
    old = tovik.log_level()
    tovik.set_log_level("info")
    try:
        s = tovik.analyze_auto(*args(a), supernodal_flops_per_entry=0, threads=2)
        assert not [m for m in lines if m.startswith("lu analyze:")]
        held = s.heap_bytes
        plan = s.memory_plan(dtype=np.dtype(dtype).name, nrhs=3)
        assert len([m for m in lines if m.startswith("lu analyze:")]) == 1
        alone = tovik.analyze_lu(*args(a), threads=2)
        lu = alone.memory_plan(dtype=np.dtype(dtype).name, nrhs=3)
        ldlt = tovik.analyze_ldlt(*args(low), threads=2).memory_plan(dtype=np.dtype(dtype).name, nrhs=3)
        kept_lower = (e + 8) * low.nnz + 8 * n + 8
        assert plan["threads"] == max(lu["threads"], ldlt["threads"]) and plan["nrhs"] == 3
        assert plan["analysis_bytes"] == lu["analysis_bytes"] + ldlt["analysis_bytes"] - 8 * (n + 1 + low.nnz)
        assert plan["analysis_growth_bytes"] == lu["analysis_growth_bytes"] + ldlt["analysis_growth_bytes"]
        assert plan["factor_bytes"] == lu["factor_bytes"] + ldlt["factor_bytes"] - kept_lower
        assert plan["factor_peak_bytes"] == max(lu["factor_peak_bytes"], ldlt["factor_peak_bytes"] - kept_lower
                                                + (e + 8) * a.nnz + 8 * n + 8)
        assert plan["solve_bytes"] == max(lu["solve_bytes"], ldlt["solve_bytes"])
        assert plan["kept_bytes"] == lu["kept_bytes"] + ldlt["kept_bytes"]
        # The analysis now holds the LU analysis instead of the values it was
        # made from; factors that need LU take it from there.
        assert s.heap_bytes >= held - e * a.nnz + alone.heap_bytes - 8 * (n + 1 + a.nnz)
        assert s.memory_plan(dtype=np.dtype(dtype).name, nrhs=3) == plan
        unsym = grid3(6, "unsymmetric", dtype)
        lines.clear()
        f = s.factor(unsym.data)
        assert f.backend == "lu"
        assert not [m for m in lines if m.startswith("lu analyze:")]
        check(unsym, f.solve(rhs(n, dtype)), rhs(n, dtype), dtype)
    finally:
        tovik.set_log_level(old)
        tovik.set_log_sink(None)


def test_one_shot_makes_no_lu_analysis_for_ldlt():
    # The one-shot path analyses for LU only when LU factors.
    lines = []
    tovik.set_log_sink(lambda level, message: lines.append(message))
    old = tovik.log_level()
    tovik.set_log_level("info")
    try:
        for kind, backend, analyses in (("spd", "ldlt", 0), ("unsymmetric", "lu", 1)):
            lines.clear()
            f = tovik.auto_factor(*args(grid3(6, kind, np.float64)), supernodal_flops_per_entry=0)
            assert f.backend == backend
            assert len([m for m in lines if m.startswith("lu analyze:")]) == analyses, lines
    finally:
        tovik.set_log_level(old)
        tovik.set_log_sink(None)


MEASURE_RETRY = """
import sys, numpy as np, scipy.sparse as sp, tovik
k, m = 100, 1000
rng = np.random.default_rng(1)
t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
kk = sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), t) + sp.identity(k * k)
start = rng.choice(k * k - k - 1, m, replace=False)
b = sp.coo_matrix((rng.choice([-1.0, 1.0], 3 * m), (np.repeat(np.arange(m), 3),
                   np.stack([start, start + 1, start + k], 1).ravel())), shape=(m, k * k))
a = sp.csc_matrix(sp.bmat([[kk, b.T], [b, None]]))
a.sort_indices()
n = a.shape[0]
s = tovik.analyze_auto(n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data, threads=1)
plan = s.memory_plan()
low = sp.csc_matrix(sp.tril(a, format="csc"))
low.sort_indices()
ldlt = tovik.ldlt_factor(n, low.indptr.astype(np.int64), low.indices.astype(np.int64), low.data, threads=1)
def status(key):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith(key))
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
except OSError:
    sys.exit(3)
base = status("VmRSS:")
f = s.factor(a.data.copy())
x = f.solve(np.ones(n))
print(f.backend, ldlt.n_perturbed, status("VmHWM:") - base, plan["peak_bytes"] - plan["analysis_bytes"])
"""


def test_memory_plan_covers_the_lu_retry_of_a_saddle_point():
    # A saddle point whose LDL^T perturbs pivots: the automatic factor tries
    # LDL^T, then LU takes over. The growth of the resident peak over that
    # factorization and a solve (in a fresh process, one worker) stays within
    # the plan; a plan of LDL^T alone is about half of it.
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", MEASURE_RETRY], capture_output=True, text=True, env=env,
                         timeout=120)
    if out.returncode == 3:
        pytest.skip("the resident peak cannot be reset here")
    assert out.returncode == 0, out.stderr
    backend, perturbed, measured, planned = out.stdout.split()
    assert backend == "lu" and int(perturbed) > 0
    assert 0 < int(measured) <= int(planned), (measured, planned)


# -------------------------------------------------------------- entry texts

def test_entry_errors():
    a = circuit(20, 9)
    n, ip, ix, data = args(a)
    for fn in (tovik.auto_factor, tovik.analyze_auto):
        for call, exc, text in [
            (lambda: fn(n, ip, ix, data, btf=True), TypeError, "unknown setting 'btf'"),
            # Each record given where the other is taken names where it goes.
            (lambda: fn(n, ip, ix, data, settings=tovik.KluSettings()), TypeError,
             "argument 'settings': 'KluSettings' object cannot be converted to 'Settings'; KluSettings are KLU's: use "
             "klu_factor or analyze_klu, which take them as settings=, or pass them to auto_factor or analyze_auto as "
             "klu_settings="),
            (lambda: fn(n, ip, ix, data, klu_settings=tovik.Settings()), TypeError,
             "argument 'klu_settings': 'Settings' object cannot be converted to 'KluSettings'; pass a Settings as "
             "settings=, and KLU's choices as klu_settings=tovik.KluSettings(...)"),
            (lambda: fn(n, ip, ix, data, symmetry_tol="x"), TypeError, "argument 'symmetry_tol': "),
            (lambda: fn(n, ip, ix, data, supernodal_flops_per_entry=[]), TypeError,
             "argument 'supernodal_flops_per_entry': "),
            (lambda: fn(n, ip, ix, data.astype(np.int64)), ValueError, "unsupported dtype"),
            (lambda: fn(n, ip, ix, data[:-1]), ValueError, "does not match the pattern nnz"),
            (lambda: fn(2, np.array([0, 1, 1]), np.array([0]), np.ones(1)), RuntimeError,
             "structurally singular"),
        ]:
            e = errors_of(call)
            assert e[0] is exc and text in e[1], (fn, e)
        # Settings keywords the path does not use are accepted and change nothing.
        assert fn(n, ip, ix, data, factor_dtype="float32", force_accept=True, ordering=None) is not None
    # The path accepts any of the four names and factors in the values' own
    # type, also when the analysis' factor meets values of another dtype.
    for name in ("float64", "float32", "complex128", "complex64"):
        f = tovik.auto_factor(n, ip, ix, data, factor_dtype=name)
        assert f.dtype == f.factor_dtype == "float64"
        s = tovik.analyze_auto(n, ip, ix, data, factor_dtype=name)
        assert s.factor(data.astype(np.complex128)).dtype == "complex128"
        assert s.factor(data.astype(np.float32)).dtype == "float32"
    assert errors_of(lambda: tovik.auto_factor(n, ip, ix, data, factor_dtype="int64")) == (
        ValueError, "factor_dtype must be 'float64', 'float32', 'complex128' or 'complex64', got 'int64'")
    s = tovik.analyze_auto(n, ip, ix, data)
    assert errors_of(lambda: s.factor(data, settings=None))[0] is TypeError
    assert errors_of(lambda: s.factor(data, nemin=1))[0] is TypeError
    for cls in (tovik.Auto, tovik.AutoSymbolic):
        assert errors_of(cls) == (TypeError, f"No constructor defined for {cls.__name__}")


def test_signatures_and_docstrings():
    a = circuit(10, 10)
    s = tovik.analyze_auto(*args(a))
    f = s.factor(a.data)
    auto_sig = ("(n, indptr, indices, data, settings=None, klu_settings=None, supernodal_flops_per_entry=None, "
                "symmetry_tol=None, **kwargs)")
    expected = {
        tovik.analyze_auto: auto_sig,
        tovik.auto_factor: auto_sig,
        s.factor: "(data)",
        s.memory_plan: "(dtype='float64', nrhs=1, settings=None, **kwargs)",
        f.solve: "(b, refine=0, target=None, measure='normwise')",
        f.solve_many: "(b)",
        f.solve_transpose: "(b)",
        f.refactor: "(data)",
        f.diagnostics: "()",
    }
    for fn, sig in expected.items():
        assert str(inspect.signature(fn)) == sig, fn
        assert fn.__doc__.split("\n")[0].strip()
    for fn in (tovik.analyze_auto, tovik.auto_factor):
        doc = " ".join(fn.__doc__.split())
        assert "LOWER TRIANGLE ALONE" in doc and "upper triangle is ignored" in doc
        assert "interrupt" in doc
    assert f.refactor.__doc__.startswith("Factor new values on the same pattern, in place.")
    assert "thread policy of the active backend" in " ".join(tovik.Auto.__doc__.split())
    assert tovik.AutoSymbolic.__doc__.startswith("A pattern analyzed for the automatic path")
    assert "'supernodal'" in tovik.AutoSymbolic.route.__doc__
    assert tovik.Auto.backend.__doc__
    for name in ("Auto", "AutoSymbolic", "auto_factor", "analyze_auto"):
        assert name in tovik.__all__


def test_krylov_methods_on_each_backend(dtype):
    k = tovik.klu_factor(*args(circuit(10, 12)))
    for kind, backend in (("circuit", "klu"), ("spd", "ldlt"), ("unsymmetric", "lu")):
        a = circuit(60, 13, dtype) if kind == "circuit" else grid3(4, kind, dtype)
        f = tovik.auto_factor(*args(a), supernodal_flops_per_entry=25.0 if kind == "circuit" else 0.0)
        assert f.backend == backend
        for m in ("gmres", "gmres_block", "cocg", "cocr", "recycle"):
            assert inspect.signature(getattr(f, m)) == inspect.signature(getattr(k, m)), m
        b = rhs(a.shape[0], dtype)
        calls = f.diagnostics()["solves"]["calls"]
        double = np.finfo(dtype).eps < 1e-10
        r = f.gmres(b, tol=1e-10 if double else 1e-5)
        assert r.converged
        if double:
            check(a, r.x, b, dtype)
        # Every preconditioner application is a solve of the Auto handle.
        assert f.diagnostics()["solves"]["calls"] > calls


@pytest.mark.parametrize("kind", ["spd", "unsymmetric"])
def test_analysis_keeps_the_pattern_it_was_given(kind):
    # The analysis's own arrays and the pattern its factor calls are checked
    # against: factors of the same pattern solve, others are refused.
    a = grid3(4, kind, np.float64)
    n, nnz = a.shape[0], a.nnz
    s = tovik.analyze_auto(*args(a), supernodal_flops_per_entry=0)
    assert s.heap_bytes > 8 * (2 * nnz + n)
    for f in (s.factor(a.data * 2), s.factor(a * 2)):
        assert np.allclose(2 * (a @ f.solve(np.ones(n))), 1)
    for call, text in [(lambda: s.factor(np.ones(nnz + 1)), f"does not match the pattern nnz {nnz}"),
                       (lambda: s.factor(a + sp.csc_matrix(([1.0], ([0], [n - 1])), shape=a.shape)),
                        "different sparsity pattern")]:
        e = errors_of(call)
        assert e[0] is ValueError and text in e[1], e


# ------------------------------------------------ the handle's other backends

from supernodal_cases import backward_error, canonical, exact_backward_error, lap2, lap3, read  # noqa: E402
from test_indefinite import saddle, shifted  # noqa: E402

# What the checked solves promise, componentwise, by precision.
BOUND = {np.float64: 2.0**-40, np.complex128: 2.0**-40, np.float32: 2.0**-17, np.complex64: 2.0**-17}
INACCURATE = "solve: the sparse backward error reached is "


def lap2_9(k):
    """The 9-point Laplacian of a k x k grid (8 on the diagonal)."""
    t = sp.diags([1.0, 1.0, 1.0], [-1, 0, 1], shape=(k, k))
    return (9 * sp.identity(k * k) - sp.kron(t, t)).tocsc()


def west_shifted(dtype):
    """west0479 plus 0.01 (0.01i for complex dtypes) on its diagonal."""
    w = read("west0479")
    s = 0.01j if is_complex(dtype) else 0.01
    return sp.csc_matrix(w + s * sp.identity(w.shape[0]), dtype=dtype)


def lap2_eigen_shift():
    """The 60^2 5-point Laplacian minus its eigenvalue 4 (modes 30 and 31) and 1e-9i."""
    k = 60
    lam = 4 - 2 * np.cos(30 * np.pi / (k + 1)) - 2 * np.cos(31 * np.pi / (k + 1))
    return sp.csc_matrix(lap2(k) - (lam + 1e-9j) * sp.identity(k * k), dtype=np.complex128)


MISSED = [(f"west0479-{np.dtype(d).name}", lambda d=d: west_shifted(d), {}) for d in
          (np.float64, np.float32, np.complex128, np.complex64)]
# The supernodal factor's checked solves reach the bound on these (LU lifts
# 920 pivots; a float32 factor whose GMRES continuation runs in float64):
# the route keeps it. Both LU and LDL^T lift pivots on them, and LDL^T,
# whose products grow less, is the one the route makes.
SUPERNODAL_REACHES = [("lap2-60-eigen-complex128", lap2_eigen_shift),
              ("lap2-9pt-30-shift8-float32", lambda: sp.csc_matrix(lap2_9(30) - 8 * sp.identity(900), dtype=np.float32))]


@pytest.mark.parametrize("name,make,kw", MISSED, ids=[m[0] for m in MISSED])
def test_solves_the_route_cannot_make_accurate_go_to_klu(name, make, kw):
    a = make()
    a.sort_indices()
    dtype = a.dtype.type
    n = a.shape[0]
    b = rhs(n, dtype)
    # The route's own backend refuses these (LU pivots inside its supernodes).
    kind, text = errors_of(lambda: tovik.lu_factor(*args(a)).solve(b))
    assert kind is RuntimeError and text.startswith(INACCURATE)
    f = tovik.auto_factor(*args(a), **kw)
    assert f.backend == "lu"
    x = f.solve(b)
    assert backward_error(a, x, b) <= BOUND[dtype]
    ref = sp.linalg.splu(sp.csc_matrix(a, dtype=np.complex128)).solve(b.astype(np.complex128))
    assert np.linalg.norm(x - ref) <= 1e-3 * np.linalg.norm(ref)
    assert f.backend == "klu"
    warnings = f.diagnostics()["warnings"]
    assert any(w.startswith("auto: lu reached a sparse backward error of ") and
               w.endswith("; klu took over, its solves checked") for w in warnings), warnings
    # The backend that took over serves the later solves, checked.
    assert backward_error(sp.csc_matrix(a.T), f.solve_transpose(b), b) <= BOUND[dtype]
    bb = rhs(n, dtype, seed=3, cols=2)
    xx = f.solve_many(bb)
    assert max(backward_error(a, xx[:, j], bb[:, j]) for j in range(2)) <= BOUND[dtype]
    assert f.diagnostics()["solves"]["checked"] >= 3


@pytest.mark.parametrize("name,make", SUPERNODAL_REACHES, ids=[m[0] for m in SUPERNODAL_REACHES])
def test_supernodal_backends_whose_checked_solves_reach_the_bound_are_kept(name, make):
    a = make()
    a.sort_indices()
    dtype = a.dtype.type
    b = rhs(a.shape[0], dtype)
    f = tovik.auto_factor(*args(a))
    assert f.backend == "ldlt" and f.n_perturbed > 0
    x = f.solve(b)
    assert backward_error(a, x, b) <= BOUND[dtype]
    ref = sp.linalg.splu(sp.csc_matrix(a, dtype=np.complex128)).solve(b.astype(np.complex128))
    assert np.linalg.norm(x - ref) <= 1e-3 * np.linalg.norm(ref)
    assert f.backend == "ldlt" and f.diagnostics()["solves"]["checked"] == 1


def test_refactored_values_the_old_analysis_cannot_solve_are_answered():
    # Factored on values times (1 +- 50% noise), refactored to the true ones
    # (symmetric): the row matching and scaling of the noisy values give an
    # LU of some 250 lifted pivots whose products grew to 1e15, and solves
    # that stall at a backward error of 1 (a new LU analysis of the true
    # values solves them, after 120 steps). LDL^T lifts more pivots, but its
    # products grew far less: the route keeps it, and its checked solves
    # answer in a few steps. (The new LU analysis a failed solve makes is
    # tested on unsymmetric values in the C++ tests.)
    a = canonical(lap3(22) - 6 * sp.identity(22**3))
    rng = np.random.default_rng(0)
    noisy = a.copy()
    noisy.data = noisy.data * (1 + 0.5 * rng.uniform(-1, 1, a.nnz))
    b = rng.standard_normal(a.shape[0])
    f = tovik.auto_factor(*args(noisy))
    assert f.backend == "lu"
    f.refactor(a.data)
    assert f.backend == "ldlt" and f.n_perturbed > 200
    x = f.solve(b)
    assert backward_error(a, x, b) <= BOUND[np.float64]
    assert f.backend == "ldlt" and f.diagnostics()["solves"]["refine_steps"] < 20
    assert not any("took over" in w for w in f.diagnostics()["warnings"])
    # The noisy values go back to LU.
    f.refactor(noisy.data)
    assert f.backend == "lu"


def rows_scaled_then_true(dtype):
    """A 20^2 grid, unsymmetric, first with half its rows scaled by 1e-30 and a
    zero on the diagonal (so the LU analysis matches and scales its rows), then
    with its true values, which that scaling takes beyond single precision."""
    k = 20
    a = canonical(lap2(k) + sp.diags(0.3 * np.ones(k * k - 1), 1))
    first = a.copy()
    first.data = first.data * np.where(np.random.default_rng(0).random(k * k) < 0.5, 1e-30, 1.0)[first.indices]
    first.data[first.indptr[0]] = 0.0
    return sp.csc_matrix(first, dtype=dtype), sp.csc_matrix(a, dtype=dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
def test_refactor_that_fails_on_finite_values_factors_afresh(dtype):
    first, true = rows_scaled_then_true(dtype)
    f = tovik.auto_factor(*args(first), supernodal_flops_per_entry=0)
    # The LU analysis of the first values meets the overflow.
    s = tovik.analyze_lu(*args(first))
    kind, text = errors_of(lambda: s.factor(true.data))
    assert kind is RuntimeError and "is NaN or infinite" in text, text
    f.refactor(true.data)
    assert f.backend == "lu"
    warnings = f.diagnostics()["warnings"]
    assert any(w.startswith("auto: lu failed (invalid input: lu factor: the pivot of column ") and
               w.endswith("; lu on a new analysis took over, its solves checked") for w in warnings), warnings
    b = rhs(true.shape[0], dtype)
    assert backward_error(true, f.solve(b), b) <= BOUND[dtype]


def test_a_singular_grid_is_answered_on_both_routes():
    # Singular in exact arithmetic (condition number 6.5e16): on the KLU
    # route KLU's checked solve, its residuals summed in double, reaches the
    # single-precision bound (x of entries up to 4e15), measured here with
    # each row summed exactly. (A residual summed in float32 left it at
    # 4e-5, and every backend was refused.)
    a = canonical(lap2_9(24) - 8 * sp.identity(576), np.float32)
    b = rhs(576, np.float32)
    f = tovik.auto_factor(*args(a))
    x = f.solve(b)
    assert f.backend == "klu"
    assert exact_backward_error(a, x, b) <= BOUND[np.float32]
    # On the supernodal route LDL^T misses and LU finds the values rank
    # deficient; the KLU fall-back, ordered for its pivots off the diagonal,
    # returns a solution within the bound (of entries up to 1e15).
    f = tovik.auto_factor(*args(a), supernodal_flops_per_entry=0)
    x = f.solve(b)
    assert f.backend == "klu"
    assert backward_error(a, x, b) <= BOUND[np.float32]


def kron_eigen_shift(m, dtype):
    """The m^2 5-point Laplacian (a Kronecker sum) minus its eigenvalue
    nearest 4: singular in exact arithmetic, and left by rounding with a
    factor that LDL^T and LU perturb or make inaccurate."""
    t = sp.diags([-np.ones(m - 1), 2 * np.ones(m), -np.ones(m - 1)], [-1, 0, 1])
    ev = 2 - 2 * np.cos(np.arange(1, m + 1) * np.pi / (m + 1))
    lams = (ev[:, None] + ev[None, :]).ravel()
    return canonical(sp.kronsum(t, t) - lams[np.argmin(np.abs(lams - 4.0))] * sp.identity(m * m), dtype)


CHAIN_DTYPES = [np.float64, np.float32, np.complex128, np.complex64]


# (route, dtype): from the KLU route (LU, then LDL^T; KLU finds the values
# singular) and from the supernodal one (LDL^T, then LU).
# (In float64 from the KLU route, LDL^T reaches the bound within the call's
# budget, which is why it is not among them.)
REFUSED_CHAINS = [("klu", d) for d in CHAIN_DTYPES if d is not np.float64] + [
    ("supernodal", np.float32), ("supernodal", np.complex128)]


@pytest.mark.parametrize("route,dtype", REFUSED_CHAINS, ids=[f"{r}-{np.dtype(d).name}" for r, d in REFUSED_CHAINS])
def test_a_refused_fall_back_chain_spends_one_budget(route, dtype):
    # No backend reaches the bound. The budget the first checked solve set is
    # shared by every backend the call goes on to, not renewed for each (a
    # later one keeps its plain corrections), and the refusal says what each
    # backend reached and spent.
    a = kron_eigen_shift(44, dtype)
    b = rhs(a.shape[0], dtype)
    f = tovik.auto_factor(*args(a), **({"supernodal_flops_per_entry": 0} if route == "klu" else {}))
    kind, text = errors_of(lambda: f.solve(b))
    assert kind is RuntimeError and text.startswith(INACCURATE), text
    first = re.search(r"after (\d+) refinement steps? and (\d+) GMRES steps within a budget of (\d+) solves", text)
    assert first, text
    budget = int(first.group(3))
    tail = text.split("; the automatic path also tried ")[1]
    later = re.findall(r"(\w+) \(reached [^ ]+ after (\d+) refinement steps?\)", tail)
    assert later, text
    names = [name for name, _ in later]
    assert len(names) == len(set(names)), text
    spent = int(first.group(1)) + int(first.group(2)) + sum(int(k) for _, k in later)
    assert spent == f.diagnostics()["solves"]["refine_steps"], text
    plain = 10  # the plain corrections a later backend keeps
    assert spent <= budget + plain * len(later), text


@pytest.mark.parametrize("m,dtype", [(16, d) for d in CHAIN_DTYPES] + [(32, np.float32)],
                         ids=lambda v: str(v) if isinstance(v, int) else np.dtype(v).name)
def test_a_fall_back_that_succeeds_within_the_budget_left_returns_its_answer(m, dtype):
    # LDL^T misses and spends part of the call's budget; LU, with what is
    # left (all of it at m = 32), reaches the bound, and its answer is kept.
    a = kron_eigen_shift(m, dtype)
    b = rhs(a.shape[0], dtype)
    f = tovik.auto_factor(*args(a))
    assert f.backend == "ldlt"
    x = f.solve(b)
    assert f.backend == "lu"
    assert backward_error(a, x, b) <= BOUND[dtype]
    assert any("lu took over" in w for w in f.diagnostics()["warnings"])


@pytest.mark.parametrize("seed", [2, 5])
def test_a_fall_back_whose_lifted_pivots_need_most_of_its_budget_still_answers(seed):
    # The 30^2 Laplacian shifted by 4 in float32: LDL^T spends its budget in
    # vain, and LU, whose lifted pivots take some 300 corrections, still
    # gets its own out of the call's and returns the answer.
    a = canonical(lap2(30) - 4.0 * sp.identity(900), np.float32)
    b = np.random.default_rng(seed).standard_normal(900).astype(np.float32)
    f = tovik.auto_factor(*args(a))
    assert f.backend == "ldlt"
    x = f.solve_transpose(b)
    assert f.backend == "lu"
    assert backward_error(canonical(a.T, np.float32), x, b) <= BOUND[np.float32]


@pytest.mark.parametrize("dtype", CHAIN_DTYPES, ids=lambda d: np.dtype(d).name)
def test_a_klu_fall_back_far_past_its_predicted_work_still_finishes(dtype):
    # The 86^2 Kronecker sum minus its eigenvalue nearest 4 on the
    # supernodal route: LU and LDL^T miss the bound. KLU's threshold
    # pivoting leaves the diagonal that its usual order is made for, taking
    # some 13 times the work that order predicts and 4 times the entries:
    # klu_factor solves it so, and the fall-back, ordered for pivots off the
    # diagonal, solves it too.
    a = kron_eigen_shift(86, dtype)
    b = rhs(a.shape[0], dtype)
    alone = tovik.klu_factor(*args(a)).solve(b)
    assert backward_error(a, alone, b) <= BOUND[dtype]
    f = tovik.auto_factor(*args(a), supernodal_flops_per_entry=0)
    assert f.backend in ("lu", "ldlt")
    x = f.solve(b)
    assert backward_error(a, x, b) <= BOUND[dtype]
    # In float64 the LDL^T factor's checked solve answers; in the other types
    # KLU takes over.
    if dtype is not np.float64:
        assert f.backend == "klu"
        assert any(w.endswith("; klu took over, its solves checked") for w in f.diagnostics()["warnings"])


def kron_median_shift(m, dtype):
    """The m^2 5-point Laplacian (a Kronecker sum) minus (1 + 1e-12) times
    its median eigenvalue, 4: the diagonal near zero, and m eigenvalues
    near -4e-12, the others of the order of 1."""
    t = sp.diags([-np.ones(m - 1), 2 * np.ones(m), -np.ones(m - 1)], [-1, 0, 1])
    ev = 2 - 2 * np.cos(np.arange(1, m + 1) * np.pi / (m + 1))
    median = np.median((ev[:, None] + ev[None, :]).ravel())
    return canonical(sp.kronsum(t, t) - (1 + 1e-12) * median * sp.identity(m * m), dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128], ids=lambda d: np.dtype(d).name)
def test_a_fall_back_whose_pivots_leave_the_diagonal_answers(dtype):
    # n = 10,000: the supernodal factors lift pivots by the thousand (LDL^T,
    # whose products grow less than LU's, is the one kept) and miss the
    # bound. The KLU fall-back, its blocks ordered for pivots off the
    # diagonal, answers within it with a factor of some 800,000 entries (the
    # usual order's factor grows past 3.5 million, at some 15 times the work).
    # LDL^T lifted too many pivots for GMRES over it to reach the bound in
    # its budget: KLU is tried before that GMRES runs.
    a = kron_median_shift(100, dtype)
    b = rhs(a.shape[0], dtype)
    f = tovik.auto_factor(*args(a))
    assert f.backend == "ldlt" and f.n_perturbed > 1000
    x = f.solve(b)
    assert f.backend == "klu"
    assert backward_error(a, x, b) <= BOUND[dtype]
    assert f.diagnostics()["solves"]["refine_steps"] < 20
    assert f.diagnostics()["factor_nnz"] < 1_500_000
    assert any("klu took over" in w for w in f.diagnostics()["warnings"])


def weak_diagonal(n, dtype, seed=0):
    """A random sparse matrix of some 4.8 entries per column plus 1e-4 I.
    The supernodal LU lifts pivots (in single precision it overflows part
    way); KLU's threshold pivoting leaves the weak diagonal, and its factor
    fills nearly dense."""
    return canonical(sp.random(n, n, density=4.8 / n, random_state=seed, format="csc") + 1e-4 * sp.identity(n),
                     dtype)


VERDICT_KEYS = ("rho", "rho_transpose", "stability", "stability_transpose")


@pytest.mark.parametrize("dtype", CHAIN_DTYPES, ids=lambda d: np.dtype(d).name)
def test_after_a_fall_back_the_report_shows_the_verdicts_of_the_factor_in_use(dtype):
    # Single precision: LU overflows and KLU takes over in the factorization;
    # double: LU's solve misses and KLU takes over in the solve. Either way
    # the report shows the rho and verdicts of both directions that a
    # klu_factor of the same values shows, not None; after a refactor to
    # other values that falls back again, those of the new factor.
    a = weak_diagonal(2000, dtype)
    b = rhs(a.shape[0], dtype)
    f = tovik.auto_factor(*args(a))
    for values in (a, canonical(a * 2.0, dtype)):
        if values is not a:
            f.refactor(values.data)
        x = f.solve(b)
        # Both directions are judged as the backend takes over, before any
        # transposed solve.
        early = f.diagnostics()["numeric"]
        xt = f.solve_transpose(b)
        assert f.backend == "klu"
        assert any("klu took over" in w for w in f.diagnostics()["warnings"])
        assert backward_error(values, x, b) <= BOUND[dtype]
        assert backward_error(canonical(values.T, dtype), xt, b) <= BOUND[dtype]
        alone = tovik.klu_factor(*args(values))
        alone.solve(b), alone.solve_transpose(b)
        shown, fresh = f.diagnostics()["numeric"], alone.diagnostics()["numeric"]
        assert all(fresh[k] is not None for k in VERDICT_KEYS), fresh
        assert [shown[k] for k in VERDICT_KEYS] == [fresh[k] for k in VERDICT_KEYS]
        assert [early[k] for k in VERDICT_KEYS] == [fresh[k] for k in VERDICT_KEYS]


def test_a_factorization_that_overflows_falls_back_on_what_its_route_would_have_cost():
    # n = 3,000 in float32: the supernodal LU overflows single precision part
    # way. KLU's analysis predicts some 1.2e9 multiply-adds, past the floor of
    # the fall-back's limit (2^30) but far within 16 times what the LU
    # analysis predicts for the whole factorization: answered, not refused
    # (the columns LU reached before it stopped are not the measure).
    a = weak_diagonal(3000, np.float32)
    b = rhs(a.shape[0], np.float32)
    f = tovik.auto_factor(*args(a))
    assert f.backend == "klu"
    assert any("klu took over" in w for w in f.diagnostics()["warnings"])
    assert backward_error(a, f.solve(b), b) <= BOUND[np.float32]


# Scaled systems from the sweep: on each, one call that no backend solves to
# the bound, then a call that the handle's backend does. (The growth
# matrices of n = 60 and 80 that served here too are solved now that the
# checked solves spend their budget while they gain, and convdiff20's
# complex64 block now that single-precision residuals are summed in double.)
AFTER_REFUSAL = [
    ("scaled/convdiff50-row-30/complex64", "solve_many", "solve"),
    ("scaled/convdiff50-row-30/float32", "solve_many", "solve_transpose"),
]


def sweep_system(name):
    case = next(c for c in sc.all_cases(0) if c.name == name)
    a = case.matrix()
    return a, case.rhs(a.shape[0]), case.rhs(a.shape[0], cols=2), sc.BOUND[case.dtype]


def near_reference(x, xr):
    """x is close to the extended-precision reference xr in the largest
    entry, measured without squares (the entries reach 1e298)."""
    tol = 1e-4 if np.finfo(x.dtype).bits <= 32 else 1e-10
    return np.max(np.abs(x.astype(xr.dtype) - xr)) <= tol * np.max(np.abs(xr))


def sweep_call(handle, call, a, b, bb):
    """The call's solution and the systems it solves."""
    if call == "solve":
        return [handle.solve(b)], [(a, b)]
    if call == "solve_transpose":
        return [handle.solve_transpose(b)], [(sc.canonical(a.T), b)]
    x = handle.solve_many(bb)
    return [x[:, j] for j in range(bb.shape[1])], [(a, bb[:, j]) for j in range(bb.shape[1])]


@pytest.mark.parametrize("name,refused,served", AFTER_REFUSAL, ids=[c[0] for c in AFTER_REFUSAL])
def test_a_call_no_backend_solves_leaves_the_handle_to_the_others(name, refused, served):
    a, b, bb, bound = sweep_system(name)
    f = tovik.auto_factor(*args(a))
    before = f.backend
    # Refused alike by every backend factored alone.
    for make in (lambda: tovik.lu_factor(*args(a)), lambda: tovik.klu_factor(*args(a))):
        kind, text = errors_of(lambda: sweep_call(make(), refused, a, b, bb))
        assert kind is RuntimeError and text.startswith(INACCURATE), text
    for attempt in range(2):
        report = f.diagnostics()
        kind, text = errors_of(lambda: sweep_call(f, refused, a, b, bb))
        assert kind is RuntimeError and text.startswith(INACCURATE), text
        # The factor in use keeps its verdicts, rho and warnings: what the
        # backends tried in the refused call leaves its report as it was
        # (its own first solve of the call may add a warning).
        after = f.diagnostics()
        assert [after["numeric"][k] for k in VERDICT_KEYS] == [report["numeric"][k] for k in VERDICT_KEYS]
        assert after["numeric"]["stability"] is not None
        assert all(w in after["warnings"] for w in report["warnings"]), (report["warnings"], after["warnings"])
        # Each refusal names what that call tried, once each.
        tried = re.split(r", | and ", text.split("; the automatic path also tried ")[1])
        assert len(tried) == len(set(t.split(" (")[0] for t in tried)), text
        # The backend the handle had serves the other calls, to the bound
        # measured in extended precision.
        assert f.backend == before
        assert not any("took over" in w for w in f.diagnostics()["warnings"])
        xs, systems = sweep_call(f, served, a, b, bb)
        assert max(sc.backward_error(m, x, rhs_) for x, (m, rhs_) in zip(xs, systems)) <= bound
        ref = sc.reference_solutions(systems[0][0], [r for _, r in systems])
        assert all(near_reference(x, xr) for x, xr in zip(xs, ref))


@pytest.mark.parametrize("name,exact_fits", [("scaled/convdiff50-sym-300/float64", True),
                                             ("scaled/convdiff50-both-300/complex128", False)])
def test_a_solution_one_backend_overflows_goes_to_another(name, exact_fits):
    # Scaled by 10^k, |k| <= 300: KLU's solve overflows on the way, LU's does
    # not. The exact solution reaches 1.9e298 (float64: LU's is it) and
    # 3.3e310 (complex128: LU's, within the bound too, stays below 1e270).
    # KLU's checked solve refines its solution at the scale that kept it
    # finite, and still misses the bound there.
    a, b, bb, bound = sweep_system(name)
    kind, text = errors_of(lambda: tovik.klu_factor(*args(a)).solve(b))
    assert kind is RuntimeError and text.startswith(("solve: the solution overflows ", INACCURATE)), text
    f = tovik.auto_factor(*args(a))
    assert f.backend == "klu"
    x = f.solve(b)
    assert np.all(np.isfinite(x)) and sc.backward_error(a, x, b) <= bound
    if exact_fits:
        assert near_reference(x, sc.reference_solutions(a, [b])[0])
    assert f.backend == "lu"
    assert any(w.startswith(("auto: klu failed (solve: the solution overflows ", "auto: klu reached a sparse ")) and
               w.endswith("; lu took over, its solves checked") for w in f.diagnostics()["warnings"])
    xs, systems = sweep_call(f, "solve_many", a, b, bb)
    assert max(sc.backward_error(m, x, rhs_) for x, (m, rhs_) in zip(xs, systems)) <= bound


def test_fall_back_beside_other_calls_on_the_handle():
    # A log sink runs inside the calls: it solves on the handle while the
    # first solve holds it (that nested solve falls back on a copy of its own,
    # leaving the handle to the other holder), then, once the outer solve
    # has the handle alone and falls back in it, reads the handle as it was
    # before, and a solve of its own is refused at once instead of waiting.
    a = west_shifted(np.float64)
    b = rhs(a.shape[0], np.float64)
    f = tovik.auto_factor(*args(a))
    seen = {}

    def sink(level, message):
        if "nested" not in seen and "solve:" in message:
            seen["nested"] = f.solve(b)
            seen["backend after nested"] = f.backend
        elif message.startswith("klu factor: ") and "during" not in seen:
            seen["during"] = (f.backend, repr(f), f.diagnostics()["warnings"])
            seen["solve during"] = errors_of(lambda: f.solve(b))

    tovik.set_log_level("debug")
    tovik.set_log_sink(sink)
    try:
        x = f.solve(b)
    finally:
        tovik.set_log_sink(None)
        tovik.set_log_level("warning")
    assert backward_error(a, seen["nested"], b) <= BOUND[np.float64]
    assert seen["backend after nested"] == "lu"
    backend, shown, warnings = seen["during"]
    assert backend == "lu" and "backend='lu'" in shown and not any("took over" in w for w in warnings)
    kind, text = seen["solve during"]
    assert kind is RuntimeError and text.startswith("the handle is busy: a solve is changing its backend"), text
    assert backward_error(a, x, b) <= BOUND[np.float64]
    assert f.backend == "klu"
    # The handle's totals count the two calls, the copy's included, and
    # every backend each tried as their attempts.
    s = f.diagnostics()["solves"]
    assert s["calls"] == 2 and s["rhs"] == 2 and s["attempts"] >= 4


def test_threads_solving_and_reading_while_one_falls_back():
    # Solves on four threads and reads on a fifth: a solve that falls back
    # while the handle is its alone makes the others wait, one beside others
    # falls back on a copy; nothing is refused, every solution meets the
    # bound, and the reads see the backend before or after.
    a = west_shifted(np.complex128)
    f = tovik.auto_factor(*args(a))
    bs = [rhs(a.shape[0], np.complex128, seed=s) for s in range(8)]
    done = threading.Event()
    reads = []

    def read():
        while not done.is_set():
            try:
                reads.append((f.backend, f.diagnostics()["solves"]["calls"], f.n, f.factor_nnz))
            except RuntimeError as e:
                reads.append(str(e))

    reader = threading.Thread(target=read)
    reader.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            outs = list(pool.map(f.solve, bs))
    finally:
        done.set()
        reader.join()
    for b, out in zip(bs, outs):
        assert backward_error(a, out, b) <= BOUND[np.complex128]
    assert reads and all(isinstance(r, tuple) and r[0] in ("lu", "klu") for r in reads), \
        [r for r in reads if not isinstance(r, tuple)][:3]
    # Alone on the handle, a solve keeps the backend that took over; the
    # totals count one call per solve.
    assert backward_error(a, f.solve(bs[0]), bs[0]) <= BOUND[np.complex128]
    assert f.backend == "klu"
    assert f.diagnostics()["solves"]["calls"] == 9


@pytest.mark.parametrize("name", ["shifted-grid", "saddle"])
def test_explicit_floor_keeps_ldlt(name):
    a = {"shifted-grid": lambda: shifted(lap2, 30, -2.0), "saddle": lambda: saddle(400, 60, 1, False, False)}[name]()
    b = rhs(a.shape[0], np.float64)
    # Static pivoting: the saddle point's LU lifts no pivot and is kept; the
    # shifted grid's lifts 4, and LDL^T, which lifts 4 too with products
    # that grow less, is kept instead.
    f = tovik.auto_factor(*args(a), supernodal_flops_per_entry=0)
    assert f.backend == {"shifted-grid": "ldlt", "saddle": "lu"}[name]
    assert backward_error(a, f.solve(b), b) <= BOUND[np.float64]
    for floor in (1e-8, 1e-10):
        g = tovik.auto_factor(*args(a), supernodal_flops_per_entry=0, preconditioner=floor)
        assert g.backend == "ldlt" and g.n_perturbed > 0
        p, m, z = g.diagnostics()["numeric"]["inertia"]
        assert p + m + z == a.shape[0] and m > 0
        # The perturbed factor preconditions a Krylov solve to full accuracy.
        r = g.gmres(b, tol=1e-10)
        assert r.converged and backward_error(a, r.x, b) < 1e-9


def test_lu_analysis_logs_its_matching_on_the_automatic_path():
    # Unsymmetric values with a zero on the diagonal: the LU analysis matches
    # rows, timing that phase in the debug log, whether the route is decided
    # by the factorization or by the analysis; the factor is the one made
    # without the log.
    a = canonical(saddle(400, 60, 2, True, True) + 0.3 * sp.eye(460, k=1))
    b = rhs(460, np.float64)
    quiet = tovik.auto_factor(*args(a), supernodal_flops_per_entry=0).solve(b)
    lines = []
    tovik.set_log_level("debug")
    tovik.set_log_sink(lambda level, message: lines.append((level, message)))
    try:
        f = tovik.auto_factor(*args(a), supernodal_flops_per_entry=0)
        first = list(lines)
        lines.clear()
        tovik.analyze_auto(*args(a), supernodal_flops_per_entry=0)
    finally:
        tovik.set_log_sink(None)
        tovik.set_log_level("warning")
    assert f.backend == "lu"
    for got in (first, lines):
        names = [m.split(":")[0] + ":" + m.split(":")[1] if m.startswith("lu analyze:") else m for _, m in got]
        phases = [m for m in names if m.startswith("lu analyze: ")]
        assert phases[:3] == ["lu analyze: matching", "lu analyze: symmetrized pattern", "lu analyze: exact structure"]
        assert ("debug", next(m for _, m in got if m.startswith("lu analyze: matching: "))) in got
        assert re.fullmatch(r"lu analyze: matching: \d+\.\d ms", next(m for _, m in got if "matching" in m))
    assert np.array_equal(f.solve(b), quiet)


def singular_saddle(m, rows, seed):
    """[[K, B^T], [B, 0]]: K the m^2 5-point Laplacian, B `rows` - 1 random
    rows of six entries and a copy of one of them, so singular."""
    rng = np.random.default_rng(seed)
    n = m * m
    cols = np.concatenate([rng.choice(n, 6, replace=False) for _ in range(rows - 1)])
    b = sp.coo_matrix((rng.uniform(-1, 1, cols.size), (np.repeat(np.arange(rows - 1), 6), cols)),
                      shape=(rows - 1, n)).tocsr()
    b = sp.vstack([b, b[int(rng.integers(rows - 1))]])
    return canonical(sp.bmat([[lap2(m), b.T], [b, None]]))


@pytest.mark.parametrize("seed", [2, 3])
def test_a_singular_saddle_is_refused_with_what_klu_alone_finds(seed):
    # The KLU fall-back finds the same zero pivot as klu_factor alone, once
    # (its usual order is not made again after the zero pivot), and the
    # refusal names it.
    a = singular_saddle(40, 80, seed)
    kind, klu_text = errors_of(lambda: tovik.klu_factor(*args(a)))
    assert kind is RuntimeError and klu_text.startswith("numerically singular at column "), klu_text
    f = tovik.auto_factor(*args(a))
    kind, text = errors_of(lambda: f.solve(rhs(a.shape[0], np.float64)))
    assert kind is RuntimeError and text.startswith(INACCURATE), text
    assert f"; the automatic path also tried " in text and f"klu ({klu_text})" in text, text


def curl_curl(k):
    """The discrete curl-curl C^T C of lowest-order edge elements on a k^3
    grid of cubes, its boundary edges removed (n = 3 k (k - 1)^2): its
    eigenvalues include the integers 2 to 9, where the shifted matrix is
    singular."""
    nodes = k + 1
    edge = {}
    for d in range(3):
        for p in np.ndindex(nodes, nodes, nodes):
            if p[d] < k:
                edge[(d,) + p] = len(edge)
    rows, cols, vals, faces = [], [], [], 0
    for d in range(3):
        a, b = [x for x in range(3) if x != d]
        for p in np.ndindex(nodes, nodes, nodes):
            if p[a] == k or p[b] == k:
                continue
            pa, pb = list(p), list(p)
            pa[a] += 1
            pb[b] += 1
            for e, q, s in [(a, p, 1), (b, pa, 1), (a, pb, -1), (b, p, -1)]:
                rows.append(faces)
                cols.append(edge[(e,) + tuple(q)])
                vals.append(s)
            faces += 1
    c = sp.csr_matrix((vals, (rows, cols)), shape=(faces, len(edge)))
    inner = [i for (d, *p), i in sorted(edge.items(), key=lambda t: t[1])
             if all(0 < p[x] < k for x in range(3) if x != d)]
    return sp.csc_matrix(c[:, inner].T @ c[:, inner], dtype=np.float64)


def test_a_shift_sweep_of_curl_curl_keeps_every_klu_order_in_its_fall_backs():
    # Float32 edge elements shifted to a resonance through refactor: the KLU
    # fall-back ordered for pivots off the diagonal misses, and every call on
    # the same values, the later ones too, still tries KLU in its usual order
    # and the other order, each of which may suit that call's direction; the
    # answers kept are within the bound.
    s = curl_curl(6)
    s.setdiag(s.diagonal())
    s = canonical(s)
    diag = np.array([s.indptr[j] + np.flatnonzero(s.indices[s.indptr[j]:s.indptr[j + 1]] == j)[0]
                     for j in range(s.shape[0])])
    b = np.random.default_rng(0).standard_normal(s.shape[0]).astype(np.float32)

    def shifted_values(shift):
        v = s.data.copy()
        v[diag] -= shift
        return v.astype(np.float32)

    a32 = sp.csc_matrix((shifted_values(5.0), s.indices, s.indptr), shape=s.shape)
    f = tovik.auto_factor(*args(a32))
    for shift in (5.9, 6.0):
        f.refactor(shifted_values(shift))
    a = sp.csc_matrix((shifted_values(6.0), s.indices, s.indptr), shape=s.shape)
    tails = []
    for call in range(2):
        for name, m in (("solve", a), ("solve_transpose", a.T)):
            try:
                x = getattr(f, name)(b)
            except RuntimeError as e:
                tails.append((call, name, str(e)))
                continue
            assert backward_error(sp.csc_matrix(m), x, b) <= BOUND[np.float32]
    # Every refusal, of the first call or a later one, names both KLU orders
    # among the fall-backs it tried (with residuals summed in double and the
    # GMRES continuation keeping a trial within the bound, every call is
    # answered now).
    assert all("klu in its usual order" in t and "klu ordered for pivots off the diagonal" in t
               for _, _, t in tails), tails
