"""Checked solves of a factor whose static pivoting lifted pivots: the missed
columns of a block refined together, each to its own bound; a budget that a
refusal names; the caller's flag and Ctrl-C heard during the refinement."""

import json
import os
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import tovik

DTYPES = [np.float64, np.float32, np.complex128, np.complex64]
# The sparse backward error a checked solve promises, by precision.
BOUND = {np.float64: 2.0**-40, np.complex128: 2.0**-40, np.float32: 2.0**-17, np.complex64: 2.0**-17}


def csc_args(a, dtype):
    a = sp.csc_matrix(a)
    a.sort_indices()
    return (a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data.astype(dtype))


def grid9_shifted(m):
    """The 9-point Laplacian of an m x m grid with its diagonal shifted to 0:
    the supernodal LU lifts pivots, so its solves are checked."""
    t = sp.diags([np.ones(m - 1), np.ones(m), np.ones(m - 1)], [-1, 0, 1])
    return sp.csc_matrix(-sp.kron(t, t) + sp.identity(m * m))


def kron_singular(m):
    """The 2-D Laplacian shifted by its eigenvalue nearest 4: singular, and
    lifted pivots on top."""
    t1 = sp.diags([-np.ones(m - 1), 2 * np.ones(m), -np.ones(m - 1)], [-1, 0, 1])
    ev = 2 - 2 * np.cos(np.arange(1, m + 1) * np.pi / (m + 1))
    lams = (ev[:, None] + ev[None, :]).ravel()
    return sp.csc_matrix(sp.kronsum(t1, t1) - lams[np.argmin(np.abs(lams - 4.0))] * sp.identity(m * m))


def rhs(n, k, dtype, seed):
    rng = np.random.default_rng(seed)
    b = rng.standard_normal((n, k))
    if np.issubdtype(dtype, np.complexfloating):
        b = b + 1j * rng.standard_normal((n, k))
    return b.astype(dtype)


def componentwise(a, x, b):
    """max_i |b - A x|_i / (|A| |x| + |b|)_i in double: the measure the
    checks' sparse one equals on rows that are not tiny."""
    a = a.astype(np.complex128)
    x = x.astype(np.complex128)
    b = b.astype(np.complex128)
    r = np.abs(b - a @ x)
    d = abs(a) @ np.abs(x) + np.abs(b)
    return float(np.max(r / d))


@pytest.mark.parametrize("dtype", DTYPES)
def test_block_refinement_meets_each_column_bound(dtype):
    a = grid9_shifted(20)
    n = a.shape[0]
    f = tovik.lu_factor(*csc_args(a, dtype))
    assert f.n_perturbed > 0
    b = rhs(n, 9, dtype, 1)
    # Columns of every kind in one block: a zero one, one scaled far down,
    # one that is another's multiple.
    b[:, 3] = 0
    b[:, 5] *= 2.0**-30
    b[:, 7] = 3 * b[:, 0]
    x = f.solve_many(b)
    assert x.dtype == dtype and x.shape == b.shape
    assert np.all(x[:, 3] == 0)
    ref = a.astype(np.complex128)
    for j in range(b.shape[1]):
        if j == 3:
            continue
        assert componentwise(ref, x[:, j], b[:, j]) <= BOUND[dtype], j
        # The column solved on its own meets the same bound.
        alone = f.solve(np.ascontiguousarray(b[:, j]))
        assert componentwise(ref, alone, b[:, j]) <= BOUND[dtype], j
    # Against SciPy's solve: the forward error is what the condition (about
    # 350 for this grid) allows.
    dense = spla.spsolve(sp.csc_matrix(a, dtype=np.complex128), b.astype(np.complex128))
    eps = np.finfo(dtype).eps
    assert np.linalg.norm(x - dense) <= 1e5 * eps * np.linalg.norm(dense)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_block_refinement_costs_a_few_solves_per_column(dtype):
    # Each GMRES cycle ends at the step its iterate meets the target: about
    # 20 correction solves a column, where cycles run on to their Euclidean
    # tolerance take over 30.
    a = grid9_shifted(60)
    f = tovik.lu_factor(*csc_args(a, dtype))
    b = rhs(a.shape[0], 8, dtype, 2)
    x = f.solve_many(b)
    for j in range(8):
        assert componentwise(a, x[:, j], b[:, j]) <= BOUND[dtype]
    steps = f.diagnostics()["solves"]["refine_steps"]
    assert 0 < steps <= 8 * 25, steps


