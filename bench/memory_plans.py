"""Memory plans beside the memory a factorization really takes, on every path
(lu, ldlt, klu, auto) through the Python surface.

Matrices: the test ones (--matrices DIR, default tests/data), a 2D (lap2-K) and a 3D (lap3-K)
Laplacian, the 2D one with stored zeros that make rows the factorization
drops (zeros2-K), a saddle point [[K, B^T], [B, 0]] on a 2D grid (saddle-K-M: M
constraint rows of three entries, whose LDL^T perturbs pivots so the
automatic path retries with LU) and a circuit-like matrix (circuit-N, as in
bench/direct.py). LDL^T runs on the lower triangle of the symmetric ones.

Prints CSV:
  matrix,path,backend,dtype,threads,n,nnz,analysis_bytes,analysis_growth_bytes,factor_bytes,factor_peak_bytes,
  solve_bytes,kept_bytes,peak_bytes,heap_bytes,heap_growth_bytes,measured_peak_bytes,ok,rss_growth_bytes,rss_ok

The plan fields are the analysis' memory_plan(dtype) (one right-hand side,
the analysis' settings, `threads` workers). heap_bytes is the analysis'
heap_bytes once the plan is made, as the factorization finds it. Each row
runs in a fresh process, which factors the analysis and solves once:
heap_growth_bytes is the peak, above what was held before, of the bytes the
library holds through its allocator and its own page mappings, counted by
the heap probe (libheap_probe.so beside the package, preloaded), and
measured_peak_bytes is heap_bytes + heap_growth_bytes; rss_growth_bytes is
the growth of the process's resident peak (VmHWM, reset just before), which
also holds the allocator's partly used pages and per-thread heaps, and
misses pages it reuses. ok (rss_ok): the plan covers the growth, growth <=
peak_bytes - analysis_bytes, and for ok also measured_peak_bytes <=
peak_bytes. backend is the automatic path's factor ('ldlt', 'lu', 'klu').

  bench/memory_plans.py [--matrices DIR] [--grids lap2-200 lap3-30 zeros2-150 saddle-100-1000 circuit-20000]
                        [--paths lu ldlt klu auto] [--threads 1 4] [--dtype float64] [--probe PATH]
"""

import argparse
import ctypes
import glob
import os
import subprocess
import sys

import numpy as np
import scipy.io
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from direct import circuit, laplacian  # noqa: E402

FIELDS = ("analysis_bytes", "analysis_growth_bytes", "factor_bytes", "factor_peak_bytes", "solve_bytes",
          "kept_bytes", "peak_bytes")
COLUMNS = ("matrix,path,backend,dtype,threads,n,nnz," + ",".join(FIELDS) +
           ",heap_bytes,heap_growth_bytes,measured_peak_bytes,ok,rss_growth_bytes,rss_ok")


def canonical(a, dtype=np.float64):
    a = sp.csc_matrix(a, dtype=dtype)
    a.sum_duplicates()
    a.sort_indices()
    return a


def grid_saddle(k, m, seed=1):
    """[[K, B^T], [B, 0]]: K the k x k grid Laplacian plus the identity, B m
    rows of +-1 on three neighbouring grid nodes."""
    rng = np.random.default_rng(seed)
    n = k * k
    kk = laplacian(2, k) + sp.identity(n)
    rows = np.repeat(np.arange(m), 3)
    start = rng.choice(n - k - 1, m, replace=False)
    cols = np.stack([start, start + 1, start + k], 1).ravel()
    b = sp.coo_matrix((rng.choice([-1.0, 1.0], 3 * m), (rows, cols)), shape=(m, n))
    return sp.bmat([[kk, b.T], [b, None]])


