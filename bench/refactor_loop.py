"""The refactor loop of circuit simulation (new values on one pattern, then a
solve, again and again) and loops of one-shot factorizations, interleaved
A/B between builds of the module (each given as a PYTHONPATH folder).

Every row runs, for each build in turn, a child process that imports that
build, warms the handle and the pools with a few rounds, then times --loops
rounds of (refactor or factor) + solve on fresh values of the same pattern
(the matrix's values scaled entry by entry by 1 + 1e-3 u, u uniform in
[-1, 1], as a Newton step moves them). The builds alternate, --repeat times,
in a rotating order; a row's figures are medians over all its rounds.

Rows:
  circuit-N:klu        Klu.refactor(values) + solve(b)
  gcircuit-N:KIND      the same on circuit-N with conductances 10^+-3 on its columns
                       (tests/python/supernodal_cases.py: KLU's multipliers reach about
                       1000 in its own units), KIND klu, auto or analysis
  circuit-N:auto       Auto.refactor(values) + solve(b)
  circuit-N:analysis   analyze_klu(...).factor(values) + solve(b) (the analysis kept)
  NAME:auto:oneshot    analyze_auto + factor + solve, the whole one-shot
  GRID:lu, GRID:ldlt   analyze_lu / analyze_ldlt (lower triangle) kept, then factor(values)
                       + solve(b): the supernodal factorizations with their stability
                       figure and verdict (lap2-300, lap2-500, lap3-40)

Prints CSV:
  row,threads,build,factor_ms,solve_ms,total_ms

  bench/refactor_loop.py --build new=build/python --build old=/path/python [--threads 1,8]
                         [--loops 300] [--repeat 3] [--rows circuit-30000:klu,...]
"""

import argparse
import os
import statistics

from interleave import interleaved, parse_builds
from interleave import run_child as run_child_of

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")
TESTS = os.path.join(HERE, "..", "tests", "python")

CHILD = r"""
import json, sys, time
cfg = json.loads(sys.argv[1])
sys.path.insert(0, cfg["path"])
sys.path.insert(1, cfg["here"])
sys.path.insert(2, cfg["tests"])
import numpy as np
import tovik
from peers import load

name, kind, threads, loops = cfg["matrix"], cfg["kind"], cfg["threads"], cfg["loops"]
if name.startswith("gcircuit-"):
    from supernodal_cases import conductance_circuit
    a = conductance_circuit(int(name.split("-")[1]), 7)
else:
    a, _ = load(name)
if kind == "ldlt":
    import scipy.sparse as sp
    from peers import canonical
    a = canonical(sp.tril(a))
n = a.shape[0]
args = (n, a.indptr.astype(np.int64), a.indices.astype(np.int64))
rng = np.random.default_rng(5)
b = rng.standard_normal(n).astype(a.dtype)
steps = [a.data * (1 + 1e-3 * rng.uniform(-1, 1, a.data.size)) for _ in range(8)]
kw = {} if kind in ("klu", "analysis") else {"threads": threads}
if kind == "klu":
    f = tovik.klu_factor(*args, a.data)
    step = f.refactor
elif kind == "auto":
    f = tovik.auto_factor(*args, a.data, **kw)
    step = f.refactor
elif kind == "analysis":
    sym = tovik.analyze_klu(*args, a.data)
    f = None
elif kind in ("lu", "ldlt"):
    sym = (tovik.analyze_lu if kind == "lu" else tovik.analyze_ldlt)(*args, a.data, **kw)
    f = None

out = []
for k in range(loops + 5):
    v = steps[k % len(steps)]
    s = time.perf_counter()
    if kind == "oneshot":
        f = tovik.analyze_auto(*args, v, **kw).factor(v)
    elif kind in ("analysis", "lu", "ldlt"):
        f = sym.factor(v)
    else:
        step(v)
    t = time.perf_counter()
    f.solve(b)
    u = time.perf_counter()
    if k >= 5:
        out.append(((t - s) * 1e3, (u - t) * 1e3))
print(json.dumps(out))
"""

ROWS = {}
for n in (30000, 3000):
    for kind in ("klu", "auto", "analysis"):
        ROWS[f"circuit-{n}:{kind}"] = (f"circuit-{n}", kind)
        ROWS[f"gcircuit-{n}:{kind}"] = (f"gcircuit-{n}", kind)
for g in ("mahindas", "west0479", "bcsstk15"):
    ROWS[f"{g}:auto:oneshot"] = (os.path.join(DATA, f"{g}.mtx"), "oneshot")
ROWS["circuit-30000:auto:oneshot"] = ("circuit-30000", "oneshot")
ROWS["geo-20000:auto:oneshot"] = ("geo-20000", "oneshot")
for g in ("lap2-300", "lap2-500", "lap3-40"):
    for kind in ("lu", "ldlt"):
        ROWS[f"{g}:{kind}"] = (g, kind)
# Rows whose calls take no thread count (run once, at the first count).
SERIAL = ("klu", "analysis")


def run_child(path, row, threads, loops):
    m, kind = ROWS[row]
    cfg = {"path": os.path.abspath(path), "here": HERE, "tests": TESTS, "threads": threads, "loops": loops,
           "matrix": m, "kind": kind}
    return run_child_of(CHILD, cfg, f"{row} {path}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", action="append", required=True, help="LABEL=PYTHONPATH folder; repeat for A/B")
    p.add_argument("--threads", default="1,8")
    p.add_argument("--loops", type=int, default=300, help="timed rounds per child (one-shot and grid rows: a tenth)")
    p.add_argument("--repeat", type=int, default=3, help="children per build and row, builds interleaved")
    p.add_argument("--rows", default=None, help="comma-separated row names (default: all)")
    o = p.parse_args()
    builds = parse_builds(o.build)
    rows = o.rows.split(",") if o.rows else list(ROWS)
    counts = [int(t) for t in o.threads.split(",")]
    print("row,threads,build,factor_ms,solve_ms,total_ms")
    for row in rows:
        kind = ROWS[row][1]
        loops = max(o.loops // 10, 10) if kind in ("oneshot", "lu", "ldlt") else o.loops
        for threads in counts[:1] if kind in SERIAL else counts:
            got = interleaved(builds, o.repeat, lambda path: run_child(path, row, threads, loops))
            for label, _ in builds:
                if not got[label]:
                    continue
                fac = statistics.median(f for f, _ in got[label])
                sol = statistics.median(s for _, s in got[label])
                tot = statistics.median(f + s for f, s in got[label])
                shown = threads if kind not in SERIAL else "-"
                print(f"{row},{shown},{label},{fac:.3f},{sol:.3f},{tot:.3f}", flush=True)


if __name__ == "__main__":
    main()
