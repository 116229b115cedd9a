"""The first call of fresh handles against the next call, interleaved A/B
between builds of the module (each given as a PYTHONPATH folder).

Every row runs, for each build in turn, a child process that imports that
build, makes one handle to warm the code and the thread pools, then makes
--handles fresh handles and times on each the first call and the next one
(the same call again). The builds alternate, --repeat times, in a rotating
order; a row's figures are the medians over all its fresh handles.

Rows: the 2-D grids (5-point 150^2 and 500^2) and the 3-D grid (7-point
30^3) by LU, LDL^T and the automatic path at each thread count, LU of a
convection-diffusion grid, KLU of a circuit-like matrix and of mahindas,
solve_many(16) first on the 2-D grid, a checked solve_many(16) (the 9-point
60^2 grid shifted by -8 I, whose LU factor checks its solves), and one-shot
analysis + factor + first solve (first) against the next solve on the small
families (mahindas, west0479, bcsstk15, circuit-like 30k, geometric 20k);
and rows in single precision (and one checked row in complex double).

Prints CSV:
  row,threads,build,first_ms,next_ms,first_over_next

  bench/first_solve.py --build new=build/python --build old=/path/python [--threads 1,8]
                       [--handles 5] [--repeat 2] [--rows lap2-150,...] [--core-list 0-7]
"""

import argparse
import os
import statistics

from interleave import interleaved, parse_builds
from interleave import run_child as run_child_of

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")

CHILD = r"""
import json, sys, time
cfg = json.loads(sys.argv[1])
sys.path.insert(0, cfg["path"])
sys.path.insert(1, cfg["here"])
import numpy as np
import scipy.sparse as sp
import tovik
from peers import canonical, load

row, threads = cfg["row"], cfg["threads"]
name, route, call = row["matrix"], row["route"], row["call"]
if name == "lap9-60-shift8":
    k = 60
    t = sp.diags([1.0, 1.0, 1.0], [-1, 0, 1], shape=(k, k))
    a = canonical(sp.csc_matrix(9 * sp.identity(k * k) - sp.kron(t, t) - 8 * sp.identity(k * k)))
else:
    a, _ = load(name)
a = canonical(a.astype(row["dtype"]))
n = a.shape[0]
m = canonical(sp.tril(a)) if route == "ldlt" else a
args = (n, m.indptr.astype(np.int64), m.indices.astype(np.int64), m.data)
kw = {} if route == "klu" else {"threads": threads}
factor = {"lu": tovik.lu_factor, "ldlt": tovik.ldlt_factor, "klu": tovik.klu_factor, "auto": tovik.auto_factor}[route]
analyze = {"lu": tovik.analyze_lu, "ldlt": tovik.analyze_ldlt, "klu": tovik.analyze_klu,
           "auto": tovik.analyze_auto}[route]
rng = np.random.default_rng(5)
b = rng.standard_normal(n).astype(a.dtype)
bb = np.asfortranarray(rng.standard_normal((n, 16)).astype(a.dtype))


def solve(f):
    return f.solve_many(bb) if call == "many" else f.solve(b)


def one():
    if call == "oneshot":
        s = time.perf_counter()
        f = analyze(*args, **kw).factor(m.data)
        solve(f)
        e = time.perf_counter()
    else:
        f = factor(*args, **kw)
        s = time.perf_counter()
        solve(f)
        e = time.perf_counter()
    t = time.perf_counter()
    solve(f)
    u = time.perf_counter()
    return (e - s) * 1e3, (u - t) * 1e3


one()
print(json.dumps([one() for _ in range(cfg["handles"])]))
"""

# row name -> (matrix, route, call[, dtype])
ROWS = {}
for g in ("lap2-150", "lap2-500", "lap3-30"):
    for r in ("lu", "ldlt", "auto"):
        ROWS[f"{g}:{r}"] = (g, r, "one")
ROWS["convdiff-150:lu"] = ("convdiff-150", "lu", "one")
ROWS["circuit-30000:klu"] = ("circuit-30000", "klu", "one")
ROWS["mahindas:klu"] = (os.path.join(DATA, "mahindas.mtx"), "klu", "one")
ROWS["lap2-150:lu:many16"] = ("lap2-150", "lu", "many")
ROWS["lap9-60-shift8:lu:many16-checked"] = ("lap9-60-shift8", "lu", "many")
for g in ("mahindas", "west0479", "bcsstk15"):
    ROWS[f"{g}:auto:oneshot"] = (os.path.join(DATA, f"{g}.mtx"), "auto", "oneshot")
ROWS["circuit-30000:auto:oneshot"] = ("circuit-30000", "auto", "oneshot")
ROWS["geo-20000:auto:oneshot"] = ("geo-20000", "auto", "oneshot")
# Single precision: its measures sum every row's products in double.
for g in ("lap2-500", "lap3-30"):
    ROWS[f"{g}:lu:float32"] = (g, "lu", "one", "float32")
ROWS["circuit-30000:klu:float32"] = ("circuit-30000", "klu", "one", "float32")
ROWS["lap2-150:lu:many16:float32"] = ("lap2-150", "lu", "many", "float32")
ROWS["lap2-500:ldlt:float32"] = ("lap2-500", "ldlt", "one", "float32")
ROWS["lap9-60-shift8:lu:many16-checked:float32"] = ("lap9-60-shift8", "lu", "many", "float32")
ROWS["lap9-60-shift8:lu:many16-checked:complex128"] = ("lap9-60-shift8", "lu", "many", "complex128")
# Rows whose routes take no thread count (run once, at the first count).
SERIAL = ("klu",)


def run_child(path, row, threads, handles, cores):
    m, r, c, *d = ROWS[row]
    cfg = {"path": os.path.abspath(path), "here": HERE, "threads": threads, "handles": handles,
           "row": {"matrix": m, "route": r, "call": c, "dtype": d[0] if d else "float64"}}
    return run_child_of(CHILD, cfg, f"{row} {path}", cores)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", action="append", required=True, help="LABEL=PYTHONPATH folder; repeat for A/B")
    p.add_argument("--threads", default="1,8")
    p.add_argument("--handles", type=int, default=5, help="fresh handles per child")
    p.add_argument("--repeat", type=int, default=1, help="children per build and row, builds interleaved")
    p.add_argument("--rows", default=None, help="comma-separated row names (default: all)")
    p.add_argument("--core-list", default=None, help="taskset core list for every child")
    o = p.parse_args()
    builds = parse_builds(o.build)
    rows = o.rows.split(",") if o.rows else list(ROWS)
    counts = [int(t) for t in o.threads.split(",")]
    print("row,threads,build,first_ms,next_ms,first_over_next")
    for row in rows:
        route = ROWS[row][1]
        for threads in counts[:1] if route in SERIAL else counts:
            got = interleaved(builds, o.repeat, lambda path: run_child(path, row, threads, o.handles, o.core_list))
            for label, _ in builds:
                if not got[label]:
                    continue
                first = statistics.median(f for f, _ in got[label])
                nxt = statistics.median(s for _, s in got[label])
                shown = threads if route not in SERIAL else "-"
                print(f"{row},{shown},{label},{first:.3f},{nxt:.3f},{first / nxt:.2f}", flush=True)


if __name__ == "__main__":
    main()
