"""Every array argument is imported once, through one path that checks what
it reads: a DLPack capsule is taken like the array it holds, and one that was
already consumed, has no data for its size, or whose header says what no
array can be (a negative or missing shape, strides or a byte offset outside
the address space) is refused naming the argument, never read, as is a buffer
without strides. Only NumPy's own ndarray class skips those checks, whatever
another class calls itself and whatever numpy.ndarray is bound to. An exporter's __dlpack__ is asked once; what it
raises passes (KeyboardInterrupt, SystemExit, MemoryError) or is the cause
of the refusal, and a tensor on another device is refused saying which.
Shapes are checked before anything is copied: a right-hand side of the wrong
length, or a block whose Krylov storage cannot be had, however large it
claims to be, costs nothing. The crash cases run in child processes."""

import json
import os
import re
import subprocess
import sys

import pytest

# What every child starts with: the module and a 4 x 4 matrix of two 2 x 2
# blocks, whole (n, ip, ix, d) and as its lower triangle (lip, lix, ld).
MATRICES = r"""
import json, sys
import numpy as np
import tovik
n = 4
ip = np.array([0, 2, 4, 6, 8], np.int64)
ix = np.array([0, 1, 0, 1, 2, 3, 2, 3], np.int64)
d = np.array([4.0, 1.0, 1.0, 4.0, 4.0, 1.0, 1.0, 4.0])
lip, lix = np.array([0, 2, 3, 5, 6], np.int64), np.array([0, 1, 1, 2, 3, 3], np.int64)
ld = np.array([4.0, 1.0, 4.0, 4.0, 1.0, 4.0])
"""

# DLPack capsules forged through ctypes: raw(arr, ...) is a capsule over arr's
# memory whose header says what it is given to say.
FORGE = r"""
import ctypes

class Device(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("id", ctypes.c_int32)]
class DType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]
class Tensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", Device), ("ndim", ctypes.c_int32), ("dtype", DType),
                ("shape", ctypes.POINTER(ctypes.c_int64)), ("strides", ctypes.POINTER(ctypes.c_int64)),
                ("byte_offset", ctypes.c_uint64)]
class Managed(ctypes.Structure):
    _fields_ = [("tensor", Tensor), ("context", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]
class Versioned(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32), ("context", ctypes.c_void_p),
                ("deleter", ctypes.c_void_p), ("flags", ctypes.c_uint64), ("tensor", Tensor)]

new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
rename = ctypes.pythonapi.PyCapsule_SetName
rename.argtypes = [ctypes.py_object, ctypes.c_char_p]
KEEP = []

def longs(values):
    out = (ctypes.c_int64 * max(len(values), 1))(*values)
    KEEP.append(out)
    return ctypes.cast(out, ctypes.POINTER(ctypes.c_int64))

def raw(arr, data="arr", shape=None, strides=None, ndim=None, version=None, offset=0, device=(1, 0)):
    arr = np.ascontiguousarray(arr)
    KEEP.append(arr)
    shape = list(arr.shape) if shape is None else shape
    steps = [s // arr.itemsize for s in arr.strides] if strides is None else strides
    m = Versioned(major=version) if version is not None else Managed()
    t = m.tensor
    t.data = arr.ctypes.data if data == "arr" else data
    t.device = Device(*device)
    t.ndim = len(shape) if ndim is None else ndim
    t.dtype = DType({"i": 0, "f": 2, "c": 5}[arr.dtype.kind], arr.itemsize * 8, 1)
    t.shape = None if shape == "none" else longs(shape)
    t.strides = longs(steps)
    t.byte_offset = offset(arr) if callable(offset) else offset
    KEEP.append(m)
    return new_capsule(ctypes.addressof(m), b"dltensor_versioned" if version is not None else b"dltensor", None)
"""

