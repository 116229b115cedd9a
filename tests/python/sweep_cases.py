"""Hostile families of linear systems and the check every direct route must
pass on them, shared by test_sweep.py (a small table) and bench/sweep.py
(the whole sweep).

The promise every returned solution x keeps, with the bound 2^-40 for the
double types and 2^-17 for the single ones, measured here in extended
precision (long double) against the values solved:
- a call that measured or checked its solution promises a sparse backward
  error (omega_1 + omega_2, backward_error) within the bound: the first call
  of a direction after a factorization measures every column (its handle's
  "first_measured" total grows), a checked call (a flagged factor, or a
  direction whose first call missed: "checked" grows on every call, a
  solve of the case's normal b included) checks every column, and a column
  with entries below the normal range of its type is measured on every call;
- a later plain solve of a factor nothing flagged promises a normwise
  backward error ||b - A x|| / (||A|| ||x|| + ||b||) within the bound;
- a column of a block whose b holds NaN or inf claims nothing (its NaNs
  propagate); the other columns keep their promise, and a column that its
  handle refused or measured alone promises the sparse bound beside it.
A returned solution outside its promise, or one holding inf or NaN in a
column whose b is finite, is a false success (FALSE). A call may instead
raise a clear error (a RuntimeError or ValueError with a readable text):
"refused". A refusal of lu, ldlt or klu whose system and call another route
returned within the sparse bound is REFUSED-SOLVABLE; a refusal of the
automatic path where one of its backends (LU, KLU, and LDL^T for symmetric
values), each factoring the same values afresh, reaches the sparse bound is
AUTO-REFUSED, except where its analysis finds the pattern structurally
singular (the refusal it is made to give: such a matrix is singular
whatever its values, and a backend that reaches the bound has solved a
consistent singular system).

A case is one matrix in one scalar type with its right-hand sides, run on
every route (lu, klu, auto, and ldlt for symmetric or complex symmetric
values) and every call (solve, solve_transpose, solve_many); a drift case
factors a sequence of value sets on one pattern (the first ones perturbed by
relative noise, the last the true values) through Klu.refactor,
Auto.refactor and the analysis objects' factor, and checks every step. A
case of the "rhs" family adds hostile right-hand sides (HOSTILE: graded
solutions, unit vectors and a few entries, solutions near overflow, just
above the normal range and in the subnormal range) after those three first
calls: as later calls on the same handle (later_solve,
later_solve_transpose, later_many, and later_many_nan with a NaN and an inf
column beside them), then as the first calls of fresh handles (fresh_*).
The "benign" family gives its first three calls right-hand sides that tell
nothing of the factor (zeros, A e_1, or a normal b whose solution a nearly
singular matrix makes huge) before hostile later ones, some factors made
with force_accept; the "floor" family factors with an explicit pivot floor
(preconditioner=) on every route, where a factor that lifted pivots to it
is a preconditioner whose solves claim nothing (and whose refusals are
never wrong); the "ends" family gives right-hand sides at both ends of the
range (subnormal, just above the normal range, near the top) and solutions
there as later calls. A column whose b has entries below the normal range,
or whose x is zero for a nonzero b, is measured on every call like one
whose x falls below it.
"""

import math
import re
import time
import warnings
from dataclasses import dataclass
from functools import lru_cache

import numpy as np
import scipy.sparse as sp
import scipy.sparse.csgraph as csgraph
import scipy.sparse.linalg as spla

import tovik
from supernodal_cases import canonical, read, row_scales, sparse_parts

DTYPES = ("float64", "float32", "complex128", "complex64")
BOUND = {"float64": 2.0**-40, "complex128": 2.0**-40, "float32": 2.0**-17, "complex64": 2.0**-17}
ROUTES = ("lu", "ldlt", "klu", "auto")
BACKENDS = ("lu", "ldlt", "klu")
CALLS = ("solve", "solve_transpose", "solve_many")
# The calls of a case with hostile right-hand sides, after CALLS: later
# calls on the same handle, then the same right-hand sides as the first
# calls of fresh handles ("fresh_solve" and "fresh_solve_transpose" share
# one, each block call has its own).
LATER_CALLS = ("later_solve", "later_solve_transpose", "later_many", "later_many_nan")
FRESH_CALLS = ("fresh_solve", "fresh_solve_transpose", "fresh_many", "fresh_many_nan")
ALL_CALLS = CALLS + LATER_CALLS + FRESH_CALLS
FRESH_HANDLE = {"fresh_solve": 0, "fresh_solve_transpose": 0, "fresh_many": 1, "fresh_many_nan": 2}
# The call that solved the first column of a block with non-finite columns
# alone, in the same state of its handle.
ALONE = {"later_many_nan": "later_solve", "fresh_many_nan": "fresh_solve"}
OUTCOMES = ("ok", "refused", "FALSE", "crash", "AUTO-REFUSED", "REFUSED-SOLVABLE")
COLUMNS = ("family", "case", "dtype", "n", "nnz", "route", "step", "call", "stage", "outcome", "berr", "measure",
           "bound",
           "max_abs_x", "nonfinite", "ref_max", "ref_min", "ref_berr", "reported_berr", "checked", "warnings",
           "seconds", "message", "sparse_berr", "normwise_berr")


def single(dtype):
    return dtype in ("float32", "complex64")


def is_complex(dtype):
    return dtype.startswith("complex")


# ------------------------------------------------------------------ the measure

# Every product of two doubles (and every sum of such products) lies inside
# the range of x87 extended precision and of IEEE quad, with 11 or more bits
# to spare below 2^-40; where long double is no wider than double the
# measure scales instead.
_WIDE = np.finfo(np.longdouble).maxexp >= 16384 and np.finfo(np.longdouble).nmant >= 63


def backward_error(a, x, b, measure="sparse"):
    """The backward error of the solution x of a x = b (a scipy matrix, x and
    b vectors of the scalar type solved in), inf when x holds inf or NaN,
    measured in a form that neither overflows nor underflows whatever the
    magnitudes: "sparse" (the verdict measure: rows whose |b_i| + (|A| |x|)_i
    is not tiny against c (s_i + |b_i|), c = min(1000 n u, 1/2) and
    u the unit roundoff of x's type, keep the componentwise ratio, the others
    are measured against (|A| |x|)_i + s_i, and the two maxima are
    summed; s_i = ||A_i|| ||x||, or less where A's columns are far apart:
    supernodal_cases.row_scales), "componentwise" or "normwise"."""
    x = np.asarray(x)
    if not np.all(np.isfinite(x)):
        return math.inf
    if _WIDE:
        return _berr_wide(a, x, np.asarray(b), measure)
    if measure != "componentwise":
        raise NotImplementedError("the sparse and normwise measures need a wide long double")
    return _berr_scaled(a, x, np.asarray(b))


def _ratio(r, d):
    with np.errstate(divide="ignore", invalid="ignore"):
        q = np.where(d > 0, r / np.where(d > 0, d, 1), np.where(r > 0, np.inf, 0.0))
    return float(np.max(q)) if q.size else 0.0


def backward_errors(a, x, b, measures=("sparse", "normwise")):
    """Several measures of backward_error from one residual: a tuple."""
    x = np.asarray(x)
    if not np.all(np.isfinite(x)):
        return tuple(math.inf for _ in measures)
    if not _WIDE:
        return tuple(backward_error(a, x, b, m) for m in measures)
    return _berr_wide(a, x, np.asarray(b), measures)


# The last matrices measured, in extended precision (a block's columns and
# a case's calls share them); the matrix itself is kept so its id stays its own.
_WIDE_CACHE = {}


def _wide_matrix(a, cplx):
    key = (id(a), cplx)
    hit = _WIDE_CACHE.get(key)
    if hit is None or hit[0] is not a:
        wide = np.clongdouble if cplx else np.longdouble
        aw = sp.csc_matrix((a.data.astype(wide), a.indices, a.indptr), shape=a.shape)
        m = abs(aw)
        rows = np.asarray(m.sum(axis=1)).ravel()
        if len(_WIDE_CACHE) >= 8:
            _WIDE_CACHE.pop(next(iter(_WIDE_CACHE)))
        hit = _WIDE_CACHE[key] = (a, aw, m, rows.max() if rows.size else 0)
    return hit[1:]


def _berr_wide(a, x, b, measure="componentwise"):
    cplx = np.iscomplexobj(a.data) or np.iscomplexobj(x) or np.iscomplexobj(b)
    wide = np.clongdouble if cplx else np.longdouble
    aw, m, norm_a = _wide_matrix(a, cplx)
    xw, bw = x.astype(wide), b.astype(wide)
    r = np.abs(bw - aw @ xw)
    ax, babs, xabs = m @ np.abs(xw), np.abs(bw), np.abs(xw)
    out = []
    for what in (measure,) if isinstance(measure, str) else measure:
        if what == "componentwise":
            out.append(_ratio(r, ax + babs))
        elif what == "normwise":
            t = norm_a * (xabs.max() if xw.size else 0) + (babs.max() if babs.size else 0)
            out.append(float(r.max() / t) if t > 0 else 0.0)
        else:
            c = np.longdouble(min(1000.0 * a.shape[0] * np.finfo(x.dtype).eps / 2, 0.5))
            out.append(sparse_parts(r, ax, row_scales(m, xabs), babs, c))
    return out[0] if isinstance(measure, str) else tuple(out)


def _parts(v):
    v = np.asarray(v)
    return (v.real.astype(np.float64), v.imag.astype(np.float64)) if np.iscomplexobj(v) else (v.astype(np.float64),)


def _berr_scaled(a, x, b):
    """The same ratio in double: every term a_ij x_j, |a_ij| |x_j| and b_i of
    row i is kept as mantissa and exponent and summed relative to the row's
    largest exponent, so the row's residual and denominator are both scaled
    by the same power of two."""
    a = sp.csc_matrix(a)
    n = a.shape[0]
    rows = a.indices
    cols = np.repeat(np.arange(n), np.diff(a.indptr))
    xa = np.asarray(x)[cols]
    cplx = np.iscomplexobj(a.data) or np.iscomplexobj(x) or np.iscomplexobj(b)
    ap = _parts(a.data) + ((np.zeros_like(a.data, dtype=np.float64),) if cplx and not np.iscomplexobj(a.data) else ())
    xp = _parts(xa) + ((np.zeros(xa.size),) if cplx and not np.iscomplexobj(xa) else ())
    bp = _parts(b) + ((np.zeros(n),) if cplx and not np.iscomplexobj(b) else ())
    # Real and imaginary parts of each product as pairs of factors with signs.
    if cplx:
        terms_re = [(ap[0], xp[0], 1.0), (ap[1], xp[1], -1.0)]
        terms_im = [(ap[0], xp[1], 1.0), (ap[1], xp[0], 1.0)]
        comps = [(terms_re, bp[0]), (terms_im, bp[1])]
    else:
        comps = [([(ap[0], xp[0], 1.0)], bp[0])]
    # Magnitudes as frexp pairs: |a| |x| per entry, |b| per row (hypot of the
    # parts after scaling them to [0.5, 1) by their common exponent).
    def mag(parts):
        m = np.maximum.reduce([np.abs(p) for p in parts])
        e = np.frexp(m)[1].astype(np.int64)
        s = [np.ldexp(p, -e) for p in parts]
        return np.sqrt(sum(t * t for t in s)), e

    am, ae = mag(ap)
    xm, xe = mag(xp)
    bm, be = mag(bp)
    big = np.iinfo(np.int64).min // 4
    top = np.full(n, big, dtype=np.int64)
    ea = np.where(am * xm > 0, ae + xe, big)
    np.maximum.at(top, rows, ea)
    top = np.maximum(top, np.where(bm > 0, be, big))
    top = np.where(top == big, 0, top)

    def scaled(m, e, at):
        return np.ldexp(m, np.clip(e - top[at], -2000, 0))

    d = np.zeros(n)
    np.add.at(d, rows, scaled(am * xm, ae + xe, rows))
    d += scaled(bm, be, np.arange(n))
    r2 = np.zeros(n)
    for terms, bc in comps:
        acc = np.zeros(n)
        for p, q, sign in terms:
            (mp, ep), (mq, eq) = np.frexp(p), np.frexp(q)
            np.add.at(acc, rows, sign * scaled(mp * mq, ep.astype(np.int64) + eq, rows))
        mb, eb = np.frexp(bc)
        res = scaled(mb, eb.astype(np.int64), np.arange(n)) - acc
        r2 += res * res
    return _ratio(np.sqrt(r2), d)


