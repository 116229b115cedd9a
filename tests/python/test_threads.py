"""Threads meeting the handles: log sinks inside a fall-back, daemon threads at
interpreter exit, and the solve totals of calls that solve more than once."""

import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
import scipy.sparse as sp

import tovik
from test_klu import args

BUILD = os.path.dirname(os.path.dirname(tovik.__file__))


def run_child(code, timeout=120):
    # A child process under a watchdog of its own (its stacks are dumped and
    # it ends) and one of ours: a hang fails the test, it never hangs it.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD, os.path.dirname(__file__)]))
    body = "import faulthandler\nfaulthandler.dump_traceback_later(90, exit=True)\n" + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, timeout=timeout, env=env)


def spectrum(m):
    # The eigenvalues of the 2-D Laplacian on an m x m grid, ascending.
    mu = 2.0 - 2.0 * np.cos(np.arange(1, m + 1) * np.pi / (m + 1))
    return np.sort((mu[:, None] + mu[None, :]).ravel())


def shifted_laplacian(m=20, index=202):
    # The 2-D Laplacian shifted by one of its middle eigenvalues: LDL^T of the
    # float32 values misses the bound, and LU, on an analysis of its own made
    # on the pool (whose workers log), takes over.
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    lap = (sp.kron(sp.eye(m), t) + sp.kron(t, sp.eye(m))).tocsc()
    shift = spectrum(m)[index]
    a = (lap - shift * sp.eye(m * m)).tocsc()
    a.sort_indices()
    return a


SINK_DURING_FALL_BACK = """
import json, threading, numpy as np, tovik
from test_klu import args
from test_threads import shifted_laplacian
main = threading.get_ident()
out = []
for dtype in (np.float32, np.complex64):
    a = shifted_laplacian().astype(dtype)
    b = np.random.default_rng(0).standard_normal(a.shape[0]).astype(dtype)
    for _ in range(3):
        f = tovik.auto_factor(*args(a), threads=4)
        before = f.backend
        seen = []

        def sink(level, message):
            try:
                read = (f.backend, "backend='%s'" % f.backend in repr(f), len(f.diagnostics()["warnings"]), f.n)
            except Exception as e:
                read = ("refused", type(e).__name__, str(e))
            if not message.startswith(("analysis:", "lu ")):
                return  # only the fall-back's own work, LU's analysis and factor
            try:
                f.solve(b)
                solved = "served"
            except RuntimeError as e:
                solved = str(e)
            seen.append([threading.get_ident() == main, read, solved])

        tovik.set_log_level("debug")
        tovik.set_log_sink(sink)
        try:
            x = f.solve(b)
        finally:
            tovik.set_log_sink(None)
            tovik.set_log_level("warning")
        r = a @ x.astype(np.complex128) - b
        out.append({"dtype": np.dtype(dtype).name, "before": before, "after": f.backend, "seen": seen,
                    "residual": float(np.abs(r).max() / (abs(a).max() * np.abs(x).max() + np.abs(b).max()))})
print(json.dumps(out))
"""


def test_log_sink_reads_and_solves_during_a_fall_back_never_wait():
    done = run_child(SINK_DURING_FALL_BACK)
    assert done.returncode == 0, done.stderr[-3000:]
    runs = json.loads(done.stdout.splitlines()[-1])
    busy = "the handle is busy: a solve is changing its backend"
    on_workers = 0
    for run in runs:
        assert run["before"] == "ldlt" and run["after"] == "lu", run
        assert run["residual"] < 1e-5, run
        during = run["seen"]
        assert during, run
        for on_main, read, solved in during:
            # A read sees the handle as it was before the fall-back (or after
            # it), on every thread; a solve from the sink is refused at once.
            assert read[0] in ("ldlt", "lu") and read[1] is True and read[3] == 400, read
            assert solved.startswith(busy), solved
            on_workers += not on_main
    # The sink ran on the fall-back's worker threads too (the hang).
    assert on_workers > 0