# The child: every array argument of the module, each given as the array,
# as the array's own DLPack capsule, as foreign exporters of it, and as
# capsules and exporters that must be refused. It prints a line before each
# case, so that a crash names the case.
CHILD = MATRICES + FORGE + r"""
import platform

class Exporter:
    # An array's exporter of its own: __dlpack__ counts its calls, and hands
    # over the array's capsule or raises what it is given.
    def __init__(self, arr=None, raises=None):
        self.arr, self.raises, self.calls = arr, raises, 0
    def __dlpack__(self, **kwargs):
        self.calls += 1
        if self.raises is not None:
            raise self.raises("exporter failed")
        return self.arr.__dlpack__(**kwargs)

class OldExporter(Exporter):
    # A producer older than versioned capsules: its __dlpack__ takes no max_version.
    def __dlpack__(self, stream=None):
        return Exporter.__dlpack__(self)

# A class that calls itself NumPy's ndarray, exporting a capsule without data.
Forged = type("numpy.ndarray", (), {"__dlpack__": lambda self, **kwargs: raw(self.arr, data=0)})

def forged(arr):
    f = Forged()
    f.arr = arr
    return f

# A real subclass of ndarray that calls itself ndarray: read like any subclass.
Named = type("numpy.ndarray", (np.ndarray,), {})

def consumed(arr):
    cap = np.ascontiguousarray(arr).__dlpack__()
    rename(cap, b"used_dltensor")
    return cap

# The arrays and the refusals each must meet: (kind, make(array)).
BAD = [
    ("consumed", consumed),
    ("null data", lambda a: raw(a, data=0)),
    ("negative shape", lambda a: raw(a, shape=[-1] * a.ndim)),
    ("no shape", lambda a: raw(a, shape="none", ndim=a.ndim)),
    ("strides outside memory", lambda a: raw(a, strides=[2**62] * a.ndim)),
    ("shape beyond memory", lambda a: raw(a, shape=[2**62] * a.ndim)),
    ("200 dimensions", lambda a: raw(a, ndim=200)),
    ("version 2", lambda a: raw(a, version=2)),
    ("forged type name", forged),
    ("byte offset 2^63", lambda a: raw(a, offset=2**63)),
    ("byte offset to the end of the address range", lambda a: raw(a, offset=lambda x: 2**64 - x.ctypes.data - 8)),
    ("byte offset 2^64 - 1", lambda a: raw(a, offset=2**64 - 1)),
    ("__dlpack__ raises RuntimeError", lambda a: Exporter(raises=RuntimeError)),
]
if platform.machine().lower() in ("x86_64", "amd64", "aarch64", "arm64"):
    # Past the user space of these platforms, though within 64 bits.
    BAD.append(("byte offset 2^62", lambda a: raw(a, offset=2**62)))
# Taken as the array is: (kind, make(array)).
GOOD = [
    ("capsule", lambda a: a.__dlpack__()),
    ("exporter", lambda a: Exporter(a)),
    ("exporter without max_version", lambda a: OldExporter(a)),
    ("ndarray subclass named numpy.ndarray", lambda a: a.view(Named)),
]
# Passed through unchanged, from __dlpack__ called once.
PASSED = [KeyboardInterrupt, MemoryError, SystemExit]

b, b2 = np.arange(1.0, n + 1), np.arange(1.0, 2 * n + 1).reshape(n, 2)
handles = {"lu": tovik.lu_factor(n, ip, ix, d), "ldlt": tovik.ldlt_factor(n, lip, lix, ld),
           "klu": tovik.klu_factor(n, ip, ix, d), "auto": tovik.auto_factor(n, ip, ix, d)}

def matrix_slots(call, full=True):
    p, i, v = (ip, ix, d) if full else (lip, lix, ld)
    return [(f"{call}:indptr", "indptr", p, lambda X: eval(call)(n, X, i, v)),
            (f"{call}:indices", "indices", i, lambda X: eval(call)(n, p, X, v)),
            (f"{call}:data", "data", v, lambda X: eval(call)(n, p, i, X))]

SLOTS = []
for fn in ("tovik.lu_factor", "tovik.klu_factor", "tovik.auto_factor", "tovik.analyze_lu", "tovik.analyze_klu",
           "tovik.analyze_auto", "tovik.lower_triangle"):
    SLOTS += matrix_slots(fn)
SLOTS += matrix_slots("tovik.ldlt_factor", False) + matrix_slots("tovik.analyze_ldlt", False)
for fn in ("tovik.gmres_plain", "tovik.cocg_plain", "tovik.cocr_plain", "tovik.gmres_block_plain"):
    rhs = b2 if "block" in fn else b
    SLOTS += [(f"{fn}:indptr", "indptr", ip, lambda X, fn=fn, rhs=rhs: eval(fn)(n, X, ix, d, rhs)),
              (f"{fn}:indices", "indices", ix, lambda X, fn=fn, rhs=rhs: eval(fn)(n, ip, X, d, rhs)),
              (f"{fn}:data", "data", d, lambda X, fn=fn, rhs=rhs: eval(fn)(n, ip, ix, X, rhs)),
              (f"{fn}:b", "b", rhs, lambda X, fn=fn: eval(fn)(n, ip, ix, d, X))]
    if "gmres" in fn:
        SLOTS.append((f"{fn}:x0", "x0", rhs, lambda X, fn=fn, rhs=rhs: eval(fn)(n, ip, ix, d, rhs, x0=X)))
SLOTS += [("analyze_lu.factor:data", "data", d, lambda X: tovik.analyze_lu(n, ip, ix, d).factor(X)),
          ("analyze_ldlt.factor:data", "data", ld, lambda X: tovik.analyze_ldlt(n, lip, lix, ld).factor(X)),
          ("analyze_klu.factor:data", "data", d, lambda X: tovik.analyze_klu(n, ip, ix, d).factor(X)),
          ("analyze_auto.factor:data", "data", d, lambda X: tovik.analyze_auto(n, ip, ix, d).factor(X)),
          ("Settings:scaling", "scaling", np.ones(n), lambda X: tovik.Settings(scaling=X)),
          ("ldlt_factor:scaling", "scaling", np.ones(n), lambda X: tovik.ldlt_factor(n, lip, lix, ld, scaling=X))]
for name, h in handles.items():
    SLOTS += [(f"{name}.solve:b", "b", b, lambda X, h=h: h.solve(X)),
              (f"{name}.solve refined:b", "b", b, lambda X, h=h: h.solve(X, refine=2)),
              (f"{name}.solve_many:b", "b", b2, lambda X, h=h: h.solve_many(X)),
              (f"{name}.solve_transpose:b", "b", b, lambda X, h=h: h.solve_transpose(X)),
              (f"{name}.gmres:b", "b", b, lambda X, h=h: h.gmres(X)),
              (f"{name}.gmres:x0", "x0", b, lambda X, h=h: h.gmres(b, x0=X)),
              (f"{name}.gmres_block:b", "b", b2, lambda X, h=h: h.gmres_block(X)),
              (f"{name}.gmres_block:x0", "x0", b2, lambda X, h=h: h.gmres_block(b2, x0=X)),
              (f"{name}.cocg:b", "b", b, lambda X, h=h: h.cocg(X)),
              (f"{name}.cocr:b", "b", b, lambda X, h=h: h.cocr(X))]
    for method in ("gmres", "cocg", "cocr", "gmres_block"):
        rhs = b2 if method == "gmres_block" else b
        SLOTS += [(f"{name}.{method}:operator indptr", "indptr", ip,
                   lambda X, h=h, m=method, rhs=rhs: getattr(h, m)(rhs, operator=(n, X, ix, d))),
                  (f"{name}.{method}:operator indices", "indices", ix,
                   lambda X, h=h, m=method, rhs=rhs: getattr(h, m)(rhs, operator=(n, ip, X, d))),
                  (f"{name}.{method}:operator data", "operator data", d,
                   lambda X, h=h, m=method, rhs=rhs: getattr(h, m)(rhs, operator=(n, ip, ix, X)))]
    if name in ("klu", "auto"):
        SLOTS.append((f"{name}.refactor:data", "data", d, lambda X, h=h: h.refactor(X)))

def digest(r):
    # What a call gave, to compare the capsule's outcome with the array's.
    if isinstance(r, tuple) and all(isinstance(v, np.ndarray) for v in r):
        return [v.tolist() for v in r]
    if hasattr(r, "x"):
        return np.asarray(r.x).real.round(8).tolist()
    if hasattr(r, "solve"):
        return r.solve(b).real.round(8).tolist()
    if hasattr(r, "factor"):
        return digest(r.factor(ld if "Ldlt" in type(r).__name__ else d))
    if isinstance(r, np.ndarray):
        return r.real.round(8).tolist()
    return repr(r)

def outcome(call, X):
    # What the call did, what its exception was raised from, and how often
    # an exporter was asked for its capsule.
    try:
        got = ["returned", digest(call(X))]
    except BaseException as e:
        got = [type(e).__name__, str(e), type(e.__cause__).__name__ if e.__cause__ is not None else None]
    return got + [X.calls] if isinstance(X, Exporter) else got

only = sys.argv[1] if len(sys.argv) > 1 else None
for label, argument, arr, call in SLOTS:
    if only and not label.startswith(only):
        continue
    print(json.dumps(["case", label, "array"]), flush=True)
    plain = outcome(call, arr)
    cases = GOOD + BAD + [(f"__dlpack__ raises {e.__name__}", lambda a, e=e: Exporter(raises=e)) for e in PASSED]
    for kind, make in cases:
        print(json.dumps(["case", label, kind]), flush=True)
        print(json.dumps(["result", label, argument, kind, plain, outcome(call, make(arr))]), flush=True)
print(json.dumps(["done"]), flush=True)
"""