REFUSAL = re.compile(
    r"^solve: the sparse backward error reached is \S+ after (\d+) refinement steps? and (\d+) GMRES steps? "
    r"within a budget of (\d+) solves(, all spent)?, above the bound "
)


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_refusal_names_what_it_tried_within_its_budget(dtype):
    a = kron_singular(40)
    f = tovik.lu_factor(*csc_args(a, dtype))
    assert f.n_perturbed > 0
    b = rhs(a.shape[0], 7, dtype, 3)
    with pytest.raises(RuntimeError) as e:
        f.solve_many(b)
    m = REFUSAL.match(str(e.value))
    assert m, str(e.value)
    refinement, gmres, budget = (int(m.group(i)) for i in (1, 2, 3))
    assert refinement + gmres <= budget
    # One budget for the block, not one per column.
    solves = f.diagnostics()["solves"]
    assert solves["refine_steps"] == refinement + gmres
    # The factor is left as it was: the same call refuses the same way.
    with pytest.raises(RuntimeError) as again:
        f.solve_many(b)
    assert str(again.value) == str(e.value)


def test_interrupt_flag_stops_the_refinement_and_keeps_the_factor():
    flag = tovik.Interrupt()
    a = grid9_shifted(20)
    f = tovik.lu_factor(*csc_args(a, np.float64), interrupt=flag)
    b = rhs(a.shape[0], 4, np.float64, 5)
    flag.cancel()
    with pytest.raises(RuntimeError, match="interrupted by the caller's flag"):
        f.solve_many(b)
    with pytest.raises(RuntimeError, match="interrupted by the caller's flag"):
        f.solve(np.ascontiguousarray(b[:, 0]))
    flag.reset()
    x = f.solve_many(b)
    for j in range(4):
        assert componentwise(a, x[:, j], b[:, j]) <= BOUND[np.float64]


def test_interrupt_flag_from_another_thread_during_a_long_solve():
    flag = tovik.Interrupt()
    a = grid9_shifted(60)
    f = tovik.lu_factor(*csc_args(a, np.float64), interrupt=flag)
    b = rhs(a.shape[0], 256, np.float64, 6)
    timer = threading.Timer(0.05, flag.cancel)
    timer.start()
    try:
        f.solve_many(b)
        finished = True
    except RuntimeError as e:
        assert "interrupted by the caller's flag" in str(e)
        finished = False
    timer.join()
    assert flag.is_set
    flag.reset()
    if not finished:
        x = f.solve(np.ascontiguousarray(b[:, 0]))
        assert componentwise(a, x, b[:, 0]) <= BOUND[np.float64]


