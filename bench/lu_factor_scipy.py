"""SciPy's splu (default ordering, one thread) on the grids of bench_lu_factor, as CSV:
matrix,n,nnz,splu_ms (best of three)."""

import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla


def laplacian(dims, k):
    one = sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    eye = sp.identity(k)
    if dims == 2:
        return (sp.kron(one, eye) + sp.kron(eye, one)).tocsc()
    return (sp.kron(sp.kron(one, eye), eye) + sp.kron(sp.kron(eye, one), eye) + sp.kron(sp.kron(eye, eye), one)).tocsc()


def main():
    print("matrix,n,nnz,splu_ms")
    for name, dims, k in (("grid3d_40", 3, 40), ("grid2d_500", 2, 500)):
        a = laplacian(dims, k)
        best = float("inf")
        for _ in range(3):
            t = time.perf_counter()
            spla.splu(a)
            best = min(best, (time.perf_counter() - t) * 1e3)
        print(f"{name},{a.shape[0]},{a.nnz},{best:.1f}", flush=True)


if __name__ == "__main__":
    main()
