"""Shared matrices and checks of the Lu and Ldlt tests."""

import os

import numpy as np
import scipy.io
import scipy.sparse as sp
import scipy.sparse.linalg as spla

DTYPES = [np.float64, np.float32, np.complex128, np.complex64]
TOL = {np.float64: 1e-10, np.complex128: 1e-10, np.float32: 2e-4, np.complex64: 2e-4}
# The repository's test matrices (tests/data), found from this file.
MATRICES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")


# Refusals of value and index arrays, as the binding words them.
UNSUPPORTED = "unsupported dtype: expected float64, float32, complex128, or complex64"
LIST_DATA = f"{UNSUPPORTED}: data is a 'list' object; np.asarray(data, dtype=np.float64) converts it"
RAVEL_SOLVE = "; pass b.ravel() for one right-hand side, or use solve_many for a block of right-hand sides"


def dtype_text(dtype):
    return f"{UNSUPPORTED}: data has dtype {dtype}; convert it with data.astype(np.float64)"


def strided_text(label, dtype, length, stride=16):
    """The refusal of a one-dimensional array that is not contiguous."""
    return (f"The given array is not contiguous: {label} is a 1-dimensional {dtype} array of shape ({length},) with "
            f"strides ({stride},); np.ascontiguousarray({label}) copies it into one block")


