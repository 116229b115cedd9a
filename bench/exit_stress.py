"""Interpreter exit under load: daemon threads factor (lu, klu, auto, ldlt at
threads=4), read diagnostics() and solve while the main thread returns. Each
run is a child process; a run that dies by a signal (SIGABRT: "terminate
called without an active exception") or hangs is counted. Prints CSV: one row
per mode (plain, sink, scipy) with runs, clean exits, aborts and hangs.

The "scipy" mode also builds SciPy matrices on the daemon threads. NumPy's
np.unique (which SciPy's constructors call) re-takes the interpreter lock in a
frame a thread's forced exit cannot unwind through: aborts there are NumPy's,
as the child's backtrace under gdb shows, not the library's.

    python bench/exit_stress.py [--runs 50] [--modes plain,sink]
"""

import argparse
import os
import signal
import subprocess
import sys

CHILD = r"""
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
mats = [grid(int(m), float(s)) for m, s in zip(rng.integers(8, 40, 8), rng.uniform(-1.0, 1.0, 8))]
def work(k):
    r = np.random.default_rng(k)
    while True:
        if mode == "scipy":
            m = int(r.integers(8, 40))
            mats[k % len(mats)] = grid(m, float(r.uniform(-1.0, 1.0)))
        n, full, low = mats[int(r.integers(len(mats)))]
        for make in (lambda: tovik.lu_factor(n, *full, threads=4), lambda: tovik.klu_factor(n, *full),
                     lambda: tovik.auto_factor(n, *full, threads=4, supernodal_flops_per_entry=0),
                     lambda: tovik.ldlt_factor(n, *low, threads=4)):
            try:
                f = make()
                f.diagnostics()
                f.solve(r.standard_normal(n))
                f.solve_many(r.standard_normal((n, 3)))
            except RuntimeError:
                pass
for k in range(6):
    threading.Thread(target=work, args=(k,), daemon=True).start()
time.sleep(float(rng.uniform(0.05, 0.4)))
"""


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=50)
    p.add_argument("--modes", default="plain,sink,scipy")
    p.add_argument("--timeout", type=float, default=60.0)
    a = p.parse_args()
    print("mode,runs,clean,aborts,hangs,other")
    for mode in a.modes.split(","):
        clean = aborts = hangs = other = 0
        for seed in range(a.runs):
            try:
                done = subprocess.run([sys.executable, "-c", CHILD, mode, str(seed)], capture_output=True,
                                      timeout=a.timeout, env=os.environ)
            except subprocess.TimeoutExpired:
                hangs += 1
                continue
            if done.returncode == 0:
                clean += 1
            elif done.returncode == -signal.SIGABRT:
                aborts += 1
            else:
                other += 1
        print(f"{mode},{a.runs},{clean},{aborts},{hangs},{other}", flush=True)


if __name__ == "__main__":
    main()
