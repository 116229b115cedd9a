"""The main job, through the public package only: the settings objects, the
lower-triangle fast path, the library's log routed to a Python sink, and a
factorization where the module provides one."""

import logging
import sys

import numpy as np
import scipy.sparse as sp

import tovik

print(f"tovik {tovik.__version__}  (KRYLOV_TOL={tovik.KRYLOV_TOL}, KRYLOV_MAX_ITER={tovik.KRYLOV_MAX_ITER})")

# Settings: keywords in, a fixed 64-entry view out.
stop = tovik.Interrupt()
s = tovik.Settings(threads=("auto", 8), ordering="METIS", relax=True, scaling="mc64", interrupt=stop)
shown = {k: v for k, v in s.to_dict().items() if k in ("threads", "ordering", "race_candidates", "scaling", "relax",
                                                       "pivot_threshold", "nemin", "interrupt")}
print("Settings:", shown)
print(tovik.KluSettings(parallel=True, pivot_threshold=0.01))
stop.cancel()
print("after cancel():", s.to_dict()["interrupt"])
try:
    tovik.Settings(ordering="colamd")
except ValueError as e:
    print("refused:", e)

# Lower triangle of a canonical matrix, against SciPy.
a = sp.random(200, 200, density=0.05, format="csc", random_state=np.random.default_rng(1)) + sp.identity(200)
a = sp.csc_matrix(a)
a.sort_indices()
ip, ix, d = tovik.lower_triangle(200, a.indptr, a.indices, a.data)
ref = sp.tril(a, format="csc")
print(f"lower_triangle: {len(ix)} of {a.nnz} entries kept, same as scipy.sparse.tril: "
      f"{np.array_equal(ip, ref.indptr) and np.array_equal(ix, ref.indices)}")

# The library's log through Python's logging module.
logging.basicConfig(stream=sys.stdout, format="%(name)s %(levelname)s %(message)s", level=logging.DEBUG)
log = logging.getLogger("tovik")
sink = lambda level, msg: log.log(logging.getLevelName(level.upper()), msg)  # noqa: E731
tovik.set_log_level("debug")
tovik.set_log_sink(sink)
print("log level:", tovik.log_level())
if hasattr(tovik, "lu_factor"):
    # A factorization at debug level logs its phase timings through the sink.
    g = sp.csc_matrix(sp.diags([-1.0, 4.0, -1.0], [-1, 0, 1], shape=(50, 50)))
    tovik.lu_factor(50, g.indptr.astype(np.int64), g.indices.astype(np.int64), g.data)
tovik.set_log_sink(None)
