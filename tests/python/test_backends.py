"""What the three factorization backends share: signatures and docstrings,
and solves from many threads on one handle."""

import inspect
import threading

import numpy as np

import tovik
from supernodal_cases import args, rhs


def test_signatures(backend):
    a = backend.matrix(10, 11)
    s = backend.analyze(*args(a))
    f = s.factor(a.data)
    expected = {
        backend.analyze: "(n, indptr, indices, data, settings=None, **kwargs)",
        backend.factor: "(n, indptr, indices, data, settings=None, **kwargs)",
        s.factor: "(data, settings=None, **kwargs)",
        s.memory_plan: "(dtype='float64', nrhs=1, settings=None, **kwargs)",
        s.estimate_memory: "(dtype='float64')",
        f.solve: "(b, refine=0, target=None, measure='normwise')",
        f.solve_many: "(b)",
        f.solve_transpose: "(b)",
        f.diagnostics: "()",
        **{getattr(f, m): sig for m, sig in backend.extra_methods.items()},
    }
    for fn, sig in expected.items():
        assert str(inspect.signature(fn)) == sig, fn
        assert fn.__doc__.split("\n")[0].strip()
    assert backend.symbolic.__doc__.startswith(backend.symbolic_doc)


def test_paths_are_listed_side_by_side():
    names = tovik.__all__
    assert names.index("Ldlt") + 1 == names.index("Lu") == names.index("Klu") - 1
    assert names.index("LdltSymbolic") + 1 == names.index("LuSymbolic") == names.index("KluSymbolic") - 1
    assert names.index("ldlt_factor") + 1 == names.index("lu_factor") == names.index("klu_factor") - 1
    assert names.index("analyze_ldlt") + 1 == names.index("analyze_lu") == names.index("analyze_klu") - 1


def test_concurrent_solves_are_bit_identical(backend, dtype):
    a = backend.matrix(backend.n, backend.seed, dtype)
    f = backend.factor(*args(a), **backend.factor_kwargs)
    b = rhs(backend.n, dtype)
    ref = f.solve(b)
    out = [None] * 8

    def work(i):
        for _ in range(backend.rounds):
            x = f.solve(b)
            if not np.array_equal(x, ref):
                out[i] = x
                return
        out[i] = ref

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(x is ref for x in out)
    assert f.diagnostics()["solves"]["calls"] == 8 * backend.rounds + 1
