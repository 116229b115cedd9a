import os
import re
import subprocess
import sys
import threading

import pytest

import tovik


@pytest.fixture(autouse=True)
def restore_logging():
    level = tovik.log_level()
    yield
    tovik.set_log_sink(None)
    tovik.set_log_level(level)


LEVELS = [("debug", "debug"), ("info", "info"), ("  WARN ", "warning"), ("Warning", "warning"), ("error", "error"),
          ("off", "off"), ("none", "off"), ("disabled", "off"), ("0", "off"), ("DEBUG\n", "debug")]


@pytest.mark.parametrize("text,name", LEVELS)
def test_set_log_level(text, name):
    assert tovik.set_log_level(text) is None
    assert tovik.log_level() == name


@pytest.mark.parametrize("text", ["verbose", "", " warnings ", "10"])
def test_set_log_level_refuses(text):
    tovik.set_log_level("error")
    with pytest.raises(ValueError) as e:
        tovik.set_log_level(text)
    assert str(e.value) == f"level must be 'debug', 'info', 'warning', 'error' or 'off', got '{text}'"
    assert tovik.log_level() == "error"


def test_set_log_level_needs_a_str():
    with pytest.raises(TypeError):
        tovik.set_log_level(10)


probe = None
try:
    import _tovik_probe as probe
except ImportError:
    pass

needs_probe = pytest.mark.skipif(probe is None, reason="the test-only probe module is not built")


@needs_probe
def test_sink_receives_level_and_bare_message_from_a_worker_thread():
    got = []
    main = threading.main_thread()
    probe.set_log_level("debug")
    probe.set_log_sink(lambda level, message: got.append((level, message, threading.current_thread() is main)))
    probe.emit_from_thread("info", "hello", 3)
    probe.emit_from_thread("debug", "detail", 1)
    probe.emit_from_thread("error", "bad", 1)
    probe.set_log_level("warning")
    probe.emit_from_thread("info", "dropped", 1)
    probe.set_log_sink(None)
    probe.emit_from_thread("warning", "to stdout", 0)
    assert [g[:2] for g in got] == [("info", "hello 0"), ("info", "hello 1"), ("info", "hello 2"),
                                    ("debug", "detail 0"), ("error", "bad 0")]
    assert not any(g[2] for g in got)


def run_python(code, **env):
    full = dict(os.environ)
    full["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full.pop("TVK_LOG", None)
    full.update(env)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full, timeout=120)
    assert out.returncode == 0, out.stderr
    return out


@needs_probe
def test_raising_sink_is_printed_and_dropped():
    code = (
        "import _tovik_probe as p\n"
        "def sink(level, msg):\n"
        "    raise KeyError('sink failed on ' + msg)\n"
        "p.set_log_sink(sink)\n"
        "p.emit_from_thread('warning', 'm', 2)\n"
        "def leave(level, msg):\n"
        "    raise SystemExit(3)\n"
        "p.set_log_sink(leave)\n"
        "p.emit_from_thread('warning', 'x', 1)\n"
        "print('still running')\n")
    out = run_python(code)
    assert out.stdout.strip() == "still running"
    assert out.stderr.count("KeyError: 'sink failed on m 0'") == 1
    assert out.stderr.count("KeyError: 'sink failed on m 1'") == 1
    assert out.stderr.count("Traceback") == 3
    assert "SystemExit: 3" in out.stderr


@needs_probe
@pytest.mark.parametrize("sink", [5, "print", [print]])
def test_sink_that_cannot_be_called_is_refused(sink):
    got = []
    probe.set_log_sink(lambda level, message: got.append(message))
    with pytest.raises(TypeError) as e:
        probe.set_log_sink(sink)
    assert str(e.value) == f"sink must be a callable or None, got {sink!r}"
    probe.emit_from_thread("warning", "kept", 1)
    probe.set_log_sink(None)
    assert got == ["kept 0"]


def test_sink_none_without_a_sink_returns_none():
    assert tovik.set_log_sink(None) is None
    assert tovik.set_log_sink(None) is None


@needs_probe
def test_sink_none_restores_the_default_writer():
    # The sink before None hears nothing more; the default writer prints; a
    # second None changes nothing.
    code = (
        "import _tovik_probe as p\n"
        "got = []\n"
        "p.set_log_sink(lambda level, msg: got.append(msg))\n"
        "p.emit_from_thread('warning', 'before', 1)\n"
        "p.set_log_sink(None)\n"
        "p.set_log_sink(None)\n"
        "p.emit_from_thread('warning', 'after', 1)\n"
        "print(got)\n")
    out = run_python(code)
    assert re.fullmatch(r"\d\d:\d\d:\d\d - WARNING - after 0\n\['before 0'\]\n", out.stdout), out.stdout


@needs_probe
def test_default_writer_format():
    code = (
        "import _tovik_probe as p\n"
        "p.set_log_sink(print)\n"
        "p.set_log_sink(None)\n"
        "p.emit_from_thread('warning', 'w', 1)\n"
        "p.emit_from_thread('error', 'e', 1)\n")
    out = run_python(code)
    assert re.fullmatch(r"\d\d:\d\d:\d\d - WARNING - w 0\n", out.stdout)
    assert re.fullmatch(r"\d\d:\d\d:\d\d - ERROR - e 0\n", out.stderr)


