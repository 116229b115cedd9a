"""Memory plans against the heap a factorization really takes: each case runs
in a fresh process with the heap probe preloaded, which counts the bytes the
module holds through its allocator and its own mappings; the growth over a
factorization and one solve stays within the plan's peak above the analysis,
and the analysis' heap plus that growth within the plan's peak."""

import json
import os
import subprocess
import sys

import pytest

import tovik

PROBE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(tovik.__file__))), "libheap_probe.so")

CHILD = r"""
import ctypes, json, sys
import numpy as np, scipy.sparse as sp, tovik

path, kind, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
extra = json.loads(sys.argv[4])


def grid(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    return sp.csc_matrix(sp.kron(t, sp.identity(k)) + sp.kron(sp.identity(k), t))


def canonical(a):
    a = sp.csc_matrix(a)
    a.sum_duplicates()
    a.sort_indices()
    return a


if kind == "grid":
    a = canonical(grid(k))
elif kind == "zeros":
    # Stored zeros tie node i to node i + n/2: rows the analysis keeps and
    # the factorization finds zero, so its panels drop them.
    a = grid(k)
    n = a.shape[0]
    i = np.arange(0, n // 2, 7)
    j = i + n // 2
    ties = sp.csc_matrix((np.ones(2 * i.size), (np.concatenate([i, j]), np.concatenate([j, i]))), shape=(n, n))
    a = canonical(a + ties)
    a.data[np.asarray(ties[a.nonzero()]).ravel() != 0] = 0.0
else:
    # A saddle point whose LDL^T perturbs pivots: the automatic path retries with LU.
    rng = np.random.default_rng(1)
    m = k * k // 10
    kk = grid(k) + sp.identity(k * k)
    start = rng.choice(k * k - k - 1, m, replace=False)
    b = sp.coo_matrix((rng.choice([-1.0, 1.0], 3 * m), (np.repeat(np.arange(m), 3),
                       np.stack([start, start + 1, start + k], 1).ravel())), shape=(m, k * k))
    a = canonical(sp.bmat([[kk, b.T], [b, None]]))
n = a.shape[0]
if path == "ldlt":
    a = canonical(sp.tril(a))
args = (n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
if path == "klu":
    s = tovik.analyze_klu(*args)
elif path == "auto":
    s = tovik.analyze_auto(*args, threads=1, supernodal_flops_per_entry=0)
else:
    s = {"lu": tovik.analyze_lu, "ldlt": tovik.analyze_ldlt}[path](*args, threads=1, **extra)
plan = s.memory_plan()
heap = s.heap_bytes
probe = ctypes.CDLL(None)
probe.heap_probe_current.restype = probe.heap_probe_peak.restype = ctypes.c_longlong
data = a.data.copy()
rhs = np.ones(n)
held = probe.heap_probe_current()
probe.heap_probe_reset_peak()
f = s.factor(data)
x = f.solve(rhs)
grown = probe.heap_probe_peak() - held
print(json.dumps(dict(plan=plan, heap=heap, grown=grown, backend=getattr(f, "backend", path))))
"""


@pytest.mark.parametrize("path, kind, k, backend, extra", [
    ("klu", "grid", 150, "klu", {}),      # one block whose entry arrays grow past their reserve
    ("lu", "zeros", 150, "lu", {}),       # panels that drop rows keep their storage
    ("ldlt", "zeros", 150, "ldlt", {}),
    # Under a drop tolerance they move into exact copies.
    ("lu", "zeros", 150, "lu", {"drop_tol": 1e-12}),
    ("ldlt", "zeros", 150, "ldlt", {"drop_tol": 1e-12}),
    ("auto", "saddle", 80, "lu", {}),     # LDL^T perturbs a pivot, LU takes over
])
def test_plan_covers_the_heap_of_a_factorization(path, kind, k, backend, extra):
    if not os.path.exists(PROBE):
        pytest.skip("the heap probe is not built")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), LD_PRELOAD=PROBE)
    out = subprocess.run([sys.executable, "-c", CHILD, path, kind, str(k), json.dumps(extra)], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout)
    plan = r["plan"]
    assert r["backend"] == backend
    assert r["grown"] > plan["factor_bytes"] // 2
    assert r["grown"] <= plan["peak_bytes"] - plan["analysis_bytes"], r
    assert r["heap"] + r["grown"] <= plan["peak_bytes"], r