def run_child(code, *argv, timeout=300):
    return subprocess.run([sys.executable, "-c", code, *argv], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ))


def test_every_array_argument_takes_capsules_and_refuses_bad_ones():
    run = run_child(CHILD)
    lines = [json.loads(line) for line in run.stdout.splitlines()]
    last = [line for line in lines if line[0] == "case"][-1:]
    assert run.returncode == 0 and lines and lines[-1] == ["done"], (
        f"the child ended with {run.returncode} in case {last}\n{run.stderr[-2000:]}")
    results = [line[1:] for line in lines if line[0] == "result"]
    assert len({r[0] for r in results}) >= 130
    for label, argument, kind, plain, got in results:
        if kind in ("capsule", "ndarray subclass named numpy.ndarray"):
            # The array's own capsule, or a subclass, is taken as the array is.
            assert got == plain, (label, kind, got, plain)
        elif kind.startswith("exporter"):
            # An exporter is asked once.
            assert got == plain + [1], (label, kind, got, plain)
        elif kind in ("__dlpack__ raises KeyboardInterrupt", "__dlpack__ raises MemoryError",
                      "__dlpack__ raises SystemExit"):
            assert got == [kind.split()[-1], "exporter failed", None, 1], (label, got)
        elif kind == "__dlpack__ raises RuntimeError":
            # Refused naming the argument, raised from the exporter's exception.
            assert got == ["ValueError", f"{argument} is a 'Exporter' object whose __dlpack__() raised "
                           "RuntimeError: exporter failed", "RuntimeError", 1], (label, got)
        else:
            assert got[0] == "ValueError" and argument in got[1], (label, kind, got)


@pytest.mark.parametrize("raised", [RuntimeError("gone"), TypeError("no such array"),
                                    TypeError("__dlpack__() got an unexpected keyword argument 'stream'"),
                                    KeyboardInterrupt(), MemoryError()], ids=lambda e: type(e).__name__)
