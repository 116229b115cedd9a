import inspect
import json
import math
import os
import re
import stat
import subprocess
import sys

import pytest

import tovik
from tovik import _tovik

NAMES = ["KRYLOV_TOL", "KRYLOV_MAX_ITER", "Settings", "KluSettings", "Interrupt", "Ldlt", "Lu", "Klu", "Auto",
         "Recycle", "LdltSymbolic", "LuSymbolic", "KluSymbolic", "AutoSymbolic", "KrylovResult", "ldlt_factor",
         "lu_factor", "klu_factor", "auto_factor", "analyze_ldlt", "analyze_lu", "analyze_klu", "analyze_auto",
         "lower_triangle", "gmres_plain", "gmres_block_plain", "cocg_plain", "cocr_plain", "install_diagnose",
         "set_log_level", "log_level", "set_log_sink", "__version__"]

SIGNATURES = {
    "ldlt_factor": "(n, indptr, indices, data, settings=None, **kwargs)",
    "lu_factor": "(n, indptr, indices, data, settings=None, **kwargs)",
    "klu_factor": "(n, indptr, indices, data, settings=None, **kwargs)",
    "auto_factor": "(n, indptr, indices, data, settings=None, klu_settings=None, supernodal_flops_per_entry=None, "
                   "symmetry_tol=None, **kwargs)",
    "analyze_ldlt": "(n, indptr, indices, data, settings=None, **kwargs)",
    "analyze_lu": "(n, indptr, indices, data, settings=None, **kwargs)",
    "analyze_klu": "(n, indptr, indices, data, settings=None, **kwargs)",
    "analyze_auto": "(n, indptr, indices, data, settings=None, klu_settings=None, supernodal_flops_per_entry=None, "
                    "symmetry_tol=None, **kwargs)",
    "lower_triangle": "(n, indptr, indices, data)",
    "gmres_plain": "(n, indptr, indices, data, b, tol=1e-08, maxit=400, restart=None, x0=None)",
    "gmres_block_plain": "(n, indptr, indices, data, b, tol=1e-08, maxit=400, restart=None, x0=None)",
    "cocg_plain": "(n, indptr, indices, data, b, tol=1e-08, maxit=400)",
    "cocr_plain": "(n, indptr, indices, data, b, tol=1e-08, maxit=400)",
    "install_diagnose": "()",
    "set_log_level": "(level)",
    "log_level": "()",
    "set_log_sink": "(sink)",
}

CLASS_SIGNATURES = {"Settings": "(**kwargs)", "KluSettings": "(**kwargs)", "Interrupt": "()"}


def test_all_lists_registered_names_in_order():
    present = [n for n in NAMES if hasattr(_tovik, n)]
    assert _tovik.__all__ == present
    # The module frame's own names are always there.
    for n in ["KRYLOV_TOL", "Settings", "KluSettings", "Interrupt", "lower_triangle", "install_diagnose",
              "set_log_level", "log_level", "set_log_sink", "__version__"]:
        assert n in _tovik.__all__


def test_constants():
    assert type(_tovik.__version__) is str and re.fullmatch(r"\d+\.\d+\.\d+", _tovik.__version__)
    assert type(_tovik.KRYLOV_TOL) is float and _tovik.KRYLOV_TOL == 1e-8
    assert type(_tovik.KRYLOV_MAX_ITER) is int and _tovik.KRYLOV_MAX_ITER == 400


def test_second_import_gives_the_same_module():
    name = _tovik.__name__
    saved = sys.modules.pop(name)
    try:
        import importlib
        again = importlib.import_module(name)
        assert again is saved
        assert again.__all__ == saved.__all__
    finally:
        sys.modules[name] = saved


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_of_registered_function(name):
    if not hasattr(_tovik, name):
        pytest.skip(f"{name} is not registered in this module")
    f = getattr(_tovik, name)
    assert str(inspect.signature(f)) == SIGNATURES[name]
    assert f.__doc__.strip()


@pytest.mark.parametrize("name", sorted(CLASS_SIGNATURES))
def test_signature_of_class(name):
    assert str(inspect.signature(getattr(_tovik, name))) == CLASS_SIGNATURES[name]


