"""What checked solves cost where they refine, refuse or fall back, and how
soon a long one hears an interrupt.

Each case runs in a fresh process (so that a case which takes minutes can be
stopped by --timeout), on the build that PYTHONPATH points to: run it once
against another build for a before/after table.

Cases:
  grid9_many16   checked solve_many(16) of the 9-point grid shifted by -8 I (lu_factor)
  overflow_klu   a float32 block whose solutions overflow, klu_factor (refused)
  overflow_auto  the same, auto_factor
  overflow_lu    the same, lu_factor
  overflow_ldu_klu  a float32 block of 400 columns whose solutions (about 1e43) overflow, on the sweep's L D U
                 of n = 300 with small pivots, whose factors' solves are checked: klu_factor (refused)
  overflow_ldu_lu, overflow_ldu_auto  the same, lu_factor and auto_factor
  kron_many7     checked solve_many of 7 columns, nearly singular complex128 Kronecker sum (refused)
  kkt_mixed      mixed-precision solve_many on a KKT system (refused or solved)
  kron_auto      auto_factor's first solve on a nearly singular Kronecker sum (fall-back chain), n = 10,000
  kron_auto_40k  the same at n = 40,000, where KLU's threshold pivoting grows the fill past its analysis
  kron_auto_100k the same at n = 99,856 (a 316 x 316 grid): LU's checked solve misses, KLU takes over
  kron_median_M  auto_factor's first solve on the M x M Kronecker sum minus (1 + 1e-12) times its median
                 eigenvalue (M = 100, 150, 200: n = 10,000, 22,500, 40,000), float64; kron_median_M_c in
                 complex128: the supernodal factors lift many pivots and miss, a KLU fall-back answers
  grid9_auto_many8  a checked solve_many of 8 columns on the 9-point 200 x 200 grid shifted by -8 I (auto_factor)
  weak32_factor, weak32_solve, weak32_refactor  a random sparse matrix (n = 8,000, density 0.0006) plus 1e-4 I
                 in float32: auto_factor (LU overflows, KLU takes over), its first solve, then refactor to values
                 scaled by 1 + U(0, 0.01) and a solve (the seconds: refactor and solve together)
  weak64_factor, weak64_solve, weak64_refactor  the same in float64 (LU lifts pivots, its solve falls back to KLU)
  saddle_singular  auto_factor's first solve on a singular saddle point [[K, B^T], [B, 0]]: K the 5-point
                 Laplacian of a 130^2 grid, B 844 random rows of six entries and a copy of one (n = 17,745),
                 float64 (refused; klu_factor alone beside it); saddle_singular_3 the same drawn from seed 3,
                 where LDL^T runs to its end, LU stops at a singular column near its end and KLU in its usual
                 order finds a zero pivot after some 7 s
  interrupt      SIGINT during a long checked solve: latency until KeyboardInterrupt, then a solve again
  interrupt_klu  a KLU factorization of one large block (the 9-point grid of n = 14,400 shifted by -8 I):
                 latency until the flag set from another thread stops it, then until SIGINT does
  interrupt_lu_T, interrupt_ldlt_T  the supernodal LU and LDL^T factorizations (T threads, 1 or 4) of a
                 saddle point of n = 18,400 with large fronts: latencies of the flag and of SIGINT
  interrupt_analysis_M  the entry points that analyse (lu_factor, ldlt_factor, auto_factor, analyze_lu,
                 analyze_ldlt, analyze_auto, Auto.refactor to new values, AutoSymbolic.factor) on the 7-point
                 M x M x M grid (M = 45, 64), SIGINT 0.15 s into each, then the flag 0.15 s in: the call's
                 seconds unstopped and the latencies; the row's figure is the largest SIGINT latency
  interrupt_handler  the supernodal LU of a saddle point of n = 9,200 on 2 threads, SIGINT a quarter in
                 under a Python handler that raises: the latency until its exception ends the call

Prints CSV: build,case,n,factor_s,seconds,outcome,detail (factor_s: the factorization's seconds, where the
case times one; seconds: the call's). --build NAME=path (repeatable) runs every case on each build named (its
python directory, as PYTHONPATH), one after another per case, beside the build PYTHONPATH points to (named
"this"); --repeat runs each case so many times on each build.

  bench/refusal_cost.py [--cases a,b] [--scale 1.0] [--timeout 600] [--build NAME=path ...] [--repeat 1]
"""