def test_an_exporters_exception_is_raised_once_as_it_was_or_as_the_cause(raised):
    import numpy as np
    import tovik

    calls = []

    class Failing:
        def __dlpack__(self, **kwargs):
            calls.append(kwargs)
            raise raised

    f = tovik.lu_factor(2, np.array([0, 1, 2], np.int64), np.array([0, 1], np.int64), np.array([2.0, 4.0]))
    with pytest.raises(BaseException) as e:
        f.solve(Failing())
    # Asked once, for a versioned capsule; a TypeError that is not about that keyword asks no more.
    assert calls == [{"max_version": (1, 1)}]
    if not isinstance(raised, Exception) or isinstance(raised, MemoryError):
        assert e.value is raised
    else:
        assert type(e.value) is ValueError
        assert str(e.value) == f"b is a 'Failing' object whose __dlpack__() raised {type(raised).__name__}: {raised}"
        assert e.value.__cause__ is raised and e.value.__context__ is raised


@pytest.mark.parametrize("raised", [
    TypeError("Exporter.__dlpack__() got an unexpected keyword argument 'max_version'"),
    TypeError("'max_version' is an invalid keyword argument for __dlpack__()"),
    TypeError("__dlpack__() takes no keyword arguments"),
], ids=["unexpected", "invalid", "no keywords"])
def test_dlpack_is_asked_again_without_max_version_only_where_that_keyword_is_refused(raised):
    import numpy as np
    import tovik

    calls = []

    class Old:
        def __dlpack__(self, **kwargs):
            calls.append(kwargs)
            if kwargs:
                raise raised
            return np.array([2.0, 8.0]).__dlpack__()

    f = tovik.lu_factor(2, np.array([0, 1, 2], np.int64), np.array([0, 1], np.int64), np.array([2.0, 4.0]))
    assert f.solve(Old()).tolist() == [1.0, 2.0]
    assert calls == [{"max_version": (1, 1)}, {}]


REBOUND_CHILD = r"""
import json, sys
import numpy as np
""" + FORGE + r"""
class Stand:
    # Put in NumPy's place: an exporter whose capsule has no data.
    def __dlpack__(self, **kwargs):
        return raw(np.ones(4), data=0)
    def __len__(self):
        return 4

real_empty = np.empty

def rebind():
    # Every attribute through which NumPy's array class is reached by name,
    # and the constructor whose result's type would name it.
    np.ndarray = Stand
    for module in ("numpy._core.multiarray", "numpy._core._multiarray_umath", "numpy._core.numeric"):
        if module in sys.modules:
            setattr(sys.modules[module], "ndarray", Stand)
    np.empty = lambda *a, **k: Stand()

mode = sys.argv[1]
if mode == "before":
    rebind()
elif mode == "capsule":
    # NumPy's C-API capsule replaced by another capsule without a name.
    core = sys.modules["numpy._core._multiarray_umath"]
    core._ARRAY_API = core._UFUNC_API
import tovik
ip = np.array([0, 2, 4, 6, 8], np.int64)
ix = np.array([0, 1, 0, 1, 2, 3, 2, 3], np.int64)
d = np.array([4.0, 1.0, 1.0, 4.0, 4.0, 1.0, 1.0, 4.0])
if mode == "at":
    rebind()
# tovik's first array import.
f = tovik.lu_factor(4, ip, ix, d)
k = tovik.klu_factor(4, ip, ix, d)
out = [f.solve(np.array([5.0, 5.0, 5.0, 5.0])).tolist()]
for call in (lambda: f.solve(Stand()), lambda: k.solve(Stand()), lambda: f.solve_many(Stand()),
             lambda: tovik.lu_factor(4, ip, ix, Stand()), lambda: tovik.klu_factor(4, Stand(), ix, d),
             lambda: k.refactor(Stand()), lambda: tovik.gmres_plain(4, ip, ix, d, Stand())):
    print(json.dumps(["case", len(out)]), flush=True)
    try:
        call()
        out.append(["returned"])
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out), flush=True)
"""


@pytest.mark.parametrize("mode", ["before", "at", "capsule"])
def test_numpys_array_class_is_numpys_own_whatever_its_names_are_bound_to(mode):
    # "before": rebound before tovik is imported; "at": between the import
    # and the first array tovik reads, which is when it looks for the class;
    # "capsule": NumPy's C-API capsule swapped for another (nothing rebound:
    # NumPy's arrays are then read as any exporter's, with every check).
    run = run_child(REBOUND_CHILD, mode, timeout=120)
    assert run.returncode == 0, f"exit {run.returncode} after {run.stdout[-300:]}\n{run.stderr[-2000:]}"
    got = json.loads(run.stdout.splitlines()[-1])
    assert got[0] == [1.0, 1.0, 1.0, 1.0]
    labels = ["b", "b", "b", "data", "indptr", "data", "b"]
    assert len(got) == 1 + len(labels)
    for (kind, *text), label in zip(got[1:], labels):
        assert kind == "ValueError", (label, kind, text)
        assert text[0].startswith(f"{label} is an array of shape ") and "whose data pointer is NULL" in text[0], text


