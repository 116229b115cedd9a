"""A sweep of hostile linear systems through every direct route: growth
matrices, saddle points, graded and scaled matrices, subnormal and
near-overflow data, solutions near the edge of single precision, indefinite
Laplacians, refactor sequences with drifting values, the shared real
matrices and hostile right-hand sides, in the four scalar types (about
3,100 cases, a few minutes on three workers).

Each case is one matrix in one scalar type, run on lu, ldlt (symmetric
values only), klu and auto, with solve, solve_transpose and solve_many; the
"rhs" family then gives hostile right-hand sides (graded solutions, unit
vectors and a few entries, solutions near overflow, just above the normal
range and in the subnormal range, blocks with a NaN and an inf column) as
later calls on the same handle (later_*) and as first calls of fresh
handles (fresh_*); the "benign" family gives first calls right-hand sides
that tell nothing (zeros, A e_1, a normal b of a nearly singular matrix)
before hostile later ones, "floor" factors with preconditioner= on every
route, and "ends" gives right-hand sides at both ends of the range as later
calls. Every returned solution keeps the promise of its call,
with the bound 2^-40 (single precision: 2^-17), or the call raises a clear
error: a call that measured or checked its solution (its handle's
"first_measured" or "checked" totals grew: a first call, a checked factor's
call, a column below the normal range) promises a sparse backward error
within the bound, a later plain solve of a factor nothing flagged a
normwise one; a column whose b is not finite claims nothing. The
generators and the check live in tests/python/sweep_cases.py (the tests
run a small table of the same cases).

Prints CSV, one row per case, route, value set and call:
  family,case,dtype,n,nnz,route,step,call,stage,outcome,berr,measure,bound,max_abs_x,nonfinite,
  ref_max,ref_min,ref_berr,reported_berr,checked,warnings,seconds,message,sparse_berr,normwise_berr

outcome is ok (returned within its promise), refused (a clear error; stage
says whether the factorization, a refactor or the solve refused), FALSE (a
false success: returned outside its promise or with inf/NaN entries in a
column whose b is finite), crash (an unexpected exception, or the worker
died or stalled), AUTO-REFUSED (the automatic path refused while a backend
reaches the sparse bound; the message names it; a structurally singular
pattern is its to refuse) or REFUSED-SOLVABLE (lu, ldlt or klu refused while
another route returned the same system and call within the sparse bound;
the message names the routes). step numbers the value sets of a refactor
sequence. berr is the backward error in the measure the call promises
(measure: sparse, normwise, or mixed for a block whose columns promise
different ones), sparse_berr and normwise_berr the two measures (each the
largest over the columns with a finite b), all in extended precision. On
false successes, ref_max and ref_min are the largest and smallest nonzero
magnitudes of the exact solution (SciPy's splu in double after power-of-two
scaling) and ref_berr the sparse backward error of that solution rounded to
the type: what the type allows. reported_berr and checked come from the
handle's diagnostics(); warnings counts the Python warnings of the call and
the warnings of diagnostics(). A summary follows, as lines starting with
'#': counts per family and route and per call kind, the distinct
false-success patterns, the wrong refusals, the crashes, the largest
backward errors returned per family and type (in the promised measure and
in the sparse one) and the sparse backward errors the refusals reached.

Every case runs in a worker process (spawned, one thread each); a worker
that dies or makes no progress for --timeout seconds is replaced, the call
it was in is counted as a crash and the rest of its case runs again (its
skipped calls are not repeated, so a later call may then run as a first
one).

  bench/sweep.py [--families growth saddle ... rhs] [--quick] [--seed 0] [--workers 3]
                 [--only SUBSTRING ...] [--timeout 300] [--summary-only]
"""

import argparse
import multiprocessing as mp
import os
import re
import sys
import time
from collections import Counter, defaultdict
from multiprocessing.connection import wait

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
sys.path.insert(0, TESTS)
import sweep_cases as sc  # noqa: E402


def worker(conn):
    sys.path.insert(0, TESTS)
    import tovik

    import sweep_cases

    tovik.set_log_level("error")
    while True:
        msg = conn.recv()
        if msg is None:
            return
        idx, case, skip = msg
        try:
            sweep_cases.run_case(case, skip, begin=lambda r, s, w: conn.send(("begin", idx, (r, s, w))),
                                 emit=lambda row: conn.send(("row", idx, row)))
        except Exception as e:  # noqa: BLE001 - a fault of the sweep itself
            conn.send(("error", idx, f"{type(e).__name__}: {e}"))
        conn.send(("done", idx, None))


