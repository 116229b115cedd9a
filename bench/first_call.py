"""First one-shot call of a fresh process against warm ones and against calls
after a pause, on the automatic path (auto_factor + solve).

Each round starts a fresh process that imports NumPy and SciPy, then tovik
(timed), makes one one-shot call (the first), then --warm calls back to back
(warm: their minimum), then calls each after sleeping 10, 50 and 200 ms (the
median of --pauses calls per pause), with the minor page faults of the first
call and of the warm ones.
A first call that costs what a call after a pause costs pays for caches gone
cold, not for one-time set-up; one that costs more pays for set-up too.

Prints one line per round and the medians over --rounds rounds:
  matrix,import_ms,first_us,warm_us,first_over_warm,pause10_us,pause50_us,pause200_us,first_faults,warm_faults

  bench/first_call.py [--matrix FILE|family] [--rounds 5] [--warm 20] [--pauses 5] [--core N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, resource, statistics, sys, time
sys.path.insert(0, sys.argv[2])
import numpy as np
from peers import load
t0 = time.perf_counter()
import tovik
t1 = time.perf_counter()
a, _ = load(sys.argv[1])
args = (a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
b = np.ones(a.shape[0], dtype=a.dtype)


def call():
    f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    s = time.perf_counter()
    tovik.auto_factor(*args).solve(b)
    e = time.perf_counter()
    return (e - s) * 1e6, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0


first, first_faults = call()
warm = [call() for _ in range(int(sys.argv[3]))]
out = {"import_ms": (t1 - t0) * 1e3, "first_us": first, "first_faults": first_faults,
       "warm_us": min(t for t, _ in warm), "warm_faults": statistics.median(f for _, f in warm)}
for pause in (10, 50, 200):
    ts = []
    for _ in range(int(sys.argv[4])):
        time.sleep(pause / 1e3)
        ts.append(call()[0])
    out[f"pause{pause}_us"] = statistics.median(ts)
print(json.dumps(out))
"""

COLUMNS = ["import_ms", "first_us", "warm_us", "first_over_warm", "pause10_us", "pause50_us", "pause200_us",
           "first_faults", "warm_faults"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--matrix", default=os.path.join(here, "..", "tests", "data", "west0479.mtx"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--warm", type=int, default=20)
    p.add_argument("--pauses", type=int, default=5)
    p.add_argument("--core", type=int, default=None, help="pin every process to this core")
    o = p.parse_args()
    cmd = [sys.executable, "-c", CHILD, o.matrix, here, str(o.warm), str(o.pauses)]
    if o.core is not None:
        cmd = ["taskset", "-c", str(o.core)] + cmd
    name = os.path.basename(o.matrix)
    print("matrix," + ",".join(COLUMNS))
    rows = []
    for _ in range(o.rounds):
        run = subprocess.run(cmd, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(run.stderr)
        r = json.loads(run.stdout.strip().splitlines()[-1])
        r["first_over_warm"] = r["first_us"] / r["warm_us"]
        rows.append(r)
        print(name + "," + ",".join(f"{r[c]:.3g}" for c in COLUMNS), flush=True)
    med = {c: statistics.median(r[c] for r in rows) for c in COLUMNS}
    print("median," + ",".join(f"{med[c]:.3g}" for c in COLUMNS))


if __name__ == "__main__":
    main()
