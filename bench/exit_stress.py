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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
# The exit tests' child: argv (mode, seed), modes plain, sink and scipy.
from test_threads import EXIT_LOAD as CHILD  # noqa: E402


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
