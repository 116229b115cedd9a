"""The analyses are pinned: on a set of patterns, what each analysis reports of
its result (KLU blocks and predicted factor, supernodal fronts and levels, the
automatic route) hashes to the value it had when these hashes were taken. A
faster analysis must not change any of it. TVK_PRINT_PINNED=1 prints the
current hashes instead of checking them."""

import hashlib
import os

import numpy as np
import pytest
import scipy.sparse as sp

import tovik
from supernodal_cases import read


def canonical(a):
    a = sp.csc_matrix(a)
    a.sum_duplicates()
    a.sort_indices()
    return a


def blocky(n, seed):
    """Small strongly connected blocks (cycles of 1 to 40 columns) coupled to
    earlier ones, two dense-ish rows, hidden by random permutations."""
    rng = np.random.default_rng(seed)
    sizes = []
    while sum(sizes) < n:
        sizes.append(int(rng.choice([1, 2, 3, 5, 8, 13, 40, 70])))
    sizes[-1] -= sum(sizes) - n
    rows, cols = [np.arange(n)], [np.arange(n)]
    start = 0
    for k in sizes:
        idx = np.arange(start, start + k)
        rows.append(start + (idx - start + 1) % k), cols.append(idx)
        if k > 4:
            rows.append(start + (idx - start + 3) % k), cols.append(idx)
        if start > 0:
            rows.append(rng.integers(0, start, k)), cols.append(idx)
        start += k
    rows.append(np.zeros(n // 7, dtype=np.int64)), cols.append(rng.integers(0, n, n // 7))
    pr, pc = rng.permutation(n), rng.permutation(n)
    r, c = pr[np.concatenate(rows)], pc[np.concatenate(cols)]
    return canonical(sp.csc_matrix((rng.uniform(0.5, 1.5, r.size), (r, c)), shape=(n, n)) + 4 * sp.identity(n))


def grid(k, shift=4.0, skew=0.0):
    t = sp.diags([-1.0 - skew, shift / 2, -1.0 + skew], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return canonical(sp.kron(i, t) + sp.kron(t, i))


def shared(name):
    return read(name).astype(np.float64)


CASES = {
    "blocky_3000": lambda: blocky(3000, 1),
    "blocky_800": lambda: blocky(800, 2),
    "grid_40": lambda: grid(40),
    "convection_30": lambda: grid(30, skew=0.4),
    "west0479": lambda: shared("west0479"),
    "mahindas": lambda: shared("mahindas"),
}

PINNED = {
    "blocky_3000": "dbcd83bbaf1f578b",
    "blocky_800": "ebea0f0b6a07e1ad",
    "grid_40": "e3d89ec9ae4fde85",
    "convection_30": "60f1308d0ef77547",
    "west0479": "bfee92ca13200fc9",
    "mahindas": "f964657704090bcb",
}


def summary(a):
    n = a.shape[0]
    full = (n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
    out = []
    k = tovik.analyze_klu(*full)
    e = k.estimate_memory()
    out.append(("klu", list(k.block_ptr), k.factor_nnz, e["factor_nnz"], e["factor_flops"], e["critical_path_flops"]))
    for threads in (1, 4):
        lu = tovik.analyze_lu(*full, threads=threads)
        out.append(("lu", lu.factor_nnz, list(map(tuple, lu.front_dims)), list(lu.level_widths)))
        if abs(a - a.T).max() == 0:
            low = canonical(sp.tril(a))
            ld = tovik.analyze_ldlt(n, low.indptr.astype(np.int64), low.indices.astype(np.int64), low.data,
                                    threads=threads)
            out.append(("ldlt", ld.factor_nnz, list(map(tuple, ld.front_dims)), list(ld.level_widths)))
        out.append(("auto", str(tovik.analyze_auto(*full, threads=threads).route)))
    return hashlib.sha1(repr(out).encode()).hexdigest()[:16]


@pytest.mark.parametrize("name", list(CASES))
def test_analysis_results_unchanged(name):
    h = summary(CASES[name]())
    if os.environ.get("TVK_PRINT_PINNED"):
        print(f'\n    "{name}": "{h}",')
        return
    assert h == PINNED[name]