def test_classes_are_types():
    for name in ["Settings", "KluSettings", "Interrupt"]:
        assert isinstance(getattr(_tovik, name), type)
        assert getattr(tovik, name) is getattr(_tovik, name)


BINDING_ERRORS = [
    (lambda: tovik.lower_triangle(1, 2, 3, 4, 5), "lower_triangle() takes 4 positional arguments but 5 were given"),
    (lambda: tovik.lower_triangle(1, 2, 3), "lower_triangle() missing 1 required positional argument: 'data'"),
    (lambda: tovik.lower_triangle(1), "lower_triangle() missing 3 required positional arguments: "
                                      "'indptr', 'indices', and 'data'"),
    (lambda: tovik.lower_triangle(1, 2), "lower_triangle() missing 2 required positional arguments: "
                                         "'indices' and 'data'"),
    (lambda: tovik.lower_triangle(1, 2, 3, 4, bogus=1), "lower_triangle() got an unexpected keyword argument 'bogus'"),
    (lambda: tovik.lower_triangle(1, 2, 3, 4, n=1), "lower_triangle() got multiple values for argument 'n'"),
    (lambda: tovik.lower_triangle("x", 2, 3, 4), "argument 'n': 'str' object cannot be converted to 'int'"),
    (lambda: tovik.lower_triangle(1.5, 2, 3, 4), "argument 'n': 'float' object cannot be converted to 'int'"),
    (lambda: tovik.set_log_level(), "set_log_level() missing 1 required positional argument: 'level'"),
    (lambda: tovik.set_log_level(10), "argument 'level': 'int' object cannot be converted to 'str'"),
    (lambda: tovik.set_log_sink(), "set_log_sink() missing 1 required positional argument: 'sink'"),
    (lambda: tovik.set_log_sink(None, None), "set_log_sink() takes 1 positional arguments but 2 were given"),
    (lambda: tovik.Settings(1), "Settings() takes 0 positional arguments but 1 was given"),
    (lambda: tovik.KluSettings(1, 2), "KluSettings() takes 0 positional arguments but 2 were given"),
    (lambda: tovik.Interrupt(x=1), "Interrupt() got an unexpected keyword argument 'x'"),
]