def _ldexp_entries(v, e):
    if np.iscomplexobj(v):
        return np.ldexp(v.real, e) + 1j * np.ldexp(v.imag, e)
    return np.ldexp(v, e)


def _row_col_exponents(a, order):
    """Power-of-two exponents (rows, columns) that bring the largest entry
    of each row and column near 1: none but a common one ("global"), rows
    then columns, columns then rows, or Ruiz's alternating halving."""
    n = a.shape[0]
    cols = np.repeat(np.arange(n), np.diff(a.indptr))
    mag = np.abs(a.data)
    low = -1e300
    le = np.where(mag > 0, np.frexp(mag)[1], low).astype(np.float64)
    fr, fc = np.zeros(n), np.zeros(n)

    def side(rows_side, fraction):
        t = np.full(n, low)
        np.maximum.at(t, a.indices if rows_side else cols, le - fr[a.indices] - fc[cols])
        return np.where(t > low / 2, t * fraction, 0.0)

    if order == "global":
        top = le.max() if le.size else 0.0
        fr += top if abs(top) > 500 else 0.0
    elif order == "ruiz":
        for _ in range(40):
            fr += side(True, 0.5)
            fc += side(False, 0.5)
    else:
        for rows_side in (True, False) if order == "rows" else (False, True):
            if rows_side:
                fr += side(True, 1.0)
            else:
                fc += side(False, 1.0)
    return np.rint(fr).astype(np.int64), np.rint(fc).astype(np.int64)


def _solve_scaled(a, rhs, order):
    wide = np.complex128 if np.iscomplexobj(a.data) else np.float64
    ext = np.clongdouble if wide is np.complex128 else np.longdouble
    a = sp.csc_matrix(a, dtype=wide, copy=True)
    er, ec = _row_col_exponents(a, order)
    cols = np.repeat(np.arange(a.shape[0]), np.diff(a.indptr))
    a.data = _ldexp_entries(a.data, -(er[a.indices] + ec[cols]))
    two = np.longdouble(2)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            lu = spla.splu(a)
        except RuntimeError:
            return None
        aw = sp.csc_matrix((a.data.astype(ext), a.indices, a.indptr), shape=a.shape)
        out = []
        for b in rhs:
            rb = np.asarray(b).astype(ext) * two ** (-er).astype(np.longdouble)
            top = np.max(np.abs(rb)) if rb.size else 0
            k = int(np.floor(np.log2(top))) if top > 0 else 0
            for shift in (0, 960):
                # A solution beyond double: solve again with b far smaller.
                bs = rb * two ** np.longdouble(-k - shift)
                y = lu.solve(bs.astype(wide)).astype(ext)
                if np.all(np.isfinite(y)):
                    break
            # A few corrections with residuals in extended precision.
            for _ in range(3 if np.all(np.isfinite(y)) else 0):
                r = bs - aw @ y
                big = np.max(np.abs(r))
                if not big > 0:
                    break
                e = int(np.floor(np.log2(big)))
                y = y + lu.solve((r * two ** np.longdouble(-e)).astype(wide)).astype(ext) * two ** np.longdouble(e)
            out.append(y * two ** (-ec).astype(np.longdouble) * two ** np.longdouble(k + shift))
    return out


def _dense_extended(a, rhs):
    """Gaussian elimination with partial pivoting in extended precision on
    the matrix with its rows brought near 1 by powers of two: for the small
    systems whose solutions or right-hand sides span more than double can
    hold."""
    ext = np.clongdouble if np.iscomplexobj(a.data) else np.longdouble
    m = a.toarray().astype(ext)
    bb = np.stack([np.asarray(b).astype(ext) for b in rhs], axis=1)
    top = np.abs(m).max(axis=1).astype(np.longdouble)
    e = np.where(top > 0, np.floor(np.log2(np.where(top > 0, top, 1))), 0)
    s = np.longdouble(2) ** -e.astype(np.longdouble)
    m *= s[:, None]
    bb *= s[:, None]
    n = m.shape[0]
    with np.errstate(all="ignore"):
        for k in range(n):
            p = k + int(np.argmax(np.abs(m[k:, k])))
            if m[p, k] == 0:
                return None
            if p != k:
                m[[k, p]] = m[[p, k]]
                bb[[k, p]] = bb[[p, k]]
            f = m[k + 1:, k] / m[k, k]
            m[k + 1:, k + 1:] -= np.outer(f, m[k, k + 1:])
            bb[k + 1:] -= np.outer(f, bb[k])
        x = np.zeros_like(bb)
        for k in range(n - 1, -1, -1):
            x[k] = (bb[k] - m[k, k + 1:] @ x[k + 1:]) / m[k, k]
    return [x[:, j] for j in range(x.shape[1])]


def reference_solutions(a, rhs):
    """The solutions of a x = b for b in rhs in extended precision (None for
    a matrix singular in double): SciPy's splu in double on the matrix
    scaled by powers of two (exact where nothing underflows), three
    corrections with residuals in extended precision, the scales applied
    back in extended precision, so the solutions may lie beyond double. Of
    the scalings tried (none, rows then columns, columns then rows, Ruiz's)
    the one whose solutions have the smallest backward error wins; where
    none reaches full extended accuracy a small system is solved densely in
    extended precision."""
    best, best_err = None, math.inf
    for order in ("global", "cols", "rows", "ruiz"):
        xs = _solve_scaled(a, rhs, order)
        if xs is None:
            continue
        err = max(backward_error(a, x, b) for x, b in zip(xs, rhs))
        if best is None or err < best_err:
            best, best_err = xs, err
        if best_err <= 2.0**-60:
            break
    if best_err > 2.0**-60 and a.shape[0] <= 1200 and _WIDE:
        xs = _dense_extended(a, rhs)
        if xs is not None:
            err = max(_berr_wide(a, x, np.asarray(b)) for x, b in zip(xs, rhs))
            if err < best_err:
                best = xs
    return best


def reference_row(systems, dtype):
    """ref_max, ref_min (texts: they may lie beyond double) and ref_berr (the
    backward error of the reference rounded to `dtype`: what the type
    allows) of the systems (matrix, b) of one call."""
    xs = reference_solutions(systems[0][0], [b for _, b in systems])
    if xs is None:
        return dict(ref_max="singular", ref_min="", ref_berr=None)
    x = np.abs(np.concatenate(xs))
    if not np.all(np.isfinite(x)):
        return dict(ref_max="inf", ref_min="", ref_berr=None)
    nz = x[x > 0]
    fmt = lambda v: np.format_float_scientific(np.longdouble(v), precision=2, trim="-")  # noqa: E731
    with np.errstate(all="ignore"):
        rounded = [xi.astype(dtype) for xi in xs]
    berr = max(backward_error(a, xi, b) for (a, b), xi in zip(systems, rounded))
    return dict(ref_max=fmt(x.max()), ref_min=fmt(nz.min()) if nz.size else "0", ref_berr=berr)


def false_kind(row):
    """What a false success returned, and what the type allows: whether the
    exact solution overflows it, or rounded to it misses the bound too (for
    instance through subnormal entries), or fits it within the bound."""
    what = "non-finite" if row.get("nonfinite") else "outside the bound"
    ref = row.get("ref_max")
    if ref in ("singular", "inf", None, ""):
        return what + {"singular": ", singular in double", "inf": ", no reference"}.get(ref, "")
    if float(ref) > float(np.finfo(np.dtype(row["dtype"])).max):
        return what + ", the exact solution overflows the type"
    if row.get("ref_berr") is not None and row["ref_berr"] > row["bound"]:
        if float(row.get("ref_min") or 0) < float(np.finfo(np.dtype(row["dtype"])).smallest_normal):
            return what + ", the exact solution underflows the type (rounded, it misses the bound too)"
        return what + ", the exact solution rounded to the type misses the bound too"
    return what + ", the exact solution fits the type within the bound"


# ------------------------------------------------------------------ matrices

def lower(a):
    return canonical(sp.tril(a, format="csc"))


def args(a):
    return a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def symmetric_from_lower(a):
    lo = sp.tril(a, format="csc")
    return canonical(lo + sp.tril(lo, -1, format="csc").T)


def _path(k):
    return sp.diags([np.ones(k - 1), np.ones(k - 1)], [-1, 1], shape=(k, k))


@lru_cache(maxsize=None)
def lap2(k):
    """The 5-point Laplacian of a k x k grid (eigenvalues 4 - 2 cos a - 2 cos b)."""
    i = sp.identity(k)
    return canonical(4.0 * sp.identity(k * k) - sp.kron(_path(k), i) - sp.kron(i, _path(k)))


@lru_cache(maxsize=None)
def lap9(k):
    """The 9-point Laplacian 9 I - (I + S) x (I + S) of a k x k grid."""
    t = sp.identity(k) + _path(k)
    return canonical(9.0 * sp.identity(k * k) - sp.kron(t, t))


@lru_cache(maxsize=None)
def lap3(k):
    """The 7-point Laplacian of a k^3 grid."""
    i = sp.identity(k)
    s = _path(k)
    return canonical(6.0 * sp.identity(k**3) - sp.kron(sp.kron(s, i), i) - sp.kron(sp.kron(i, s), i)
                     - sp.kron(sp.kron(i, i), s))


def eigenvalue(stencil, k, idx):
    c = [math.cos(p * math.pi / (k + 1)) for p in idx]
    if stencil == "lap2":
        return 4 - 2 * c[0] - 2 * c[1]
    if stencil == "lap9":
        return 8 - 2 * c[0] - 2 * c[1] - 4 * c[0] * c[1]
    return 6 - 2 * c[0] - 2 * c[1] - 2 * c[2]


STENCILS = {"lap2": lap2, "lap9": lap9, "lap3": lap3}