class Worker:
    def __init__(self, ctx):
        self.conn, child = ctx.Pipe()
        self.proc = ctx.Process(target=worker, args=(child,), daemon=True)
        self.proc.start()
        child.close()
        self.job = None  # (idx, case, skip)
        self.last = None  # the last step begun
        self.seen = set()  # row keys received for the current job
        self.since = time.monotonic()

    def give(self, job):
        self.job, self.last, self.seen, self.since = job, None, set(job[2]), time.monotonic()
        self.conn.send(job)

    def stop(self):
        try:
            self.conn.send(None)
        except OSError:
            pass

    def kill(self):
        if self.proc.is_alive():
            self.proc.kill()
        self.proc.join()
        self.conn.close()


def crash_rows(case, last, seen, why):
    """Rows for the keys a dead worker left: the call it was in, or every
    remaining call of the route whose factorization or refactor it was in
    (or, when that gives nothing, every remaining call of the case)."""
    keys = [k for k in sc.row_keys(case) if k not in seen]
    lost = []
    if last is not None:
        route, step, what = last
        if what in sc.ALL_CALLS and (route, step, what) in keys:
            lost = [(route, step, what)]
        else:
            lost = [k for k in keys if k[0] == route and k[1] >= step]
    if not lost:
        lost = keys
    where = "before the first route" if last is None else f"in {last[0]} {last[2]} (value set {last[1]})"
    rows = [dict(family=case.family, case=case.name, dtype=case.dtype, route=r, step=s, call=c,
                 stage=last[2] if last else "matrix", outcome="crash", bound=sc.BOUND[case.dtype],
                 message=f"{why} {where}") for r, s, c in lost]
    return rows, lost


def run(cases, workers, timeout, on_case):
    ctx = mp.get_context("spawn")
    queue = [(i, c, frozenset()) for i, c in enumerate(cases)]
    queue.reverse()
    pool = [Worker(ctx) for _ in range(min(workers, len(cases)))]
    rows = defaultdict(list)
    errors = {}
    pending = len(cases)
    while pending:
        for i, w in enumerate(pool):
            if w.job is None and queue:
                if not w.proc.is_alive():
                    w.kill()
                    pool[i] = w = Worker(ctx)
                w.give(queue.pop())
        busy = [w for w in pool if w.job is not None]
        ready = wait([w.conn for w in busy] + [w.proc.sentinel for w in busy], timeout=1.0)
        for i, w in enumerate(pool):
            if w.job is None:
                continue
            died = False
            try:
                while w.conn.poll():
                    kind, idx, payload = w.conn.recv()
                    w.since = time.monotonic()
                    if kind == "begin":
                        w.last = payload
                    elif kind == "row":
                        rows[idx].append(payload)
                        w.seen.add((payload["route"], payload["step"], payload["call"]))
                    elif kind == "error":
                        errors[idx] = payload
                    elif kind == "done":
                        w.job = None
                        pending -= 1
                        on_case(idx, rows.pop(idx, []), errors.get(idx))
                        break
            except (EOFError, OSError):
                died = True
            stalled = w.job is not None and time.monotonic() - w.since > timeout
            if w.job is not None and (died or w.proc.sentinel in ready and not w.proc.is_alive() or stalled):
                idx, case, _ = w.job
                w.kill()
                code = w.proc.exitcode
                why = f"no progress for {timeout:g} s" if stalled else f"worker died (exit code {code})"
                extra, lost = crash_rows(case, w.last, w.seen, why)
                rows[idx].extend(extra)
                seen = frozenset(w.seen | set(lost))
                pool[i] = Worker(ctx)
                if all(k in seen for k in sc.row_keys(case)):
                    pending -= 1
                    on_case(idx, rows.pop(idx, []), errors.get(idx))
                else:
                    queue.append((idx, case, seen))
    for w in pool:
        w.stop()
    for w in pool:
        w.proc.join(timeout=5)
        w.kill()
    return errors


def order_key(row):
    return (sc.ROUTES.index(row["route"]), row["step"], sc.ALL_CALLS.index(row["call"]))


REACHED = re.compile(r"backward error reached is ([-+0-9.e]+|inf|NaN)")


def _calls(rs):
    calls = Counter(r["call"] for r in rs)
    return ", ".join(f"{c} {calls[c]}" for c in sc.ALL_CALLS if calls[c])