CTRL_C = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np, scipy.sparse as sp, tovik
    # Ctrl-C raises here even where the test runs with SIGINT ignored (a
    # background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    m = 150
    t = sp.diags([np.ones(m - 1), np.ones(m), np.ones(m - 1)], [-1, 0, 1])
    a = sp.csc_matrix(-sp.kron(t, t) + sp.identity(m * m))
    a.sort_indices()
    f = tovik.lu_factor(m * m, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
    b = np.random.default_rng(7).standard_normal((m * m, 64))
    threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    try:
        f.solve_many(b)
        print("finished")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    x = f.solve(b[:, 0])
    r = np.max(np.abs(a @ x - b[:, 0]) / (abs(a) @ np.abs(x) + np.abs(b[:, 0])))
    print("again", bool(r <= 2.0**-40))
    """
)


# A Ctrl-C that comes while the call is finding out whether it runs on the
# main thread (here held there by a slow threading.main_thread) stays
# pending for the call's own checks: that lookup runs no Python code.
SLOW_MAIN_THREAD = textwrap.dedent(
    """
    import threading, time
    _real = threading.main_thread
    def _slow():
        time.sleep(0.6)
        return _real()
    threading.main_thread = _slow
    """
)


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
@pytest.mark.parametrize("prelude", ["", SLOW_MAIN_THREAD], ids=["plain", "slow-main-thread-lookup"])
def test_ctrl_c_reaches_a_long_checked_solve(prelude):
    env = dict(os.environ)
    run = subprocess.run([sys.executable, "-c", prelude + CTRL_C], capture_output=True, text=True, timeout=120,
                         env=env)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.split()
    # The block takes far longer than the 0.3 s before the signal.
    assert lines[0] == "KeyboardInterrupt", run.stdout
    assert lines[1:] == ["again", "True"], run.stdout


# Systems whose checked solves once cycled without end in the GMRES
# continuation, deaf to the flag and Ctrl-C: the 8 x 8 grid Laplacian plus
# 0.5 I scaled to the subnormal range, plus 0.1j I (complex; the real types
# keep the scaled matrix alone), with b zero but for one small entry, on
# every route; the 20 x 20 convection-diffusion grid with its columns scaled
# by 10^U(-150, 150) and b = A e_0. Each runs in a child process under a
# watchdog: every call returns a solution within the bound (measured here in
# extended precision) or raises a clear error, in bounded time.
UNBOUNDED = textwrap.dedent(
    """
    import json, sys
    import numpy as np, scipy.sparse as sp, tovik
    import sweep_cases as sc

    family = sys.argv[1]
    runs = []
    if family.startswith("lap"):
        for dtype in ("complex128", "float64", "complex64"):
            a = (sc.lap2(8) + 0.5 * sp.identity(64)) * 1e-310
            if dtype.startswith("complex"):
                a = a + 0.1j * sp.identity(64)
            a = sc.canonical(sp.csc_matrix(a).astype(dtype))
            b = np.zeros(64, dtype=dtype)
            b[0] = float(family[3:])
            runs += [(route, dtype, a, b) for route in ("lu", "ldlt", "klu", "auto")]
    else:
        for seed in range(3):
            rng = np.random.default_rng(seed)
            base = sc.convdiff(20, 1e3, "central")
            a = sc.canonical(sp.csc_matrix(base @ sp.diags(10.0 ** rng.uniform(-150, 150, 400))).astype("complex128"))
            b = a[:, 0].toarray().ravel()
            runs += [(route, "complex128", a, b) for route in ("lu", "auto")]
    for route, dtype, a, b in runs:
        if route == "lu":
            f = tovik.lu_factor(*sc.args(a))
        elif route == "ldlt":
            f = tovik.ldlt_factor(*sc.args(sc.lower(a)))
        elif route == "klu":
            f = tovik.klu_factor(*sc.args(a))
        else:
            f = tovik.auto_factor(*sc.args(a))
        try:
            x = f.solve(b.copy())
            out = dict(outcome="ok", berr=sc.backward_error(a, x, b))
        except RuntimeError as e:
            out = dict(outcome="refused", message=str(e))
        out.update(route=route, dtype=dtype, bound=sc.BOUND[dtype])
        print(json.dumps(out), flush=True)
    """
)


@pytest.mark.parametrize("family", ["lap1e-310", "lap1e-300", "convdiff"])
def test_checked_solves_end_within_their_budget(family):
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), here) if p)
    try:
        run = subprocess.run([sys.executable, "-c", UNBOUNDED, family], capture_output=True, text=True, timeout=120,
                             env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"a checked solve did not end; finished before it:\n{e.stdout}")
    assert run.returncode == 0, run.stderr
    rows = [json.loads(line) for line in run.stdout.splitlines()]
    assert len(rows) == (12 if family.startswith("lap") else 6)
    for row in rows:
        if row["outcome"] == "ok":
            assert row["berr"] <= row["bound"], row
        else:
            assert row["message"].startswith("solve: "), row
    # The Laplacian's solutions are representable: no route refuses them.
    if family.startswith("lap"):
        assert all(row["outcome"] == "ok" for row in rows), rows
