"""Interleaved A/B runs between builds of the module: each run a child
process given a JSON config, the builds taking turns in a rotating order so
that drifts of the machine fall on all of them alike."""

import json
import os
import subprocess
import sys


def parse_builds(given):
    """LABEL=PYTHONPATH folder strings as (label, path) pairs."""
    return [tuple(s.split("=", 1)) for s in given]


def run_child(child, cfg, what, cores=None):
    """Runs the script `child` with cfg as its argument and returns the JSON
    of its last line of output; [] (with its error on stderr) when it fails."""
    cmd = [sys.executable, "-c", child, json.dumps(cfg)]
    if cores:
        cmd = ["taskset", "-c", cores] + cmd
    env = dict(os.environ, OMP_NUM_THREADS="1")
    run = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if run.returncode != 0:
        sys.stderr.write(f"{what}: {run.stderr.strip().splitlines()[-1:]}\n")
        return []
    return json.loads(run.stdout.strip().splitlines()[-1])


def interleaved(builds, repeat, run):
    """run(path) for every build, `repeat` rounds in a rotating order: each
    build's label with the lists run returned, joined."""
    got = {label: [] for label, _ in builds}
    for rep in range(repeat):
        order = builds[rep % len(builds):] + builds[:rep % len(builds)]
        for label, path in order:
            got[label] += run(path)
    return got