def test_a_consumed_capsule_is_named_and_a_fresh_one_taken():
    code = r"""
import numpy as np, tovik
ip = np.array([0, 1, 2], np.int64)
ix = np.array([0, 1], np.int64)
d = np.array([2.0, 4.0])
cap = ip.__dlpack__()
lower = tovik.lower_triangle(2, cap, ix.__dlpack__(), d.__dlpack__())
assert [v.tolist() for v in lower] == [[0, 1, 2], [0, 1], [2.0, 4.0]], lower
try:
    tovik.klu_factor(2, cap, ix, d)
except ValueError as e:
    print(e)
"""
    run = run_child(code)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == (
        "indptr is a DLPack capsule that was already imported (a capsule is read once, and its data may be gone): "
        "pass the array itself, or a new capsule from its __dlpack__()")


def test_refusals_describe_a_capsule_by_what_it_held():
    code = r"""
import numpy as np, tovik
""" + FORGE + r"""
class Gpu:
    # An exporter of memory on a GPU, which says so.
    def __dlpack__(self, **kwargs):
        return raw(np.ones(2), device=(2, 1))
    def __dlpack_device__(self):
        return (2, 1)

class Liar(Gpu):
    # A capsule on a GPU from an exporter that says its data is in CPU memory.
    def __dlpack__(self, **kwargs):
        return raw(np.ones(2), device=(2, 0))
    def __dlpack_device__(self):
        return (1, 0)

class Said:
    # An exporter on a GPU that gives no capsule at all.
    def __dlpack__(self, **kwargs):
        return None
    def __dlpack_device__(self):
        return (2, 0)

ip, ix = np.array([0, 1, 2], np.int64), np.array([0, 1], np.int64)
f = tovik.lu_factor(2, ip, ix, np.array([2.0, 4.0]))
for call in (lambda: f.solve(np.ones(2, np.complex64).__dlpack__()),
             lambda: f.solve(np.ones((2, 1)).__dlpack__()),
             lambda: tovik.klu_factor(2, np.array([0, 1, 2], np.int32).__dlpack__(), np.array([0, 1]), np.ones(2)),
             lambda: tovik.klu_factor(2, np.array([0, 1, 2, 0, 0, 0])[::2].__dlpack__(), np.array([0, 1]),
                                      np.ones(2)),
             lambda: f.solve(raw(np.ones(2), device=(2, 0))),
             lambda: tovik.klu_factor(2, raw(ip, device=(10, 1)), ix, np.ones(2)),
             lambda: tovik.lu_factor(2, ip, ix, raw(np.ones(2), device=(42, 0))),
             lambda: f.gmres(Gpu()),
             lambda: tovik.lu_factor(2, ip, ix, Gpu()),
             lambda: f.solve(Liar()),
             lambda: tovik.klu_factor(2, ip, ix, Said())):
    try:
        call()
    except Exception as e:
        print(type(e).__name__, e)
"""
    run = run_child(code)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == [
        "ValueError b dtype does not match the factor dtype: expected a one-dimensional array of float64, got a "
        "1-dimensional complex64 DLPack capsule of shape (2,); a real factor solves real right-hand sides: solve b.real "
        "and b.imag apart",
        "ValueError b must be a one-dimensional array, got a 2-dimensional float64 DLPack capsule of shape (2, 1); use "
        "solve_many for a block of right-hand sides",
        "TypeError argument 'indptr': 'PyCapsule' object cannot be converted to 'one-dimensional int64 array': indptr "
        "is a 1-dimensional int32 DLPack capsule of shape (3,); index arrays hold int64",
        "TypeError The given array is not contiguous: indptr is a 1-dimensional int64 DLPack capsule of shape (3,) with "
        "strides (2,) in elements; np.ascontiguousarray(indptr) copies it into one block",
        # A tensor on another device: its dtype may be the right one, its place is not, and is named first.
        "ValueError b is on device cuda:0, and tovik reads arrays in CPU memory: copy it there first (b is a "
        "1-dimensional float64 DLPack capsule of shape (2,))",
        "ValueError indptr is on device rocm:1, and tovik reads arrays in CPU memory: copy it there first (indptr is a "
        "1-dimensional int64 DLPack capsule of shape (3,))",
        "ValueError data is on DLPack device type 42, id 0, and tovik reads arrays in CPU memory: copy it there first "
        "(data is a 1-dimensional float64 DLPack capsule of shape (2,))",
        "ValueError b is on device cuda:1, and tovik reads arrays in CPU memory: copy it there first (b is a 'Gpu' "
        "object whose __dlpack__() gave a 1-dimensional float64 tensor of shape (2,))",
        "ValueError data is on device cuda:1, and tovik reads arrays in CPU memory: copy it there first (data is a "
        "'Gpu' object whose __dlpack__() gave a 1-dimensional float64 tensor of shape (2,))",
        # The capsule's header says where its data is, whatever __dlpack_device__ says.
        "ValueError b is on device cuda:0, and tovik reads arrays in CPU memory: copy it there first (b is a 'Liar' "
        "object whose __dlpack__() gave a 1-dimensional float64 tensor of shape (2,))",
        "ValueError data is on device cuda:0, and tovik reads arrays in CPU memory: copy it there first (data is a "
        "'Said' object)",
    ]


# How a child ends that runs `calls`: what each gave, and how far the
# process's peak memory grew meanwhile.
MEASURE = r"""
import resource
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = []
for call in calls:
    try:
        call()
        out.append(["returned", ""])
    except Exception as e:
        out.append([type(e).__name__, str(e)])
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"grown_kib": grown, "outcomes": out}))
"""