def args(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def canonical(a, dtype=None):
    a = sp.csc_matrix(a, dtype=dtype)
    a.sum_duplicates()
    a.sort_indices()
    return a


def rhs(n, dtype, seed=7, cols=None):
    rng = np.random.default_rng(seed)
    shape = (n,) if cols is None else (n, cols)
    b = rng.standard_normal(shape)
    if np.issubdtype(dtype, np.complexfloating):
        b = b + 1j * rng.standard_normal(shape)
    return b.astype(dtype)


def wide(dtype):
    return np.complex128 if np.issubdtype(dtype, np.complexfloating) else np.float64


def tiny_row_factor(n, dtype):
    """c = min(1000 n u, 1/2), u the unit roundoff of dtype: a row is tiny for
    the sparse backward error when |b_i| + (|A| |x|)_i <= c (s_i + |b_i|)."""
    return min(1000.0 * n * np.finfo(dtype).eps / 2, 0.5)


def row_scales(m, xabs):
    """The scale s_i of each row of |A| = m for the solution magnitudes xabs:
    the smaller of ||A_i|| ||x|| and the same with A's columns divided by the
    power of two at or below their largest magnitude (x multiplied by it).
    Computed in the precision of m and xabs (long double keeps products
    beyond double)."""
    m = sp.csc_matrix(m)
    cmax = np.asarray(m.max(axis=0).todense()).ravel()
    # (a column's power of two no lower than 2^-1022, as the library's)
    e = np.maximum(np.where(cmax > 0, np.frexp(np.where(cmax > 0, cmax, 1))[1] - 1, 0), -1022)
    sums = np.asarray(m.sum(axis=1)).ravel()
    sums_eq = m @ np.ldexp(np.ones_like(cmax), -e)
    top = xabs.max() if xabs.size else 0
    with np.errstate(over="ignore"):
        top_eq = np.ldexp(xabs, e).max() if xabs.size else 0
        return np.minimum(sums * top, sums_eq * top_eq)


def sparse_parts(r, ax, scale, babs, c):
    """omega_1 + omega_2 from the residual magnitudes r, |A| |x|, the row
    scales, |b| and the tiny-row factor c (any float dtype); a row whose
    scale overflows keeps the componentwise ratio."""
    d1 = babs + ax
    # A scale beyond the range keeps the componentwise ratio, the stricter.
    tiny = ~(d1 > c * (scale + babs)) & np.isfinite(scale)
    d = np.where(tiny, ax + scale, d1)
    with np.errstate(divide="ignore", invalid="ignore"):
        q = np.where(d > 0, r / np.where(d > 0, d, 1), np.where(r > 0, np.inf, 0.0))
    w1 = q[~tiny].max() if np.any(~tiny) else 0.0
    w2 = q[tiny].max() if np.any(tiny) else 0.0
    return float(w1 + w2)


def backward_error(a, x, b, dtype=None):
    """The sparse backward error of x, in double: rows whose |b_i| + (|A| |x|)_i
    is not tiny (tiny_row_factor, for the unit roundoff of dtype, by default
    that of x) keep |b - A x|_i / (|A| |x| + |b|)_i, the others are measured
    against (|A| |x|)_i + s_i (row_scales); the largest ratio of each kind,
    summed."""
    dtype = dtype or np.asarray(x).dtype
    a = sp.csc_matrix(a, dtype=wide(a.dtype))
    x = np.asarray(x, dtype=wide(x.dtype))
    b = np.asarray(b, dtype=wide(b.dtype))
    r = np.abs(b - a @ x)
    m = abs(a)
    c = tiny_row_factor(a.shape[0], dtype)
    return sparse_parts(r, m @ np.abs(x), row_scales(m, np.abs(x)), np.abs(b), c)


def _two_products(a, x):
    """a x as p + e elementwise, both in double and their sum exact
    (Dekker's split; float64 arrays whose magnitudes stay below 2^995)."""
    split = 134217729.0
    p = a * x
    ca, cx = split * a, split * x
    ah, xh = ca - (ca - a), cx - (cx - x)
    al, xl = a - ah, x - xh
    return p, ((ah * xh - p) + ah * xl + al * xh) + al * xl


def exact_residual(a, x, b):
    """b - A x with each row summed exactly and rounded once (math.fsum of
    error-free products), in double or complex double: an independent
    residual that no row of many small terms fools."""
    import math
    a = sp.coo_matrix(a)
    v = a.data.astype(wide(a.dtype))
    xv = np.asarray(x).astype(wide(np.asarray(x).dtype))[a.col]
    b = np.asarray(b).astype(np.complex128 if np.iscomplexobj(b) or np.iscomplexobj(v) else np.float64)
    order = np.argsort(a.row, kind="stable")
    rows = a.row[order]
    starts = np.searchsorted(rows, np.arange(a.shape[0] + 1))

    def part(pairs, bpart):
        # pairs: the (factor, factor, sign) products making this part of each entry's term
        terms = []
        for f, g, sign in pairs:
            p, e = _two_products(f[order], g[order])
            terms += [sign * p, sign * e]
        t = np.stack(terms, axis=1)
        return np.array([math.fsum([bpart[i], *(-t[starts[i]:starts[i + 1]].ravel())])
                         for i in range(a.shape[0])])

    if np.iscomplexobj(b):
        vr, vi, xr, xi = v.real, np.imag(v), xv.real, np.imag(xv)
        re = part([(vr, xr, 1.0), (vi, xi, -1.0)], b.real)
        im = part([(vr, xi, 1.0), (vi, xr, 1.0)], b.imag)
        return re + 1j * im
    return part([(v, xv, 1.0)], b)


def exact_backward_error(a, x, b, dtype=None):
    """backward_error with the residual of exact_residual."""
    dtype = dtype or np.asarray(x).dtype
    m = abs(sp.csc_matrix(a, dtype=wide(a.dtype)))
    xabs = np.abs(np.asarray(x, dtype=wide(np.asarray(x).dtype)))
    r = np.abs(exact_residual(a, x, b))
    c = tiny_row_factor(a.shape[0], dtype)
    return sparse_parts(r, m @ xabs, row_scales(m, xabs), np.abs(np.asarray(b, dtype=wide(np.asarray(b).dtype))), c)


def componentwise_error(a, x, b):
    """Componentwise backward error max_i |b - A x|_i / (|A| |x| + |b|)_i, in double."""
    a = sp.csc_matrix(a, dtype=wide(a.dtype))
    x = np.asarray(x, dtype=wide(x.dtype))
    b = np.asarray(b, dtype=wide(b.dtype))
    r = np.abs(b - a @ x)
    d = abs(a) @ np.abs(x) + np.abs(b)
    return float(np.max(np.where(d > 0, r / np.where(d > 0, d, 1), r)))


def normwise_error(a, x, b, dtype=None):
    """Normwise backward error ||b - A x|| / (||A|| ||x|| + ||b||), infinity norms, in double."""
    a = sp.csc_matrix(a, dtype=wide(a.dtype))
    x = np.asarray(x, dtype=wide(x.dtype))
    b = np.asarray(b, dtype=wide(b.dtype))
    r = np.abs(b - a @ x).max(initial=0.0)
    t = np.asarray(abs(a).sum(axis=1)).max(initial=0.0) * np.abs(x).max(initial=0.0) + np.abs(b).max(initial=0.0)
    return float(r / t) if t > 0 else 0.0


def promised(handle, run):
    """Runs a solve call of handle: its result, and the backward error the
    call promises for it: the sparse one when the call measured or checked
    its solution (the "first_measured" or "checked" totals of diagnostics()
    grew), else the normwise one (a later solve of a factor nothing flagged,
    whose first solve of that direction met the bound)."""
    def counts():
        s = handle.diagnostics()["solves"]
        return s.get("first_measured", 0), s.get("checked", 0)

    before = counts()
    x = run()
    return x, (backward_error if counts() != before else normwise_error)


def relres(a, x, b):
    """Relative residual in double precision."""
    a = sp.csc_matrix(a, dtype=wide(a.dtype))
    x = np.asarray(x, dtype=wide(x.dtype))
    b = np.asarray(b, dtype=wide(b.dtype))
    return np.linalg.norm(a @ x - b) / (spla.norm(a, np.inf) * np.linalg.norm(x) + np.linalg.norm(b))


def shown(x):
    """A float as the refusals show it."""
    return "NaN" if np.isnan(x) else "inf" if x == np.inf else "-inf" if x == -np.inf else repr(float(x))


def first_non_finite(m):
    """The first stored value of m that is not finite, as the refusals name
    it in `data`: its position, row and column, and what it is."""
    k = int(np.flatnonzero(~np.isfinite(m.data))[0])
    col = int(np.searchsorted(m.indptr, k, side="right")) - 1
    v = m.data[k]
    said = (f"has real part {shown(v.real)} and imaginary part {shown(v.imag)}" if np.iscomplexobj(v)
            else f"is {shown(v)}")
    return f"data[{k}] (row {m.indices[k]}, column {col}) {said}"


def errors_of(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001
        return type(e), str(e)
    return None


def lap3(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return canonical(sp.kron(sp.kron(t, i), i) + sp.kron(sp.kron(i, t), i) + sp.kron(sp.kron(i, i), t))


def lap2(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return canonical(sp.kron(t, i) + sp.kron(i, t))


def read(name):
    return canonical(scipy.io.mmread(f"{MATRICES}/{name}.mtx"))


def circuit_pattern(rng, n):
    """Many small strongly connected blocks (half of them single columns, most
    below ten, a few up to 39) coupled block-triangularly to the 64 columns
    before them, four dense-ish rows and columns (about 1% full), hidden by
    random row and column permutations; drawn from `rng`."""
    p = rng.integers(0, 100, n)
    k = np.where(p < 50, 1, np.where(p < 90, 2 + p % 8, 10 + p % 30))
    ends = np.cumsum(k)
    m = int(np.searchsorted(ends, n)) + 1
    k = k[:m]
    k[-1] -= ends[m - 1] - n
    starts = np.concatenate(([0], np.cumsum(k)[:-1]))
    col = np.arange(n)
    blk = np.repeat(np.arange(m), k)
    s, kk = starts[blk], k[blk]
    i = col - s
    rows, cols, vals = [col], [col], [3.0 + rng.uniform(-1, 1, n)]
    two = kk >= 2
    rows.append(s[two] + (i[two] + 1) % kk[two]), cols.append(col[two]), vals.append(rng.uniform(-1, 1, two.sum()))
    four = kk >= 4
    rows.append(s[four] + (i[four] + 3) % kk[four]), cols.append(col[four])
    vals.append(0.5 * rng.uniform(-1, 1, four.sum()))
    back = (s > 0) & (rng.integers(0, 100, n) < 60)
    lo = np.maximum(s[back] - 64, 0)
    rows.append(lo + (rng.random(back.sum()) * (s[back] - lo)).astype(np.int64)), cols.append(col[back])
    vals.append(rng.uniform(-1, 1, back.sum()))
    for d in range(4):
        j = np.arange(8, n, 97)
        rows.append(np.full(j.size, d)), cols.append(j), vals.append(0.1 * rng.uniform(-1, 1, j.size))
        r = np.arange(0, max(n - 8, 0), 89)
        rows.append(r), cols.append(np.full(r.size, n - 1 - d)), vals.append(0.1 * rng.uniform(-1, 1, r.size))
    pr, pc = rng.permutation(n), rng.permutation(n)
    a = sp.csc_matrix((np.concatenate(vals), (pr[np.concatenate(rows)], pc[np.concatenate(cols)])), shape=(n, n))
    a.sum_duplicates()
    return a


def circuit(n, seed):
    """The circuit-like matrix of the benches (circuit_pattern), canonical."""
    a = circuit_pattern(np.random.default_rng(seed), n)
    a.sort_indices()
    return a


def conductance_circuit(n, seed):
    """circuit_pattern with its node columns carrying conductances spanning
    10^+-3: each column scaled by 10^u, u uniform in [-3, 3]. KLU's threshold
    pivoting grows multipliers up to what its diagonal preference allows
    (about 1000) in its own units, where the matrix's own units show none."""
    rng = np.random.default_rng(seed)
    a = circuit_pattern(rng, n)
    g = 10.0 ** rng.uniform(-3, 3, n)
    return canonical(a @ sp.diags(g))
