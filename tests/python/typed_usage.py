"""The package used the way the README shows, with the types a checker infers.

test_typing runs mypy --strict over this file and then runs main(), so the
type stub and the runtime answer to the same lines.
"""

import logging
from typing import assert_type

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp

import tovik


def main() -> None:
    n = 200
    A = sp.csc_matrix(sp.random(n, n, density=0.02, random_state=1) + 4 * sp.identity(n))
    A.sum_duplicates()
    args = (A.shape[0], A.indptr.astype(np.int64), A.indices.astype(np.int64), A.data)

    f = tovik.lu_factor(*args)
    x = f.solve(np.ones(n))
    assert float(np.linalg.norm(A @ x - 1)) < 1e-10
    X = f.solve_many(np.ones((n, 2)))
    assert X.shape == (n, 2)
    y = f.solve_transpose(np.ones(n))
    assert float(np.linalg.norm(A.T @ y - 1)) < 1e-10

    r = tovik.lu_factor(*args, factor_dtype="float32").gmres(np.ones(n), tol=1e-12)
    assert_type(r.final_res, float | npt.NDArray[np.float64])
    assert isinstance(r.final_res, float) and r.converged and isinstance(r.iters, int)
    assert r.stop in ("converged", "max_iter", "breakdown", "stalled")
    x0, converged, iters, final_res, stop = r
    assert_type(r[3], float | npt.NDArray[np.float64])
    assert final_res == r.final_res and stop == r.stop and converged is r.converged
    block = f.gmres_block(np.ones((n, 2)))
    assert isinstance(block.final_res, np.ndarray) and block.final_res.shape == (2,)
    plain = tovik.gmres_plain(*args, np.ones(n))
    assert isinstance(plain.final_res, float)

    space = f.recycle(4)
    assert_type(space.k, int)
    f.gmres(np.ones(n), recycle=space)
    assert space.k == 4 and isinstance(space.active, int) and space.dtype == "float64"

    lu = tovik.analyze_lu(*args)
    widths = lu.level_widths
    assert_type(widths, list[int])
    assert isinstance(widths, list) and len(widths) == lu.n_levels and all(type(w) is int for w in widths)
    fronts = lu.front_dims
    assert_type(fronts, list[tuple[int, int]])
    assert all(isinstance(d, tuple) and len(d) == 2 for d in fronts)
    plan = lu.memory_plan(nrhs=2)
    assert_type(plan, dict[str, int])
    assert all(type(v) is int for v in plan.values())

    klu = tovik.analyze_klu(*args)
    assert_type(klu.block_ptr, list[int])
    assert isinstance(klu.block_ptr, list) and klu.block_ptr[-1] == n
    k = klu.factor(A, btf=False)
    k.refactor(A.data)
    assert k.perm_r.dtype == np.int64 and k.row_scale.dtype == np.float64

    S = sp.csc_matrix(A + A.T)
    S.sum_duplicates()
    L = sp.tril(S, format="csc")
    ldlt = tovik.ldlt_factor(n, L.indptr.astype(np.int64), L.indices.astype(np.int64), L.data, threads=2)
    assert_type(ldlt.inertia, tuple[int, int, int])
    auto = tovik.auto_factor(*args, settings=tovik.Settings(threads=2))
    assert auto.backend in ("klu", "ldlt", "lu")
    assert tovik.analyze_auto(*args).route in ("klu", "supernodal")

    lower = tovik.lower_triangle(n, S.indptr, S.indices, S.data)
    assert lower[0].dtype == S.indptr.dtype

    level = tovik.log_level()
    assert level in ("debug", "info", "warning", "error", "off")
    tovik.set_log_level("error")
    logger = logging.getLogger("tovik")
    tovik.set_log_sink(lambda lv, message: logger.log(logging.getLevelName(lv.upper()), message))
    tovik.set_log_sink(None)
    tovik.set_log_level(level)


def calibration_summary() -> str:
    """Type-checked only: a first call measures the machine, which takes a while."""
    d = tovik.install_diagnose()
    threads: int = d["speedup_threads"]
    return f"{d['gflops_f64']:.1f} GFLOP/s, x{d['speedup']:.1f} on {threads} threads"


if __name__ == "__main__":
    main()