import argparse
import json
import os
import subprocess
import sys

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")

CHILD = r"""
import json, os, resource, signal, sys, threading, time
import numpy as np, scipy.sparse as sp
import tovik

case, scale = sys.argv[1], float(sys.argv[2])


def csc(a, dtype=None):
    a = sp.csc_matrix(a)
    a.sort_indices()
    data = a.data if dtype is None else a.data.astype(dtype)
    return (a.shape[0], a.indptr.astype(np.int64), a.indices.astype(np.int64), data)


def lap1(m):
    return sp.diags([-np.ones(m - 1), 2 * np.ones(m), -np.ones(m - 1)], [-1, 0, 1])


def grid9(m):
    t = sp.diags([np.ones(m - 1), np.ones(m), np.ones(m - 1)], [-1, 0, 1])
    a = -sp.kron(t, t) + 9 * sp.identity(m * m)  # 8 on the diagonal, -1 to the 8 neighbours
    return sp.csc_matrix(a)


def outcome(fn):
    t = time.perf_counter()
    try:
        fn()
        what, detail = "solved", ""
    except Exception as e:  # noqa: BLE001
        what, detail = type(e).__name__, str(e)[:160]
    return time.perf_counter() - t, what, detail


# Runs factor() with stop() called `after` seconds in: the outcome and the
# seconds from the stop until the call ended (a signal that comes after the
# call raises inside the measured step, not later).
def heard(factor, flag, after, stop):
    sent = []

    def fire():
        time.sleep(after)
        sent.append(time.perf_counter())
        stop()

    timer = threading.Thread(target=fire)
    what, end = "finished", None
    try:
        timer.start()
        try:
            factor()
        except KeyboardInterrupt:
            what = "KeyboardInterrupt"
        except RuntimeError as e:
            what = "flag" if "interrupted" in str(e) else type(e).__name__
        end = time.perf_counter()
        timer.join()
        time.sleep(0.05)  # a signal that came after the call raises here
    except KeyboardInterrupt:
        end = end or time.perf_counter()
    timer.join()
    flag.reset()
    return what, end - sent[0]


rng = np.random.default_rng(0)
out = {}
if case.startswith("weak32_") or case.startswith("weak64_"):
    # The weak-diagonal random family: the supernodal LU overflows (float32)
    # or lifts pivots (float64), and KLU takes over.
    dtype = np.float32 if case.startswith("weak32_") else np.float64
    n = int(round(8000 * scale))
    am = (sp.random(n, n, density=0.0006 * 8000 / n, random_state=0, format="csc")
          + 1e-4 * sp.identity(n)).tocsc().astype(dtype)
    am.sort_indices()
    a = csc(am)
    b = (am @ np.ones(n)).astype(dtype)

    def berr(x, m, rhs):
        m = sp.csc_matrix(m, dtype=np.float64)
        x = x.astype(np.float64)
        return np.max(np.abs(rhs - m @ x) / (abs(m) @ np.abs(x) + np.abs(rhs)))

    t0 = time.perf_counter()
    made = []
    t_factor, what, detail = outcome(lambda: made.append(tovik.auto_factor(*a)))
    seconds, extra = t_factor, ""
    if made:
        f = made[0]
        first = f.backend
        if case.endswith("_factor"):
            extra = f"backend={first}"
        else:
            x = []
            seconds, what, detail = outcome(lambda: x.append(f.solve(b)))
            m = am
            if x and case.endswith("_refactor"):
                m = am.copy()
                m.data = (am.data * (1 + 0.01 * np.random.default_rng(1).random(am.data.size))).astype(dtype)
                rhs2 = (m @ np.ones(n)).astype(dtype)
                x = []
                seconds, what, detail = outcome(lambda: (f.refactor(m.data), x.append(f.solve(rhs2))))
                b = rhs2
            extra = f"backend={first}->{f.backend}" + (f" sparse_berr={berr(x[0], m, b):.2e}" if x else "")
    out = dict(n=n, factor_s=t_factor, seconds=seconds, outcome=what, detail=f"{extra} {detail}")
elif case.startswith("kron_median_") or case == "grid9_auto_many8":
    # The automatic path on a matrix whose supernodal factors lift many
    # pivots: the first call's time beside the factorization's.
    if case == "grid9_auto_many8":
        m = int(round(200 * scale ** 0.5))
        a = csc(grid9(m) - 8 * sp.identity(m * m))
        b = rng.standard_normal((m * m, 8))
    else:
        m = int(round(int(case.split("_")[2]) * scale ** 0.5))
        dtype = np.complex128 if case.endswith("_c") else np.float64
        t1 = lap1(m)
        ev = 2 - 2 * np.cos(np.arange(1, m + 1) * np.pi / (m + 1))
        med = np.median((ev[:, None] + ev[None, :]).ravel())
        a = csc(sp.kronsum(t1, t1) - (1 + 1e-12) * med * sp.identity(m * m), dtype)
        b = rng.standard_normal(m * m).astype(dtype)
        if dtype == np.complex128:
            b = b + 1j * rng.standard_normal(m * m)
    t0 = time.perf_counter()
    f = tovik.auto_factor(*a)
    t_factor = time.perf_counter() - t0
    first = f.backend
    solved = []
    t, what, detail = outcome(lambda: solved.append(f.solve_many(b) if b.ndim == 2 else f.solve(b)))
    worst = ""
    if solved:
        # The sparse backward error of the answer, per column, against the matrix.
        am = sp.csc_matrix((a[3], a[2], a[1]), shape=(a[0], a[0]))
        x = solved[0].reshape(a[0], -1)
        bb = b.reshape(a[0], -1)
        worst = " sparse_berr=%.2e" % max(
            np.max(np.abs(bb[:, j] - am @ x[:, j]) / (abs(am) @ np.abs(x[:, j]) + np.abs(bb[:, j])))
            for j in range(bb.shape[1]))
    out = dict(n=a[0], factor_s=t_factor, seconds=t, outcome=what,
               detail=f"backend={first}->{f.backend} ratio={t / t_factor:.1f} "
               f"refine_steps={f.diagnostics()['solves'].get('refine_steps')}{worst} {detail}")
elif case in ("saddle_singular", "saddle_singular_3"):
    m, rows = int(round(130 * scale ** 0.5)), int(round(845 * scale))
    srng = np.random.default_rng(3 if case.endswith("_3") else 1)
    cols = np.concatenate([srng.choice(m * m, 6, replace=False) for _ in range(rows - 1)])
    bm = sp.coo_matrix((srng.uniform(-1, 1, cols.size), (np.repeat(np.arange(rows - 1), 6), cols)),
                       shape=(rows - 1, m * m)).tocsr()
    bm = sp.vstack([bm, bm[int(srng.integers(rows - 1))]])
    a = csc(sp.bmat([[sp.kronsum(lap1(m), lap1(m)), bm.T], [bm, None]]))
    t0 = time.perf_counter()
    f = tovik.auto_factor(*a)
    t_factor = time.perf_counter() - t0
    t, what, detail = outcome(lambda: f.solve(rng.standard_normal(a[0])))
    t_klu, _, klu_detail = outcome(lambda: tovik.klu_factor(*a))
    out = dict(n=a[0], factor_s=t_factor, seconds=t, outcome=what,
               detail=f"klu_factor={t_klu:.3f}s ({klu_detail}) {detail[-120:]}")
elif case == "grid9_many16":
    m = int(round(60 * scale ** 0.5))
    a = grid9(m) - 8 * sp.identity(m * m)
    f = tovik.lu_factor(*csc(a))
    b = rng.standard_normal((m * m, 16))
    f.solve(b[:, 0])  # the first solve settles the verdict; the block is a later call
    t, what, detail = outcome(lambda: f.solve_many(b))
    d = f.diagnostics()
    x = f.solve_many(b)
    a = sp.csc_matrix(a)
    worst = max(np.max(np.abs(a @ x[:, j] - b[:, j]) / (abs(a) @ np.abs(x[:, j]) + np.abs(b[:, j])))
                for j in range(16))
    out = dict(n=m * m, seconds=t, outcome=what, detail=f"perturbed={f.n_perturbed} worst_componentwise={worst:.2e} "
               + json.dumps({k: v for k, v in d.get("solves", {}).items() if "refine" in k or "backward" in k}))
elif case.startswith("overflow_ldu_"):
    sys.path.insert(0, sys.argv[3])
    import sweep_cases
    a = sweep_cases.ldu(300, 301)
    b = (1e37 * rng.standard_normal((300, int(400 * scale)))).astype(np.float32)
    fac = {"overflow_ldu_klu": tovik.klu_factor, "overflow_ldu_auto": tovik.auto_factor,
           "overflow_ldu_lu": tovik.lu_factor}[case]
    f = fac(*csc(a, np.float32))
    t, what, detail = outcome(lambda: f.solve_many(b))
    out = dict(n=300, seconds=t, outcome=what,
               detail=f"cols={b.shape[1]} refine_steps={f.diagnostics()['solves'].get('refine_steps')} {detail}")
elif case.startswith("overflow_"):
    n = int(300 * scale)
    a = sp.csc_matrix(lap1(n) + 1e-6 * sp.identity(n)) * 1e-30
    b = np.full((n, int(200 * scale)), 1e30, dtype=np.float32)
    fac = {"overflow_klu": tovik.klu_factor, "overflow_auto": tovik.auto_factor,
           "overflow_lu": tovik.lu_factor}[case]
    f = fac(*csc(a, np.float32))
    t, what, detail = outcome(lambda: f.solve_many(b))
    out = dict(n=n, seconds=t, outcome=what, detail=f"cols={b.shape[1]} {detail}")
elif case in ("kron_many7", "kron_auto", "kron_auto_40k", "kron_auto_100k"):
    # The 2-D Laplacian shifted by its eigenvalue nearest 4: singular, and
    # its diagonal near zero, so that static pivoting lifts pivots.
    m = int(round({"kron_many7": 40, "kron_auto": 100, "kron_auto_40k": 200, "kron_auto_100k": 316}[case]
                  * scale ** 0.5))
    t1 = lap1(m)
    ev = 2 - 2 * np.cos(np.arange(1, m + 1) * np.pi / (m + 1))
    lams = (ev[:, None] + ev[None, :]).ravel()
    a = sp.kronsum(t1, t1) - lams[np.argmin(np.abs(lams - 4.0))] * sp.identity(m * m)
    if case == "kron_many7":
        f = tovik.lu_factor(*csc(a, np.complex128))
        b = rng.standard_normal((m * m, 7)) + 1j * rng.standard_normal((m * m, 7))
        t, what, detail = outcome(lambda: f.solve_many(b))
        d = f.diagnostics()["solves"]
        out = dict(n=m * m, seconds=t, outcome=what,
                   detail=f"perturbed={f.n_perturbed} refine_steps={d.get('refine_steps')} {detail}")
    else:
        t0 = time.perf_counter()
        f = tovik.auto_factor(*csc(a))
        t_factor = time.perf_counter() - t0
        b = rng.standard_normal(m * m)
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        t, what, detail = outcome(lambda: f.solve(b))
        rss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        d = f.diagnostics()
        # The active factor's stages: after a fall-back, those of the factor that took over.
        stages = "/".join("%s:%.0fms" % (s["name"], s["wall_ms"]) for s in d.get("stages", []))
        out = dict(n=m * m, factor_s=t_factor, seconds=t, outcome=what,
                   detail=f"backend={f.backend} factor_nnz={d.get('factor_nnz')} "
                   f"peak_rss_mb={rss_before:.0f}->{rss_after:.0f} "
                   f"stages={stages} "
                   f"refine_steps={d['solves'].get('refine_steps')} "
                   f"{' '.join(d.get('warnings', []))[:200]} {detail}")
elif case == "kkt_mixed":
    n1 = int(round(60 * scale ** 0.5)) ** 2
    m1 = int(round(n1 ** 0.5))
    h = sp.kronsum(lap1(m1), lap1(m1)) + 1e-3 * sp.identity(n1)
    n2 = n1 // 4
    bm = sp.random(n2, n1, density=4.0 / n1, random_state=2) + sp.eye(n2, n1)
    k = sp.bmat([[h, bm.T], [bm, -1e-10 * sp.identity(n2)]]).tocsc()
    f = tovik.lu_factor(*csc(k), factor_dtype="float32")
    b = rng.standard_normal((k.shape[0], 4))
    t, what, detail = outcome(lambda: f.solve_many(b))
    d = f.diagnostics()["solves"]
    out = dict(n=k.shape[0], seconds=t, outcome=what, detail=f"refine_steps={d.get('refine_steps')} {detail}")
elif case == "interrupt":
    # Ctrl-C raises even where the bench runs with SIGINT ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    m = int(round(150 * scale ** 0.5))
    a = grid9(m) - 8 * sp.identity(m * m)
    f = tovik.lu_factor(*csc(a))
    b = rng.standard_normal((m * m, 64))
    sent = []

    def fire():
        time.sleep(float(os.environ.get("INTERRUPT_AFTER", "0.5")))
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=fire, daemon=True).start()
    t0 = time.perf_counter()
    try:
        f.solve_many(b)
        what = "finished"
    except KeyboardInterrupt:
        what = "KeyboardInterrupt"
    except Exception as e:  # noqa: BLE001
        what = type(e).__name__
    end = time.perf_counter()
    latency = end - sent[0] if sent else float("nan")
    t2, again, _ = outcome(lambda: f.solve(b[:, 0]))
    out = dict(n=m * m, seconds=end - t0, outcome=what,
               detail=f"latency={latency:.3f}s solve_after={again} ({t2:.2f}s)")
elif case == "interrupt_klu":
    # Ctrl-C raises even where the bench runs with SIGINT ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    m = int(round(120 * scale ** 0.5))
    a = grid9(m) - 8 * sp.identity(m * m)
    flag = tovik.Interrupt()
    s = tovik.analyze_klu(*csc(a), interrupt=flag)
    t0 = time.perf_counter()
    s.factor(csc(a)[3])
    full = time.perf_counter() - t0

    def stopped(stop):
        # Stopped a third of the way in.
        return heard(lambda: s.factor(csc(a)[3]), flag, full / 3, stop)

    by_flag, flag_latency = stopped(flag.cancel)
    by_signal, signal_latency = stopped(lambda: os.kill(os.getpid(), signal.SIGINT))
    out = dict(n=m * m, seconds=signal_latency, outcome=by_signal,
               detail=f"factor={full:.3f}s blocks={s.n_blocks} flag={by_flag} flag_latency={flag_latency:.3f}s "
               f"signal_latency={signal_latency:.3f}s")
elif case.startswith("interrupt_lu_") or case.startswith("interrupt_ldlt_"):
    # The supernodal factorizations of a saddle point whose long-range
    # constraints make large fronts (n = 18,400 at scale 1): the seconds
    # from the stop until the call ends, by the flag set from another
    # thread and by SIGINT, stopped a fifth, half and four fifths of the
    # way in (the largest of the three is the row's figure).
    sys.path.insert(0, sys.argv[3])
    from test_indefinite import saddle
    signal.signal(signal.SIGINT, signal.default_int_handler)
    kind, threads = case.split("_")[1], int(case.split("_")[2])
    k = int(round(16000 * scale ** 0.5))
    a = saddle(k, k * 3 // 20, 3, True, True)
    if kind == "ldlt":
        a = sp.csc_matrix(sp.tril(a))
    flag = tovik.Interrupt()
    analyze = tovik.analyze_lu if kind == "lu" else tovik.analyze_ldlt
    s = analyze(*csc(a), interrupt=flag, threads=threads)
    t0 = time.perf_counter()
    s.factor(csc(a)[3])
    full = time.perf_counter() - t0

    def stopped(stop, frac):
        return heard(lambda: s.factor(csc(a)[3]), flag, full * frac, stop)

    fracs = (0.2, 0.5, 0.8)
    by_flag = [stopped(flag.cancel, f) for f in fracs]
    by_signal = [stopped(lambda: os.kill(os.getpid(), signal.SIGINT), f) for f in fracs]
    worst = max(t for _, t in by_signal)
    outcomes = sorted({w for w, _ in by_signal})
    out = dict(n=a.shape[0], factor_s=full, seconds=worst, outcome="/".join(outcomes),
               detail=f"threads={threads} flag={'/'.join(sorted({w for w, _ in by_flag}))} "
               f"flag_latency={' '.join(f'{t:.3f}' for _, t in by_flag)}s "
               f"signal_latency={' '.join(f'{t:.3f}' for _, t in by_signal)}s")
elif case.startswith("interrupt_analysis_"):
    # Ctrl-C raises even where the bench runs with SIGINT ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    m = int(case.rsplit("_", 1)[1])
    t1 = lap1(m)
    e = sp.identity(m)
    a = sp.csc_matrix(sp.kron(sp.kron(t1, e), e) + sp.kron(sp.kron(e, t1), e) + sp.kron(sp.kron(e, e), t1))
    low = sp.csc_matrix(sp.tril(a))
    full_args, low_args = csc(a), csc(low)
    flag = tovik.Interrupt()
    handle = tovik.auto_factor(*full_args)
    sym = tovik.analyze_auto(*full_args)
    values = [a.data * (1 + 1e-3 * rng.uniform(-1, 1, a.data.size)) for _ in range(8)]
    calls = {
        "lu_factor": lambda **k: tovik.lu_factor(*full_args, **k),
        "ldlt_factor": lambda **k: tovik.ldlt_factor(*low_args, **k),
        "auto_factor": lambda **k: tovik.auto_factor(*full_args, **k),
        "analyze_lu": lambda **k: tovik.analyze_lu(*full_args, **k),
        "analyze_ldlt": lambda **k: tovik.analyze_ldlt(*low_args, **k),
        "analyze_auto": lambda **k: tovik.analyze_auto(*full_args, **k),
        "Auto.refactor": lambda **k: handle.refactor(values.pop()),
        "AutoSymbolic.factor": lambda **k: sym.factor(values.pop()),
    }
    rows, worst, outcomes = [], 0.0, set()
    for name, call in calls.items():
        t0 = time.perf_counter()
        call()
        full = time.perf_counter() - t0
        what, latency = heard(call, flag, 0.15, lambda: os.kill(os.getpid(), signal.SIGINT))
        item = f"{name}:full={full:.2f}s,signal={what}/{latency:.3f}s"
        if name not in ("Auto.refactor", "AutoSymbolic.factor"):
            by_flag, flag_latency = heard(lambda: call(interrupt=flag), flag, 0.15, flag.cancel)
            item += f",flag={by_flag}/{flag_latency:.3f}s"
        rows.append(item)
        worst = max(worst, latency)
        outcomes.add(what)
    out = dict(n=m ** 3, seconds=worst, outcome="/".join(sorted(outcomes)), detail=" ".join(rows))
elif case == "interrupt_handler":
    sys.path.insert(0, sys.argv[3])
    from test_indefinite import saddle

    class Raised(Exception):
        pass

    def raising(*_):
        raise Raised()

    a = saddle(8000, 1200, 3, True, True)
    flag = tovik.Interrupt()
    s = tovik.analyze_lu(*csc(a), threads=2)
    t0 = time.perf_counter()
    s.factor(csc(a)[3])
    full = time.perf_counter() - t0
    signal.signal(signal.SIGINT, raising)
    sent = []

    def fire():
        time.sleep(full / 4)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=fire)
    timer.start()
    what = "finished"
    try:
        s.factor(csc(a)[3])
    except Raised:
        what = "raised"
    end = time.perf_counter()
    timer.join()
    try:
        time.sleep(0.05)
    except Raised:
        what = "raised after"
    signal.signal(signal.SIGINT, signal.default_int_handler)
    out = dict(n=a.shape[0], factor_s=full, seconds=end - sent[0], outcome=what, detail="threads=2")
print(json.dumps(out))
"""