def summarize(all_rows, ncases, seconds, out):
    by = defaultdict(Counter)
    fams, routes = [], list(sc.ROUTES)
    for r in all_rows:
        if r["family"] not in fams:
            fams.append(r["family"])
        by[(r["family"], r["route"])][r["outcome"]] += 1
        by[(r["family"], "all")][r["outcome"]] += 1
        by[("all", r["route"])][r["outcome"]] += 1
        by[("all", "all")][r["outcome"]] += 1
    false_cases = Counter()
    cases_per_family = Counter()
    seen_cases = set()
    for r in all_rows:
        if r["case"] not in seen_cases:
            seen_cases.add(r["case"])
            cases_per_family[r["family"]] += 1
    bad = {r["case"]: r["family"] for r in all_rows if r["outcome"] == "FALSE"}
    for fam in bad.values():
        false_cases[fam] += 1
    w = max([len(f) for f in fams] + [6])
    p = lambda s="": print("# " + s if s else "#", file=out)  # noqa: E731
    heads = sc.OUTCOMES
    p(f"summary: {ncases} cases, {len(all_rows)} calls, {seconds:.0f} s")
    p("counts of calls per family and route: ok = returned within its promise, refused = a clear error,")
    p("FALSE = false success, crash = crash or unexpected exception,")
    p("AUTO-REFUSED = the automatic path refused while a backend reaches the sparse bound,")
    p("REFUSED-SOLVABLE = lu, ldlt or klu refused while another route reached the sparse bound")
    p(f"{'family':<{w}} {'route':<5} " + " ".join(f"{h:>{max(6, len(h))}}" for h in heads)
      + f" {'cases':>6} {'cases w/ FALSE':>15}")
    for fam in fams + ["all"]:
        for route in routes + ["all"]:
            c = by.get((fam, route))
            if not c:
                continue
            tail = ""
            if route == "all":
                nc = ncases if fam == "all" else cases_per_family[fam]
                nf = len(bad) if fam == "all" else false_cases[fam]
                tail = f" {nc:>6} {nf:>15}"
            p(f"{fam:<{w}} {route:<5} " + " ".join(f"{c[h]:>{max(6, len(h))}}" for h in heads) + tail)
    per_call = defaultdict(Counter)
    for r in all_rows:
        per_call[r["call"]][r["outcome"]] += 1
    p()
    p("counts of calls per call kind, all families")
    p(f"{'call':<22} " + " ".join(f"{h:>{max(6, len(h))}}" for h in heads))
    for call in [c for c in sc.ALL_CALLS if c in per_call] + [c for c in per_call if c not in sc.ALL_CALLS]:
        p(f"{call:<22} " + " ".join(f"{per_call[call][h]:>{max(6, len(h))}}" for h in heads))
    # Distinct patterns: false successes by family, type, route and what
    # went wrong, with the calls they hit.
    pats = defaultdict(list)
    for r in all_rows:
        if r["outcome"] == "FALSE":
            pats[(r["family"], r["dtype"], r["route"], sc.false_kind(r))].append(r)
    p()
    p(f"false successes: {sum(len(v) for v in pats.values())} calls in {len(pats)} patterns "
      "(family dtype route: kind; calls; backward errors; an example)")
    for key in sorted(pats):
        rs = pats[key]
        fin = [r["berr"] for r in rs if r.get("berr") is not None and r["berr"] != float("inf")]
        span = f"{min(fin):.2g}..{max(fin):.2g}" if fin else "inf"
        p(f"  {' '.join(key[:3])}: {key[3]}; {_calls(rs)}; berr {span} ({rs[0]['measure']});"
          f" e.g. {rs[0]['case']} ({rs[0]['call']}, value set {rs[0]['step']})")
    for outcome, what in (("AUTO-REFUSED", "automatic path refusing where a backend solves"),
                          ("REFUSED-SOLVABLE", "backends refusing where another route solves")):
        wrong = defaultdict(list)
        for r in all_rows:
            if r["outcome"] == outcome:
                wrong[(r["family"], r["route"], r["stage"])].append(r)
        p()
        p(f"{what}: {sum(len(v) for v in wrong.values())} calls"
          " (family route stage: dtypes; calls; the routes that reached it; an example)")
        for key in sorted(wrong):
            rs = wrong[key]
            types = Counter(r["dtype"] for r in rs)
            by = sorted({b for r in rs
                         for b in r["message"].split("]")[0].lstrip("[").removeprefix("reached by ").split("+")})
            p(f"  {' '.join(key)}: {', '.join(f'{t} {types[t]}' for t in sc.DTYPES if types[t])}; {_calls(rs)};"
              f" reached by {'/'.join(by)}; e.g. {rs[0]['case']} ({rs[0]['call']}, value set {rs[0]['step']})")
    crashes = [r for r in all_rows if r["outcome"] == "crash"]
    p()
    p(f"crashes and unexpected exceptions: {len(crashes)}")
    for r in crashes[:40]:
        p(f"  {r['case']} {r['route']} {r['call']} step {r['step']}: {r['message'][:150]}")
    # The hardest rows: the largest backward errors returned, in the
    # promised measure and in the sparse one, per family and type.
    p()
    p("largest backward errors returned (ok rows), per family and dtype: promised measure; sparse measure")
    top = {}
    for r in all_rows:
        if r["outcome"] != "ok":
            continue
        k = (r["family"], r["dtype"])
        cur = top.setdefault(k, [None, None])
        if r.get("berr") is not None and (cur[0] is None or r["berr"] > cur[0]["berr"]):
            cur[0] = r
        if r.get("sparse_berr") is not None and (cur[1] is None or r["sparse_berr"] > cur[1]["sparse_berr"]):
            cur[1] = r
    for k in sorted(top):
        a, b = top[k]
        if a is None or b is None:
            continue
        p(f"  {k[0]:<{w}} {k[1]:<10} {a['berr']:.2g} ({a['measure']}, {a['case']} {a['route']} {a['call']});"
          f" {b['sparse_berr']:.2g} ({b['case']} {b['route']} {b['call']})")
    # What the refusals reached, as their messages say.
    p()
    p("refusals, per family and dtype: with a reached sparse backward error (min, median, max), others")
    refs = defaultdict(lambda: ([], 0))
    for r in all_rows:
        if r["outcome"] not in ("refused", "AUTO-REFUSED", "REFUSED-SOLVABLE"):
            continue
        m = REACHED.search(r.get("message") or "")
        vals, other = refs[(r["family"], r["dtype"])]
        if m:
            vals.append(float(m.group(1)))
        else:
            refs[(r["family"], r["dtype"])] = (vals, other + 1)
    for k in sorted(refs):
        vals, other = refs[k]
        vals.sort()
        span = f"{vals[0]:.2g}, {vals[len(vals) // 2]:.2g}, {vals[-1]:.2g}" if vals else "-"
        p(f"  {k[0]:<{w}} {k[1]:<10} {len(vals):>5} ({span}); {other} other")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--families", nargs="+", choices=list(sc.FAMILIES), default=None)
    ap.add_argument("--quick", action="store_true", help="every eighth case of each family")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--workers", type=int, default=min(3, os.cpu_count() or 1))
    ap.add_argument("--only", nargs="+", default=None, help="case name substrings to run")
    ap.add_argument("--timeout", type=float, default=300.0, help="seconds without progress before a case is a crash")
    ap.add_argument("--summary-only", action="store_true")
    o = ap.parse_args()
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
        os.environ.setdefault(var, "1")
    cases = sc.all_cases(o.seed, o.families)
    if o.quick:
        cases = [c for i, c in enumerate(cases) if i % 8 == 0]
    if o.only:
        cases = [c for c in cases if any(s in c.name for s in o.only)]
    if not o.summary_only:
        print(",".join(sc.COLUMNS), flush=True)
    done, printed, all_rows = {}, [0], []
    t0 = time.monotonic()

    def on_case(idx, rows, error):
        if error:
            print(f"sweep: {cases[idx].name}: {error}", file=sys.stderr)
            rows = rows + [dict(family=cases[idx].family, case=cases[idx].name, dtype=cases[idx].dtype,
                                route="-", step=0, call="-", stage="matrix", outcome="crash",
                                message=f"sweep error: {error}")]
        done[idx] = sorted(rows, key=lambda r: order_key(r) if r["route"] in sc.ROUTES else (9, 0, 0))
        while printed[0] in done:
            for r in done[printed[0]]:
                all_rows.append(r)
                if not o.summary_only:
                    print(sc.csv_line(r))
            del done[printed[0]]
            printed[0] += 1
            if printed[0] % 100 == 0:
                sys.stdout.flush()
                print(f"sweep: {printed[0]}/{len(cases)} cases, {time.monotonic() - t0:.0f} s", file=sys.stderr)

    run(cases, max(1, o.workers), o.timeout, on_case)
    sys.stdout.flush()
    summarize(all_rows, len(cases), time.monotonic() - t0, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
