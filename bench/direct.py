"""Direct solvers through the Python surface: tovik KLU, supernodal LU and
LDL^T (1 and 8 threads) and SciPy's splu, on the test matrices, on
generated circuit-like matrices, on the 3D (40^3) and 2D (500^2) Laplacians
and on a complex symmetric Helmholtz-type 2D grid (400^2, complex128).
KLU runs on the test and circuit matrices, LU on all, LDL^T (the lower
triangle) on the symmetric ones.

Prints CSV:
  matrix,solver,threads,n,nnz,analyze_s,factor_s,refactor_s,solve_s,relres,peak_bytes,planned_bytes,auto_vs_best

Every row runs in its own processes, pinned to the `threads` least busy cores
before the pools exist, so thread counts and peak memory do not leak between
rows. The rows of one matrix take turns: --rounds rounds, each running every
row once (one process, --reps runs of each step; the starting row moves round
by round), so a machine whose speed drifts slows every row alike. A step
quicker than a quarter second runs more often (up to 100 runs per round).
Times are the median of all runs of a step over the rounds, each round's
runs of its first 0.1 s left out (a warm-up); a row stops
repeating once its runs have taken 20 s in all. peak_bytes is the growth of
the process's resident peak over a row (its first round); planned_bytes is
the analysis' memory_plan()["peak_bytes"]. auto_vs_best, on the automatic
path's rows, is its factor time over the fastest of the KLU, LU and LDL^T
factor times with the same thread count, measured apart: one more process
per thread count factors with every route in turn (medians of at least
--reps turns, more while they take less than half of 20 s, up to 200).

  bench/direct.py [--sizes 10000 30000 100000] [--grids lap3-40 lap2-500 helm2-400]
                  [--matrices DIR] [--reps 3] [--rounds 3] [--splu-max-n 100000]
                  [--threads 1 8] [--solvers klu lu ldlt splu]
"""

import argparse
import glob
import json
import os
import random
import resource
import subprocess
import sys
import time

import numpy as np
import scipy.io
import scipy.sparse as sp
import scipy.sparse.linalg as spla

HERE = os.path.dirname(os.path.abspath(__file__))
# The circuit-like matrix is the tests' own (tests/python/supernodal_cases.py).
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from supernodal_cases import circuit  # noqa: E402

COLUMNS = "matrix,solver,threads,n,nnz,analyze_s,factor_s,refactor_s,solve_s,relres,peak_bytes,planned_bytes,auto_vs_best"
STEPS = ("analyze_s", "factor_s", "refactor_s", "solve_s")


def laplacian(dims, k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k), dtype=np.float64)
    i = sp.identity(k, dtype=np.float64)
    a = None
    for d in range(dims):
        term = sp.identity(1, dtype=np.float64)
        for e in range(dims):
            term = sp.kron(term, t if e == d else i)
        a = term if a is None else a + term
    return a


def helmholtz(k):
    """-Laplacian - kappa^2 + i*damping on a k x k grid (kappa^2 = 0.5, damping
    0.01): complex symmetric (not Hermitian) and indefinite."""
    a = laplacian(2, k).astype(np.complex128)
    return a + sp.identity(k * k, dtype=np.complex128) * complex(-0.5, 0.01)


def is_grid(name):
    return name.startswith("lap") or name.startswith("helm")


def load(name):
    if name.startswith("helm2-"):
        a = sp.csc_matrix(helmholtz(int(name.split("-")[1])))
        a.sum_duplicates()
        a.sort_indices()
        return a
    if name.startswith("lap3-") or name.startswith("lap2-"):
        a = sp.csc_matrix(laplacian(int(name[3]), int(name.split("-")[1])))
        a.sum_duplicates()
        a.sort_indices()
        return a
    if name.startswith("circuit-"):
        n = int(name.split("-")[1])
        return circuit(n, 42 + n)
    a = scipy.io.mmread(name)
    a = sp.csc_matrix(a)
    if not np.issubdtype(a.dtype, np.complexfloating):
        a = a.astype(np.float64)
    a.sum_duplicates()
    a.sort_indices()
    return a


