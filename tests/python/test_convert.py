"""Pattern and value conversion, dense conversions, sparse export, report
dictionaries and error mapping, reached through the test-only probe module."""

import gc

import numpy as np
import pytest
import scipy.sparse as sp

from supernodal_cases import strided_text

probe = pytest.importorskip("_tovik_probe")

DTYPES = [np.float64, np.complex128, np.float32, np.complex64]
NAMES = {np.float64: "float64", np.complex128: "complex128", np.float32: "float32", np.complex64: "complex64"}


def arr(values):
    return np.array(values, dtype=np.int64)


def test_pattern_keeps_order_and_values():
    n, ip, ix = probe.pattern(3, arr([0, 2, 3, 3]), arr([2, 0, 1]))
    assert n == 3 and list(ip) == [0, 2, 3, 3] and list(ix) == [2, 0, 1]
    n, ip, ix = probe.pattern(0, arr([0]), arr([]))
    assert n == 0 and list(ip) == [0] and ix.size == 0


PATTERN_ERRORS = [
    (3, arr([0, 1, 2]), arr([0]), ValueError,
     "indptr has length 3, expected n + 1 = 4: n = 3 was given, and len(indptr) must be n + 1 (n = 2 fits this "
     "indptr)"),
    (2**64 - 1, arr([]), arr([]), ValueError,
     "indptr has length 0, expected n + 1 = 18446744073709551616: n = 18446744073709551615 was given, and len(indptr) "
     "must be n + 1 (an indptr holds at least one entry, its leading 0)"),
    (1, arr([0, -1]), arr([]), ValueError, "negative index in the CSC pattern"),
    (1, arr([0, 1]), arr([-1]), ValueError, "negative index in the CSC pattern"),
    (1, arr([0, 1, 2, 3])[::2], arr([0]), TypeError, strided_text("indptr", "int64", 2)),
    (2, arr([0, 1, 2]), arr([0, 9, 1, 9])[::2], TypeError, strided_text("indices", "int64", 2)),
    (1, np.array([0, 1], np.int32), arr([0]), TypeError,
     "argument 'indptr': 'ndarray' object cannot be converted to 'one-dimensional int64 array': indptr is a "
     "1-dimensional int32 array of shape (2,); indptr.astype(np.int64) converts it"),
    (1, arr([0, 1]), [0], TypeError,
     "argument 'indices': 'list' object cannot be converted to 'one-dimensional int64 array': indices is a 'list' "
     "object; np.asarray(indices, dtype=np.int64) converts it"),
]


@pytest.mark.parametrize("n,indptr,indices,exc,text", PATTERN_ERRORS)
def test_pattern_errors(n, indptr, indices, exc, text):
    with pytest.raises(exc) as e:
        probe.pattern(n, indptr, indices)
    assert type(e.value) is exc and str(e.value) == text


@pytest.mark.parametrize("dtype", DTYPES)
def test_value_dispatch_picks_the_array_type(dtype):
    data = np.array([1, 2, 3], dtype=dtype)
    name, values = probe.assemble(2, arr([0, 2, 3]), arr([0, 1, 1]), data)
    assert name == NAMES[dtype] and values.dtype == dtype
    np.testing.assert_array_equal(values, data)


def test_complex_with_zero_imaginary_parts_stays_complex():
    assert probe.assemble(1, arr([0, 1]), arr([0]), np.array([1 + 0j]))[0] == "complex128"


UNSUPPORTED = "unsupported dtype: expected float64, float32, complex128, or complex64"


# The fixed text, then what data was and the conversion that fits.
@pytest.mark.parametrize("data,cause", [
    (np.array([1, 2], np.int64), "data has dtype int64; convert it with data.astype(np.float64)"),
    ([1.0, 2.0], "data is a 'list' object; np.asarray(data, dtype=np.float64) converts it"),
    (np.ones((2, 1)), "data is a 2-dimensional float64 array of shape (2, 1); the values are one-dimensional, one per "
                      "stored entry"),
    (np.ones(2, np.float16), "data has dtype float16; convert it with data.astype(np.float64)"),
    (np.ones(2, np.clongdouble),
     f"data has dtype {np.dtype(np.clongdouble).name}; convert it with data.astype(np.complex128)"),
    (None, "data is None"),
])
def test_value_dispatch_refuses_other_types(data, cause):
    with pytest.raises(ValueError) as e:
        probe.assemble(2, arr([0, 1, 2]), arr([0, 1]), data)
    assert str(e.value) == f"{UNSUPPORTED}: {cause}"