# A right-hand side of the wrong length given as a broadcast view claims any
# size over one element: refused with the length error before anything is
# copied, so the child's peak memory stays where it was.
BROADCAST_CHILD = MATRICES + r"""
f = tovik.klu_factor(n, ip, ix, d)
g = tovik.lu_factor(n, ip, ix, d)
one, block = np.ones(n), np.ones((n, 2))
entries = int(sys.argv[1])
v = np.broadcast_to(np.ones(1), (entries,))
m = np.broadcast_to(np.ones(1), (entries, 2))
calls = [lambda: f.solve(v), lambda: g.solve(v, refine=3), lambda: f.solve_transpose(v), lambda: g.solve_many(m),
         lambda: f.gmres(v), lambda: f.gmres(one, x0=v), lambda: g.cocg(v), lambda: g.cocr(v),
         lambda: f.gmres_block(m), lambda: tovik.gmres_plain(n, ip, ix, d, v), lambda: tovik.cocr_plain(n, ip, ix, d, v),
         lambda: tovik.gmres_block_plain(n, ip, ix, d, m), lambda: f.gmres(one, operator=(n, ip, ix, v))]
""" + MEASURE


@pytest.mark.parametrize("entries", [2**28, 2**33])
def test_a_broadcast_right_hand_side_of_the_wrong_length_is_refused_without_a_copy(entries):
    run = run_child(BROADCAST_CHILD, str(entries), timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    got = json.loads(run.stdout)
    # 2^28 doubles are 2 GiB: a copy of any of them would show.
    assert got["grown_kib"] < 64 * 1024, got["grown_kib"]
    texts = [f"b has {entries} entries where the matrix has 4 rows", f"x0 has {entries} entries where the matrix has 4",
             f"the block has {entries} rows where the matrix has 4",
             f"data length {entries} does not match the pattern nnz 8"]
    for kind, text in got["outcomes"]:
        assert kind in ("RuntimeError", "ValueError"), (kind, text)
        assert any(t in text for t in texts), text
    assert [kind for kind, _ in got["outcomes"]].count("RuntimeError") == len(got["outcomes"]) - 1


# A block of the right height whose Krylov basis, or whose working storage,
# cannot be had, given as a broadcast view: refused from its shape before b
# or x0 is copied (2 GiB for the wide one, beyond any memory for the endless
# one), whatever the entry.
IMPOSSIBLE_BLOCK_CHILD = MATRICES + r"""
handles = [tovik.klu_factor(n, ip, ix, d), tovik.lu_factor(n, ip, ix, d), tovik.ldlt_factor(n, lip, lix, ld)]
wide = np.broadcast_to(np.ones(1), (n, 2**26))
endless = np.broadcast_to(np.ones(1), (n, 2**57))
huge = dict(restart=2**33, maxit=2**33)
calls = [lambda: tovik.gmres_block_plain(n, ip, ix, d, wide, **huge),
         lambda: tovik.gmres_block_plain(n, ip, ix, d, endless)]
for h in handles:
    calls += [lambda h=h: h.gmres_block(wide, **huge), lambda h=h: h.gmres_block(wide, x0=wide, **huge),
              lambda h=h: h.gmres_block(wide, operator=(n, ip, ix, d), **huge), lambda h=h: h.gmres_block(endless),
              lambda h=h: h.gmres_block(endless, x0=endless)]
# Without a restart, the fewest steps a cycle takes: a basis beyond memory.
deep = np.broadcast_to(np.ones(1), (n, 2**38))
calls += [lambda: tovik.gmres_block_plain(n, ip, ix, d, deep)] + [lambda h=h: h.gmres_block(deep) for h in handles]
""" + MEASURE


def test_an_impossible_broadcast_block_is_refused_by_its_shape_without_a_copy():
    run = run_child(IMPOSSIBLE_BLOCK_CHILD, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    got = json.loads(run.stdout)
    assert got["grown_kib"] < 64 * 1024, got["grown_kib"]
    basis = ["MemoryError", "restart 8589934592 is too large: a Krylov basis of 8589934592 steps for 67108864 "
             "right-hand sides of length 4 needs 79228162541934453706255761408 bytes, more than this machine can "
             "address"]
    storage = ["RuntimeError", "invalid input: gmres_block: the working storage for 144115188075855872 right-hand "
               "sides of length 4 and 20 basis steps cannot be allocated"]
    assert got["outcomes"][:17] == [basis, storage] + [basis, basis, basis, storage, storage] * 3
    deep = ("b is too large: a Krylov basis of 20 steps (the fewest a cycle takes without a restart) for "
            "274877906944 right-hand sides of length 4 needs 2031897488130048 bytes, more than the ")
    assert [(kind, text[:len(deep)]) for kind, text in got["outcomes"][17:]] == [("MemoryError", deep)] * 4


# A block whose Krylov basis fits in memory while the whole call does not
# (b's copy, x, the basis and the work blocks), given as a broadcast view:
# refused by the whole need before b or x0 is copied, and under an
# address-space limit that leaves room for the basis alone the refusal is
# still that one, never a failed allocation. `cols` is chosen so that the
# one-step basis takes half the machine's memory.
WHOLE_BLOCK_CHILD = MATRICES + r"""
import os, resource
memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
# One step: two basis vectors of 4 values and two 2 x 1 arrays per column, 8 bytes a value.
cols = memory // 2 // (8 * (2 * 4 + 4))
handles = [tovik.klu_factor(n, ip, ix, d), tovik.lu_factor(n, ip, ix, d), tovik.ldlt_factor(n, lip, lix, ld),
           tovik.lu_factor(n, ip, ix, d, factor_dtype=np.float32)]
wide = np.broadcast_to(np.ones(1), (n, cols))
calls = [lambda: tovik.gmres_block_plain(n, ip, ix, d, wide, maxit=1)]
for h in handles:
    calls += [lambda h=h: h.gmres_block(wide, maxit=1), lambda h=h: h.gmres_block(wide, x0=wide, maxit=1),
              lambda h=h: h.gmres_block(wide, maxit=1, restart=1, operator=(n, ip, ix, d))]
if sys.argv[1] == "limit":
    resource.setrlimit(resource.RLIMIT_AS, (memory // 2 + (8 << 30),) * 2)
""" + MEASURE + r"""
print(json.dumps({"cols": cols, "memory": memory}))
"""


@pytest.mark.parametrize("limit", ["none", "limit"])
def test_a_block_whose_whole_call_exceeds_memory_is_refused_before_any_copy(limit):
    run = run_child(WHOLE_BLOCK_CHILD, limit, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    first, second = run.stdout.splitlines()
    got, sizes = json.loads(first), json.loads(second)
    cols, memory = sizes["cols"], sizes["memory"]
    assert got["grown_kib"] < 64 * 1024, got["grown_kib"]
    assert len(got["outcomes"]) == 13
    head = (f"b is too large: gmres_block with a Krylov basis of 1 steps for {cols} right-hand sides of length 4 "
            f"needs ")
    tail = f" bytes of memory of this machine"
    for i, (kind, text) in enumerate(got["outcomes"]):
        assert kind == "MemoryError" and text.startswith(head) and text.endswith(tail), (kind, text)
        need = int(text[len(head):].split(" ", 1)[0])
        x0 = i % 3 == 2
        # At least b's copy (and x0's), x, the two basis vectors and the
        # five work vectors of each column, all of n doubles, where the
        # basis alone takes half the memory.
        assert need >= 8 * 4 * cols * (9 + x0) > memory > 8 * (2 * 4 + 4) * cols, text
        assert ("x0's copy" in text) == x0, text
        assert text.endswith(f", more than the {memory} bytes of memory of this machine"), text
        assert ("the preconditioner's workspace" in text) == (i > 0), text


# The price is the call's true need, not a bound far above it: a block of
# 2^20 columns that fits is solved, and the peak memory it adds is at most
# what the refusal of a wider block prices per column, and not far below
# (the copies it counts are made and touched; some bookkeeping is only
# reserved). The block is wide enough that pages of the process's files
# evicted meanwhile cannot hide its growth.
PRICE_CHILD = MATRICES + r"""
import os, resource
memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
wide = memory // 2 // (8 * (2 * 4 + 4))
f = tovik.lu_factor(n, ip, ix, d)
run = {"plain": lambda b: tovik.gmres_block_plain(n, ip, ix, d, b, maxit=1), "lu": lambda b: f.gmres_block(b, maxit=1)}
kind = sys.argv[1]
try:
    run[kind](np.broadcast_to(np.ones(1), (n, wide)))
    priced = None
except MemoryError as e:
    priced = int(str(e).split(" needs ")[1].split(" ")[0]) / wide
cols = 2**20
b = np.asfortranarray(np.random.default_rng(0).standard_normal((n, cols)))
run[kind](b[:, :64])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
r = run[kind](b)
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
print(json.dumps({"priced": priced * cols, "grown": grown, "shape": list(r.x.shape),
                  "residual": float(np.abs(b - np.array([[4, 1, 0, 0], [1, 4, 0, 0], [0, 0, 4, 1], [0, 0, 1, 4]])
                                        @ r.x).max() / np.abs(b).max())}))
"""


@pytest.mark.parametrize("kind", ["plain", "lu"])
def test_the_price_of_a_block_is_what_its_call_holds(kind):
    run = run_child(PRICE_CHILD, kind, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    got = json.loads(run.stdout)
    assert got["shape"] == [4, 2**20]
    # One step of GMRES on these 2 x 2 blocks with the factor solves them;
    # unpreconditioned it only reduces the residual.
    assert got["residual"] < (1e-12 if kind == "lu" else 1.0), got
    assert 0.6 * got["priced"] <= got["grown"] <= got["priced"], got


# The same for a single vector: a recycled GMRES whose basis passes the
# basis check while the recycle space's harvest does not fit is refused
# before b is copied, as is one whose basis alone is refused (by the basis
# check, naming the restart).
RECYCLE_CHILD = MATRICES + r"""
import os
memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
f = tovik.klu_factor(n, ip, ix, d)
# Two (restart + 1) x restart arrays of doubles take a third of memory.
restart = int((memory / 3 / 16) ** 0.5)
space = f.recycle(min(restart // 2, 65536))
b = np.ones(n)
calls = [lambda: f.gmres(b, restart=restart, maxit=restart, recycle=space),
         lambda: f.gmres(b, restart=restart, maxit=restart, recycle=space, x0=b)]
""" + MEASURE + r"""
print(json.dumps({"restart": restart, "memory": memory}))
"""


def test_a_recycled_gmres_whose_recycle_space_exceeds_memory_is_refused_before_any_copy():
    run = run_child(RECYCLE_CHILD, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    first, second = run.stdout.splitlines()
    got, sizes = json.loads(first), json.loads(second)
    restart, memory = sizes["restart"], sizes["memory"]
    assert got["grown_kib"] < 64 * 1024, got["grown_kib"]
    target = min(restart // 2, 65536)
    head = (f"b is too large: gmres with a Krylov basis of {restart} steps and a recycle space of {target} vectors "
            f"for 1 right-hand side of length 4 needs ")
    for kind, text in got["outcomes"]:
        assert kind == "MemoryError" and text.startswith(head), (kind, text)
        need = int(text[len(head):].split(" ", 1)[0])
        # The harvest's four complex128 matrices of (target + restart)
        # columns, besides the basis check's two arrays.
        p = target + restart
        assert need >= 16 * 4 * p * p + 16 * restart * restart > memory, text
        assert text.endswith(f", more than the {memory} bytes of memory of this machine"), text


# A NumPy datetime64 or timedelta64 scalar exports a buffer without strides:
# given where an array is taken, it must be refused naming the argument, never
# read. Each case runs in a child process, so that a crash fails the case.
STRIDELESS_CHILD = MATRICES + r"""
b, b2 = np.ones(n), np.ones((n, 2))
f = {"lu": lambda: tovik.lu_factor(n, ip, ix, d), "ldlt": lambda: tovik.ldlt_factor(n, lip, lix, ld),
     "klu": lambda: tovik.klu_factor(n, ip, ix, d), "auto": lambda: tovik.auto_factor(n, ip, ix, d)}
for bad in (np.datetime64("2020-01-01"), np.timedelta64(5, "s")):
    try:
        eval(sys.argv[1])
        print(json.dumps(["returned", ""]), flush=True)
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]), flush=True)
"""

# (call with `bad` in one array slot, the argument the refusal names)
STRIDELESS = [
    ('f["lu"]().solve(bad)', "b"),
    ('f["klu"]().solve(bad, refine=2)', "b"),
    ('f["ldlt"]().solve_many(bad)', "b"),
    ('f["auto"]().solve_transpose(bad)', "b"),
    ('f["lu"]().gmres(bad)', "b"),
    ('f["lu"]().gmres(b, x0=bad)', "x0"),
    ('f["klu"]().gmres_block(bad)', "b"),
    ('f["klu"]().gmres_block(b2, x0=bad)', "x0"),
    ('f["ldlt"]().cocg(bad)', "b"),
    ('f["auto"]().cocr(bad)', "b"),
    ('f["lu"]().gmres(b, operator=(n, ip, ix, bad))', "operator data"),
    ('f["lu"]().gmres(b, operator=(n, bad, ix, d))', "indptr"),
    ('f["auto"]().gmres(b, operator=(n, ip, bad, d))', "indices"),
    ('f["klu"]().refactor(bad)', "data"),
    ('f["auto"]().refactor(bad)', "data"),
    ("tovik.lu_factor(n, ip, ix, bad)", "data"),
    ("tovik.ldlt_factor(n, lip, lix, bad)", "data"),
    ("tovik.klu_factor(n, ip, ix, bad)", "data"),
    ("tovik.auto_factor(n, ip, ix, bad)", "data"),
    ("tovik.analyze_lu(n, ip, ix, d).factor(bad)", "data"),
    ("tovik.analyze_klu(n, ip, ix, d).factor(bad)", "data"),
    ("tovik.lu_factor(n, bad, ix, d)", "indptr"),
    ("tovik.analyze_auto(n, ip, bad, d)", "indices"),
    ("tovik.gmres_plain(n, bad, ix, d, b)", "indptr"),
    ("tovik.cocg_plain(n, ip, ix, bad, b)", "data"),
    ("tovik.gmres_plain(n, ip, ix, d, bad)", "b"),
    ("tovik.gmres_plain(n, ip, ix, d, b, x0=bad)", "x0"),
    ("tovik.gmres_block_plain(n, ip, ix, d, bad)", "b"),
    ("tovik.lower_triangle(n, bad, ix, d)", "indptr"),
    ("tovik.lower_triangle(n, ip, bad, d)", "indices"),
    ("tovik.lower_triangle(n, ip, ix, bad)", "data"),
    ("tovik.Settings(scaling=bad)", "scaling"),
    ("tovik.ldlt_factor(n, lip, lix, ld, scaling=bad)", "scaling"),
]


@pytest.mark.parametrize("call,argument", STRIDELESS, ids=[c[0] for c in STRIDELESS])
def test_a_buffer_without_strides_is_refused_naming_the_argument(call, argument):
    run = run_child(STRIDELESS_CHILD, call, timeout=60)
    assert run.returncode == 0, f"{call}: exit {run.returncode}\n{run.stderr[-2000:]}"
    outcomes = [json.loads(line) for line in run.stdout.splitlines()]
    assert len(outcomes) == 2
    for kind, text in outcomes:
        assert kind in ("TypeError", "ValueError"), (call, kind, text)
        assert re.search(rf"(^|\W){re.escape(argument)}\W", text), (call, text)
