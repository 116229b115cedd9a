"""Ctrl-C during the supernodal LU and LDL^T factorizations and during the
analyses, sent to the main thread while the call runs: the call raises
KeyboardInterrupt long before it would have finished, and the handle or
analysis is usable afterwards. A custom SIGINT handler still runs as
written, and one that raises stops the call with its exception; one Ctrl-C
raises once, also where a call nested in another caught it; a call on
another thread does not stop for the main thread's Ctrl-C."""

import signal
import sys
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

import tovik
from supernodal_cases import args, backward_error
from test_indefinite import saddle

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")

BOUND = 1e-12


@pytest.fixture(scope="module")
def system():
    """One saddle point whose long-range constraints make large fronts: its
    LU factorization takes about a second on two cores."""
    a = saddle(8000, 1200, 3, True, True)
    low = sp.csc_matrix(sp.tril(a))
    low.sort_indices()
    b = np.random.default_rng(5).standard_normal(a.shape[0])
    return a, low, b


@pytest.fixture
def default_sigint():
    """Python's own SIGINT handler for the test (a background job may have
    SIGINT ignored), the one found put back after it."""
    found = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, found)


def with_sigint(call, delay, raised=KeyboardInterrupt):
    """Runs call() while a timer thread sends SIGINT to the main thread after
    `delay` seconds. Returns (outcome, seconds the call took): "interrupted"
    when the call raised `raised` (what the SIGINT handler raises),
    "finished" when it returned first (a signal sent after that raises in
    here, never later)."""
    sent = threading.Event()

    def fire():
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        sent.set()

    timer = threading.Timer(delay, fire)
    outcome, took = "finished", None
    try:
        timer.start()
        start = time.perf_counter()
        try:
            call()
        except raised:
            outcome = "interrupted"
        took = time.perf_counter() - start
        sent.wait()
        for _ in range(50):  # a late signal's KeyboardInterrupt comes at the latest here
            time.sleep(0.002)
    except raised:
        pass
    finally:
        timer.cancel()
        timer.join()
    return outcome, took


def interrupt(call, full, raised=KeyboardInterrupt):
    """with_sigint with the signal a quarter into a call that takes `full`
    seconds, sooner again where the call finished first. The call must stop
    well before it would have finished (a generous bound: the signal is
    heard within milliseconds)."""
    delay = full / 4
    for _ in range(3):
        outcome, took = with_sigint(call, delay, raised)
        if outcome == "interrupted":
            assert took < delay + 0.5 * full, (took, delay, full)
            return
        delay /= 2
    pytest.fail(f"every call of {full:.3f} s finished before the signal")


def timed(call):
    start = time.perf_counter()
    out = call()
    return out, time.perf_counter() - start


def check(handle, a, b):
    x = handle.solve(b)
    assert backward_error(a, x, b) <= BOUND


def lu_args(system):
    a, _, _ = system
    return a, args(a)


def ldlt_args(system):
    a, low, _ = system
    return a, args(low)


# Each case: the function or method that factors, on the matrix it takes.
CASES = {
    "lu_factor": (lu_args, lambda m: lambda: tovik.lu_factor(*m)),
    "ldlt_factor": (ldlt_args, lambda m: lambda: tovik.ldlt_factor(*m)),
    "auto_factor": (lu_args, lambda m: lambda: tovik.auto_factor(*m)),
    "LuSymbolic.factor": (lu_args, lambda m: (lambda s: lambda: s.factor(m[3]))(tovik.analyze_lu(*m))),
    "LdltSymbolic.factor": (ldlt_args, lambda m: (lambda s: lambda: s.factor(m[3]))(tovik.analyze_ldlt(*m))),
    "AutoSymbolic.factor": (lu_args, lambda m: (lambda s: lambda: s.factor(m[3]))(tovik.analyze_auto(*m))),
}


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_stops_a_factorization_and_the_next_one_works(system, default_sigint, case):
    matrix, make = CASES[case]
    a, m = matrix(system)
    call = make(m)
    handle, full = timed(call)
    if case.startswith("auto") or case.startswith("Auto"):
        assert handle.backend in ("lu", "ldlt")  # the supernodal route
    interrupt(call, full)
    # The same call (the same analysis) factors again, and solves.
    check(call(), a, system[2])
    # Ctrl-C between calls raises where Python runs, as before the call.
    with pytest.raises(KeyboardInterrupt):
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        for _ in range(500):
            time.sleep(0.002)