@lru_cache(maxsize=None)
def convdiff(k, pe, scheme):
    """-Laplace(u) + pe w.grad(u) on a k x k grid, times h^2: a constant flow
    along (1, 0.5) with central differences, or a recirculating flow
    (sin(pi x) cos(pi y), -cos(pi x) sin(pi y)) with upwind differences."""
    h = 1.0 / (k + 1)
    ix, iy = np.meshgrid(np.arange(k), np.arange(k), indexing="ij")
    ix, iy = ix.ravel(order="F"), iy.ravel(order="F")
    node = ix + k * iy
    x, y = (ix + 1) * h, (iy + 1) * h
    if scheme == "central":
        wx, wy = np.ones(k * k), np.full(k * k, 0.5)
    else:
        wx, wy = np.sin(np.pi * x) * np.cos(np.pi * y), -np.cos(np.pi * x) * np.sin(np.pi * y)
    rows, cols, vals = [node], [node], [np.full(k * k, 4.0)]
    for dx, dy, w in ((1, 0, wx), (-1, 0, -wx), (0, 1, wy), (0, -1, -wy)):
        jx, jy = ix + dx, iy + dy
        inside = (jx >= 0) & (jx < k) & (jy >= 0) & (jy < k)
        if scheme == "central":
            v = -1.0 + pe * h * w / 2
        else:
            # Upwind: the neighbour against the flow carries the convection.
            v = -1.0 - pe * h * np.maximum(-w, 0.0)
            rows.append(node), cols.append(node), vals.append(pe * h * np.maximum(-w, 0.0))
        rows.append(node[inside]), cols.append((jx + k * jy)[inside]), vals.append(np.broadcast_to(v, (k * k,))[inside])
    return canonical(sp.coo_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                                   shape=(k * k, k * k)))


def random_unsymmetric(n, rng):
    """About four entries per column in [-1, 1] and a diagonal of magnitude
    1 to 3 with random signs: unsymmetric, moderately conditioned."""
    a = sp.random(n, n, density=min(1.0, 4.0 / n), random_state=rng, data_rvs=lambda c: rng.uniform(-1, 1, c))
    d = rng.choice([-1.0, 1.0], n) * rng.uniform(1.0, 3.0, n)
    return canonical(a + sp.diags(d))


@lru_cache(maxsize=None)
def fixed_random(n, seed):
    return random_unsymmetric(n, np.random.default_rng(seed))


@lru_cache(maxsize=None)
def growth_core(n, values):
    """1 on the diagonal, -1 below it, 1 in the last column: partial pivoting
    keeps every pivot and the last column doubles at each step."""
    w = np.eye(n) - np.tril(np.ones((n, n)), -1)
    w[:, -1] = 1.0
    if values == "phase":
        w = w * (0.6 + 0.8j)
    elif values == "imaglast":
        w = w.astype(np.complex128)
        w[:-1, -1] = 1j
    return canonical(w)


def growth(rng, n, layout, values):
    w = growth_core(n, values)
    if layout.startswith("embed"):
        # Inside a larger, well-conditioned sparse matrix, coupled both ways.
        m = 2 * n
        s = random_unsymmetric(m, rng) + 3.0 * sp.identity(m)
        c1 = sp.random(m, n, density=2.0 / m, random_state=rng, data_rvs=lambda c: 0.1 * rng.uniform(-1, 1, c))
        c2 = sp.random(n, m, density=2.0 / m, random_state=rng, data_rvs=lambda c: 0.1 * rng.uniform(-1, 1, c))
        w = canonical(sp.bmat([[s, c1], [c2, w]]))
        p = rng.permutation(m + n)
        w = canonical(w[p][:, p])
    if layout.endswith("perm"):
        w = canonical(w[rng.permutation(w.shape[0])][:, rng.permutation(w.shape[0])])
    return w


