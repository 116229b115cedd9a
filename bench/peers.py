"""One-shot direct solves, tovik beside established peers run as black boxes.

Every (matrix, solver, threads) row runs in its own process, pinned to the
`threads` least busy cores before any pool exists; the rows of one matrix take
turns over --rounds rounds (the starting row moves round by round), and each
process repeats its one-shot sequence --reps times (one uncounted run first
when a run is quicker than a second). Times are medians over every counted run
of every round.

tovik rows: tovik-auto (analyze_auto + factor + solve; the route taken is in
the solver column, e.g. tovik-auto:ldlt), tovik-klu, tovik-lu and tovik-ldlt
(the lower triangle, symmetric matrices only). Peers, each where it accepts
the matrix and is installed: pardiso (pypardiso, real only), mumps
(python-mumps), cholmod and umfpack (cvxopt; CHOLMOD on the positive definite
matrices), klu (PyKLU, real only) and splu (SciPy). A peer step that its
interface does not show apart is folded into the next one (pardiso, klu and
splu analyse inside their factor step). total_s is the median of the runs'
analyze + factor + solve; refactor_s factors new values of the same pattern
where the interface allows it. relres = |b - Ax| / |b|; berr is the
componentwise backward error max_i |b - Ax|_i / (|A||x| + |b|)_i.

Prints CSV:
  matrix,solver,threads,analyze_s,factor_s,refactor_s,solve_s,total_s,relres,berr

  bench/peers.py [--families ...] [--matrices DIR] [--scale 1.0] [--threads 8 1]
                 [--rounds 3] [--reps 3] [--solvers ...] [--timeout 300]

--scale shrinks (or grows) every generated family's size (0.25 runs the whole
table in well under a minute).
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import time

import numpy as np
import scipy.io
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from direct import circuit, fmt, helmholtz, laplacian, median, quiet_cpus  # noqa: E402

COLUMNS = "matrix,solver,threads,analyze_s,factor_s,refactor_s,solve_s,total_s,relres,berr"
STEPS = ("analyze_s", "factor_s", "refactor_s", "solve_s", "total_s")
TOVIK = ("tovik-auto", "tovik-klu", "tovik-lu", "tovik-ldlt")
PEERS = ("pardiso", "mumps", "cholmod", "umfpack", "klu", "splu")
# Family name -> (size at scale 1, kind). Kinds: spd, sym (indefinite), csym
# (complex symmetric), gen (unsymmetric).
FAMILIES = {
    "lap3": (40, "spd"),
    "lap2": (500, "spd"),
    "geo": (20000, "spd"),
    "powerlaw": (6000, "spd"),
    "convdiff": (150, "gen"),
    "kkt": (4500, "sym"),
    "helm2": (120, "csym"),
    "circuit": (30000, "gen"),
    "scaled": (120, "gen"),
}


def canonical(a):
    a = sp.csc_matrix(a)
    a.sum_duplicates()
    a.sort_indices()
    return a


def geometric(n, seed=7):
    """Laplacian of a random geometric graph (points in the unit square joined
    within a radius giving about 8 neighbours) plus the identity: SPD."""
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(seed)
    pts = rng.random((n, 2))
    r = np.sqrt(8.0 / (np.pi * n))
    pairs = cKDTree(pts).query_pairs(r, output_type="ndarray")
    return graph_laplacian(n, pairs[:, 0], pairs[:, 1])


def power_law(n, m=3, seed=11):
    """Laplacian (plus the identity) of a preferential-attachment graph: each
    new vertex joins m earlier ones picked in proportion to their degree, so
    a few hubs have hundreds of neighbours."""
    rng = np.random.default_rng(seed)
    ends = list(range(m))
    src, dst = [], []
    for v in range(m, n):
        picks = set()
        while len(picks) < m:
            picks.add(ends[rng.integers(len(ends))])
        for u in picks:
            src.append(v)
            dst.append(u)
            ends += [u, v]
    return graph_laplacian(n, np.array(src), np.array(dst))


def graph_laplacian(n, i, j):
    w = np.ones(i.size)
    a = sp.coo_matrix((np.concatenate([-w, -w]), (np.concatenate([i, j]), np.concatenate([j, i]))), shape=(n, n))
    a = sp.csc_matrix(a)
    deg = -np.asarray(a.sum(axis=1)).ravel()
    return canonical(a + sp.diags(deg + 1.0))


def convection_diffusion(k, peclet=50.0):
    """-Laplacian + first-order upwind convection along (1, 0.5) on a k x k
    grid: unsymmetric, diagonally dominant."""
    h = 1.0 / (k + 1)
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    cx = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k)) * (peclet * h)
    cy = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k)) * (0.5 * peclet * h)
    i = sp.identity(k)
    return canonical(sp.kron(i, t + cx) + sp.kron(t + cy, i))


def kkt(n, seed=5):
    """[[H, B^T], [B, -1e-8 I]]: H a 2D Laplacian (two thirds of n), B one
    constraint row per third, each joining a vertex and three random others;
    symmetric indefinite."""
    rng = np.random.default_rng(seed)
    k = int(round(np.sqrt(2 * n / 3)))
    h = laplacian(2, k)
    n1 = k * k
    m = max(n - n1, 1)
    rows = np.repeat(np.arange(m), 4)
    cols = np.concatenate([np.stack([np.arange(m) * n1 // m] + [rng.integers(0, n1, m) for _ in range(3)], axis=1)])
    b = sp.csr_matrix((rng.uniform(0.5, 1.5, rows.size), (rows, cols.ravel())), shape=(m, n1))
    return canonical(sp.bmat([[h, b.T], [b, -1e-8 * sp.identity(m)]]))


def badly_scaled(k, seed=3):
    """The convection-diffusion matrix with rows and columns scaled by random
    powers of ten between 1e-6 and 1e6."""
    rng = np.random.default_rng(seed)
    a = convection_diffusion(k)
    n = a.shape[0]
    dr = sp.diags(10.0 ** rng.uniform(-6, 6, n))
    dc = sp.diags(10.0 ** rng.uniform(-6, 6, n))
    return canonical(dr @ a @ dc)


def family_names(families, scale):
    names = []
    for f in families:
        size, _ = FAMILIES[f]
        if f in ("lap3", "lap2", "convdiff", "helm2", "scaled"):
            dims = 3 if f == "lap3" else 2
            names.append(f"{f}-{max(int(round(size * scale ** (1 / dims))), 4)}")
        else:
            names.append(f"{f}-{max(int(size * scale), 50)}")
    return names


def load(name):
    """(matrix, kind) of a family member (e.g. lap2-500) or a Matrix Market file."""
    if name.endswith(".mtx"):
        a = canonical(scipy.io.mmread(name))
        if not np.issubdtype(a.dtype, np.complexfloating):
            a = a.astype(np.float64)
        sym = abs(a - a.T).max() == 0 if a.nnz else True
        if not sym:
            return a, "gen"
        if np.iscomplexobj(a.data):
            return a, "csym"
        return a, "spd" if spd_check(a) else "sym"
    fam, size = name.split("-")
    size = int(size)
    kind = FAMILIES[fam][1]
    if fam in ("lap3", "lap2"):
        return canonical(laplacian(int(fam[3]), size)), kind
    make = {
        "geo": geometric,
        "powerlaw": power_law,
        "convdiff": convection_diffusion,
        "kkt": kkt,
        "helm2": lambda k: canonical(helmholtz(k)),
        "circuit": lambda n: circuit(n, 42 + n),
        "scaled": badly_scaled,
    }[fam]
    return make(size), kind


def spd_check(a):
    """Positive diagonal and, up to n = 20,000, a dense Cholesky that succeeds."""
    if np.any(a.diagonal() <= 0):
        return False
    if a.shape[0] > 20000:
        return True
    try:
        np.linalg.cholesky(a.toarray())
        return True
    except np.linalg.LinAlgError:
        return False


def accepts(solver, kind, a):
    real = not np.issubdtype(a.dtype, np.complexfloating)
    if solver == "tovik-ldlt":
        return kind != "gen"
    if solver == "cholmod":
        return kind == "spd"
    if solver in ("klu", "tovik-klu") and kind != "gen":
        return False  # a left-looking LU without fill-reducing blocks on a grid: minutes, no contest
    if solver in ("pardiso", "klu"):
        return real
    return True


def errors(a, x, b):
    r = b - a @ x
    denom = abs(a) @ np.abs(x) + np.abs(b)
    berr = float(np.max(np.abs(r) / np.maximum(denom, 1e-300)))
    return float(np.linalg.norm(r) / max(np.linalg.norm(b), 1e-300)), berr


# A solver's one-shot sequence: (analyze, factor, refactor, solve, label,
# refactor_calls); analyze and refactor may be None, solve(b) returns x,
# refactor makes refactor_calls factorizations (timed as one).
def tovik_steps(solver, a, kind, threads, new_values):
    import tovik

    n = a.shape[0]
    m = canonical(sp.tril(a)) if solver == "tovik-ldlt" else a
    args = (n, m.indptr.astype(np.int64), m.indices.astype(np.int64), m.data)
    fresh = new_values
    if solver == "tovik-ldlt":
        fresh = canonical(sp.tril(sp.csc_matrix((new_values, a.indices, a.indptr), shape=a.shape))).data
    st = {}
    analyze = {
        "tovik-auto": lambda: tovik.analyze_auto(*args, threads=threads),
        "tovik-klu": lambda: tovik.analyze_klu(*args),
        "tovik-lu": lambda: tovik.analyze_lu(*args, threads=threads),
        "tovik-ldlt": lambda: tovik.analyze_ldlt(*args, threads=threads),
    }[solver]

    def do_analyze():
        st["s"] = analyze()

    def do_factor():
        st["f"] = st["s"].factor(m.data)

    def do_refactor():
        if hasattr(st["f"], "refactor"):
            st["f"].refactor(fresh)
            st["f"].refactor(m.data)  # back to the values solved with
        else:  # the supernodal handles: a new factorization of the same analysis
            st["s"].factor(fresh)
            st["s"].factor(m.data)

    def do_solve(b):
        return st["f"].solve(b)

    def label():
        return f"tovik-auto:{st['f'].backend}" if solver == "tovik-auto" else solver

    return do_analyze, do_factor, do_refactor, do_solve, label, 2


def peer_steps(solver, a, kind, threads, new_values):
    st = {}
    none = None
    if solver == "splu":
        import scipy.sparse.linalg as spla

        def do_factor():
            st["f"] = spla.splu(a)

        return none, do_factor, none, lambda b: st["f"].solve(b), lambda: solver, 1
    if solver == "klu":
        import PyKLU

        def do_factor():
            st["f"] = PyKLU.Klu(a)

        return none, do_factor, none, lambda b: st["f"].solve(b), lambda: solver, 1
    if solver == "pardiso":
        import pypardiso

        mtype = {"spd": 2, "sym": -2, "gen": 11}[kind]
        m = sp.csr_matrix(sp.triu(a)) if mtype != 11 else sp.csr_matrix(a)
        m.sort_indices()

        def do_factor():
            ps = pypardiso.PyPardisoSolver(mtype=mtype)
            ps.set_statistical_info_off()
            ps.factorize(m)
            st["f"] = ps

        def do_solve(b):
            x = st["f"].solve(m, b)
            st["f"].free_memory(everything=True)
            return x

        return none, do_factor, none, do_solve, lambda: solver, 1
    if solver in ("cholmod", "umfpack"):
        import cvxopt
        import cvxopt.cholmod
        import cvxopt.umfpack

        def to_cvx(x):
            c = sp.coo_matrix(x)
            tc = "z" if np.iscomplexobj(c.data) else "d"
            return cvxopt.spmatrix(c.data.tolist(), c.row.tolist(), c.col.tolist(), c.shape, tc)

        if solver == "cholmod":
            lower = canonical(sp.tril(a))
            m = to_cvx(lower)
            m2 = to_cvx(canonical(sp.tril(sp.csc_matrix((new_values, a.indices, a.indptr), shape=a.shape))))
            cvxopt.cholmod.options["supernodal"] = 2

            def do_analyze():
                st["s"] = cvxopt.cholmod.symbolic(m, uplo="L")

            def do_factor():
                cvxopt.cholmod.numeric(m, st["s"])

            def do_refactor():
                cvxopt.cholmod.numeric(m2, st["s"])
                cvxopt.cholmod.numeric(m, st["s"])

            def do_solve(b):
                x = cvxopt.matrix(b)
                cvxopt.cholmod.solve(st["s"], x)
                return np.array(x).ravel()

            return do_analyze, do_factor, do_refactor, do_solve, lambda: solver, 2
        m = to_cvx(a)
        m2 = to_cvx(sp.csc_matrix((new_values, a.indices, a.indptr), shape=a.shape))

        def do_analyze():
            st["s"] = cvxopt.umfpack.symbolic(m)

        def do_factor():
            st["f"] = cvxopt.umfpack.numeric(m, st["s"])

        def do_refactor():
            cvxopt.umfpack.numeric(m2, st["s"])
            st["f"] = cvxopt.umfpack.numeric(m, st["s"])

        def do_solve(b):
            x = cvxopt.matrix(b)
            cvxopt.umfpack.solve(m, st["f"], x)
            return np.array(x).ravel()

        return do_analyze, do_factor, do_refactor, do_solve, lambda: solver, 2
    if solver == "mumps":
        import mumps

        sym = {"spd": 1, "sym": 2, "csym": 2, "gen": 0}[kind]
        m = sp.coo_matrix(sp.triu(a) if sym else a)

        def do_analyze():
            ctx = mumps.Context()
            ctx.set_matrix(m, symmetric=bool(sym))
            ctx.analyze()
            st["f"] = ctx

        def do_factor():
            st["f"].factor()

        def do_solve(b):
            return st["f"].solve(b)

        return do_analyze, do_factor, none, do_solve, lambda: solver, 1
    raise ValueError(solver)


def worker(name, solver, threads, reps):
    a, kind = load(name)
    n = a.shape[0]
    rng = np.random.default_rng(1)
    b = rng.standard_normal(n).astype(a.dtype)
    new_values = a.data * 1.1  # keeps symmetry and definiteness
    make = tovik_steps if solver in TOVIK else peer_steps
    analyze, factor, refactor, solve, label, refactor_calls = make(solver, a, kind, threads, new_values)
    times = dict((k, []) for k in STEPS)

    def run(record):
        t = {}
        for key, step in (("analyze_s", analyze), ("factor_s", factor)):
            if step is not None:
                t0 = time.perf_counter()
                step()
                t[key] = time.perf_counter() - t0
        if refactor is not None:
            t0 = time.perf_counter()
            refactor()
            t["refactor_s"] = (time.perf_counter() - t0) / refactor_calls
        t0 = time.perf_counter()
        x = solve(b)
        t["solve_s"] = time.perf_counter() - t0
        t["total_s"] = t.get("analyze_s", 0.0) + t["factor_s"] + t["solve_s"]
        if record:
            for k, v in t.items():
                times[k].append(v)
        return t, x

    t, x = run(False)
    budget = time.perf_counter() + 60.0
    first = t["total_s"]
    if first >= 1.0:  # a slow first run counts: a second costs too much
        for k, v in t.items():
            times[k].append(v)
    while len(times["total_s"]) < reps and time.perf_counter() < budget:
        _, x = run(True)
    row = dict(matrix=os.path.basename(name), solver=label(), threads=threads)
    row.update(times)
    row["relres"], row["berr"] = errors(a, np.asarray(x).reshape(-1), b)
    return row


def run_row(name, solver, threads, reps, timeout):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", name, solver, str(threads), "--reps", str(reps)]
    t = str(threads)
    env = dict(os.environ, OMP_NUM_THREADS=t, MKL_NUM_THREADS=t, OPENBLAS_NUM_THREADS=t)
    if solver in TOVIK:
        # NumPy's BLAS threads would spin beside the solver and take its cores.
        env.update(OMP_NUM_THREADS="1", MKL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    base = dict(matrix=os.path.basename(name), solver=solver, threads=threads)
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return dict(base, relres="timeout")
    if out.returncode != 0:
        msg = (out.stderr.strip().splitlines() or ["failed"])[-1]
        return dict(base, relres=f"error: {msg[:80]}")
    return json.loads(out.stdout)


def installed(solver):
    module = {"pardiso": "pypardiso", "mumps": "mumps", "cholmod": "cvxopt", "umfpack": "cvxopt", "klu": "PyKLU",
              "splu": "scipy", "tovik-auto": "tovik", "tovik-klu": "tovik", "tovik-lu": "tovik",
              "tovik-ldlt": "tovik"}[solver]
    try:
        __import__(module)
        return True
    except Exception:
        return False


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--families", nargs="*", default=list(FAMILIES))
    p.add_argument("--matrices", default=os.path.join(HERE, "..", "tests", "data"))
    p.add_argument("--scale", type=float, default=1.0, help="size factor of the generated families")
    p.add_argument("--threads", type=int, nargs="*", default=[8, 1])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--reps", type=int, default=3, help="counted one-shot runs per process")
    p.add_argument("--solvers", nargs="*", default=list(TOVIK + PEERS))
    p.add_argument("--timeout", type=float, default=300)
    p.add_argument("--worker", nargs=3, metavar=("MATRIX", "SOLVER", "THREADS"), help=argparse.SUPPRESS)
    o = p.parse_args()

    if o.worker:
        name, solver, threads = o.worker[0], o.worker[1], int(o.worker[2])
        os.sched_setaffinity(0, quiet_cpus(threads))  # before any pool exists
        print(json.dumps(worker(name, solver, threads, o.reps)))
        return

    solvers = [s for s in o.solvers if installed(s)]
    for s in o.solvers:
        if s not in solvers:
            print(f"# {s}: not installed, skipped", file=sys.stderr, flush=True)
    names = family_names(o.families, o.scale) + sorted(glob.glob(os.path.join(o.matrices, "*.mtx")))
    print(COLUMNS, flush=True)
    keys = COLUMNS.split(",")
    for name in names:
        a, kind = load(name)
        specs = [(s, t) for t in o.threads for s in solvers if accepts(s, kind, a)]
        del a
        rows = [None] * len(specs)
        times = [dict((k, []) for k in STEPS) for _ in specs]
        for r in range(o.rounds):
            for i in [(r + j) % len(specs) for j in range(len(specs))]:
                if rows[i] is not None and not isinstance(rows[i].get("total_s"), list):
                    continue  # failed or timed out: not run again
                out = run_row(name, specs[i][0], specs[i][1], o.reps, o.timeout)
                if rows[i] is None or not isinstance(out.get("total_s"), list):
                    rows[i] = out
                for k in STEPS:
                    if isinstance(out.get(k), list):
                        times[i][k] += out[k]
        for row, t in zip(rows, times):
            for k in STEPS:
                row[k] = median(t[k]) if t[k] else None
            print(",".join(fmt(row.get(k)) for k in keys), flush=True)


if __name__ == "__main__":
    main()