CASES = ["weak32_factor", "weak32_solve", "weak32_refactor", "weak64_factor", "weak64_solve", "weak64_refactor",
         "grid9_many16", "overflow_lu", "overflow_klu", "overflow_auto", "overflow_ldu_lu", "overflow_ldu_klu",
         "overflow_ldu_auto", "kron_many7", "kkt_mixed", "kron_auto",
         "kron_auto_40k", "kron_auto_100k", "kron_median_100", "kron_median_150", "kron_median_200",
         "kron_median_100_c", "kron_median_150_c", "kron_median_200_c", "grid9_auto_many8", "saddle_singular",
         "saddle_singular_3", "interrupt", "interrupt_klu", "interrupt_lu_1", "interrupt_lu_4", "interrupt_ldlt_1", "interrupt_ldlt_4",
         "interrupt_analysis_45", "interrupt_analysis_64", "interrupt_handler"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--cases", default=",".join(CASES))
    p.add_argument("--scale", type=float, default=1.0)
    p.add_argument("--timeout", type=float, default=600)
    p.add_argument("--build", action="append", default=[], metavar="NAME=path",
                   help="another build's python directory to time side by side (repeatable)")
    p.add_argument("--repeat", type=int, default=1)
    o = p.parse_args()
    builds = [("this", os.environ.get("PYTHONPATH"))]
    for given in o.build:
        name, _, path = given.partition("=")
        if not path:
            p.error(f"--build takes NAME=path, got {given!r}")
        builds.append((name, path))
    print("build,case,n,factor_s,seconds,outcome,detail")
    for case in o.cases.split(","):
        for _ in range(o.repeat):
            for name, path in builds:
                # The BLAS threads of NumPy and SciPy, which only build the
                # cases, stay out of the timings.
                env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
                if path is not None:
                    env["PYTHONPATH"] = path
                try:
                    run = subprocess.run([sys.executable, "-c", CHILD, case, str(o.scale), TESTS],
                                         capture_output=True, text=True, timeout=o.timeout, env=env)
                except subprocess.TimeoutExpired:
                    print(f"{name},{case},,,>{o.timeout:.0f},timeout,", flush=True)
                    continue
                if run.returncode != 0 or not run.stdout.strip():
                    print(f"{name},{case},,,,crash {run.returncode},{run.stderr.strip().splitlines()[-1:]}", flush=True)
                    continue
                r = json.loads(run.stdout.strip().splitlines()[-1])
                detail = r["detail"].replace('"', "'")
                factor = f'{r["factor_s"]:.3f}' if "factor_s" in r else ""
                print(f'{name},{case},{r["n"]},{factor},{r["seconds"]:.3f},{r["outcome"]},"{detail}"', flush=True)


if __name__ == "__main__":
    main()
