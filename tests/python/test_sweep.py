"""Hostile systems on every direct route and call (a small table of the
sweep that bench/sweep.py runs in full): each returned solution has a
componentwise backward error within the bound of its scalar type, or the
call raises a clear error; the automatic path refuses only where none of
its backends, factoring afresh, reaches the bound."""

import numpy as np
import pytest
import scipy.sparse as sp

import sweep_cases as sc

CASES = sc.table()


def describe(row):
    what = f"{row['route']}.{row['call']} (value set {row['step']}, {row['stage']}): {row['outcome']}"
    if row.get("berr") is not None:
        what += f", backward error {row['berr']:.3g} (bound {row['bound']:.3g}), {row['nonfinite']} non-finite"
    return what + (f": {row['message'][:160]}" if row.get("message") else "")


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_solutions_meet_the_bound_or_the_call_refuses(case):
    rows = sc.run_case(case)
    keys = {(r["route"], r["step"], r["call"]) for r in rows}
    assert len(keys) == len(rows) and {r["route"] for r in rows} >= {"lu", "klu", "auto"}
    bad = [describe(r) for r in rows if r["outcome"] not in ("ok", "refused")]
    assert not bad, "\n".join(bad)


# The measure itself, on systems whose residuals are known exactly, with A
# and x scaled by powers of two (exact) so that the products a_ij x_j
# overflow or underflow double: it must do neither. "cancel" has b = 0
# whatever the scales (each row of M sums y to zero). No row is tiny, so
# the sparse measure is the componentwise one; the scaled form (for a long
# double no wider than double) measures componentwise only.
MATRICES = {
    "general": (np.array([[2.0, 1.0, 0.0], [0.0, 3.0, -1.0], [1.0, 0.0, 4.0]]), np.array([1.0, -2.0, 0.5])),
    "cancel": (np.array([[1.0, 1.0, 0.0], [0.0, 1.0, 1.0], [1.0, 0.0, -1.0]]), np.array([1.0, -1.0, 1.0])),
}
MEASURE = [("general", 0, 0), ("general", -1060, 0), ("general", 1000, -1000), ("general", 900, 100),
           ("cancel", 0, 0), ("cancel", 1000, 40), ("cancel", -1070, -10), ("cancel", -1060, 1000)]


@pytest.mark.parametrize("wide,measure", [(True, "sparse"), (True, "componentwise"), (False, "componentwise")],
                         ids=["extended", "extended-componentwise", "scaled"])
@pytest.mark.parametrize("dtype", ["float64", "complex128"])
@pytest.mark.parametrize("kind,es,et", MEASURE)
def test_backward_error_measure_at_the_ends_of_the_range(monkeypatch, wide, measure, dtype, kind, es, et):
    if wide and not sc._WIDE:
        pytest.skip("long double has no wider range here")
    monkeypatch.setattr(sc, "_WIDE", wide)
    m, y = MATRICES[kind]
    want_off = y.copy()
    want_off[0] *= 1 + 2.0**-20
    # Off by one part in 2^20 in x_0: row i's residual is |m_i0 y_0| 2^-20.
    want = np.max(np.abs(m[:, 0] * y[0]) * 2.0**-20 / (np.abs(m) @ np.abs(want_off) + np.abs(m @ y)))
    u, v = (1 + 1j, 1 - 1j) if dtype == "complex128" else (1.0, 1.0)
    a = sp.csc_matrix(np.ldexp(m, es) * u, dtype=dtype)
    x = (np.ldexp(y, et) * v).astype(dtype)
    b = (np.ldexp(m @ y, es + et) * u * v).astype(dtype)
    assert np.all(np.isfinite(a.data)) and np.all(np.isfinite(b))
    assert sc.backward_error(a, x, b, measure) == 0.0
    off = x.copy()
    off[0] *= 1 + 2.0**-20
    assert sc.backward_error(a, off, b, measure) == pytest.approx(want, rel=1e-9)
    off[1] = np.nan
    assert sc.backward_error(a, off, b, measure) == np.inf