def test_value_array_must_be_contiguous():
    with pytest.raises(TypeError) as e:
        probe.assemble(2, arr([0, 1, 2]), arr([0, 1]), np.ones(4)[::2])
    assert str(e.value) == strided_text("data", "float64", 2)


def test_value_count_must_match():
    with pytest.raises(ValueError) as e:
        probe.assemble(2, arr([0, 1, 2]), arr([0, 1]), np.ones(3))
    assert str(e.value) == "data length 3 does not match the pattern nnz 2"


# The structure check's texts in the caller's terms: no C++ record or field
# names, and what to do from Python.
MALFORMED_GENERAL = [
    (2, [0, 1, 2], [0, 2], "row index 2 out of bounds in column 1: tovik solves square matrices given as CSC of order "
                           "n, whose row indices are below n (a tall matrix, or the arrays of a CSR matrix passed as "
                           "CSC, give larger ones)"),
    (2, [1, 1, 2], [0, 1], "indptr[0] must be 0, got 1"),
    (2, [0, 1, 3], [0, 1], "indptr[n] != nnz"),
    (2, [0, 2, 2], [1, 0], "row indices not strictly increasing in column 0 (1 then 0); sort and sum duplicates; from "
                           "Python, A.sum_duplicates() on the scipy.sparse.csc_matrix A sorts its row indices and sums "
                           "duplicate entries (A.sort_indices() only sorts)"),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n,indptr,indices,text", MALFORMED_GENERAL)
def test_malformed_structure_reaches_runtime_error(dtype, n, indptr, indices, text):
    with pytest.raises(RuntimeError) as e:
        probe.assemble(n, arr(indptr), arr(indices), np.ones(len(indices), dtype))
    assert type(e.value) is RuntimeError and str(e.value) == "invalid input: " + text


def test_lower_storage_refuses_upper_entries():
    with pytest.raises(RuntimeError) as e:
        probe.assemble(2, arr([0, 1, 2]), arr([0, 0]), np.ones(2), lower=True)
    assert str(e.value).startswith("invalid input: row index 0 in column 1 is upper-triangle")
    name, values = probe.assemble(2, arr([0, 2, 3]), arr([0, 1, 1]), np.ones(3, np.complex64), lower=True)
    assert name == "complex64"


def test_library_error_is_runtime_error_with_its_text():
    with pytest.raises(RuntimeError) as e:
        probe.tovik_error()
    assert type(e.value) is RuntimeError and str(e.value) == "factorization interrupted by the caller's flag"


def test_internal_failure_is_not_an_exception():
    with pytest.raises(BaseException) as e:
        probe.internal_failure()
    assert not isinstance(e.value, Exception)
    assert type(e.value).__name__ == "InternalFailure"
    assert str(e.value) == "broken invariant for the test"


@pytest.mark.parametrize("name,result", [("float64", (8, False)), ("f8", (8, False)), ("d", (8, False)),
                                         ("float32", (4, False)), ("f4", (4, False)), ("f", (4, False)),
                                         ("complex128", (16, True)), ("c16", (16, True)), ("D", (16, True)),
                                         ("complex64", (8, True)), ("c8", (8, True)), ("F", (8, True))])
def test_scalar_kind(name, result):
    assert probe.scalar_kind(name) == result


@pytest.mark.parametrize("name", ["Float64", "int64", "", "complex"])
def test_scalar_kind_refuses(name):
    with pytest.raises(ValueError) as e:
        probe.scalar_kind(name)
    assert str(e.value) == f"dtype must be 'float64', 'float32', 'complex128' or 'complex64', got '{name}'"


# ---- dense conversions

@pytest.mark.parametrize("dtype", DTYPES)
def test_vector_copies_in_logical_order(dtype):
    a = np.arange(6).astype(dtype)
    np.testing.assert_array_equal(probe.vector(a[::-1], NAMES[dtype], "rhs"), a[::-1])
    np.testing.assert_array_equal(probe.vector(a[::2], NAMES[dtype], "rhs"), a[::2])
    np.testing.assert_array_equal(probe.vector(a, NAMES[dtype], "rhs"), a)


MISMATCH = "b dtype does not match the factor dtype: expected a one-dimensional array of float64, got "


@pytest.mark.parametrize("obj,text", [
    (np.ones(3, np.float32), MISMATCH + "a 1-dimensional float32 array of shape (3,); np.asarray(b, dtype=np.float64) "
                                        "converts it"),
    # The right dtype with two dimensions: the shape is what is wrong.
    (np.ones((3, 1)), "b must be a one-dimensional array, got a 2-dimensional float64 array of shape (3, 1); pass "
                      "b.ravel() for one right-hand side"),
    ([1.0, 2.0], MISMATCH + "a 'list' object; np.asarray(b, dtype=np.float64) converts it"),
    (None, MISMATCH + "None")])
def test_vector_refuses(obj, text):
    # The text names what was expected and what was given instead, and the way to pass it.
    with pytest.raises(ValueError) as e:
        probe.vector(obj, "float64", "b")
    assert str(e.value) == text


@pytest.mark.parametrize("dtype", DTYPES)
def test_block_is_column_major(dtype):
    a = np.array([[1, 2], [3, 4], [5, 6]], dtype=dtype)
    for view in (a, np.asfortranarray(a), np.vstack([a, a])[::2][:3] if False else a.copy(order="F")):
        flat, rows, cols = probe.block(view, NAMES[dtype], "rhs")
        assert (rows, cols) == (3, 2) and list(flat) == [1, 3, 5, 2, 4, 6]
    flat, rows, cols = probe.block(np.arange(12).astype(dtype).reshape(3, 4)[:, ::2], NAMES[dtype], "x0")
    assert (rows, cols) == (3, 2) and list(flat) == [0, 4, 8, 2, 6, 10]
    # Strided and reversed views, taken row by row or column by column
    # (whichever stride is the shorter), in the same column-major order.
    big = np.arange(60).astype(dtype).reshape(6, 10)
    for view in (big[::-1], big[::2, ::-3], np.asfortranarray(big)[::-1, ::-1], big.T[::2], big[1:5, 2:9].T):
        flat, rows, cols = probe.block(view, NAMES[dtype], "x0")
        assert (rows, cols) == view.shape
        np.testing.assert_array_equal(flat, view.flatten(order="F"))
    flat, rows, cols = probe.block(np.zeros((0, 3), dtype), NAMES[dtype], "x0")
    assert (rows, cols) == (0, 3) and flat.size == 0
    with pytest.raises(ValueError, match=f"^x0 must be a two-dimensional array, got a 1-dimensional {NAMES[dtype]} "
                                         r"array of shape \(3,\); x0 has the shape of b"):
        probe.block(np.ones(3, dtype), NAMES[dtype], "x0")


@pytest.mark.parametrize("dtype", DTYPES)
def test_array2_transposes_into_c_order(dtype):
    out = probe.array2(np.array([1, 3, 5, 2, 4, 6], dtype), 3, 2, NAMES[dtype])
    assert out.dtype == dtype and out.shape == (3, 2) and out.flags.c_contiguous and out.flags.writeable
    np.testing.assert_array_equal(out, [[1, 2], [3, 4], [5, 6]])
    out[0, 0] = 7
    assert probe.array2(np.zeros(0, dtype), 0, 4, NAMES[dtype]).shape == (0, 4)
    assert probe.array2(np.zeros(0, dtype), 5, 0, NAMES[dtype]).shape == (5, 0)


def test_array2_shapes_whose_product_wraps_are_refused():
    # 2^32 x 2^32 wraps to 0 and matched an empty array; an empty block with a
    # huge side is not walked column by column.
    with pytest.raises(ValueError, match=r"^array of shape \(4294967296, 4294967296\) is too large$"):
        probe.array2(np.zeros(0), 2**32, 2**32, "float64")
    for n, nrhs in [(0, 2**60), (2**60, 0)]:
        with pytest.raises(ValueError):
            probe.array2(np.zeros(0), n, nrhs, "float64")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_handed_over_buffers_are_released():
    # 40 arrays of 8 MB handed over and dropped: without the owner's free the
    # process would grow by 320 MB.
    src = np.ones(1_000_000)
    before = resident_bytes()
    for _ in range(40):
        a = probe.vector(src, "float64", "rhs")
        assert a.base is not None
        del a
        gc.collect()
    assert resident_bytes() - before < 100_000_000


@pytest.mark.parametrize("dtype", DTYPES)
def test_csc_matrix_export(dtype):
    m = probe.csc_matrix(arr([0, 2, 3, 3]), arr([0, 2, 1]), np.array([1, 2, 3], dtype), 3)
    assert isinstance(m, sp.csc_matrix) and m.shape == (3, 3) and m.dtype == dtype
    assert m.indptr.dtype == np.int64 and m.indices.dtype == np.int64
    np.testing.assert_array_equal(m.toarray(), np.array([[1, 0, 0], [0, 3, 0], [2, 0, 0]], dtype))
    empty = probe.csc_matrix(arr([0, 0, 0]), arr([]), np.zeros(0, dtype), 2)
    assert empty.shape == (2, 2) and empty.nnz == 0


# ---- values of a SciPy matrix against a kept pattern

def test_values_of_plain_array_is_returned_as_is():
    data = np.ones(3)
    assert probe.values_of(2, arr([0, 2, 3]), arr([0, 1, 1]), data, False) is data


def test_values_of_scipy_matrix():
    a = sp.csc_matrix(np.array([[4.0, 1.0], [1.0, 3.0]]))
    vals = probe.values_of(2, arr([0, 2, 4]), arr([0, 1, 0, 1]), sp.csr_matrix(a * 2), False)
    np.testing.assert_array_equal(vals, [8.0, 2.0, 2.0, 6.0])
    low = probe.values_of(2, arr([0, 2, 3]), arr([0, 1, 1]), a, True)
    np.testing.assert_array_equal(low, [4.0, 1.0, 3.0])


def test_values_of_errors():
    a = sp.csc_matrix(np.array([[4.0, 1.0], [0.0, 3.0]]))
    with pytest.raises(ValueError) as e:
        probe.values_of(3, arr([0, 1, 2, 3]), arr([0, 1, 2]), a, False)
    assert str(e.value) == "matrix is 2x2, the analyzed pattern is 3x3"
    with pytest.raises(ValueError) as e:
        probe.values_of(2, arr([0, 1, 2]), arr([0, 1]), a, False)
    assert str(e.value).startswith("the matrix has a different sparsity pattern than the one that was analyzed")


class Failing(Exception):
    pass


class RaisingIndptr:
    @property
    def indptr(self):
        raise Failing("indptr look-up failed")


class RaisingTruth:
    def __bool__(self):
        raise Failing("no truth value")


def test_callers_exceptions_pass_unchanged():
    with pytest.raises(Failing, match="indptr look-up failed"):
        probe.values_of(2, arr([0, 2, 3]), arr([0, 1, 1]), RaisingIndptr(), False)
    with pytest.raises(Failing, match="no truth value"):
        probe.values_of(2, arr([0, 2, 3]), arr([0, 1, 1]), np.ones(3), RaisingTruth())
    with pytest.raises(Failing, match="no truth value"):
        probe.assemble(2, arr([0, 2, 3]), arr([0, 1, 1]), np.ones(3), RaisingTruth())


def test_values_of_leaves_the_callers_matrix_alone():
    # Unsorted rows and a duplicate: the package canonicalises a copy.
    a = sp.csc_matrix((np.array([1.0, 2.0, 3.0]), np.array([1, 0, 0], np.int32), np.array([0, 3, 3], np.int32)),
                      shape=(2, 2))
    before = (a.indptr.copy(), a.indices.copy(), a.data.copy())
    vals = probe.values_of(2, arr([0, 2, 2]), arr([0, 1]), a, False)
    np.testing.assert_array_equal(vals, [5.0, 1.0])
    for got, want in zip((a.indptr, a.indices, a.data), before):
        np.testing.assert_array_equal(got, want)


# ---- settings merge

def test_merge_over_a_settings_object():
    s = probe.Settings(nemin=8, drop_tol=1e-3)
    d = probe.merge(s, {"nemin": 32, "drop_tol": None, "unknown": None})
    assert d["nemin"] == 32 and d["drop_tol"] == 1e-3
    assert probe.merge(None, None)["nemin"] == 16
    assert s.to_dict()["nemin"] == 8
    with pytest.raises(TypeError) as e:
        probe.merge(None, {"unknown": 1})
    assert str(e.value) == "unknown setting 'unknown'"
    with pytest.raises(TypeError) as e:
        probe.merge(5, None)
    assert str(e.value) == "argument 'settings': 'int' object cannot be converted to 'Settings'"


def test_merge_keeps_the_interrupt_shared():
    i = probe.Interrupt()
    d = probe.merge(probe.Settings(interrupt=i), {"nemin": 4})
    d["interrupt"].cancel()
    assert i.is_set


def test_klu_merge_none_keeps_forced_parallel():
    k = probe.KluSettings(parallel=True)
    assert probe.merge(k, {"parallel": None}, klu=True)["parallel"] is True
    assert probe.merge(k, {"parallel": False}, klu=True)["parallel"] is False


# ---- report dictionaries

def test_report_dictionaries():
    plain, full, plan = probe.reports()
    assert list(plain) == ["n", "nnz_a", "factor_nnz", "fill_ratio", "threads", "stages", "total_ms", "decisions",
                           "numeric", "solves", "warnings", "rates", "estimate", "summary"]
    assert plain["fill_ratio"] == 0.0 and plain["estimate"] is None
    assert plain["numeric"] == {"perturbed": 0, "dropped": 0, "two_by_two": None, "inertia": (7, 2, 1), "rho": None,
                                "rho_transpose": None, "stability": None, "stability_transpose": None}
    assert plain["solves"] == {"calls": 0, "rhs": 0, "wall_ms": 0.0, "refine_steps": 0}
    assert plain["stages"] == [{"name": "analyze", "wall_ms": 1.5, "flops": 100, "bytes": 2000},
                               {"name": "factor", "wall_ms": 2.5, "flops": 3000, "bytes": 4000}]
    assert plain["total_ms"] == 4.0 and plain["warnings"] == ["first", "second"]
    assert list(plain["decisions"]) == ["ordering_requested", "ordering_used", "amalgamation", "scaling", "method",
                                        "n_supernodes", "max_front", "tree_levels", "btf_blocks"]
    assert plain["decisions"]["ordering_used"] == "Amd" and plain["decisions"]["n_supernodes"] == 4
    assert list(plain["rates"]) == ["analyze_mdof_s", "factor_mdof_s", "factor_gflops", "factor_mnnz_s",
                                    "total_mdof_s", "solve_mdof_s"]
    assert isinstance(plain["summary"], str) and plain["summary"]

    assert full["fill_ratio"] == 1.5 and full["numeric"]["two_by_two"] == 3
    assert full["numeric"]["rho"] == 1.5 and full["numeric"]["rho_transpose"] is None
    assert full["numeric"]["stability"] == "proven" and full["numeric"]["stability_transpose"] is None
    assert full["solves"] == {"calls": 2, "rhs": 5, "wall_ms": 0.25, "refine_steps": 1}
    est = full["estimate"]
    assert list(est) == ["value_bytes", "factor_nnz", "factor_bytes", "factor_mb", "transient_peak_bytes",
                         "transient_peak_mb", "factor_flops", "critical_path_flops"]
    assert est["factor_mb"] == 1.5 and est["transient_peak_mb"] == 2.5 and est["critical_path_flops"] == 45

    # plan (threads 2, nrhs 3, analysis 1000, growth 50, factor 2000, peak 3000, solve 400, kept 60),
    # pattern n = 3 with 4 entries, 16-byte values.
    kept = (16 + 8) * 4 + 8 * 3 + 8
    analysis = 1000 + 8 * (4 + 4)
    factor, factor_peak, solve = 2000 + kept, 3000 + kept, 400 + 16 * 3 * 3
    # The probe of a new factor solves a column of its own (a column more)
    # and holds its two vectors; the first call the row scales (20 bytes a row).
    solve += solve // 3 + 2 * 16 * 3 + 20 * 3
    # The factor's stability figure: 40 bytes a row and its below rows' sums
    # (fewer than n^2, at most 2^18 at once).
    solve += 40 * 3 + 8 * 9
    assert list(plan) == ["threads", "nrhs", "peak_bytes", "resident_bytes", "analysis_bytes",
                          "analysis_growth_bytes", "factor_bytes", "factor_peak_bytes", "solve_bytes", "kept_bytes"]
    assert plan["analysis_bytes"] == analysis and plan["factor_bytes"] == factor
    assert plan["factor_peak_bytes"] == factor_peak and plan["solve_bytes"] == solve and plan["kept_bytes"] == 60
    assert plan["resident_bytes"] == analysis + 50 + factor + 60
    assert plan["peak_bytes"] == max(analysis + factor_peak, analysis + 50 + factor + 60 + solve)