@pytest.mark.parametrize("call,text", BINDING_ERRORS)
def test_argument_binding_messages(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert type(e.value) is TypeError and str(e.value) == text


def test_no_argument_functions_refuse_arguments():
    with pytest.raises(TypeError):
        tovik.log_level(1)
    with pytest.raises(TypeError):
        tovik.install_diagnose(1)


def test_failed_conversion_other_than_type_error_passes_unchanged():
    import numpy as np
    with pytest.raises(OverflowError):
        tovik.lower_triangle(-1, np.zeros(1, np.int64), np.zeros(0, np.int64), np.zeros(0))


def run_python(code, **env):
    full = dict(os.environ)
    full["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full.pop("TVK_LOG", None)
    full.update(env)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_import_starts_no_thread_and_opens_no_file():
    code = (
        "import os\n"
        "tasks = lambda: len(os.listdir('/proc/self/task'))\n"
        "fds = lambda: len(os.listdir('/proc/self/fd'))\n"
        "import tovik._tovik\n"  # the package import loads the module; warm the import machinery
        "before = (tasks(), fds())\n"
        "import sys\n"
        "m = sys.modules.pop('tovik._tovik')\n"
        "import tovik._tovik as again\n"
        "print(again is m, before == (tasks(), fds()), tasks())\n")
    same, unchanged, tasks = run_python(code).split()
    assert same == "True" and unchanged == "True" and tasks == "1"


def test_small_one_shot_calls_start_no_thread_and_load_no_library():
    # A factorization small enough to stay on the calling thread leaves the
    # work-stealing scheduler unstarted: no worker thread, no helper library.
    code = (
        "import os, numpy as np, tovik\n"
        "tasks = lambda: len(os.listdir('/proc/self/task'))\n"
        "def files():\n"
        "    with open('/proc/self/maps') as f:\n"
        "        return {line.split()[-1] for line in f if '/' in line}\n"
        "a = (3, np.array([0, 2, 4, 5], np.int64), np.array([0, 1, 0, 1, 2], np.int64),\n"
        "     np.array([4.0, 1.0, 1.0, 3.0, 2.0]))\n"
        "before = (tasks(), files())\n"
        "x = tovik.auto_factor(*a).solve(np.ones(3))\n"
        "y = tovik.klu_factor(*a).solve(np.ones(3))\n"
        "after = (tasks(), files())\n"
        "print(before[0] == after[0], sorted(after[1] - before[1]), np.allclose(x, y))\n")
    assert run_python(code) == "True [] True"


@pytest.mark.parametrize("env,expected", [("debug", "debug"), (" Error ", "error"), ("0", "off"),
                                          ("bogus", "warning"), ("", "warning"), (None, "warning")])
def test_tvk_log_sets_the_initial_level(env, expected):
    extra = {} if env is None else {"TVK_LOG": env}
    assert run_python("import tovik; print(tovik.log_level())", **extra) == expected


def test_set_level_wins_over_tvk_log():
    code = "import tovik; tovik.set_log_level('error'); print(tovik.log_level())"
    assert run_python(code, TVK_LOG="debug") == "error"


CALIB_KEYS = ["gflops_f64", "gflops_complex", "speedup", "speedup_threads", "speedup_at_4", "timing_cv"]
FILE_ORDER = ["gflops_f64", "speedup", "speedup_threads", "gflops_complex", "timing_cv", "speedup_at_4"]


def test_install_diagnose_measures_caches_and_reloads(tmp_path):
    # One real measurement (a few seconds) in a child with a private cache
    # folder that does not exist yet. The process mask is cleared, so the
    # folder's mode is the library's own choice.
    folder = tmp_path / "parent" / "cache"
    code = (
        "import json, os, tovik\n"
        "os.umask(0)\n"
        "a = tovik.install_diagnose()\n"
        "b = tovik.install_diagnose()\n"
        "print(json.dumps([list(a), [type(v).__name__ for v in a.values()], a, a == b]))\n")
    keys, types, cal, same = json.loads(run_python(code, TVK_CALIB_CACHE=str(folder)))
    assert keys == CALIB_KEYS
    assert types == ["float", "float", "float", "int", "float", "float"]
    assert same  # the second call read the file
    for k in ("gflops_f64", "gflops_complex"):
        assert math.isfinite(cal[k]) and cal[k] > 0, cal
    for k in ("speedup", "speedup_at_4"):
        assert math.isfinite(cal[k]) and cal[k] >= 1, cal
    assert math.isfinite(cal["timing_cv"]) and cal["timing_cv"] >= 0, cal
    assert cal["speedup_threads"] >= 1

    # Owner-only folder; one file, no temporary left behind.
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    names = os.listdir(folder)
    assert len(names) == 1 and re.fullmatch(r"calib-[0-9a-f]{16}\.txt", names[0]), names
    key = int(names[0][6:22], 16)
    logical = len(os.sched_getaffinity(0))
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    assert key == ((cal["speedup_threads"] << 40) ^ (logical << 20)) | min(memory >> 30, 0xFFFFF)
    text = (folder / names[0]).read_text()
    assert re.fullmatch(r"[^ \s]+( [^ \s]+){5}", text), repr(text)
    tokens = text.split(" ")
    assert tokens[2] == str(cal["speedup_threads"])
    assert [float(t) for t in tokens] == [cal[k] for k in FILE_ORDER]

    # A new process loads the file rather than measuring: an edited file,
    # with the missing fields filled in, is what it returns.
    (folder / names[0]).write_text("3.5 2.0 8")
    edited = json.loads(run_python("import json, tovik; print(json.dumps(tovik.install_diagnose()))",
                                   TVK_CALIB_CACHE=str(folder)))
    assert edited == {"gflops_f64": 3.5, "gflops_complex": 3.5 / 3, "speedup": 2.0, "speedup_threads": 8,
                      "speedup_at_4": 1 + 3 / 7, "timing_cv": 0.1}
    assert os.listdir(folder) == names


def _stub():
    """The package's type stub of _tovik: its top-level definitions and,
    per class, its methods and properties (bases included)."""
    import ast

    path = os.path.join(os.path.dirname(tovik.__file__), "_tovik.pyi")
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    top, classes = {}, {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for base in node.bases:
                if isinstance(base, ast.Name) and base.id in classes:
                    members.update(classes[base.id])
            members.update({m.name: m for m in node.body if isinstance(m, ast.FunctionDef)})
            classes[node.name] = members
            top[node.name] = node
        elif isinstance(node, ast.FunctionDef):
            top[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            top[node.target.id] = node
    return top, classes


def _stub_params(fn):
    a = fn.args
    names = [p.arg for p in a.posonlyargs + a.args if p.arg not in ("self", "cls")]
    names += [p.arg for p in a.kwonlyargs]
    if a.kwarg:
        names.append("**" + a.kwarg.arg)
    return names


def _runtime_params(obj):
    sig = inspect.signature(obj)
    return [
        ("**" + p.name) if p.kind is p.VAR_KEYWORD else p.name for p in sig.parameters.values() if p.name != "self"
    ]


def test_type_stub_and_marker_ship_with_the_package():
    here = os.path.dirname(tovik.__file__)
    assert os.path.isfile(os.path.join(here, "py.typed"))
    top, _ = _stub()
    missing = [n for n in [*_tovik.__all__, "InternalFailure"] if n not in top]
    assert missing == []


def test_type_stub_signatures_match_the_module():
    top, classes = _stub()
    for name in _tovik.__all__:
        obj = getattr(_tovik, name)
        if inspect.isbuiltin(obj):
            assert _stub_params(top[name]) == _runtime_params(obj), name
        elif isinstance(obj, type):
            for attr, value in vars(obj).items():
                if attr.startswith("_"):
                    continue
                assert attr in classes[name], f"{name}.{attr}"
                if getattr(value, "__text_signature__", None):
                    want = _runtime_params(getattr(obj, attr))
                    assert _stub_params(classes[name][attr]) == want, f"{name}.{attr}"


def test_package_docstring_example_runs():
    import doctest

    (test,) = doctest.DocTestFinder(recurse=False).find(tovik, "tovik", globs={})
    assert test.examples
    result = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS).run(test)
    assert result.failed == 0


def _docstring_examples():
    # Every public function, class, method and property whose docstring has
    # examples, as doctests; they may take numpy and tovik as imported.
    import doctest

    import numpy

    finder = doctest.DocTestFinder(recurse=False)
    found = {}
    for name in tovik.__all__:
        obj = getattr(tovik, name)
        objects = [(name, obj)]
        if isinstance(obj, type):
            objects += [(f"{name}.{attr}", value) for attr, value in vars(obj).items() if not attr.startswith("_")]
        for label, o in objects:
            for test in finder.find(o, label, globs={"np": numpy, "tovik": tovik}):
                if test.examples:
                    found[label] = test
    return found


DOCTESTS = _docstring_examples()


def test_factor_functions_show_examples():
    assert {"lu_factor", "auto_factor"} <= set(DOCTESTS)


@pytest.mark.parametrize("name", sorted(DOCTESTS))
def test_docstring_examples_run(name):
    import doctest

    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    out = []
    result = runner.run(DOCTESTS[name], out=out.append)
    assert result.failed == 0, "".join(out)


def test_docstrings_say_what_the_calls_do():
    flat = lambda f: " ".join(f.__doc__.split())  # noqa: E731
    # The first transposed solve runs plain where the figure proves the direction.
    for cls in (tovik.Lu, tovik.Ldlt, tovik.Klu, tovik.Auto):
        doc = flat(cls.solve_transpose)
        assert "measured on its own" not in doc
        assert "where the figure proves it, that solve and the later ones run plain" in doc
        assert "pass ``b.T``" in flat(cls.solve_many)
    # The analyses list what they raise; a factor_dtype is judged where values are factored.
    for fn in (tovik.analyze_lu, tovik.analyze_ldlt):
        doc = flat(fn)
        assert "Raises ------ TypeError" in doc and "ValueError" in doc and "RuntimeError" in doc
        assert "values of any of the four types may be factored on one analysis" in doc
    assert "judged after the analysis" in flat(tovik.lu_factor)
    for fn in (tovik.auto_factor, tovik.analyze_auto):
        assert "``force_accept`` are accepted and have no effect on this path" in flat(fn)
    # The settings are stored as given and clamped where used.
    assert "stored as given" in flat(tovik.Settings) and "the value is kept as given and unused" in flat(
        tovik.KluSettings)