def test_ctrl_c_stops_a_refactor_and_a_later_refactor_works(system, default_sigint):
    a, _, b = system
    f = tovik.auto_factor(*args(a))
    assert f.backend in ("lu", "ldlt")
    rng = np.random.default_rng(2)

    def fresh():  # new values each time: equal ones would cost nothing
        f.refactor(a.data * (1 + 1e-3 * rng.uniform(-1, 1, a.data.size)))

    _, full = timed(fresh)
    interrupt(fresh, full)
    # As after any refactor that raised: no factorization until one succeeds.
    assert f.backend == "none"
    with pytest.raises(RuntimeError, match="no successful factorization"):
        f.solve(b)
    f.refactor(a.data)
    assert f.backend in ("lu", "ldlt")
    check(f, a, b)


def test_a_custom_sigint_handler_runs_as_written(system):
    """A handler that does not raise: the factorization goes on to its end
    and the handler runs once."""
    a, _, b = system
    heard = []
    found = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, lambda *_: heard.append(1))
    try:
        _, full = timed(lambda: tovik.lu_factor(*args(a)))
        out = []
        outcome, _ = with_sigint(lambda: out.append(tovik.lu_factor(*args(a))), full / 4)
        for _ in range(50):
            time.sleep(0.002)
        assert outcome == "finished" and heard == [1]
        check(out[0], a, b)
        assert signal.getsignal(signal.SIGINT) is not signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, found)


def test_a_factorization_on_another_thread_goes_on(system, default_sigint):
    """Ctrl-C raises in the main thread; a factorization another thread runs
    meanwhile finishes, its factor sound."""
    a, _, b = system
    out, errors, done = [], [], threading.Event()

    def work():
        try:
            out.append(tovik.lu_factor(*args(a)))
        except BaseException as e:  # noqa: BLE001
            errors.append(e)
        done.set()

    _, full = timed(lambda: tovik.lu_factor(*args(a)))
    worker = threading.Thread(target=work)
    worker.start()
    outcome, _ = with_sigint(lambda: time.sleep(10 * full), full / 4)
    # Waited for without join, which an interrupted join may leave unreliable.
    assert done.wait(60)
    worker.join()
    assert outcome == "interrupted" and not errors
    check(out[0], a, b)


class Raised(Exception):
    pass


def test_a_custom_sigint_handler_that_raises_stops_the_factorization(system):
    """The handler runs through the call's check on the main thread, soon
    after the signal: its exception ends the call as KeyboardInterrupt does
    under the default handler, and the same call then works."""
    a, _, b = system
    m = args(a)
    call = lambda: tovik.lu_factor(*m, threads=2)  # noqa: E731
    _, full = timed(call)
    ran = []

    def raising(*_):
        ran.append(1)
        raise Raised()

    found = signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, raising)
    try:
        interrupt(call, full, Raised)
        assert ran == [1]
    finally:
        signal.signal(signal.SIGINT, found)
    check(call(), a, b)