@needs_probe
def test_replacing_the_sink_while_a_worker_logs_does_not_deadlock():
    # A native thread logs without pause while a Python thread keeps replacing
    # the sink; each replaced sink may still be finishing a message. Run in a
    # child process so a deadlock shows up as a timeout, not a hung suite.
    code = (
        "import threading, _tovik_probe as p\n"
        "counts = [0]\n"
        "def make(k):\n"
        "    def sink(level, msg):\n"
        "        counts[0] += 1\n"
        "    return sink\n"
        "stop = threading.Event()\n"
        "def replace():\n"
        "    k = 0\n"
        "    while not stop.is_set():\n"
        "        p.set_log_sink(make(k) if k % 3 else None if k % 7 == 0 else make(k))\n"
        "        k += 1\n"
        "    p.set_log_sink(make(-1))\n"
        "t = threading.Thread(target=replace)\n"
        "t.start()\n"
        "p.set_log_sink(make(0))\n"
        "logger = threading.Thread(target=p.emit_from_thread, args=('error', 'x', 20000))\n"
        "logger.start(); logger.join(); stop.set(); t.join()\n"
        "p.emit_from_thread('error', 'last', 1)\n"
        "print('done', counts[0] > 0)\n")
    out = run_python(code)
    assert out.stdout.split("\n")[-2] == "done True" or out.stdout.strip().endswith("done True")


EXIT_WHILE_BUSY = {
    # install_diagnose releases the interpreter lock around its measurement
    # (into a private cache folder), so the exit comes while threads factor.
    "diagnose": (
        "import threading, time\n"
        "from tovik import _tovik\n"
        "def loop():\n"
        "    while True:\n"
        "        try:\n"
        "            _tovik.install_diagnose()\n"
        "        except RuntimeError:\n"
        "            pass\n"),
    # A native thread logs into a Python sink while the caller waits without the lock.
    "native log": (
        "import threading, time, _tovik_probe as p\n"
        "p.set_log_sink(lambda level, msg: None)\n"
        "def loop():\n"
        "    while True:\n"
        "        p.emit_from_thread('warning', 'x', 5)\n"),
}


@needs_probe
@pytest.mark.parametrize("name", sorted(EXIT_WHILE_BUSY))
def test_interpreter_exit_with_daemon_threads_inside_calls(name, tmp_path):
    # At exit the interpreter ends daemon threads that ask for its lock back by
    # a forced unwind; it must pass through the binding and the process exit
    # cleanly. Several runs, since the timing decides where each thread is.
    code = EXIT_WHILE_BUSY[name] + (
        "for _ in range(8):\n"
        "    threading.Thread(target=loop, daemon=True).start()\n"
        "time.sleep(0.05)\n"
        "print('exiting')\n")
    for _ in range(6):
        out = run_python(code, TVK_CALIB_CACHE=str(tmp_path))
        assert out.stdout.splitlines()[0] == "exiting"


def test_binding_releases_the_lock_only_through_the_exit_safe_helper():
    # nanobind's release guard takes the lock back in its destructor, where the
    # forced unwind at interpreter exit aborts the process.
    root = os.path.join(os.path.dirname(__file__), "..", "..")
    for folder in ("binding/src", "tests/python/probe"):
        for name in os.listdir(os.path.join(root, folder)):
            with open(os.path.join(root, folder, name), encoding="utf-8") as f:
                text = f.read()
            assert "gil_scoped_release" not in text and "Py_BEGIN_ALLOW_THREADS" not in text, name


SINK_CALLS_TOVIK = """
import sys, numpy as np, scipy.sparse as sp, tovik
n = 400
a = (sp.random(n, n, density=0.01, random_state=1) + 4 * sp.identity(n)).tocsc()
args = (n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
make = {"klu": lambda: tovik.klu_factor(*args),
        "lu": lambda: tovik.lu_factor(*args, threads=4),
        "auto": lambda: tovik.auto_factor(*args, threads=4)}[sys.argv[1]]
plain, nested = [], []
tovik.set_log_level("debug")
tovik.set_log_sink(lambda level, message: plain.append(message))
make()
def sink(level, message):
    nested.append(message)
    make().solve(np.ones(n))
tovik.set_log_sink(sink)
f = make()
tovik.set_log_sink(None)
tovik.set_log_level("off")
print(len(plain), len(nested), np.allclose(a @ f.solve(np.ones(n)), 1))
"""


@pytest.mark.parametrize("path", ["klu", "lu", "auto"])
def test_a_sink_that_calls_the_library_is_not_reentered(path):
    # What the sink's own calls log, on its thread or on the workers they
    # use, is dropped: the sink sees the outer call's messages only.
    out = subprocess.run([sys.executable, "-c", SINK_CALLS_TOVIK, path], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ))
    assert out.returncode == 0, out.stderr
    plain, nested, solved = out.stdout.split()
    assert int(plain) > 0 and nested == plain and solved == "True", out.stdout
