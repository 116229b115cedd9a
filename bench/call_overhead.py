"""The cost of a small call through the Python surface (n = 100: the array
arguments' import and copy and the call frame around a few microseconds of
numeric work), interleaved A/B between builds of the module (each given as a
PYTHONPATH folder).

Each run is a child process that imports one build, makes the handles and
times every call with timeit (the best of --repeat batches of --number
calls); the builds take turns --rounds times in a rotating order, and a row's
figure is the median of its runs' figures. The ratio compares each build with
the first one given.

Rows: solve, solve_transpose, solve_many (4 columns), gmres (2 steps) and
refactor on a KLU handle of a random n = 100 matrix in each of the four
dtypes, the right-hand sides as NumPy arrays, the same solve given a DLPack
capsule (a build that takes none leaves the row out) and given an ndarray
subclass (exported through its own __dlpack__), and klu_factor of the
matrix (its three arrays imported).

Prints CSV:
  call,dtype,build,us,ratio

  bench/call_overhead.py --build new=build/python --build old=/path/python [--rounds 5] [--core-list 6]
"""

import argparse
import os
import statistics

from interleave import interleaved, parse_builds, run_child

CHILD = r"""
import json, sys, timeit
cfg = json.loads(sys.argv[1])
sys.path.insert(0, cfg["path"])
import numpy as np, scipy.sparse as sp, tovik
n = 100
a = sp.csc_matrix(sp.random(n, n, density=0.05, random_state=0) + 4 * sp.identity(n))
a.sum_duplicates()
ip, ix = a.indptr.astype(np.int64), a.indices.astype(np.int64)
out = []
class Sub(np.ndarray):
    pass
for name in ("float64", "float32", "complex128", "complex64"):
    dt = np.dtype(name)
    data = a.data.astype(dt)
    f = tovik.klu_factor(n, ip, ix, data)
    b, B = np.ones(n, dt), np.ones((n, 4), dt)
    calls = {"solve": lambda: f.solve(b), "solve_transpose": lambda: f.solve_transpose(b),
             "solve_many": lambda: f.solve_many(B), "gmres": lambda: f.gmres(b, maxit=2),
             "refactor": lambda: f.refactor(data), "solve capsule": lambda: f.solve(b.__dlpack__()),
             "solve subclass": lambda: f.solve(b.view(Sub)),
             "klu_factor": lambda: tovik.klu_factor(n, ip, ix, data)}
    for call, fn in calls.items():
        try:
            fn()
        except Exception:
            continue
        best = min(timeit.repeat(fn, number=cfg["number"], repeat=cfg["repeat"])) / cfg["number"]
        out.append([call, name, best * 1e6])
print(json.dumps(out))
"""


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", action="append", required=True, help="LABEL=PYTHONPATH folder of a build")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--number", type=int, default=2000)
    p.add_argument("--repeat", type=int, default=7)
    p.add_argument("--core-list", default=None, help="taskset core list of the children")
    args = p.parse_args()
    builds = parse_builds(args.build)
    cfg = {"number": args.number, "repeat": args.repeat}

    def run(path):
        return [run_child(CHILD, {**cfg, "path": os.path.abspath(path)}, path, args.core_list)]

    got = interleaved(builds, args.rounds, run)
    medians = {}
    for label, runs in got.items():
        per = {}
        for rows in runs:
            for call, dtype, us in rows:
                per.setdefault((call, dtype), []).append(us)
        medians[label] = {key: statistics.median(v) for key, v in per.items()}
    first = builds[0][0]
    print("call,dtype,build,us,ratio")
    for key in medians[first]:
        for label, _ in builds:
            if key not in medians[label]:
                continue
            us = medians[label][key]
            print(f"{key[0]},{key[1]},{label},{us:.3f},{us / medians[first][key]:.3f}")


if __name__ == "__main__":
    main()