def test_one_ctrl_c_raises_once_through_a_nested_call(system, default_sigint):
    """A SIGUSR1 handler, run by a factorization's check on the main thread,
    makes a second factorization there, which Ctrl-C stops: the handler
    catches its KeyboardInterrupt, and the factorization around it goes on to
    its end, with no second KeyboardInterrupt for the same Ctrl-C."""
    a, _, b = system
    m = args(a)
    _, full = timed(lambda: tovik.lu_factor(*m))
    caught, inside = [], []
    main = threading.main_thread().ident

    def nested(*_):
        inside.append(running[0])
        timer = threading.Timer(full / 4, lambda: signal.pthread_kill(main, signal.SIGINT))
        timer.start()
        try:
            tovik.lu_factor(*m)
            caught.append("finished")
        except KeyboardInterrupt:
            caught.append("interrupted")
        timer.join()

    running = [False]
    found = signal.getsignal(signal.SIGUSR1)
    signal.signal(signal.SIGUSR1, nested)
    timer = threading.Timer(full / 4, lambda: signal.pthread_kill(main, signal.SIGUSR1))
    try:
        timer.start()
        running[0] = True
        out = tovik.lu_factor(*m)
        running[0] = False
        timer.join()
        for _ in range(50):  # a late SIGUSR1 runs its handler here, never later
            time.sleep(0.002)
    finally:
        running[0] = False
        timer.cancel()
        timer.join()
        signal.signal(signal.SIGUSR1, found)
    if inside != [True]:
        pytest.skip("the factorization ended before the handler ran")
    assert caught == ["interrupted"]
    check(out, a, b)


@pytest.fixture(scope="module")
def grid():
    """The 7-point Laplacian of a 45^3 grid: its analysis (orderings and the
    symbolic steps) takes about half a second, the factorizations longer."""
    m = 45
    t = sp.diags([-np.ones(m - 1), 2 * np.ones(m), -np.ones(m - 1)], [-1, 0, 1])
    e = sp.identity(m)
    a = sp.csc_matrix(sp.kron(sp.kron(t, e), e) + sp.kron(sp.kron(e, t), e) + sp.kron(sp.kron(e, e), t))
    a.sort_indices()
    low = sp.csc_matrix(sp.tril(a))
    low.sort_indices()
    b = np.random.default_rng(3).standard_normal(a.shape[0])
    return a, low, b


# Each case: the call on the grid, with the keywords it is given, and whether
# it returns a factor (else an analysis).
ANALYSING = {
    "lu_factor": (lambda g, **k: tovik.lu_factor(*args(g[0]), **k), True),
    "ldlt_factor": (lambda g, **k: tovik.ldlt_factor(*args(g[1]), **k), True),
    "auto_factor": (lambda g, **k: tovik.auto_factor(*args(g[0]), **k), True),
    "analyze_lu": (lambda g, **k: tovik.analyze_lu(*args(g[0]), **k), False),
    "analyze_ldlt": (lambda g, **k: tovik.analyze_ldlt(*args(g[1]), **k), False),
    "analyze_auto": (lambda g, **k: tovik.analyze_auto(*args(g[0]), **k), False),
}


@pytest.fixture
def phases():
    """The debug log's lines while the test runs: an analysis whose ordering
    race ended logs "analysis: finish ..." for the symbolic steps after it."""
    lines = []
    level = tovik.log_level()
    tovik.set_log_sink(lambda level, message: lines.append(message))
    tovik.set_log_level("debug")
    yield lines
    tovik.set_log_sink(None)
    tovik.set_log_level(level)


def analysed(lines):
    return any(line.startswith("analysis: finish") for line in lines)


@pytest.mark.parametrize("case", list(ANALYSING))
def test_ctrl_c_and_the_flag_stop_the_analysis(grid, default_sigint, phases, case):
    """Sent 0.15 s in, Ctrl-C and the interrupt flag stop the call while it
    is still analysing (the ordering race never ends), and the same call
    then works."""
    call, factors = ANALYSING[case]
    outcome, _ = with_sigint(lambda: call(grid), 0.15)
    assert outcome == "interrupted"
    assert not analysed(phases), phases

    flag = tovik.Interrupt()
    timer = threading.Timer(0.15, flag.cancel)
    del phases[:]
    timer.start()
    try:
        with pytest.raises(RuntimeError, match="interrupted by the caller's flag"):
            call(grid, interrupt=flag)
    finally:
        timer.cancel()
        timer.join()
    assert not analysed(phases), phases

    del phases[:]
    out = call(grid)
    assert analysed(phases)
    if factors:
        check(out, grid[0], grid[2])