def saddle(rng, k, mfrac, kind, block, cplx):
    """[[K, B^T], [B, -block I]], K the 2D Laplacian of a k x k grid, B rows
    of three neighbouring grid points with random values; "rankdef" repeats
    (or negates) a quarter of the rows exactly, "neardep" makes a quarter of
    them the sum of two others plus a relative 1e-6."""
    n = k * k
    m = max(2, int(round(mfrac * n)))
    kk = lap2(k)
    if cplx:
        kk = kk + 1j * sp.diags(rng.uniform(0.1, 0.5, n))
    pts = rng.choice(n, m, replace=m > n)
    pattern = [sorted({int(p), int(min(p + 1, n - 1)), int(min(p + k, n - 1)), int(max(p - 1, 0))})[:3] for p in pts]
    vals = [rng.uniform(-1, 1, len(q)) + (1j * rng.uniform(-1, 1, len(q)) if cplx else 0) for q in pattern]
    rows = [dict(zip(q, v)) for q, v in zip(pattern, vals)]
    dep = rng.choice(m, max(1, m // 4), replace=False)
    for r in dep:
        a, c = rng.choice(m, 2, replace=False)
        if kind == "rankdef":
            rows[r] = {j: (-v if rng.random() < 0.5 else v) for j, v in rows[a].items()}
        elif kind == "neardep":
            new = dict(rows[a])
            for j, v in rows[c].items():
                new[j] = new.get(j, 0) + v
            rows[r] = {j: v * (1 + 1e-6 * rng.uniform(-1, 1)) for j, v in new.items()}
    ri = [i for i, row in enumerate(rows) for _ in row]
    ci = [j for row in rows for j in row]
    vi = [v for row in rows for v in row.values()]
    b = sp.coo_matrix((np.array(vi), (ri, ci)), shape=(m, n)).tocsc()
    c = -block * sp.identity(m) if block else None
    return canonical(sp.bmat([[kk, b.T], [b, c]]))


def scaled_base(rng, base):
    if base == "rand200":
        return fixed_random(200, 200)
    if base.startswith("convdiff"):
        return convdiff(int(base[8:]), 1e3, "central")
    if base == "lapspd20":
        return canonical(lap2(20) + 0.01 * sp.identity(400))
    if base == "saddle12":
        return saddle(np.random.default_rng(12), 12, 0.3, "full", 1e-3, False)
    raise ValueError(base)


def scaled(rng, base, how, r):
    """The base matrix with its rows, columns or both scaled by 10^k, k
    uniform in [-r, r] (both: [-r/2, r/2] each), symmetrically (D A D), or
    graded (10^k with k rising linearly from -r to r along the rows or
    columns)."""
    a = scaled_base(rng, base)
    n = a.shape[0]
    one = np.ones(n)
    if how == "row":
        dr, dc = 10.0 ** rng.uniform(-r, r, n), one
    elif how == "col":
        dr, dc = one, 10.0 ** rng.uniform(-r, r, n)
    elif how == "both":
        dr, dc = 10.0 ** rng.uniform(-r / 2, r / 2, n), 10.0 ** rng.uniform(-r / 2, r / 2, n)
    elif how == "sym":
        dr = 10.0 ** rng.uniform(-r / 2, r / 2, n)
        dc = dr
    elif how == "graded-row":
        dr, dc = 10.0 ** np.linspace(-r, r, n), one
    elif how == "graded-col":
        dr, dc = one, 10.0 ** np.linspace(-r, r, n)
    else:
        raise ValueError(how)
    out = canonical(sp.diags(dr) @ a @ sp.diags(dc))
    return symmetric_from_lower(out) if how == "sym" and _exactly_symmetric(a) else out


TINY_BASES = ("lap3x3", "lap5", "rand30", "growth20", "saddle4", "convdiff10")


@lru_cache(maxsize=None)
def tiny_base(base):
    if base == "lap3x3":
        return canonical(lap2(3) - 2.5 * sp.identity(9))
    if base == "lap5":
        return canonical(lap2(5) + 4.0 * sp.identity(25))
    if base == "rand30":
        return fixed_random(30, 30)
    if base == "growth20":
        return growth_core(20, "real")
    if base == "saddle4":
        return saddle(np.random.default_rng(4), 4, 0.5, "full", 0.0, False)
    if base == "convdiff10":
        return convdiff(10, 100.0, "central")
    raise ValueError(base)


def tiny(rng, base, mult):
    return canonical(tiny_base(base) * mult)


def bigsol(rng, structure, n, e):
    """Permuted (block) lower bidiagonal matrices whose solutions grow
    geometrically to about 10^e: unit diagonal (or well-conditioned 3 x 3
    diagonal blocks) and -g below it, plus a few small entries further
    below, rows and columns permuted."""
    if structure == "tri":
        g = 10.0 ** (e / n)
        rows, cols = [np.arange(n), np.arange(1, n)], [np.arange(n), np.arange(n - 1)]
        vals = [np.ones(n), -g * np.ones(n - 1)]
        extra = rng.integers(0, n, n // 10)
        far = extra + rng.integers(2, 10, extra.size)
        keep = far < n
        rows.append(far[keep]), cols.append(extra[keep]), vals.append(0.01 * rng.uniform(-1, 1, keep.sum()))
        a = sp.coo_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(n, n))
    else:
        nb = n // 3
        g = 10.0 ** (e / nb)
        blocks = [[None] * nb for _ in range(nb)]
        for i in range(nb):
            blocks[i][i] = sp.csr_matrix(np.eye(3) + 0.2 * rng.uniform(-1, 1, (3, 3)))
            if i:
                blocks[i][i - 1] = sp.csr_matrix(-g * (np.eye(3) + 0.1 * rng.uniform(-1, 1, (3, 3))))
        a = sp.bmat(blocks)
        n = 3 * nb
    return canonical(canonical(a)[rng.permutation(n)][:, rng.permutation(n)])


def indef(rng, stencil, k, shift_re, shift_im):
    a = STENCILS[stencil](k)
    s = complex(shift_re, shift_im) if shift_im else shift_re
    return canonical(a - s * sp.identity(a.shape[0]))


DRIFT_BASES = {
    "lap2-70-3": lambda: canonical(lap2(70) - 3.0 * sp.identity(4900)),
    "lap2-30-2.5": lambda: canonical(lap2(30) - 2.5 * sp.identity(900)),
    "lap3-12-6": lambda: canonical(lap3(12) - 6.0 * sp.identity(12**3)),
    "lap3-22-6": lambda: canonical(lap3(22) - 6.0 * sp.identity(22**3)),
    "convup-40": lambda: convdiff(40, 3e3, "upwind"),
    "convup-150": lambda: convdiff(150, 1e4, "upwind"),
    "saddle16": lambda: saddle(np.random.default_rng(16), 16, 0.3, "rankdef", 1e-3, False),
    "rand300": lambda: fixed_random(300, 300),
}


def drift_base(rng, base):
    return DRIFT_BASES[base]()


@lru_cache(maxsize=None)
def real_matrix(name):
    return read(name)


def real(rng, name, variant):
    a = real_matrix(name)
    n = a.shape[0]
    if variant == "diag001i":
        return canonical(a + 0.01j * sp.identity(n))
    if variant.startswith("row"):
        return canonical(sp.diags(10.0 ** rng.uniform(-int(variant[3:]), int(variant[3:]), n)) @ a)
    if variant.startswith("col"):
        return canonical(a @ sp.diags(10.0 ** rng.uniform(-int(variant[3:]), int(variant[3:]), n)))
    return a


@lru_cache(maxsize=None)
def ldu(n, seed):
    """L D U with unit triangular L and U of about three random entries per
    column and a diagonal D of magnitudes 1e-6 to 1 with random signs:
    moderately conditioned (cond_1 about 1e7) with small pivots in place."""
    rng = np.random.default_rng(seed)
    def part():
        return sp.random(n, n, density=3.0 / n, random_state=rng, data_rvs=lambda c: rng.uniform(-1, 1, c))

    low, up = sp.identity(n) + sp.tril(part(), -1), sp.identity(n) + sp.triu(part(), 1)
    d = rng.choice([-1.0, 1.0], n) * 10.0 ** rng.uniform(-6, 0, n)
    return canonical(low @ sp.diags(d) @ up)


RHS_BASES = ("rand300", "lap40", "bcsstk15", "growth60", "growth300", "saddle16", "convdiff20", "west0479",
             "rand200both", "ldu300")


def rhs_base(rng, base, cplx, r):
    """The matrices of the hostile right-hand sides: well-conditioned random
    (n = 300), the 40^2 Laplacian - 1.3 I (indefinite), bcsstk15, the growth
    matrix (n = 60), a saddle point, a convection-dominated grid, west0479,
    a random matrix with rows and columns scaled by 10^k (k in [-r/2, r/2])
    and a random L D U with small pivots. No route solves the growth matrix
    of n = 300 for a normal right-hand side (nor factors it in single
    precision)."""
    if base == "rand300":
        return fixed_random(300, 300)
    if base == "lap40":
        return canonical(lap2(40) - 1.3 * sp.identity(1600))
    if base in ("bcsstk15", "west0479"):
        return real_matrix(base)
    if base.startswith("growth"):
        return growth_core(int(base[6:]), "real")
    if base == "saddle16":
        return saddle(np.random.default_rng(16), 16, 0.3, "full", 1e-3, cplx)
    if base == "convdiff20":
        return convdiff(20, 1e3, "central")
    if base == "rand200both":
        return scaled(np.random.default_rng(200), "rand200", "both", r)
    if base == "ldu300":
        return ldu(300, 301)
    raise ValueError(base)


def arrowhead(n, seed):
    """One full row and column with a zero corner, a body diagonal of
    10^U(-12, 0) with random signs and sparse coupling (cond_1 about 1e40):
    static pivoting keeps the tiny diagonal pivots, and a random b has a
    solution so large that its normwise backward error says nothing of the
    factor."""
    rng = np.random.default_rng(seed)
    a = sp.lil_matrix((n, n))
    a.setdiag(rng.choice([-1.0, 1.0], n) * 10.0 ** rng.uniform(-12, 0, n))
    a[0, 1:] = rng.standard_normal(n - 1)
    a[1:, 0] = rng.standard_normal(n - 1).reshape(-1, 1)
    a[0, 0] = 0
    c = (sp.random(n, n, density=2.0 / n, random_state=rng) * 1e-3).tolil()
    c[0, :] = 0
    c[:, 0] = 0
    return canonical(a + c)


VERDICT_BASES = ("growth60", "arrow500", "ldu300", "lap40", "rand300", "saddle16")


def verdict_base(rng, base, cplx):
    """The matrices of the benign first right-hand sides and of the pivot
    floors: the growth matrix (n = 60), the arrowhead (n = 500), a random
    L D U with small pivots, the indefinite 40^2 Laplacian, a
    well-conditioned random matrix and a saddle point."""
    if base == "arrow500":
        return arrowhead(500, 500)
    return rhs_base(rng, base, cplx, 0)


ENDS_BASES = ("lap8hi", "lap8lo", "lap8", "rand300", "ldu300", "growth60")


def ends_base(rng, base, single_type):
    """The 8 x 8 grid's Laplacian + 0.5 I scaled up (1e150; single: 1e30),
    down (1e-150; 1e-30) or not, and three matrices of the rhs family."""
    if base.startswith("lap8"):
        a = canonical(lap2(8) + 0.5 * sp.identity(64))
        scale = {"lap8hi": 1e30 if single_type else 1e150, "lap8lo": 1e-30 if single_type else 1e-150}.get(base, 1.0)
        return canonical(a * scale)
    return rhs_base(rng, base, False, 0)


def matched_block(n, j):
    """The identity with a zero-diagonal 2x2 block at rows 0-1 (so the LU
    analysis matches and scales) and, at p = 2, i = 3 and column j, a tiny
    pivot whose row and column carry entries near 1, with an explicit zero
    stored at (i, j): every scaled entry of the block is 1, while in the
    matrix's own units L U holds entries near 1e7 where A holds 0."""
    p, i = 2, 3
    entries = [(k, k, 1.0) for k in range(4, n) if k != j] + [(0, 1, 1.0), (1, 0, 1.0)]
    entries += [(p, p, 1.37e-7), (p, j, 1.23), (i, p, 0.91), (i, i, 1.11), (j, j, 0.87), (i, j, 0.0)]
    r, c, v = zip(*entries)
    return canonical(sp.csc_matrix((np.array(v), (np.array(r), np.array(c))), shape=(n, n)))


PIVOT_BASES = ("block5", "block14", "block30", "block39", "gridblock", "rand150far")


def pivot_base(rng, base, cplx):
    """Factors whose growth shows only in the matrix's own units, not in its
    scaled one's: the matched block (n = 40) with its column j, the block
    beside the 30 x 30 grid Laplacian, and a random dense 150 x 150 matrix
    of entries 10^u, u uniform in [-12, 12]."""
    if base.startswith("block"):
        return matched_block(40, int(base[5:]))
    if base == "gridblock":
        return canonical(sp.block_diag((lap2(30), matched_block(40, 14))))
    a = canonical(sp.csc_matrix(rng.standard_normal((150, 150)) * 10.0 ** rng.uniform(-12, 12, (150, 150))))
    return canonical(a * (0.6 + 0.8j)) if cplx else a


# The "proof" family: what a factor's figure proves, at scales far from 1.
# nearE: 10^E [[1, 1], [1, 1 + 1e-7]] (1e-3 in single precision), a sound
# pivot that a force-accept floor taken from the caller's values lifted;
# gridE: the 5 x 5 grid Laplacian times 10^E, all of whose scaled pivots
# such a floor lifted; pairE: [[1, 1], [1, 1 + 1e-12]] (1e-6) beside a grid,
# times 10^E, whose pivot static pivoting lifts (LDL^T; a factor of a nearby
# matrix, never proven) and force_accept keeps; mixE: the shifted grid
# times 10^E, factored in single precision (factor_dtype), its entries below
# float32's normal range (E = -44) or its solutions there (right-hand sides
# scaled down, see _proof_cases).
PROOF_BASES = ("near8", "near12", "near16", "near-8", "near-12", "near-16", "grid16", "grid-16", "pair8", "pair-16",
               "mix-44", "mix-41", "mix25", "mix30", "mix-20")


def proof_base(rng, base, cplx, single_type=False):
    kind, e = re.fullmatch(r"([a-z]+)(-?\d+)", base).groups()
    scale = 10.0 ** int(e)
    if kind == "near":
        a = sp.csc_matrix(np.array([[1.0, 1.0], [1.0, 1.0 + (1e-3 if single_type else 1e-7)]]))
    elif kind == "grid":
        a = lap2(5)
    elif kind == "pair":
        block = np.array([[1.0, 1.0], [1.0, 1.0 + (1e-6 if single_type else 1e-12)]])
        a = sp.block_diag((block, lap2(4) + 0.5 * sp.identity(16)))
    else:
        a = lap2(5) + 0.5 * sp.identity(25)
    a = canonical(sp.csc_matrix(a) * scale)
    return canonical(a * (0.6 + 0.8j)) if cplx else a


GENERATORS = {"growth": growth, "saddle": saddle, "scaled": scaled, "tiny": tiny, "bigsol": bigsol,
              "indef": indef, "drift": drift_base, "real": real, "rhs": rhs_base, "benign": verdict_base,
              "floor": verdict_base, "ends": ends_base, "pivot": pivot_base, "proof": proof_base}

# Hostile right-hand sides, each given as a later call and as a first one:
# normal (another random b), graded (x with entries 1e-12 to 1), unit (b a
# unit vector), sparse (b with three unit entries; a few random entries),
# big (x near the top of the type's range), low (x just above its normal
# range) and sub (x in its subnormal range, half the digits left).
HOSTILE = ("normal", "graded", "unit", "sparse", "big", "low", "sub")
# (And, for the "pivot" family alone, ax: b = A x for a standard normal x;
# for the "proof" family alone, e-E: a normal b times 10^-E.)
# Right-hand sides at the ends of the range themselves (the "ends" family):
# b subnormal (half the digits left), b just above the normal range, b near
# the top of the range.
B_ENDS = ("bsub", "btiny", "btop")
# Benign first right-hand sides (the "benign" family): zeros, A e_1 (solved
# exactly by any factor of A), and a normal one, whose solution a nearly
# singular matrix makes so large that its normwise measure says nothing.
FIRST = ("zero", "e1", "normal")


def _apply(a, x, dtype):
    """a @ x in extended precision, rounded to dtype."""
    wide = np.clongdouble if np.iscomplexobj(a.data) or np.iscomplexobj(x) else np.longdouble
    aw = sp.csc_matrix((a.data.astype(wide), a.indices, a.indptr), shape=a.shape)
    with np.errstate(over="ignore", under="ignore"):
        b = (aw @ np.asarray(x).astype(wide)).astype(dtype)
    assert np.all(np.isfinite(b))
    return b


def hostile_rhs(kind, a, dtype, rng, which=0):
    """One right-hand side of `kind` for the matrix a (its transpose for
    solve_transpose) in dtype; `which` tells the first column of a block (0)
    from the others."""
    n = a.shape[0]
    cplx = is_complex(dtype)
    info = np.finfo(np.dtype(dtype))

    def signs(m):
        return rng.choice([-1.0, 1.0], m)

    def parts(scale):
        # Real and imaginary parts of magnitude 1 to 2 times scale (exact
        # powers of two), so none leaves the range the scale picks.
        one = lambda: np.ldexp(signs(n) * rng.uniform(1, 2, n), scale)  # noqa: E731
        return one() + 1j * one() if cplx else one()

    if kind == "normal":
        b = rng.standard_normal(n) + (1j * rng.standard_normal(n) if cplx else 0)
        return b.astype(dtype)
    if kind.startswith("e-"):
        # A normal b times 10^-E (the "proof" family's mix bases).
        b = (rng.standard_normal(n) + (1j * rng.standard_normal(n) if cplx else 0)) * 10.0 ** int(kind[1:])
        return b.astype(dtype)
    if kind == "ax":
        x = rng.standard_normal(n) + (1j * rng.standard_normal(n) if cplx else 0)
        return _apply(a, x.astype(dtype), dtype)
    if kind in B_ENDS:
        scale = {"bsub": info.minexp - info.nmant // 2, "btiny": info.minexp, "btop": info.maxexp - 4}[kind]
        with np.errstate(under="ignore"):
            return parts(scale).astype(dtype)
    if kind in ("unit", "sparse"):
        b = np.zeros(n, dtype)
        if kind == "unit":
            b[rng.integers(n)] = 1
        elif which == 0:
            b[rng.choice(n, 3, replace=False)] = 1
        else:
            at = rng.choice(n, 5, replace=False)
            b[at] = signs(5) * rng.uniform(0.5, 2, 5) * (np.exp(2j * np.pi * rng.random(5)) if cplx else 1)
        return b
    if kind == "graded":
        mag = 10.0 ** rng.permutation(np.linspace(-12, 0, n))
        x = mag * (np.exp(2j * np.pi * rng.random(n)) if cplx else signs(n))
    elif kind == "big":
        # |b| stays below max / 8: |x_j| < 3 s and the rows and columns of
        # |a| sum to at most `top`.
        m = abs(sp.csc_matrix(a, dtype=np.complex128 if cplx else np.float64))
        top = max(np.asarray(m.sum(axis=0)).max(), np.asarray(m.sum(axis=1)).max(), 1.0)
        x = parts(int(np.floor(np.log2(float(info.max) / (32 * top)))))
    elif kind == "low":
        x = parts(info.minexp + 2)
    elif kind == "sub":
        x = parts(info.minexp - info.nmant // 2)
    else:
        raise ValueError(kind)
    with np.errstate(under="ignore"):
        x = x.astype(dtype)
    return _apply(a, x, dtype)


def _exactly_symmetric(a):
    d = canonical(a - a.T)
    return d.nnz == 0 or not np.any(d.data)


# ------------------------------------------------------------------ cases

@dataclass(frozen=True)
class Case:
    family: str
    name: str
    dtype: str
    params: tuple  # (key, value) pairs for the family's generator
    seed: int
    rhs_scale: float = 1.0
    drift: tuple = ()  # (relative noise, number of value sets) for refactor sequences
    hostile: str = ""  # the kind of the later and fresh calls' right-hand sides (HOSTILE)
    first: str = ""  # the kind of the first calls' right-hand sides (FIRST; default normal)
    factor_kw: tuple = ()  # (key, value) pairs of lu_factor, ldlt_factor and auto_factor

    def calls(self):
        return ALL_CALLS if self.hostile else CALLS

    def matrix(self):
        """The true values in the case's scalar type (finite, canonical)."""
        a = GENERATORS[self.family](np.random.default_rng(self.seed), **dict(self.params))
        if not is_complex(self.dtype) and np.iscomplexobj(a.data):
            raise ValueError(f"{self.name}: complex values for a real type")
        with np.errstate(over="ignore", under="ignore"):
            a = canonical(a, np.dtype(self.dtype))
        if not np.all(np.isfinite(a.data)):
            raise ValueError(f"{self.name}: values beyond the type's range")
        return a

    def value_steps(self, a):
        """The value sets factored in turn: for a drift case the true values
        times (1 + e u) with fresh noise u in [-1, 1] (symmetric where the
        values are), the last set the true values; else the true values."""
        if not self.drift:
            return [a]
        e, count = self.drift
        rng = np.random.default_rng(self.seed + 1)
        sym = _exactly_symmetric(a)
        steps = []
        for _ in range(count - 1):
            u = sp.csc_matrix((rng.uniform(-1, 1, a.nnz), a.indices, a.indptr), shape=a.shape)
            if sym:
                u = symmetric_from_lower(u)
            assert np.array_equal(u.indptr, a.indptr) and np.array_equal(u.indices, a.indices)
            v = a.copy()
            v.data = (a.data * (1 + e * u.data)).astype(a.dtype)
            steps.append(v)
        return steps + [a]

    def rhs(self, n, cols=None):
        rng = np.random.default_rng(self.seed + 2 + (cols or 0))
        shape = (n,) if cols is None else (n, cols)
        if self.rhs_scale == 1.0:
            b = rng.standard_normal(shape) + (1j * rng.standard_normal(shape) if is_complex(self.dtype) else 0)
        else:
            b = rng.uniform(-1, 1, shape) + (1j * rng.uniform(-1, 1, shape) if is_complex(self.dtype) else 0)
            b = b * self.rhs_scale
        with np.errstate(over="ignore", under="ignore"):
            b = b.astype(self.dtype)
        assert np.all(np.isfinite(b))
        return b

    def first_rhs(self, a, cols=None):
        """The right-hand side of the first calls (a block of `cols`
        columns): of the case's FIRST kind, else normal (rhs)."""
        n = a.shape[0]
        if self.first in ("", "normal"):
            return self.rhs(n, cols)
        k = 1 if cols is None else cols
        if self.first == "zero":
            b = np.zeros((n, k), self.dtype)
        else:
            e = np.zeros((n, k), self.dtype)
            e[np.arange(k), np.arange(k)] = 1
            b = np.column_stack([_apply(a, e[:, j], self.dtype) for j in range(k)])
        return b[:, 0] if cols is None else b

    def hostile_block(self, a, at):
        """The right-hand sides of the later and fresh calls: "h" (a's,
        hostile), "h2" (another of the same kind), "ht" (the transpose's),
        "g" (a normal one) and "nan" and "inf" (normal ones with one entry
        NaN or inf)."""
        rng = np.random.default_rng(self.seed + 7)
        n = a.shape[0]
        out = dict(h=hostile_rhs(self.hostile, a, self.dtype, rng), h2=hostile_rhs(self.hostile, a, self.dtype, rng, 1),
                   ht=hostile_rhs(self.hostile, at, self.dtype, rng), g=hostile_rhs("normal", a, self.dtype, rng))
        for bad in ("nan", "inf"):
            v = hostile_rhs("normal", a, self.dtype, rng)
            v[rng.integers(n)] = float(bad)
            out[bad] = v
        return out


def _rhs_scale(rng, dtype, share=0.4):
    if rng.random() >= share:
        return 1.0
    lo, hi = (-40, 38) if single(dtype) else (-300, 300)
    return float(10.0 ** round(rng.uniform(lo, hi), 1))


def _growth_cases(rng):
    for n in (20, 30, 40, 50, 60, 70, 80):
        for layout in ("plain", "perm", "embed", "embed-perm"):
            for dtype in DTYPES:
                for values in ("real", "phase", "imaglast") if is_complex(dtype) else ("real",):
                    for r in range(2 if values == "real" else 1):
                        yield dict(name=f"n{n}-{layout}-{values}-r{r}", dtype=dtype,
                                   params=dict(n=n, layout=layout, values=values),
                                   rhs_scale=1.0 if r == 0 else _rhs_scale(rng, dtype, 1.0))


def _saddle_cases(rng):
    for dtype in DTYPES:
        for kind in ("full", "rankdef", "neardep"):
            for block in (0.0, 1e-3, 1e-8):
                for i, k in enumerate((10, 16, 22, 28, 34, 40)):
                    mfrac = (0.1, 0.3, 0.5)[(i + len(kind)) % 3]
                    yield dict(name=f"k{k}-m{mfrac}-{kind}-c{block:g}", dtype=dtype,
                               params=dict(k=k, mfrac=mfrac, kind=kind, block=block, cplx=is_complex(dtype)),
                               rhs_scale=_rhs_scale(rng, dtype, 0.25))
    # A large grid with many dependent constraints and a -1e-3 block.
    for dtype in ("float32", "complex64", "float64"):
        yield dict(name="k130-m0.05-rankdef-c0.001", dtype=dtype,
                   params=dict(k=130, mfrac=0.05, kind="rankdef", block=1e-3, cplx=is_complex(dtype)))


def _scaled_cases(rng):
    for base in ("rand200", "convdiff20", "convdiff50", "lapspd20", "saddle12"):
        for how in ("row", "col", "both", "sym", "graded-row", "graded-col"):
            for dtype in DTYPES:
                levels = (5, 17, 30) if single(dtype) else (20, 150, 300)
                for r in levels:
                    if how in ("both", "sym") and r == levels[-1]:
                        r = 2 * levels[-2] if single(dtype) else 300
                    yield dict(name=f"{base}-{how}-{r}", dtype=dtype, params=dict(base=base, how=how, r=r),
                               rhs_scale=_rhs_scale(rng, dtype, 0.3))
    # The convection-diffusion grid with its columns scaled, several draws.
    for s in range(6):
        yield dict(name=f"convdiff50-col-150-s{s}", dtype="float64",
                   params=dict(base="convdiff50", how="col", r=150))


def _tiny_cases(rng):
    mults = {False: ("1e-320", "1e-315", "1e-310", "1e-305", "1e300", "1e305", "2e307"),
             True: ("1e-42", "1e-40", "1e-38", "1e-36", "1e35", "1e36", "4e37")}
    for base in TINY_BASES:
        for dtype in DTYPES:
            for m in mults[single(dtype)]:
                for rhs in ("unit", "match"):
                    yield dict(name=f"{base}-x{m}-b{rhs}", dtype=dtype, params=dict(base=base, mult=float(m)),
                               rhs_scale=1.0 if rhs == "unit" else float(m))


def _bigsol_cases(rng):
    exps = {True: (20, 30, 36, 38, 40, 45, 57, 74), False: (280, 300, 305, 308, 320)}
    for dtype in DTYPES:
        for e in exps[single(dtype)]:
            for structure in ("tri", "blocktri"):
                for i, n in enumerate((200, 1000, 3000)):
                    if (e + i) % 3 == 2:
                        continue
                    yield dict(name=f"{structure}-n{n}-e{e}", dtype=dtype,
                               params=dict(structure=structure, n=n, e=e))


def _indef_cases(rng):
    grids = [("lap2", 20), ("lap2", 30), ("lap2", 40), ("lap2", 60), ("lap9", 20), ("lap9", 30),
             ("lap3", 8), ("lap3", 10), ("lap3", 12), ("lap3", 15)]
    top = {"lap2": 8, "lap9": 12, "lap3": 12}
    for stencil, k in grids:
        dims = 3 if stencil == "lap3" else 2
        for dtype in DTYPES:
            for s in range(1, top[stencil]):
                yield dict(name=f"{stencil}-{k}-s{s}", dtype=dtype,
                           params=dict(stencil=stencil, k=k, shift_re=float(s), shift_im=0.0),
                           rhs_scale=_rhs_scale(rng, dtype, 0.15))
            deltas = (1e-6, 1e-9) + ((1e-9j, 1e-6j) if is_complex(dtype) else ())
            for j in range(3):
                idx = tuple(int(v) for v in rng.integers(1, k + 1, dims))
                lam = eigenvalue(stencil, k, idx)
                for d in deltas:
                    shift = complex(lam + d)
                    at = f"{'.'.join(map(str, idx))}{'+' if d.real else '+i'}{abs(d):g}"
                    yield dict(name=f"{stencil}-{k}-eig{j}-{at}", dtype=dtype,
                               params=dict(stencil=stencil, k=k, shift_re=shift.real, shift_im=shift.imag))
    # The large 3D grid: a few shifts in double.
    for dtype in ("float64", "complex128"):
        for s in (2.0, 3.0, 4.5, 6.0):
            yield dict(name=f"lap3-22-s{s:g}", dtype=dtype, params=dict(stencil="lap3", k=22, shift_re=s, shift_im=0.0))
    # The 60^2 grid at an eigenvalue plus 1e-9 i, several eigenvalues.
    for j in range(4):
        idx = tuple(int(v) for v in rng.integers(5, 56, 2))
        lam = eigenvalue("lap2", 60, idx)
        yield dict(name=f"lap2-60-eigx{j}-{idx[0]}.{idx[1]}+i1e-09", dtype="complex128",
                   params=dict(stencil="lap2", k=60, shift_re=lam, shift_im=1e-9))


def _drift_cases(rng):
    bases = ("lap2-70-3", "lap2-30-2.5", "lap3-12-6", "convup-40", "saddle16", "rand300")
    for base in bases:
        for dtype in DTYPES:
            for e in (1e-4, 1e-2, 0.1, 0.5):
                for count in (2, 3):
                    yield dict(name=f"{base}-e{e:g}-x{count}", dtype=dtype, params=dict(base=base), drift=(e, count))
    for e in (0.1, 0.5):
        yield dict(name=f"lap3-22-6-e{e:g}-x2", dtype="float64", params=dict(base="lap3-22-6"), drift=(e, 2))
    for dtype in ("float32", "complex64"):
        yield dict(name="convup-150-e0.1-x2", dtype=dtype, params=dict(base="convup-150"), drift=(0.1, 2))


def _real_cases(rng):
    for name in ("west0479", "mahindas", "bcsstk15"):
        for dtype in DTYPES:
            variants = ["plain", "row10", "col10"] + (["row50", "col50"] if not single(dtype) else [])
            if is_complex(dtype):
                variants.append("diag001i")
            for v in variants:
                for r in range(2):
                    yield dict(name=f"{name}-{v}-r{r}", dtype=dtype, params=dict(name=name, variant=v),
                               rhs_scale=1.0 if r == 0 else _rhs_scale(rng, dtype, 1.0))


def _rhs_cases(rng):
    for base in RHS_BASES:
        for dtype in DTYPES:
            for kind in HOSTILE:
                yield dict(name=f"{base}-{kind}", dtype=dtype,
                           params=dict(base=base, cplx=is_complex(dtype), r=8 if single(dtype) else 30),
                           hostile=kind)


def _benign_cases(rng):
    # Benign first calls, then hostile later ones; growth forced through
    # (force_accept) on the matrices whose factors grow or keep tiny pivots.
    for base in VERDICT_BASES:
        for dtype in DTYPES:
            for first in FIRST:
                for kind in ("graded", "normal"):
                    for kw in ((), (("force_accept", True),)) if base in ("growth60", "arrow500", "ldu300") else ((),):
                        tag = "-fa" if kw else ""
                        yield dict(name=f"{base}-{first}-{kind}{tag}", dtype=dtype,
                                   params=dict(base=base, cplx=is_complex(dtype)), hostile=kind, first=first,
                                   factor_kw=kw)


def _pivot_cases(rng):
    # First calls that tell nothing (zeros, A e_1, a normal b), then later
    # solves of b = A x, x standard normal, on factors whose growth only the
    # matrix's own units show.
    for base in PIVOT_BASES:
        for dtype in DTYPES:
            for first in FIRST:
                yield dict(name=f"{base}-{first}", dtype=dtype, params=dict(base=base, cplx=is_complex(dtype)),
                           hostile="ax", first=first)


def _proof_cases(rng):
    # force_accept on the near, grid and pair bases (LU and LDL^T; KLU and
    # the automatic path factor them as they would); a single-precision
    # factor of double data on the mix bases, with right-hand sides whose
    # solutions (or themselves) leave float32's normal range.
    small = {"mix25": -18, "mix30": -12, "mix-20": -60}
    for base in PROOF_BASES:
        for dtype in DTYPES:
            if base.startswith("mix"):
                if single(dtype):
                    continue
                kw = (("factor_dtype", "complex64" if is_complex(dtype) else "float32"),)
            else:
                kw = (("force_accept", True),)
            e = small.get(base)
            yield dict(name=base, dtype=dtype, params=dict(base=base, cplx=is_complex(dtype), single_type=single(dtype)),
                       factor_kw=kw,
                       rhs_scale=10.0**e if e else 1.0, hostile=f"e{e}" if e else "normal")


def _floor_cases(rng):
    # An explicit pivot floor (preconditioner=) on every route that takes
    # one; a factor that lifted pivots to it claims nothing, any other keeps
    # the promise.
    for base in VERDICT_BASES:
        for dtype in DTYPES:
            for p in (0.0, 1e-8, 1e308):
                yield dict(name=f"{base}-p{p:g}", dtype=dtype, params=dict(base=base, cplx=is_complex(dtype)),
                           hostile="graded", factor_kw=(("preconditioner", p),))


def _ends_cases(rng):
    # Right-hand sides and solutions at both ends of the range as later calls.
    for base in ENDS_BASES:
        for dtype in DTYPES:
            for kind in B_ENDS + ("sub", "low", "big"):
                yield dict(name=f"{base}-{kind}", dtype=dtype, params=dict(base=base, single_type=single(dtype)),
                           hostile=kind)


FAMILIES = {"growth": _growth_cases, "saddle": _saddle_cases, "scaled": _scaled_cases, "tiny": _tiny_cases,
            "bigsol": _bigsol_cases, "indef": _indef_cases, "drift": _drift_cases, "real": _real_cases,
            "rhs": _rhs_cases, "benign": _benign_cases, "floor": _floor_cases, "ends": _ends_cases,
            "pivot": _pivot_cases, "proof": _proof_cases}


def all_cases(seed=0, families=None):
    """Every case of the sweep, in a fixed order; the seed moves every random
    choice (scales, permutations, right-hand sides, eigenvalues picked)."""
    out = []
    for fi, (family, gen) in enumerate(FAMILIES.items()):
        if families and family not in families:
            continue
        rng = np.random.default_rng([seed, fi])
        for i, c in enumerate(gen(rng)):
            params = tuple(sorted(c["params"].items()))
            out.append(Case(family, f"{family}/{c['name']}/{c['dtype']}", c["dtype"], params,
                            seed=int(np.random.default_rng([seed, fi, i]).integers(2**31)),
                            rhs_scale=c.get("rhs_scale", 1.0), drift=c.get("drift", ()),
                            hostile=c.get("hostile", ""), first=c.get("first", ""),
                            factor_kw=c.get("factor_kw", ())))
    names = [c.name for c in out]
    assert len(set(names)) == len(names), "case names repeat"
    return out


# ------------------------------------------------------------------ running

STRUCTURALLY_SINGULAR = "matrix is structurally singular (incomplete column-row matching): "


def structurally_singular(a):
    """Whether the pattern of `a` (its stored entries) has no perfect
    column-row matching."""
    pattern = sp.csr_matrix((np.ones(a.nnz), a.indices, a.indptr), shape=a.shape)
    return bool(np.any(csgraph.maximum_bipartite_matching(pattern, perm_type="column") < 0))


def _readable(e):
    text = str(e)
    return len(text.strip()) >= 8 and all(ch.isprintable() or ch in "\n\t" for ch in text)


def _fmt(v):
    return "" if v is None else f"{v:.3g}"


def _below_normal(v):
    """Whether v (finite) holds a real or imaginary part below the normal
    range of its type."""
    low = np.finfo(v.dtype).smallest_normal
    parts = (v.real, v.imag) if np.iscomplexobj(v) else (v,)
    return any(bool(np.any((p != 0) & (np.abs(p) < low))) for p in parts)


def _outside_normal(v):
    """Whether v (finite) holds a nonzero part below the normal range of its
    type."""
    return _below_normal(np.asarray(v))


def reached(row):
    """Whether a row returned a solution whose sparse backward error (every
    column with a finite right-hand side) is within the bound."""
    return row["outcome"] == "ok" and row.get("sparse_berr") is not None and row["sparse_berr"] <= row["bound"]


class _Runner:
    """Runs one case, row by row. `begin(route, step, what)` is told before
    every factorization, refactor or call (a crash inside the automatic
    path's check of its backends belongs to the automatic call checked; a
    crash factoring a fresh handle to the call it is for); `emit` receives
    every row, a backend's refusal once every route has run (it may be
    another route's to solve). A failed refactor keeps the handle (its next
    refactor may succeed); a failed factorization leaves none, and the next
    value set is factored afresh. Calls in `skip` are not run, so a later
    call whose first calls were skipped runs as a first call."""

    def __init__(self, case, skip, begin, emit):
        self.case, self.skip, self.begin, self.emit = case, set(skip), begin, emit
        self.a = case.matrix()
        self.n = self.a.shape[0]
        self.steps = case.value_steps(self.a)
        self.sym = _exactly_symmetric(self.a)
        self.b = case.first_rhs(self.a)
        self.bt = case.first_rhs(canonical(self.a.T)) if case.first == "e1" else self.b
        self.bb = case.first_rhs(self.a, cols=2 + case.seed % 2)
        self.normal_b = case.rhs(self.n)
        self.bound = BOUND[case.dtype]
        # A single-precision factor of double data (lu and ldlt take
        # factor_dtype; klu and auto factor in the data's type) promises
        # single precision's bound.
        low = dict(case.factor_kw).get("factor_dtype")
        self.low_bound = BOUND[low] if low else self.bound
        self.calls = case.calls()
        self.transposed = {}  # step -> the transpose of its values
        self.hostile = case.hostile_block(self.a, self._t(len(self.steps) - 1)) if case.hostile else None
        self.rows = {}  # (route, step, call) -> row, for the checks of refusals
        self.held = []  # backends' refusals, emitted when every route has run
        self.fresh = {}  # (backend, step) -> handle or exception
        self.refs = {}  # (step, call) -> the exact solution's figures, for false successes
        self.modes = {}  # (route, step, handle, transpose) -> whether later calls check every column

    def _bound(self, route):
        return self.low_bound if route in ("lu", "ldlt") else self.bound

    def routes(self):
        return [r for r in ROUTES if r != "ldlt" or self.sym]

    def _t(self, step):
        if step not in self.transposed:
            self.transposed[step] = canonical(self.steps[step].T)
        return self.transposed[step]

    # ---- factor handles

    def _factor(self, route, a):
        kw = dict(self.case.factor_kw)
        if route == "lu":
            return tovik.lu_factor(*args(a), threads=1, **kw)
        if route == "ldlt":
            return tovik.ldlt_factor(*args(lower(a)), threads=1, **kw)
        if route == "klu":
            return tovik.klu_factor(*args(a), parallel=False)
        return tovik.auto_factor(*args(a), threads=1, klu_settings=tovik.KluSettings(parallel=False), **kw)

    def _claims_nothing(self, handle):
        """Whether the handle's factor lifted pivots to the caller's explicit
        floor: a preconditioner, whose solves promise nothing."""
        if dict(self.case.factor_kw).get("preconditioner") is None:
            return False
        try:
            return handle.n_perturbed > 0
        except Exception:  # noqa: BLE001
            return False

    def _stage(self, route, step, handle, state):
        """Factor (or refactor) the values of `step` on `route`; returns the
        handle, or raises."""
        a = self.steps[step]
        if route in ("lu", "ldlt"):
            if not self.case.drift:
                return self._factor(route, a)
            if state.get("analysis") is None:
                state["analysis"] = (tovik.analyze_ldlt(*args(lower(a)), threads=1) if route == "ldlt"
                                     else tovik.analyze_lu(*args(a), threads=1))
            return state["analysis"].factor((lower(a) if route == "ldlt" else a).data)
        if handle is None:
            return self._factor(route, a)
        handle.refactor(a.data)
        return handle

    # ---- calls

    def _systems(self, call, step):
        """The right-hand side of `call` (a vector or a block) and its
        systems, one (matrix, column) per column."""
        a, hb = self.steps[step], self.hostile
        if call in ("solve", "solve_transpose", "solve_many"):
            b = self.bb if call == "solve_many" else self.bt if call == "solve_transpose" else self.b
        elif call.endswith("_solve"):
            b = hb["h"]
        elif call.endswith("_solve_transpose"):
            b = hb["ht"]
        elif call.endswith("_many"):
            b = np.column_stack([hb["h"], hb["h2"], hb["g"]])
        else:
            # The hostile column beside a NaN column, a normal one and an
            # inf column.
            b = np.column_stack([hb["h"], hb["nan"], hb["g"], hb["inf"]])
        m = self._t(step) if call.endswith("solve_transpose") else a
        return b, [(m, b)] if b.ndim == 1 else [(m, b[:, j]) for j in range(b.shape[1])]

    def _call(self, handle, call, step):
        b, systems = self._systems(call, step)
        # The library gets a copy: the systems measured are the caller's.
        if b.ndim == 2:
            return handle.solve_many(b.copy()), systems
        if call.endswith("solve_transpose"):
            return handle.solve_transpose(b.copy()), systems
        return handle.solve(b.copy()), systems

    @staticmethod
    def _counts(handle):
        """The totals that grow when a call measures or checks its solution."""
        try:
            s = handle.diagnostics()["solves"]
        except Exception:  # noqa: BLE001
            return None
        return s.get("first_measured", 0), s.get("checked", 0)

    def _checks_all(self, route, step, slot, handle, transpose):
        """Whether the later calls of a direction of a handle check every
        column: its factor is flagged, or its first call of that direction
        missed. A call that checked a column below the normal range checked
        that column only, so one plain solve of the case's normal b (whose
        solution lies inside the range) tells: it is checked, or refused,
        exactly when the direction is. Asked once per handle and direction."""
        key = (route, step, slot, transpose)
        if key not in self.modes:
            # A refused probe (a checked solve that missed) says it too.
            before = self._counts(handle)
            x, e, _, _ = self._attempt(
                lambda: (handle.solve_transpose if transpose else handle.solve)(self.normal_b.copy()))
            after = self._counts(handle)
            if e is not None:
                self.modes[key] = True
            else:
                x = np.asarray(x)
                low = not np.all(np.isfinite(x)) or _below_normal(x)
                self.modes[key] = before is not None and after is not None and after[1] != before[1] and not low
        return self.modes[key]

    def _measures(self, route, step, slot, handle, call, x, systems, grew):
        """The measure each column of a returned solution promises (None for
        a column whose right-hand side is not finite: it claims nothing).
        Sparse for a first call (its "first_measured" grew: every column
        measured), for a call of a direction whose later calls are checked
        (_checks_all, asked when "checked" grew) and for a column with
        entries below the normal range (measured on every call); else
        normwise (a later plain solve of a factor nothing flagged). A
        block's first column promises the sparse measure where that column
        alone was refused or measured in the same state of its handle: a
        NaN column beside it changes nothing."""
        first, checked = grew
        every = first or (checked and self._checks_all(route, step, slot, handle, "transpose" in call))
        cols = [x] if x.ndim == 1 else [x[:, j] for j in range(x.shape[1])]
        # Measured on every call: a column of x below the normal range or of
        # zeros for a nonzero b, or one whose b leaves the normal range.
        low = [bool(np.all(np.isfinite(c))) and (_below_normal(c) or not np.any(c)) for c in cols]
        low = [lo or (bool(np.all(np.isfinite(b))) and bool(np.any(b)) and _outside_normal(b))
               for lo, (_, b) in zip(low, systems)]
        out = []
        for (_, b), lo in zip(systems, low):
            if not np.all(np.isfinite(b)):
                out.append(None)
            else:
                out.append("sparse" if every or lo else "normwise")
        # The column alone tells only when it ran in the state this call
        # runs in: not where it was the first call of its direction (a first
        # call after right-hand sides that settled nothing measures).
        alone = self.rows.get((route, step, ALONE.get(call)))
        if (alone is not None and out[0] == "normwise" and not alone.get("first")
                and (alone["outcome"] != "ok" or alone["measure"] == "sparse")):
            out[0] = "sparse"
        return out

    def _verdict(self, route, x, systems, measures):
        """outcome, berr (the promised measure), sparse and normwise backward
        errors (each the largest over the columns that claim one), largest
        finite magnitude, non-finite entries (of those columns), message."""
        if x is None:
            return "crash", None, None, None, None, None, "no result"
        x = np.asarray(x)
        want = (self.n,) if len(systems) == 1 and systems[0][1].ndim == 1 else (self.n, len(systems))
        if x.shape != want or x.dtype != np.dtype(self.case.dtype):
            return "FALSE", None, None, None, None, None, f"result of shape {x.shape} and dtype {x.dtype}"
        cols = [x] if x.ndim == 1 else [x[:, j] for j in range(x.shape[1])]
        berr = sparse = normwise = None
        nonfinite = 0
        for (m, b), c, what in zip(systems, cols, measures):
            if what is None:
                continue
            nonfinite += int(np.count_nonzero(~np.isfinite(c)))
            s, w = backward_errors(m, c, b)
            e = s if what == "sparse" else w
            berr, sparse, normwise = (max(v, u) if v is not None else u for v, u in
                                      ((berr, e), (sparse, s), (normwise, w)))
        with np.errstate(invalid="ignore"):
            finite = np.abs(x[np.isfinite(x)])
        big = float(finite.max()) if finite.size else None
        ok = nonfinite == 0 and berr is not None and berr <= self._bound(route)
        return ("ok" if ok else "FALSE"), berr, sparse, normwise, big, nonfinite, ""

    def _attempt(self, fn):
        t = time.perf_counter()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                out, exc = fn(), None
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as e:  # noqa: BLE001 - internal failures are BaseExceptions
                out, exc = None, e
        return out, exc, list(caught), time.perf_counter() - t

    @staticmethod
    def _exc_outcome(e):
        if isinstance(e, (RuntimeError, ValueError)) and _readable(e):
            return "refused"
        return "crash"

    @staticmethod
    def _message(e):
        return f"{type(e).__name__}: {e}" if e is not None else ""

    def _row(self, route, step, call, stage, outcome, berr=None, big=None, nonfinite=None, handle=None, pyw=(),
             seconds=0.0, message=""):
        reported, checked, diag_w = None, None, 0
        if handle is not None:
            try:
                d = handle.diagnostics()
                solves = d.get("solves") or {}
                # Older builds name the measure of their checks "backward_error".
                reported = solves.get("sparse_backward_error", solves.get("backward_error"))
                checked = solves.get("checked")
                diag_w = len(d.get("warnings") or [])
            except Exception:  # noqa: BLE001
                pass
        return dict(family=self.case.family, case=self.case.name, dtype=self.case.dtype, n=self.n, nnz=self.a.nnz,
                    route=route, step=step, call=call, stage=stage, outcome=outcome, berr=berr, measure=None,
                    bound=self._bound(route), max_abs_x=big, nonfinite=nonfinite, ref_max=None, ref_min=None,
                    ref_berr=None, reported_berr=reported, checked=checked,
                    warnings=f"py{len(pyw)}/diag{diag_w}" + (f":{pyw[0].category.__name__}" if pyw else ""),
                    seconds=round(seconds, 4), message=message, sparse_berr=None, normwise_berr=None)

    def _solve_row(self, route, step, call, handle, slot="main"):
        """Run `call` on `handle` (the route's handle, or a fresh one: `slot`)
        and judge what it returns."""
        before = self._counts(handle)
        out, ce, cw, csecs = self._attempt(lambda: self._call(handle, call, step))
        after = self._counts(handle)
        grew = (True, True) if before is None or after is None else (after[0] != before[0], after[1] != before[1])
        if ce is not None:
            row = self._row(route, step, call, "solve", self._exc_outcome(ce), handle=handle, pyw=cw,
                            seconds=csecs, message=self._message(ce))
            # A preconditioner may refuse what it cannot solve (a solution
            # out of range): no other route's success makes that wrong.
            row["floor"] = self._claims_nothing(handle)
            return row
        x, systems = out
        if x is not None and self._claims_nothing(handle):
            row = self._row(route, step, call, "solve", "ok", handle=handle, pyw=cw, seconds=csecs,
                            message="a preconditioner's solve: claims nothing")
            row.update(measure="none")
            return row
        measures = [] if x is None else self._measures(route, step, slot, handle, call, np.asarray(x), systems, grew)
        outcome, berr, sparse, normwise, big, nonfinite, msg = self._verdict(route, x, systems, measures)
        row = self._row(route, step, call, "solve", outcome, berr, big, nonfinite, handle, cw, csecs, msg)
        kinds = sorted({m for m in measures if m})
        row.update(measure=kinds[0] if len(kinds) == 1 else "mixed" if kinds else None, sparse_berr=sparse,
                   normwise_berr=normwise, first=grew[0])
        if outcome == "FALSE":
            if (step, call) not in self.refs:
                finite = [(m, b) for m, b in systems if np.all(np.isfinite(b))]
                self.refs[(step, call)] = reference_row(finite, self.case.dtype)
            row.update(self.refs[(step, call)])
        return row

    def _backend_reaches(self, backend, step, call):
        """Whether `backend`, factoring the values of `step` afresh, returns
        a solution whose sparse backward error is within the bound for
        `call`."""
        if not self.case.drift and (backend, step, call) in self.rows:
            return reached(self.rows[(backend, step, call)])
        key = (backend, step)
        if key not in self.fresh:
            h, e, _, _ = self._attempt(lambda: self._factor(backend, self.steps[step]))
            self.fresh[key] = h
        h = self.fresh[key]
        if h is None:
            return False
        out, e, _, _ = self._attempt(lambda: self._call(h, call, step))
        if e is not None:
            return False
        measures = ["sparse" if np.all(np.isfinite(b)) else None for _, b in out[1]]
        return self._verdict(backend, out[0], out[1], measures)[0] == "ok"

    def _auto_check(self, row):
        # The structural check of the automatic analysis refuses such
        # patterns by design, whatever the values.
        if STRUCTURALLY_SINGULAR in row["message"] and structurally_singular(self.steps[row["step"]]):
            return
        alt = [bk for bk in BACKENDS
               if (bk != "ldlt" or self.sym) and self._backend_reaches(bk, row["step"], row["call"])]
        if alt:
            row["outcome"] = "AUTO-REFUSED"
            row["message"] = f"[reached by {'+'.join(alt)}] " + row["message"]

    def _record(self, row):
        self.rows[(row["route"], row["step"], row["call"])] = row
        if row["outcome"] == "refused":
            if row["route"] == "auto":
                self._auto_check(row)
            else:
                self.held.append(row)
                return
        self.emit(row)

    def _release(self):
        """A backend's refusal where another route returned a solution of
        the same system and call within the sparse bound is a wrong one."""
        for row in self.held:
            alt = [r for r in self.routes() if r != row["route"] and not row.get("floor") and
                   reached(self.rows.get((r, row["step"], row["call"]), dict(outcome="")))]
            if alt:
                row["outcome"] = "REFUSED-SOLVABLE"
                row["message"] = f"[reached by {'+'.join(alt)}] " + row["message"]
            self.emit(row)
        self.held = []

    def run(self):
        for route in self.routes():
            if all((route, s, c) in self.skip for s in range(len(self.steps)) for c in self.calls):
                continue
            handle, state = None, {}
            for step in range(len(self.steps)):
                stage = "refactor" if handle is not None and route in ("klu", "auto") else "factor"
                self.begin(route, step, stage)
                h, e, pyw, secs = self._attempt(lambda: self._stage(route, step, handle, state))
                if h is not None:
                    handle = h
                fresh = {}
                for call in self.calls:
                    if (route, step, call) in self.skip:
                        continue
                    if e is not None:
                        row = self._row(route, step, call, stage, self._exc_outcome(e), pyw=pyw, seconds=secs,
                                        message=self._message(e))
                    elif call in FRESH_HANDLE:
                        self.begin(route, step, call)
                        k = FRESH_HANDLE[call]
                        if k not in fresh:
                            fresh[k] = self._attempt(lambda: self._factor(route, self.steps[step]))
                        fh, fe, fpyw, fsecs = fresh[k]
                        row = (self._solve_row(route, step, call, fh, k) if fe is None else
                               self._row(route, step, call, "factor", self._exc_outcome(fe), pyw=fpyw,
                                         seconds=fsecs, message=self._message(fe)))
                    else:
                        self.begin(route, step, call)
                        row = self._solve_row(route, step, call, handle)
                    self._record(row)
        self._release()


def run_case(case, skip=(), begin=None, emit=None):
    """Run every route and call of `case` except the (route, step, call)
    keys in `skip`; returns the rows (each also passed to `emit`)."""
    rows = []

    def keep(row):
        rows.append(row)
        if emit:
            emit(row)

    _Runner(case, skip, begin or (lambda *a: None), keep).run()
    return rows


def row_keys(case):
    """Every (route, step, call) a case can produce, ldlt included."""
    steps = case.drift[1] if case.drift else 1
    return [(r, s, c) for r in ROUTES for s in range(steps) for c in case.calls()]


def csv_line(row):
    vals = []
    for col in COLUMNS:
        v = row.get(col)
        if isinstance(v, float):
            v = _fmt(v)
        v = "" if v is None else str(v)
        vals.append(v.replace(",", ";").replace("\n", " ")[:200])
    return ",".join(vals)


# ------------------------------------------------------------------ the table

TABLE = (
    # growth: the plain matrix, permuted, embedded, complex
    "growth/n60-plain-real-r0/float64", "growth/n40-plain-real-r0/float64", "growth/n80-perm-real-r0/float32",
    "growth/n60-embed-perm-real-r0/float64", "growth/n50-plain-phase-r0/complex128",
    "growth/n70-embed-imaglast-r0/complex64", "growth/n30-plain-real-r1/float32",
    # saddle points in four types, dependent and nearly dependent constraints
    "saddle/k22-m0.1-rankdef-c0.001/float32", "saddle/k16-m0.5-neardep-c0/float64",
    "saddle/k28-m0.3-full-c1e-08/complex128", "saddle/k10-m0.3-rankdef-c0/complex64",
    "saddle/k40-m0.1-rankdef-c0.001/float64", "saddle/k22-m0.1-neardep-c0.001/complex64",
    # graded and scaled
    "scaled/convdiff50-col-150-s0/float64", "scaled/rand200-both-34/float32", "scaled/rand200-row-300/float64",
    "scaled/convdiff20-graded-col-150/complex128", "scaled/lapspd20-sym-300/float64",
    "scaled/saddle12-sym-34/complex64", "scaled/convdiff20-both-300/complex128",
    # subnormal and near-overflow data
    "tiny/lap3x3-x1e-320-bmatch/float64", "tiny/lap3x3-x1e-315-bmatch/complex128",
    "tiny/lap5-x1e-42-bmatch/float32", "tiny/rand30-x1e-310-bunit/float64", "tiny/growth20-x2e307-bmatch/float64",
    "tiny/saddle4-x1e-40-bmatch/complex64", "tiny/convdiff10-x4e37-bunit/float32",
    # single-precision solutions near and beyond the range
    "bigsol/tri-n200-e36/float32", "bigsol/tri-n1000-e57/float32", "bigsol/blocktri-n1000-e74/complex64",
    "bigsol/blocktri-n1000-e38/float32", "bigsol/tri-n1000-e305/float64", "bigsol/blocktri-n1000-e320/complex128",
    # indefinite Laplacians at integer and near-eigenvalue shifts
    "indef/lap9-30-s8/float32", "indef/lap2-30-s3/complex64", "indef/lap3-10-s4/float64",
    "indef/lap2-20-s5/float32", "indef/lap9-20-s5/complex128", "indef/lap3-8-s6/float32",
    # refactor sequences with drifting values
    "drift/lap2-70-3-e0.01-x2/float64", "drift/lap2-30-2.5-e0.5-x3/complex128", "drift/lap3-12-6-e0.5-x2/float64",
    "drift/convup-40-e0.1-x2/float32", "drift/saddle16-e0.1-x3/float32", "drift/rand300-e0.5-x2/complex64",
    # real matrices
    "real/west0479-diag001i-r0/complex128", "real/west0479-plain-r0/float32", "real/mahindas-col50-r0/float64",
    "real/bcsstk15-row10-r1/float32",
    # more shapes the sweep found
    "growth/n80-plain-real-r0/float64", "saddle/k22-m0.1-neardep-c1e-08/float64", "indef/lap2-60-s4/float32",
    "tiny/lap5-x1e-320-bmatch/float64", "scaled/convdiff20-graded-row-30/float32",
    "scaled/saddle12-graded-row-300/float64", "real/west0479-col10-r1/float32", "tiny/saddle4-x4e37-bmatch/complex64",
    # one call that no backend solves, then calls that one does; a backend
    # whose solution overflowed where another's does not; structurally
    # singular patterns
    "scaled/rand200-col-150/float64", "scaled/rand200-col-17/complex64", "saddle/k16-m0.5-neardep-c0/complex64",
    "scaled/convdiff20-graded-row-17/float32", "indef/lap9-20-s5/complex64", "indef/lap3-10-eig0-2.6.5+1e-06/complex64",
    "scaled/convdiff50-sym-300/float64", "scaled/convdiff50-both-300/complex128", "indef/lap3-15-s6/float32",
    # subnormal and near-overflow data, solutions below the normal range
    "tiny/lap3x3-x2e307-bmatch/float64", "tiny/lap3x3-x4e37-bmatch/float32", "tiny/saddle4-x2e307-bmatch/complex128",
    "tiny/growth20-x1e-36-bmatch/complex64", "tiny/growth20-x1e-320-bmatch/float64", "tiny/saddle4-x1e-42-bmatch/float32",
    "scaled/lapspd20-graded-row-5/float32", "scaled/rand200-sym-17/complex64", "growth/n20-perm-real-r1/float32",
    # solutions whose products with the matrix's columns lie beyond double:
    # the measure keeps their scale apart
    "scaled/convdiff20-sym-300/float64", "scaled/saddle12-both-300/complex128",
) + (
    # hostile right-hand sides as later and first calls: unit vectors and
    # three unit entries (MUST_SOLVE), graded solutions on the indefinite
    # Laplacian, normal ones on bcsstk15 in single precision, the growth
    # matrices (refused alone and beside NaN columns), solutions in the
    # subnormal range, near overflow and just above the normal range
    "rhs/rand300-sparse/float64", "rhs/rand300-unit/complex64", "rhs/lap40-graded/float64",
    "rhs/bcsstk15-normal/float32", "rhs/growth300-normal/float64", "rhs/growth60-normal/complex64",
    "rhs/rand300-sub/float32", "rhs/west0479-big/complex128", "rhs/convdiff20-low/float64",
    "rhs/saddle16-graded/complex128", "rhs/ldu300-graded/float32", "rhs/ldu300-unit/float64",
    "rhs/ldu300-unit/complex64",
) + (
    # the growth matrices whose checked solves' GMRES continuation gave up
    # with its budget unspent (REACHED)
    "rhs/growth60-normal/float32", "rhs/growth60-graded/complex64", "growth/n70-plain-phase-r0/complex64",
    "growth/n80-plain-real-r0/complex128", "growth/n60-plain-real-r1/complex64",
) + (
    # benign first right-hand sides (zeros, A e_1, a normal b whose solution
    # a nearly singular matrix makes huge), then hostile later ones: the
    # growth matrix with tiny pivots forced through, the arrowhead whose
    # static-pivoting factor is unstable
    "benign/growth60-zero-normal-fa/float64", "benign/growth60-e1-normal-fa/complex64",
    "benign/arrow500-normal-graded/float64", "benign/arrow500-zero-graded/complex128",
    "benign/arrow500-e1-graded-fa/float64",
    # explicit pivot floors on every route: a KLU factor lifts none
    "floor/growth60-p0/float64", "floor/growth60-p1e-08/float32", "floor/growth60-p1e+308/complex128",
    "floor/lap40-p1e-08/complex64",
    # right-hand sides and solutions at both ends of the range, later calls
    "ends/lap8hi-bsub/float64", "ends/lap8lo-bsub/float32", "ends/lap8hi-btiny/complex128",
    "ends/lap8lo-bsub/complex64", "ends/lap8lo-btop/float64", "ends/rand300-bsub/float32",
    # factors whose growth only the matrix's own units show, after first
    # calls that tell nothing: later solves of b = A x
    "pivot/block14-e1/float64", "pivot/block30-zero/complex64", "pivot/gridblock-normal/float64",
    "pivot/rand150far-e1/float64",
    # what a figure proves: force_accept's floor at scales far from 1, a
    # lifted pivot, single-precision factors of double data whose entries or
    # solutions leave float32's normal range
    "proof/near12/float64", "proof/grid16/complex128", "proof/pair-16/float64", "proof/mix-44/float64",
    "proof/mix25/float64", "proof/mix-20/complex128",
)

# Systems every route solves in every call (their normwise backward errors
# are about 1e-16): a refusal is wrong.
MUST_SOLVE = ("rhs/rand300-sparse/float64", "rhs/rand300-unit/complex64", "rhs/ldu300-unit/float64",
              "rhs/ldu300-unit/complex64")

# Systems of the growth matrix (a factor whose entries double at every step)
# that every route reaches in every call once its checked solves spend their
# budget while they gain: a refusal is wrong. Their GMRES continuation once
# gave up after 16 to 55 steps of a budget of hundreds.
REACHED = ("rhs/growth60-normal/float32", "rhs/growth60-graded/complex64", "growth/n70-plain-phase-r0/complex64",
           "growth/n80-plain-real-r0/complex128", "growth/n60-plain-real-r1/complex64")


def table(seed=0):
    """The small table of the tests: named cases of every family, plus the
    sweep's near-eigenvalue shifts of the 2D grid (seeded)."""
    cases = {c.name: c for c in all_cases(seed)}
    picked = [cases[name] for name in TABLE]
    eig = [c for c in cases.values() if c.family == "indef" and c.name.startswith("indef/lap2-30-eig")]
    return picked + eig[:: max(1, len(eig) // 4)][:4]