# The child of the exit tests and of the longer stress in bench/: argv is
# (mode, seed); mode "sink" logs through a Python sink, "scipy" also builds
# SciPy matrices on the daemon threads, where NumPy's own np.unique (which
# SciPy's constructors call) re-takes the interpreter lock inside a frame
# that a thread's forced exit cannot unwind through (NumPy's abort, not
# ours). Otherwise the matrices are made before the threads start.
EXIT_LOAD = """
import sys, threading, time, numpy as np, scipy.sparse as sp, tovik
mode, seed = sys.argv[1], int(sys.argv[2])
if mode == "sink":
    tovik.set_log_level("debug")
    tovik.set_log_sink(lambda level, message: None)
def grid(m, shift):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    a = (sp.kron(sp.eye(m), t) + sp.kron(t, sp.eye(m)) + shift * sp.eye(m * m)).tocsc()
    a.sort_indices()
    low = sp.tril(a).tocsc()
    low.sort_indices()
    i64 = lambda v: v.astype(np.int64)
    return m * m, (i64(a.indptr), i64(a.indices), a.data), (i64(low.indptr), i64(low.indices), low.data)
rng = np.random.default_rng(seed)
mats = [grid(int(m), float(s)) for m, s in zip(rng.integers(8, 30, 6), rng.uniform(-1.0, 1.0, 6))]
def work(k):
    r = np.random.default_rng(k)
    while True:
        if mode == "scipy":
            mats[k % len(mats)] = grid(int(r.integers(8, 30)), float(r.uniform(-1.0, 1.0)))
        n, full, low = mats[int(r.integers(len(mats)))]
        for make in (lambda: tovik.lu_factor(n, *full, threads=4), lambda: tovik.klu_factor(n, *full),
                     lambda: tovik.auto_factor(n, *full, threads=4, supernodal_flops_per_entry=0),
                     lambda: tovik.ldlt_factor(n, *low, threads=4)):
            try:
                f = make()
                f.diagnostics()
                f.solve(r.standard_normal(n))
                f.solve_many(r.standard_normal((n, 2)))
            except RuntimeError:
                pass
for k in range(6):
    threading.Thread(target=work, args=(k,), daemon=True).start()
time.sleep(float(rng.uniform(0.05, 0.3)))
"""


@pytest.mark.parametrize("sink", ["", "sink"])
def test_exit_while_daemon_threads_factor_and_solve(sink):
    for seed in range(4):
        env = dict(os.environ, PYTHONPATH=BUILD)
        done = subprocess.run([sys.executable, "-c", EXIT_LOAD, sink or "plain", str(seed)], capture_output=True,
                              text=True, timeout=120, env=env)
        assert done.returncode == 0, (seed, done.returncode, done.stderr[-2000:])
        assert "terminate called" not in done.stderr


def normwise(a, x, b):
    x, b = x.astype(np.complex128), b.astype(np.complex128)
    return np.abs(a @ x - b).max() / (abs(a).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max())


def refined_lu(dtype):
    # LU of the Laplacian shifted into a gap of its spectrum: static pivoting
    # perturbs pivots, and every solve is a checked one that refines.
    m = 20
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    lap = (sp.kron(sp.eye(m), t) + sp.kron(t, sp.eye(m))).tocsc()
    ev = spectrum(m)
    a = (lap - 0.5 * (ev[150] + ev[151]) * sp.eye(m * m)).tocsc().astype(dtype)
    a.sort_indices()
    return a, tovik.lu_factor(*args(a), threads=1)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64, np.complex128])
def test_a_checked_call_counts_once_with_its_refinement_in_its_time(dtype):
    a, f = refined_lu(dtype)
    b = np.random.default_rng(1).standard_normal(a.shape[0]).astype(dtype)
    spent = []
    for _ in range(2):
        start = time.perf_counter()
        x = f.solve(b)
        spent.append((time.perf_counter() - start) * 1e3)
        assert normwise(a, x, b) <= 1e-3 if dtype in (np.float32, np.complex64) else 1e-10
    s = f.diagnostics()["solves"]
    assert s["calls"] == 2 and s["rhs"] == 2 and s.get("checked", 2) <= 2
    # The calls' own time, refinement included: never more than the time
    # around them, and most of it once refinement is most of the work.
    assert s["wall_ms"] <= sum(spent)
    if s["refine_steps"] >= 20:
        assert s["wall_ms"] >= 0.5 * sum(spent), (s, spent)


@pytest.mark.parametrize("dtype", [np.float32, np.complex64])
def test_a_call_that_falls_back_counts_one_check(dtype):
    a = shifted_laplacian().astype(dtype)
    b = np.random.default_rng(0).standard_normal(a.shape[0]).astype(dtype)
    f = tovik.auto_factor(*args(a), threads=2)
    start = time.perf_counter()
    f.solve(b)
    spent = (time.perf_counter() - start) * 1e3
    assert f.backend == "lu"
    s = f.diagnostics()["solves"]
    # Two backends tried, one call, one checked call.
    assert s["calls"] == 1 and s["attempts"] == 2 and s["checked"] == 1, s
    assert 0.5 * spent <= s["wall_ms"] <= spent, (s, spent)
    f.solve(b)
    s = f.diagnostics()["solves"]
    assert s["calls"] == 2 and s["checked"] == 2 and s["attempts"] == 3, s