def timed(reps, f, budget, short=0.25, most=100, warm=0.1):
    """Every run's time of f and the last result: reps runs, or more while all
    of them have taken less than `short` seconds (at most `most`, so quick
    steps get enough runs for a steady median); none started once they have
    taken `budget` seconds. A step quicker than `warm` seconds first runs
    uncounted for `warm` seconds: a fresh process runs a step of a millisecond
    slower for its first few dozen runs. A slower step's first run counts."""
    t0 = time.perf_counter()
    out = f()
    times = [time.perf_counter() - t0]
    if times[0] < warm:
        times = []
        while time.perf_counter() - t0 < warm:
            out = None
            out = f()
    while len(times) < reps or (sum(times) < short and len(times) < most):
        out = None  # the previous result goes first, so peaks count one at a time
        t0 = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t0)
        if sum(times) > budget:
            break
    return times, out


def is_symmetric(a):
    d = abs(a - a.T)
    return d.nnz == 0 or d.max() == 0


def cpu_times():
    """Per processor: (busy, total) jiffies since boot."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *v = line.split()
            if name.startswith("cpu") and name != "cpu":
                v = [int(x) for x in v]
                out[int(name[3:])] = (sum(v) - v[3] - v[4], sum(v))  # idle and iowait are not busy
    return out


def quiet_cpus(k, window=0.2):
    """The k processors of this process's set that were least busy over the
    last `window` seconds (a shared machine's other work sits on some)."""
    cpus = sorted(os.sched_getaffinity(0))
    if k >= len(cpus):
        return cpus
    try:
        t0 = cpu_times()
        time.sleep(window)
        t1 = cpu_times()
        load = {c: (t1[c][0] - t0[c][0]) / max(t1[c][1] - t0[c][1], 1) for c in cpus}
    except (OSError, KeyError, ValueError):
        return cpus[:k]
    return sorted(sorted(cpus, key=lambda c: (load[c], c))[:k])


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def relres(a, x, b):
    return float(np.linalg.norm(b - a @ x) / max(np.linalg.norm(b), 1e-300))


def worker(name, solver, threads, reps, budget):
    a = load(name)
    n = a.shape[0]
    rng = np.random.default_rng(1)
    b = rng.standard_normal(n).astype(a.dtype)
    new_values = a.data * (1.0 + 0.1 * rng.random(a.nnz))
    base = rss_bytes()
    row = dict(matrix=os.path.basename(name), solver=solver, threads=threads, n=n, nnz=a.nnz)

    def best(reps, f):
        return timed(reps, f, budget)

    if solver == "tovik-auto":
        return auto_row(a, b, new_values, row, base, threads, reps, best)
    if solver.startswith("compare:"):
        return compare(a, solver[len("compare:"):].split(","), threads, reps, budget, short=budget / 2)
    if solver == "tovik-klu":
        import tovik

        args = (n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
        row["analyze_s"], s = best(reps, lambda: tovik.analyze_klu(*args))
        row["planned_bytes"] = s.memory_plan(a.dtype.name)["peak_bytes"]
        row["factor_s"], f = best(reps, lambda: s.factor(a.data))
        row["refactor_s"], _ = best(reps, lambda: f.refactor(new_values))
        f.refactor(a.data)
        row["solve_s"], x = best(reps, lambda: f.solve(b))
    elif solver in ("tovik-lu", "tovik-ldlt"):
        import tovik

        m = sp.csc_matrix(sp.tril(a, format="csc")) if solver == "tovik-ldlt" else a
        m.sum_duplicates()
        m.sort_indices()
        args = (n, m.indptr.astype(np.int64), m.indices.astype(np.int64), m.data)
        analyze = tovik.analyze_ldlt if solver == "tovik-ldlt" else tovik.analyze_lu
        row["analyze_s"], s = best(reps, lambda: analyze(*args, threads=threads))
        row["planned_bytes"] = s.memory_plan(a.dtype.name)["peak_bytes"]
        row["factor_s"], f = best(reps, lambda: s.factor(m.data))
        row["solve_s"], x = best(reps, lambda: f.solve(b))
    else:
        row["factor_s"], lu = best(reps, lambda: spla.splu(a))
        row["solve_s"], x = best(reps, lambda: lu.solve(b))
    row["relres"] = relres(a, x, b)
    row["peak_bytes"] = max(peak_bytes() - base, 0)
    return row


def auto_row(a, b, new_values, row, base, threads, reps, best):
    """The automatic path as a user calls it: analyze_auto (the KLU analysis,
    the route decision and, on the supernodal route, its analyses), a factor
    of the analysis, refactor with new values, solve. The route taken is in
    the solver column, e.g. tovik-auto:ldlt."""
    import tovik

    n = a.shape[0]
    args = (n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
    row["analyze_s"], s = best(reps, lambda: tovik.analyze_auto(*args, threads=threads))
    row["planned_bytes"] = s.memory_plan(a.dtype.name)["peak_bytes"]
    row["factor_s"], f = best(reps, lambda: s.factor(a.data))
    row["solver"] = f"tovik-auto:{f.backend}"
    # Values equal to the last factored ones cost nothing: alternate two sets.
    sets = [new_values, a.data]
    row["refactor_s"], _ = best(reps, lambda: (f.refactor(sets[0]), sets.reverse()))
    f.refactor(a.data)
    row["solve_s"], x = best(reps, lambda: f.solve(b))
    row["relres"] = relres(a, x, b)
    row["peak_bytes"] = max(peak_bytes() - base, 0)
    return row


def compare(a, routes, threads, reps, budget, short=2.0, most=200):
    """The factor times of the routes named and of the automatic path in one
    process, taking turns in a shuffled order (no route always follows the
    same one: a factorization leaves the next its cache and heap), each handle
    released before the next factorization: the medians of at least reps
    turns, more while they have taken less than `short` seconds (at most
    `most`), none started past `budget` seconds."""
    import tovik

    n = a.shape[0]
    full = (n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
    steps = {}
    for r in routes:
        if r == "klu":
            steps[r] = (tovik.analyze_klu(*full), a.data)
        elif r == "lu":
            steps[r] = (tovik.analyze_lu(*full, threads=threads), a.data)
        elif r == "ldlt":
            m = sp.csc_matrix(sp.tril(a, format="csc"))
            m.sum_duplicates()
            m.sort_indices()
            lower = (n, m.indptr.astype(np.int64), m.indices.astype(np.int64), m.data)
            steps[r] = (tovik.analyze_ldlt(*lower, threads=threads), m.data)
    steps["auto"] = (tovik.analyze_auto(*full, threads=threads), a.data)
    keys = list(steps)
    times = dict((k, []) for k in keys)
    spent, turn = 0.0, 0
    while (turn < reps or (spent < short and turn < most)) and spent <= budget:
        order = list(keys)
        random.Random(turn).shuffle(order)
        for k in order:
            s, data = steps[k]
            t0 = time.perf_counter()
            f = s.factor(data)
            dt = time.perf_counter() - t0
            f = None  # noqa: F841 (released before the next factorization)
            times[k].append(dt)
            spent += dt
        turn += 1
    return {"compare": dict((k, median(v)) for k, v in times.items())}


def auto_rows(o):
    """The automatic path's rows of one matrix (--no-auto: none)."""
    if o.no_auto:
        return []
    return [("tovik-auto", t) for t in o.threads]


def median(v):
    v = sorted(v)
    k = len(v) // 2
    return v[k] if len(v) % 2 else 0.5 * (v[k - 1] + v[k])


def run_rows(name, specs, o):
    """The rows (solver, threads) of one matrix over the rounds, taking turns:
    every step's times collected, then their medians."""
    rows = [None] * len(specs)
    times = [dict((k, []) for k in STEPS) for _ in specs]
    for r in range(o.rounds):
        for i in [(r + j) % len(specs) for j in range(len(specs))]:
            if rows[i] is not None and not isinstance(rows[i].get("factor_s"), list):
                continue  # failed or timed out: not run again
            solver, threads = specs[i]
            out = run_row(name, solver, threads, o.reps, o.timeout, o.budget / o.rounds)
            if rows[i] is None or not isinstance(out.get("factor_s"), list):
                rows[i] = out
            for k in STEPS:
                if isinstance(out.get(k), list):
                    times[i][k] += out[k]
    for row, t in zip(rows, times):
        for k in STEPS:
            if t[k]:
                row[k] = median(t[k])
    # The automatic path against the fastest route at its thread count, all
    # factored in one process taking turns: separate processes differ by a
    # few percent (their cores, their memory), enough to blur millisecond
    # rows.
    for row in rows:
        if not row["solver"].startswith("tovik-auto") or not isinstance(row.get("factor_s"), float):
            continue
        routes = [x for x, t in specs if x in ("tovik-klu", "tovik-lu", "tovik-ldlt") and t == row["threads"]]
        if not routes:
            continue
        solver = "compare:" + ",".join(x[len("tovik-"):] for x in routes)
        out = run_row(name, solver, row["threads"], o.reps, o.timeout, o.budget).get("compare")
        if out:
            row["auto_vs_best"] = out["auto"] / min(v for k, v in out.items() if k != "auto")
    return rows


def run_row(name, solver, threads, reps, timeout, budget):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", name, solver, str(threads), "--reps", str(reps),
           "--budget", str(budget)]
    try:
        # NumPy's BLAS threads would spin beside the solvers and take their cores.
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return dict(matrix=os.path.basename(name), solver=solver, threads=threads, relres="timeout")
    if out.returncode != 0:
        msg = (out.stderr.strip().splitlines() or ["failed"])[-1]
        return dict(matrix=os.path.basename(name), solver=solver, threads=threads, relres=f"error: {msg}")
    return json.loads(out.stdout)


def fmt(v):
    if v is None:
        return ""
    if isinstance(v, float):
        return f"{v:.4g}"
    return str(v)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sizes", type=int, nargs="*", default=[10000, 30000, 100000])
    p.add_argument("--matrices", default=os.path.join(HERE, "..", "tests", "data"))
    p.add_argument("--reps", type=int, default=3, help="runs of each step per round")
    p.add_argument("--rounds", type=int, default=3, help="turns of the rows of a matrix")
    p.add_argument("--budget", type=float, default=20.0, help="seconds of runs of one step of a row, in all")
    p.add_argument("--threads", type=int, nargs="*", default=[1, 8])
    p.add_argument("--grids", nargs="*", default=["lap3-40", "lap2-500", "helm2-400"])
    p.add_argument("--solvers", nargs="*", default=["klu", "lu", "ldlt", "splu"])
    p.add_argument("--splu-max-n", type=int, default=300000)
    p.add_argument("--timeout", type=float, default=600)
    p.add_argument("--no-auto", action="store_true", help="leave out the automatic path's rows")
    p.add_argument("--worker", nargs=3, metavar=("MATRIX", "SOLVER", "THREADS"), help=argparse.SUPPRESS)
    o = p.parse_args()

    if o.worker:
        name, solver, threads = o.worker[0], o.worker[1], int(o.worker[2])
        os.sched_setaffinity(0, quiet_cpus(threads))  # before any pool exists
        print(json.dumps(worker(name, solver, threads, o.reps, o.budget)))
        return

    names = sorted(glob.glob(os.path.join(o.matrices, "*.mtx"))) + [f"circuit-{n}" for n in o.sizes] + o.grids
    print(COLUMNS, flush=True)
    keys = COLUMNS.split(",")
    for name in names:
        grid = is_grid(name)
        symmetric = grid or (not name.startswith("circuit-") and is_symmetric(load(name)))
        specs = []
        for solver, wanted in (("klu", not grid), ("lu", True), ("ldlt", symmetric)):
            if wanted and solver in o.solvers:
                specs += [(f"tovik-{solver}", t) for t in o.threads]
        n = int(name.split("-")[1]) if name.startswith("circuit-") else 0
        if "splu" in o.solvers and n <= o.splu_max_n:
            specs.append(("scipy-splu", 1))
        specs += auto_rows(o)
        for r in run_rows(name, specs, o):
            print(",".join(fmt(r.get(k)) for k in keys), flush=True)


if __name__ == "__main__":
    main()
