"""Hostile systems on every direct route and call (a small table of the
sweep that bench/sweep.py runs in full): each returned solution keeps the
promise of its call (the sparse backward error within the bound of its
scalar type for a call that measured or checked it, the normwise one for a
later plain solve), or the call raises a clear error; the automatic path
refuses only where none of its backends, factoring afresh, reaches the
bound, and a backend refuses a hostile right-hand side only where no other
route reaches it."""

import numpy as np
import pytest
import scipy.sparse as sp

import sweep_cases as sc

# Faults the sweep finds in the library as it is; a fix makes them pass.
KNOWN = {}
# Systems beyond the table that once failed: the checked solves of LU factors
# with lifted pivots in single precision, and KLU's transposed solves of a
# matrix whose rows lie 10^44 apart (weights below GMRES's floor).
MENDED = ["rhs/rand200both-graded/complex64", "rhs/ldu300-big/float32", "rhs/rand200both-low/complex128"]
CASES = sc.table() + [c for c in sc.all_cases(0) if c.name in KNOWN or c.name in MENDED]
PARAMS = [pytest.param(c, id=c.name, marks=[pytest.mark.xfail(reason=KNOWN[c.name])] if c.name in KNOWN else [])
          for c in CASES]


def describe(row):
    what = f"{row['route']}.{row['call']} (value set {row['step']}, {row['stage']}): {row['outcome']}"
    if row.get("berr") is not None:
        what += (f", {row['measure']} backward error {row['berr']:.3g} (bound {row['bound']:.3g}),"
                 f" {row['nonfinite']} non-finite")
    return what + (f": {row['message'][:160]}" if row.get("message") else "")


@pytest.mark.parametrize("case", PARAMS)
def test_solutions_meet_the_bound_or_the_call_refuses(case):
    rows = sc.run_case(case)
    keys = {(r["route"], r["step"], r["call"]) for r in rows}
    assert len(keys) == len(rows) and {r["route"] for r in rows} >= {"lu", "klu", "auto"}
    assert keys == {k for k in sc.row_keys(case) if k[0] != "ldlt" or any(r["route"] == "ldlt" for r in rows)}
    # The older families hold refusals another route reaches (KLU refactors
    # replaying a pivot order the new values do not suit, LDL^T on saddle
    # points), which the sweep counts; hostile right-hand sides must not.
    allowed = {"ok"} if case.name in sc.MUST_SOLVE + sc.REACHED else {"ok", "refused"} | (
        set() if case.hostile else {"REFUSED-SOLVABLE"})
    bad = [describe(r) for r in rows if r["outcome"] not in allowed]
    assert not bad, "\n".join(bad)


# Single calls whose checked solve gave up with its budget unspent and
# refused what an older build returned: the indefinite 20 x 20 grid shifted
# by 4 (float32) and 6 (float64), bcsstk15 with a column scaled by 10^50,
# whose transposed KLU solves weigh its rows up to 10^72 apart, and a block
# whose second column needs more than its own share of the budget, which
# the first column left unspent; and LU and LDL^T factors with lifted pivots
# in single precision whose GMRES continuation passes within the bound in a
# trial and then drifts off (the trial is kept); and KLU's solves of grids
# singular in exact arithmetic, whose trials within a cycle meet the bound
# with solutions run far towards the null space, as large as KLU's own
# solves of these values (a factor of the matrix itself, no pivot lifted).
SPENT = [("indef/lap2-20-s4/float32", "lu", "solve"), ("indef/lap2-20-s4/float32", "auto", "solve"),
         ("indef/lap3-8-s7/float32", "klu", "solve_transpose"), ("indef/lap3-8-s6/float32", "klu", "solve_many"),
         ("indef/lap9-20-s5/complex64", "klu", "solve_transpose"),
         ("indef/lap3-8-s7/float32", "lu", "solve"), ("saddle/k22-m0.1-rankdef-c0/complex64", "ldlt", "solve"),
         ("indef/lap2-20-s6/float64", "lu", "solve_transpose"),
         ("real/bcsstk15-col50-r0/float64", "klu", "solve_transpose"),
         ("scaled/convdiff50-both-150/complex128", "klu", "solve_many")]


@pytest.mark.parametrize("name,route,call", SPENT, ids=["-".join(s) for s in SPENT])
def test_checked_solves_spend_their_budget_before_refusing(name, route, call):
    case = next(c for c in sc.all_cases(0) if c.name == name)
    run = sc._Runner(case, (), lambda *a: None, lambda row: None)
    handle = run._factor(route, run.steps[0])
    x, systems = run._call(handle, call, 0)
    outcome, berr, *_ = run._verdict(route, x, systems, ["sparse"])
    assert outcome == "ok" and berr <= run.bound, (outcome, berr)


class _Fake:
    """A handle whose solve_many returns a given block and whose totals never grow."""

    def __init__(self, x):
        self.x = x

    def solve_many(self, b):
        return self.x

    def diagnostics(self):
        return {"solves": {"first_measured": 1, "checked": 0}}


@pytest.mark.parametrize("dtype", sc.DTYPES)
def test_verdict_accepts_nan_only_in_the_columns_whose_b_is_not_finite(dtype):
    case = next(c for c in sc.all_cases(0) if c.name == f"rhs/rand300-normal/{dtype}")
    run = sc._Runner(case, (), lambda *a: None, lambda row: None)
    b, systems = run._systems("later_many_nan", 0)
    exact = np.linalg.solve(systems[0][0].toarray().astype(np.complex128 if sc.is_complex(dtype) else np.float64),
                            np.where(np.isfinite(b), b, 0)).astype(dtype)
    exact[:, 1] = np.nan  # the NaN column propagates
    exact[:, 3] = np.inf
    row = run._solve_row("lu", 0, "later_many_nan", _Fake(exact))
    assert row["outcome"] == "ok" and row["nonfinite"] == 0 and row["measure"] == "normwise"
    bad = exact.copy()
    bad[5, 2] = np.nan  # a finite column
    assert run._solve_row("lu", 0, "later_many_nan", _Fake(bad))["outcome"] == "FALSE"
    # Entries below the normal range are measured on every call: the sparse
    # measure judges their column, whatever the totals say.
    low = exact.copy()
    low[7, 0] = np.finfo(dtype).smallest_normal / 4
    row = run._solve_row("lu", 0, "later_many_nan", _Fake(low))
    assert row["measure"] == "mixed" and row["outcome"] == "FALSE"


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