def zero_couplings(k):
    """The k x k grid Laplacian with stored zeros coupling node i to node
    i + n/2 for every seventh i of the first half: rows the analysis keeps
    and the factorization finds zero, so it drops them."""
    a = sp.csc_matrix(laplacian(2, k))
    n = a.shape[0]
    i = np.arange(0, n // 2, 7)
    j = i + n // 2
    ones = sp.csc_matrix((np.ones(2 * i.size), (np.concatenate([i, j]), np.concatenate([j, i]))), shape=(n, n))
    a = canonical(a + ones)
    a.data[np.asarray(ones[a.nonzero()]).ravel() != 0] = 0.0
    return a


def load(name, dtype):
    base = os.path.basename(name)
    if base.startswith("zeros2-"):
        return canonical(zero_couplings(int(base.split("-")[1])), dtype)
    if base.startswith("lap2-") or base.startswith("lap3-"):
        return canonical(laplacian(int(base[3]), int(base.split("-")[1])), dtype)
    if base.startswith("saddle-"):
        _, k, m = base.split("-")
        return canonical(grid_saddle(int(k), int(m)), dtype)
    if base.startswith("circuit-"):
        n = int(base.split("-")[1])
        return canonical(circuit(n, 42 + n), dtype)
    return canonical(scipy.io.mmread(name), dtype)


def is_symmetric(a):
    d = abs(a - a.T)
    return d.nnz == 0 or d.max() == 0


def status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak():
    """Resets the resident peak to the resident size; False where that cannot be done."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def find_probe():
    """The heap probe built beside the package imported, else this tree's."""
    import tovik

    for d in (os.path.dirname(os.path.dirname(os.path.abspath(tovik.__file__))),
              os.path.join(HERE, "..", "build", "python")):
        path = os.path.join(d, "libheap_probe.so")
        if os.path.exists(path):
            return path
    return None


def heap_probe():
    """The preloaded heap probe's functions, or None without it."""
    lib = ctypes.CDLL(None)
    try:
        current, peak, reset = lib.heap_probe_current, lib.heap_probe_peak, lib.heap_probe_reset_peak
    except AttributeError:
        return None
    current.restype = peak.restype = ctypes.c_longlong
    return current, peak, reset


def measure(name, path, threads, dtype):
    import tovik

    a = load(name, dtype)
    n = a.shape[0]
    m = canonical(sp.tril(a), dtype) if path == "ldlt" else a
    args = (n, m.indptr.astype(np.int64), m.indices.astype(np.int64), m.data)
    if path == "klu":
        s = tovik.analyze_klu(*args)
    else:
        analyze = {"lu": tovik.analyze_lu, "ldlt": tovik.analyze_ldlt, "auto": tovik.analyze_auto}[path]
        s = analyze(*args, threads=threads)
    plan = s.memory_plan(np.dtype(dtype).name)
    heap = s.heap_bytes
    b = np.ones(n, dtype=dtype)
    data = m.data.copy()
    probe = heap_probe()
    rss = reset_peak()
    held = probe[0]() if probe else 0
    if probe:
        probe[2]()
    base = status_bytes("VmRSS:")
    f = s.factor(data)
    x = f.solve(b)
    grown = probe[1]() - held if probe else None
    rss_grown = max(status_bytes("VmHWM:") - base, 0) if rss else None
    del x
    above = plan["peak_bytes"] - plan["analysis_bytes"]
    row = [os.path.basename(name), path, getattr(f, "backend", path), np.dtype(dtype).name, threads, n, m.nnz]
    row += [plan[k] for k in FIELDS] + [heap]
    if grown is None:
        row += ["", "", ""]
    else:
        ok = grown <= above and heap + grown <= plan["peak_bytes"]
        row += [grown, heap + grown, "yes" if ok else "NO"]
    row += ["", ""] if rss_grown is None else [rss_grown, "yes" if rss_grown <= above else "NO"]
    print(",".join(str(v) for v in row), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--matrices", default=os.path.join(HERE, "..", "tests", "data"))
    ap.add_argument("--grids", nargs="*",
                    default=["lap2-200", "lap3-30", "zeros2-150", "saddle-100-1000", "circuit-20000"])
    ap.add_argument("--paths", nargs="*", default=["lu", "ldlt", "klu", "auto"])
    ap.add_argument("--threads", nargs="*", type=int, default=[1, 4])
    ap.add_argument("--dtype", default="float64")
    ap.add_argument("--probe", default=None, help="the heap probe; by default the one built beside the package "
                    "imported, else this tree's")
    ap.add_argument("--one", nargs=2, metavar=("MATRIX", "PATH"), help=argparse.SUPPRESS)
    opt = ap.parse_args()
    dtype = np.dtype(opt.dtype).type
    if opt.one:
        measure(opt.one[0], opt.one[1], opt.threads[0], dtype)
        return
    env = dict(os.environ)
    probe = opt.probe or find_probe()
    if probe and os.path.exists(probe):
        env["LD_PRELOAD"] = os.path.abspath(probe)
    else:
        print("no heap probe found: the heap columns stay empty", file=sys.stderr)
    names = sorted(glob.glob(os.path.join(opt.matrices, "*.mtx"))) + opt.grids
    print(COLUMNS, flush=True)
    for name in names:
        symmetric = is_symmetric(load(name, dtype))
        for threads in opt.threads:
            for path in opt.paths:
                if path == "ldlt" and not symmetric:
                    continue
                # A fresh process per row: no peak or retained page of another row.
                out = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", name, path,
                                      "--threads", str(threads), "--dtype", opt.dtype],
                                     capture_output=True, text=True, env=env)
                if out.returncode != 0:
                    print(f"{os.path.basename(name)},{path},{threads}: failed: "
                          f"{out.stderr.strip().splitlines()[-1:]}", file=sys.stderr)
                    continue
                sys.stdout.write(out.stdout)
                sys.stdout.flush()


if __name__ == "__main__":
    main()
