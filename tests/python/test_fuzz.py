"""Hostile inputs thrown at the module's entry points: every call must return
or raise an ordinary Python exception (never SystemError, an internal failure
or a crash). A fixed seed keeps the run reproducible; TOVIK_FUZZ_ROUNDS makes
it longer by hand."""

import math
import os
import random

import numpy as np
import pytest

import tovik

probe = pytest.importorskip("_tovik_probe")

ROUNDS = int(os.environ.get("TOVIK_FUZZ_ROUNDS", "1500"))
ALLOWED = (TypeError, ValueError, OverflowError, RuntimeError, KeyError, IndexError)


class Hostile(Exception):
    pass


class RaisingIndex:
    def __index__(self):
        raise Hostile("index")


class RaisingFloat:
    def __float__(self):
        raise Hostile("float")


class RaisingBool:
    def __bool__(self):
        raise Hostile("bool")


class RaisingRepr:
    def __repr__(self):
        raise Hostile("repr")


class RaisingAttr:
    def __getattr__(self, name):
        raise Hostile("attr " + name)


class RaisingSeq:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        raise Hostile("item")


def scalars(rng):
    return rng.choice([
        0, 1, -1, 2**31, 2**32, 2**63, 2**64, -2**63, 10**30, True, False,
        0.0, -0.0, 1.5, math.nan, math.inf, -math.inf, 1e308, 5e-324,
        "", "auto", "AMD", "x" * rng.choice([1, 300, 100000]), "\u00e9\u4e2d", "\ud800",
        b"bytes", None, [], [1, 2], ["amd"], ("auto", 4), ("auto", -1), {}, object(),
        RaisingIndex(), RaisingFloat(), RaisingBool(), RaisingRepr(), RaisingAttr(), RaisingSeq(),
        np.float32(2.5), np.int64(-3), np.bool_(True), np.array([1.0, 2.0]), np.ones(3, np.float32),
    ])


def arrays(rng):
    n = rng.choice([0, 1, 2, 3, 7])
    dtype = rng.choice([np.int32, np.int64, np.float64, np.float32, np.complex128, np.complex64, np.int8,
                        np.uint64, np.bool_])
    low, high = rng.choice([(0, 4), (-3, 3), (-(2**31), 2**31 - 1)])
    a = np.array([rng.randint(low, high) for _ in range(n)]).astype(dtype)
    shape = rng.choice(["flat", "strided", "2d", "readonly", "list", "scalar"])
    if shape == "strided":
        a = np.repeat(a, 2)[::2]
    elif shape == "2d":
        a = a.reshape(1, -1)
    elif shape == "readonly":
        a.flags.writeable = False
    elif shape == "list":
        return a.tolist()
    elif shape == "scalar":
        return scalars(rng)
    return a


def csc_like(rng):
    n = rng.choice([0, 1, 2, 3, 5])
    indptr = sorted(rng.randint(0, 4) for _ in range(n + 1))
    if rng.random() < 0.5 and indptr:
        indptr[0] = 0
    nnz = indptr[-1] if indptr else 0
    indices = [rng.randint(-2, n + 1) for _ in range(nnz)]
    itype = rng.choice([np.int32, np.int64])
    return (rng.choice([n, n + 1, max(n - 1, 0), 2**64 - 1, 2**32]), np.array(indptr, itype),
            np.array(indices, itype), np.ones(len(indices) + rng.choice([0, 0, 1]), rng.choice([np.float64, np.complex64])))


def one_call(rng, keys):
    kind = rng.randrange(9)
    if kind == 0:
        key = rng.choice(keys + ["bogus", "Nemin", ""])
        return tovik.Settings(**{key: scalars(rng)})
    if kind == 1:
        return tovik.Settings(**{k: scalars(rng) for k in rng.sample(keys, 3)}).to_dict()
    if kind == 2:
        return tovik.lower_triangle(*[arrays(rng) if i else scalars(rng) for i in range(4)])
    if kind == 3:
        return tovik.lower_triangle(*csc_like(rng))
    if kind == 4:
        n, ip, ix, data = csc_like(rng)
        return probe.assemble(n, ip.astype(np.int64), ix.astype(np.int64), data, scalars(rng))
    if kind == 5:
        name = rng.choice(["float64", "float32", "complex128", "complex64"])
        fn = rng.choice([probe.vector, probe.block])
        return fn(arrays(rng), name, "rhs")
    if kind == 6:
        name = rng.choice(["float64", "float32", "complex128", "complex64"])
        return probe.array2(np.zeros(rng.choice([0, 1, 4]), name), scalars(rng), scalars(rng), name)
    if kind == 7:
        n, ip, ix, _ = csc_like(rng)
        return probe.values_of(n, ip.astype(np.int64), ix.astype(np.int64), scalars(rng), scalars(rng))
    level = tovik.log_level()
    try:
        tovik.set_log_level(scalars(rng))
    finally:
        tovik.set_log_level(level)
        tovik.set_log_sink(None)
    return tovik.set_log_sink(scalars(rng))


def test_hostile_inputs_raise_ordinary_exceptions():
    rng = random.Random(20261212)
    keys = list(tovik.Settings().to_dict())
    outcomes = {}
    for _ in range(ROUNDS):
        try:
            one_call(rng, keys)
            name = "returned"
        except ALLOWED + (Hostile,) as e:
            name = type(e).__name__
        outcomes[name] = outcomes.get(name, 0) + 1
    tovik.set_log_sink(None)
    print(sorted(outcomes.items()))
    assert sum(outcomes.values()) == ROUNDS and outcomes.get("returned", 0) > 0
