import numpy as np
import scipy.sparse as sp
import pytest

import tovik
from supernodal_cases import strided_text

WORD = "a non-negative int"

# (keyword, kind) of the plain keywords, in to_dict order.
PLAIN = [
    ("pivot_threshold", "f"),
    ("matching", "b"),
    ("matching_negligible_diagonal", "f"),
    ("compress_max_ratio", "f"),
    ("nd_ensemble", "b"),
    ("race_nd_min_n", "w"),
    ("race_nd_min_work", "w"),
    ("race_assumed_workers", "w"),
    ("race_eager_nd_min_nnz", "w"),
    ("race_ensemble_size", "w"),
    ("race_ensemble_min_flops", "w"),
    ("nd_seed", "w"),
    ("nd_init_trials", "u32"),
    ("nd_coarsen_floor", "u32"),
    ("nd_leaf_size", "u32"),
    ("nd_two_hop_ratio", "f"),
    ("nd_max_imbalance", "f"),
    ("nd_fm_passes", "u32"),
    ("nd_move_limit", "w"),
    ("nd_max_overshoot", "f"),
    ("nd_parallel_min_vertices", "w"),
    ("nd_parallel_min_edges", "w"),
    ("amd_aggressive", "b"),
    ("amd_dense_alpha", "f"),
    ("amf_dense_alpha", "f"),
    ("nemin", "w"),
    ("relax_min_n", "w"),
    ("path_like_fraction", "f"),
    ("root_cap_min_n", "w"),
    ("root_cap_fraction", "f"),
    ("root_cap_max", "w"),
    ("panel_nb", "w"),
    ("scalar_gate", "w"),
    ("par_gemm", "w"),
    ("par_cdiv", "w"),
    ("fork_min_flops", "w"),
    ("schur_tile", "w"),
    ("trailing_block", "w"),
    ("complex_split_min_ratio", "w"),
    ("complex_split_tile", "w"),
    ("use_gemm_schur", "b"),
    ("wide_panel_min_ncol", "w"),
    ("wide_panel_nb", "w"),
    ("lu_panel_nb", "w"),
    ("cmod_tiles", "w"),
    ("cmod_tile_min", "w"),
    ("cmod_tile_max", "w"),
    ("trsm_rows", "w"),
    ("solve_leaf_subtrees", "w"),
    ("solve_block", "w"),
    ("solve_ancestor_chunk", "w"),
    ("solve_apex_min_work", "w"),
    ("solve_par_min_work", "w"),
]
FIRST = ["threads", "preconditioner", "force_accept", "drop_tol", "factor_dtype", "ordering",
         "race_candidates", "scaling", "relax", "amalgamation"]
ALL_KEYS = FIRST + [k for k, _ in PLAIN] + ["interrupt"]

GOOD = {"f": (0.5, 0.5), "b": (False, False), "w": (7, 7), "u32": (2**32 - 1, 2**32 - 1)}
BAD = {
    "f": [("x", "a float", "'x'"), (None.__class__, "a float", "<class 'NoneType'>")],
    "b": [(1, "a bool", "1"), ("yes", "a bool", "'yes'")],
    "w": [(-1, WORD, "-1"), (2**64, WORD, str(2**64)), (1.5, WORD, "1.5")],
    "u32": [(-1, WORD, "-1"), (2**32, WORD, str(2**32))],
}


# The phrases of the values refused for their value, not their kind: a NaN or
# infinite float (the dense alphas take infinity).
FINITE, NUMBER = "a finite float", "a float other than NaN"


def test_defaults_are_the_library_record():
    # The defaults are written once, in the C++ record; Settings() must show
    # exactly that record.
    probe = pytest.importorskip("_tovik_probe")
    d = tovik.Settings().to_dict()
    assert list(d) == ALL_KEYS and len(d) == 64
    assert d == probe.record_defaults()
    for key, kind in PLAIN:
        assert type(d[key]) is {"f": float, "b": bool, "w": int, "u32": int}[kind], key


def test_repr_default():
    r = repr(tovik.Settings())
    assert r.startswith(
        "Settings(threads=None, preconditioner=None, force_accept=False, drop_tol=None, factor_dtype=None, "
        "ordering='auto', race_candidates=['amd', 'amf', 'rcm'], scaling='one_pass', relax=False, "
        "amalgamation='auto', pivot_threshold=0.1, matching=True, matching_negligible_diagonal=1e-10, ")
    assert r.endswith("solve_par_min_work=1048576, interrupt=None)")


@pytest.mark.parametrize("key,kind", PLAIN)
def test_plain_good(key, kind):
    value, shown = GOOD[kind]
    assert tovik.Settings(**{key: value}).to_dict()[key] == shown


@pytest.mark.parametrize("key,kind,bad", [(k, kind, b) for k, kind in PLAIN for b in BAD[kind]])
def test_plain_bad(key, kind, bad):
    value, phrase, shown = bad
    with pytest.raises(ValueError) as e:
        tovik.Settings(**{key: value})
    assert str(e.value) == f"{key} must be {phrase}, got {shown}"


def test_float_keywords_take_ints_and_numpy_bools():
    d = tovik.Settings(pivot_threshold=1, matching=np.bool_(False)).to_dict()
    assert d["pivot_threshold"] == 1.0 and type(d["pivot_threshold"]) is float
    assert d["matching"] is False


THREADS = "an int, 'auto', ('auto', max) or 'ambient'"

GOOD_SPECIAL = [
    ("threads", 0, 0),
    ("threads", 3, 3),
    ("threads", "AUTO", "auto"),
    ("threads", ("Auto", 8), ("auto", 8)),
    ("threads", ("auto", 4), ("auto", 4)),
    ("threads", "Ambient", "ambient"),
    ("preconditioner", 1e-8, 1e-8),
    ("preconditioner", 0.0, 0.0),
    ("force_accept", True, True),
    ("drop_tol", 1e-12, 1e-12),
    ("factor_dtype", np.float32, "float32"),
    ("factor_dtype", "f4", "float32"),
    ("factor_dtype", "complex128", "complex128"),
    ("factor_dtype", np.dtype("c8"), "complex64"),
    ("ordering", "METIS", "metis"),
    ("ordering", "nd", "metis"),
    ("ordering", "metis_nd", "metis"),
    ("ordering", "Amf", "amf"),
    ("ordering", "rcm", "rcm"),
    ("race_candidates", ["AMD", "rcm", "amd"], ["amd", "rcm", "amd"]),
    ("race_candidates", ("metis", "auto"), ["metis", "auto"]),
    ("scaling", "Ruiz", "inf_norm"),
    ("scaling", "infnorm", "inf_norm"),
    ("scaling", "default", "one_pass"),
    ("scaling", "MC64_symmetric", "mc64"),
    ("scaling", "none", "identity"),
    ("scaling", np.ones(3), "external"),
    ("scaling", np.ones(0), "external"),
    ("relax", True, (256, 64)),
    ("relax", False, False),
    ("relax", (0, 0), (0, 0)),
    ("relax", (10, 2), (10, 2)),
    ("amalgamation", "Renumber", "renumber"),
    ("amalgamation", "adjacency", "adjacency"),
    ("amalgamation", "AUTO", "auto"),
]


@pytest.mark.parametrize("key,value,shown", GOOD_SPECIAL)
def test_special_good(key, value, shown):
    assert tovik.Settings(**{key: value}).to_dict()[key] == shown


ORDERING = "ordering must be 'auto', 'amd', 'amf', 'metis' or 'rcm', got '{}'"
SCALING = "scaling must be 'inf_norm', 'one_pass', 'mc64' or 'identity', got '{}'"
DTYPE = "factor_dtype must be 'float64', 'float32', 'complex128' or 'complex64', got '{}'"

BAD_SPECIAL = [
    ("threads", 1.5, ValueError, f"threads must be a string, got 1.5"),
    ("threads", "many", ValueError, f"threads must be {THREADS}, got 'many'"),
    ("threads", ("ambient", 2), ValueError, f"threads must be {THREADS}, got ('ambient', 2)"),
    ("threads", ["auto", 2], ValueError, "threads must be a string, got ['auto', 2]"),
    ("threads", -1, ValueError,
     "threads must be a non-negative int (0: all cores), 'auto', ('auto', max) or 'ambient', got -1"),
    ("threads", 2**64, ValueError, f"threads must be at most 4096, got {2**64}"),
    ("threads", 10**6, ValueError, "threads must be at most 4096, got 1000000"),
    # A bool is no worker count (True would read as one thread).
    ("threads", True, ValueError, f"threads must be {THREADS}, got True"),
    ("threads", np.False_, ValueError, f"threads must be {THREADS}, got {np.False_!r}"),
    # The pair's max is a count: the whole choice is said, and what max takes.
    ("threads", ("auto", True), ValueError,
     f"threads must be {THREADS}, got ('auto', True); the max of ('auto', max) is a worker count, an int such as 4"),
    ("threads", ("auto", 2.5), ValueError,
     f"threads must be {THREADS}, got ('auto', 2.5); the max of ('auto', max) is a worker count, an int such as 4"),
    ("preconditioner", "x", ValueError, "preconditioner must be a float, got 'x'"),
    # A NaN floor lifts nothing and leaves the factor unchecked; an infinite
    # one fills the factor with infinities.
    ("preconditioner", float("nan"), ValueError, "preconditioner must be a finite float, got nan"),
    ("preconditioner", float("inf"), ValueError, "preconditioner must be a finite float, got inf"),
    ("force_accept", 0, ValueError, "force_accept must be a bool, got 0"),
    ("drop_tol", [1.0], ValueError, "drop_tol must be a float, got [1.0]"),
    ("factor_dtype", "int64", ValueError, DTYPE.format("int64")),
    ("factor_dtype", "not-a-dtype", ValueError,
     "factor_dtype must be a dtype ('float32', 'complex64', ...), got 'not-a-dtype'"),
    ("ordering", 3, ValueError, "ordering must be a string, got 3"),
    ("ordering", "Colamd", ValueError, ORDERING.format("colamd")),
    ("race_candidates", "amd", ValueError, "race_candidates must be a list of ordering names, got 'amd'"),
    ("race_candidates", ["amd", 3], ValueError, "race_candidates must be a list of ordering names, got ['amd', 3]"),
    ("race_candidates", ["AMD", "Bogus"], ValueError, ORDERING.format("bogus")),
    ("scaling", "Bogus", ValueError, SCALING.format("bogus")),
    ("scaling", np.ones(3, dtype=np.float32), ValueError,
     "scaling must be a scaling name or a float array of length n, got array([1., 1., 1.], dtype=float32)"),
    ("scaling", np.ones(6)[::2], TypeError, strided_text("scaling", "float64", 3)),
    ("relax", 1, ValueError, "relax must be a bool or (max_width, max_extra_rows), got 1"),
    ("relax", (1, -2), ValueError, "relax must be a bool or (max_width, max_extra_rows), got (1, -2)"),
    ("relax", (True, 0), ValueError, "relax must be a bool or (max_width, max_extra_rows), got (True, 0)"),
    ("amalgamation", "fancy", ValueError, "amalgamation must be 'auto', 'adjacency' or 'renumber', got 'fancy'"),
    ("amalgamation", 1, ValueError, "amalgamation must be a string, got 1"),
    ("factor_dtype", ("f8", (2,)), ValueError, DTYPE.format("void128")),
    ("interrupt", True, ValueError, "interrupt must be an tovik.Interrupt, got True"),
    ("Nemin", 3, TypeError, "unknown setting 'Nemin'; did you mean 'nemin'?"),
]


@pytest.mark.parametrize("key,value,exc,text", BAD_SPECIAL)
def test_special_bad(key, value, exc, text):
    with pytest.raises(exc) as e:
        tovik.Settings(**{key: value})
    assert type(e.value) is exc and str(e.value) == text


WIDTHS = ["panel_nb", "wide_panel_nb", "lu_panel_nb", "schur_tile", "trailing_block", "complex_split_tile",
          "cmod_tile_min", "cmod_tile_max", "trsm_rows", "solve_block", "solve_ancestor_chunk", "solve_leaf_subtrees",
          "cmod_tiles", "nemin", "race_ensemble_size"]


def indefinite_grid(k, dtype):
    T = sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    a = sp.csc_matrix(sp.kron(T, sp.eye(k)) + sp.kron(sp.eye(k), T) - 3.3 * sp.eye(k * k), dtype=dtype)
    a.sort_indices()
    low = sp.csc_matrix(sp.tril(a))
    full = (k * k, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
    tri = (k * k, low.indptr.astype(np.int64), low.indices.astype(np.int64), low.data)
    return a, full, tri


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_widths_are_stored_as_given_and_clamped_where_used(dtype):
    # Every width and count from 0 to the largest int is stored unchanged;
    # the kernels raise it to its floor and hold it to their widest, and every
    # blocked kernel runs on an indefinite 2D grid with supernodes wide enough
    # for them (small thresholds send the updates through them).
    a, full, tri = indefinite_grid(14, dtype)
    b = np.arange(1.0, a.shape[0] + 1).astype(dtype)
    small = dict(scalar_gate=0, par_gemm=0, par_cdiv=0, fork_min_flops=0, complex_split_min_ratio=0,
                 solve_apex_min_work=0, solve_par_min_work=0, nemin=64, threads=2)
    for key in WIDTHS:
        for value in (0, 1, 2**64 - 1):
            assert tovik.Settings(**{key: value}).to_dict()[key] == value
            for fn, m in ((tovik.ldlt_factor, tri), (tovik.lu_factor, full)):
                x = fn(*m, **{**small, key: value}).solve(b)
                assert np.linalg.norm(a @ x - b) <= 1e-10 * np.linalg.norm(b), (key, value, fn.__name__)


def test_huge_inputs_are_echoed_shortened():
    # The first 200 characters of the echo, then the full length.
    cases = [
        ("ordering", "x" * 10**6, ValueError, ORDERING.format("x" * 200 + "... (1000000 characters)")),
        ("preconditioner", "y" * 10**6, ValueError,
         "preconditioner must be a float, got '" + "y" * 199 + "... (1000002 characters)"),
        ("K" * 10**6, 3, TypeError, "unknown setting '" + "K" * 200 + "... (1000000 characters)'"),
        ("ordering", "\u00e9" * 300, ValueError, ORDERING.format("\u00e9" * 200 + "... (300 characters)")),
        ("ordering", "z" * 200, ValueError, ORDERING.format("z" * 200)),
    ]
    for key, value, exc, text in cases:
        with pytest.raises(exc) as e:
            tovik.Settings(**{key: value})
        assert type(e.value) is exc and str(e.value) == text
    with pytest.raises(ValueError) as e:
        tovik.set_log_level("q" * 10**6)
    assert len(str(e.value)) < 300


def test_none_values_are_skipped():
    assert tovik.Settings(bogus=None, nemin=None).to_dict()["nemin"] == 16
    d = tovik.Settings(threads=None).to_dict()
    assert d["threads"] is None


def test_later_keywords_win_and_first_error_stops():
    assert tovik.Settings(nemin=8, **{"nemin_": None}).to_dict()["nemin"] == 8
    with pytest.raises(ValueError, match="^nemin must"):
        tovik.Settings(nemin=-1, ordering="bogus")


def test_round_trip_through_to_dict():
    s = tovik.Settings(threads=("auto", 4), relax=True, ordering="nd", race_candidates=["rcm"], drop_tol=1e-3,
                       factor_dtype="f4", preconditioner=1e-9, force_accept=True, nemin=32)
    d = s.to_dict()
    assert tovik.Settings(**d).to_dict() == d
    assert repr(tovik.Settings(**d)) == repr(s)
    assert "relax=(256, 64)" in repr(s)


def test_round_trip_fails_for_external_scaling():
    d = tovik.Settings(scaling=np.ones(2)).to_dict()
    with pytest.raises(ValueError) as e:
        tovik.Settings(**d)
    assert str(e.value) == SCALING.format("external")


def test_settings_is_immutable():
    s = tovik.Settings()
    with pytest.raises((AttributeError, TypeError)):
        s.nemin = 3


def test_interrupt_shared_by_copies():
    i = tovik.Interrupt()
    s = tovik.Settings(interrupt=i)
    a, b = s.to_dict()["interrupt"], s.to_dict()["interrupt"]
    assert a is not i and b is not i and a is not b
    a.cancel()
    assert i.is_set and b.is_set
    b.reset()
    assert not i.is_set
    del i
    a.cancel()
    assert s.to_dict()["interrupt"].is_set


def test_interrupt_object():
    i = tovik.Interrupt()
    assert i.is_set is False and repr(i) == "Interrupt(is_set=false)"
    i.cancel()
    i.cancel()
    assert i.is_set is True and repr(i) == "Interrupt(is_set=true)"
    i.reset()
    assert not i.is_set
    with pytest.raises(TypeError):
        tovik.Interrupt(True)
    with pytest.raises(TypeError):
        tovik.Interrupt(flag=True)
    with pytest.raises(AttributeError):
        i.is_set = True


# ---- KluSettings

KLU_DEFAULT = ("KluSettings(pivot_threshold=0.001, row_scaling=True, btf=True, matching=True, parallel=None, "
               "par_min_nnz=8000, par_min_work=200000, par_min_ratio=2.0, interrupt=None)")

KLU_GOOD = [
    ("pivot_threshold", 1.0, 1.0),
    ("pivot_threshold", 0, 0.0),
    ("pivot_threshold", 5.0, 5.0),
    ("pivot_threshold", -1e-3, -1e-3),
    ("par_min_ratio", -2.0, -2.0),
    ("par_min_ratio", 1e300, 1e300),
    ("row_scaling", False, False),
    ("btf", False, False),
    ("matching", np.bool_(False), False),
    ("parallel", True, True),
    ("parallel", False, False),
    ("par_min_nnz", 0, 0),
    ("par_min_work", 2**64 - 1, 2**64 - 1),
    ("par_min_ratio", 0.0, 0.0),
]
KLU_BAD = [
    ("pivot_threshold", "x", "a float", "'x'"),
    ("pivot_threshold", float("nan"), FINITE, "nan"),
    ("pivot_threshold", float("-inf"), FINITE, "-inf"),
    ("pivot_threshold", True, "a float", "True"),
    ("row_scaling", 1, "a bool", "1"),
    ("btf", 1, "a bool", "1"),
    ("matching", "yes", "a bool", "'yes'"),
    ("parallel", 1, "a bool or None", "1"),
    ("par_min_nnz", -1, "an int", "-1"),
    ("par_min_work", -1, "an int", "-1"),
    ("par_min_ratio", "x", "a float", "'x'"),
    ("par_min_ratio", float("nan"), FINITE, "nan"),
    ("par_min_ratio", float("inf"), FINITE, "inf"),
    ("par_min_ratio", np.complex128(2.0), "a float", repr(np.complex128(2.0))),
    ("pivot_threshold", np.complex64(0.5 + 1j), "a float", repr(np.complex64(0.5 + 1j))),
    ("par_min_nnz", True, "an int", "True"),
    ("par_min_work", np.False_, "an int", repr(np.False_)),
    ("interrupt", 5, "an tovik.Interrupt", "5"),
]


def test_klu_default():
    k = tovik.KluSettings()
    assert repr(k) == KLU_DEFAULT
    assert list(k.to_dict()) == ["pivot_threshold", "row_scaling", "btf", "matching", "parallel", "par_min_nnz",
                                 "par_min_work", "par_min_ratio", "interrupt"]


@pytest.mark.parametrize("key,value,shown", KLU_GOOD)
def test_klu_good(key, value, shown):
    v = tovik.KluSettings(**{key: value}).to_dict()[key]
    assert v == shown and type(v) is type(shown)


@pytest.mark.parametrize("key,value,phrase,shown", KLU_BAD)
def test_klu_bad(key, value, phrase, shown):
    with pytest.raises(ValueError) as e:
        tovik.KluSettings(**{key: value})
    assert str(e.value) == f"{key} must be {phrase}, got {shown}"


def test_klu_unknown_and_none():
    with pytest.raises(TypeError) as e:
        tovik.KluSettings(nemin=3)
    assert str(e.value).startswith("unknown KLU setting 'nemin'; ")
    assert repr(tovik.KluSettings(nemin=None, parallel=None)) == KLU_DEFAULT
    with pytest.raises(TypeError):
        tovik.KluSettings(1)


def test_klu_matching_without_btf_is_stored_and_ignored():
    # The matching is the transversal of the block triangular form: without
    # the form it is kept as given and the KLU path computes none.
    n, ip, ix, data = grid_args()
    a = sp.csc_matrix((data, ix, ip), shape=(n, n))
    k = tovik.KluSettings(btf=False)
    assert k.to_dict()["matching"] is True and k.to_dict()["btf"] is False
    assert tovik.KluSettings(matching=np.True_, btf=np.False_).to_dict() == k.to_dict()
    for call in (lambda: tovik.klu_factor(n, ip, ix, data, btf=False, matching=True),
                 lambda: tovik.analyze_klu(n, ip, ix, data, settings=tovik.KluSettings(matching=True), btf=False)
                 .factor(data),
                 lambda: tovik.klu_factor(n, ip, ix, data, settings=k),
                 lambda: tovik.analyze_klu(n, ip, ix, data).factor(data, btf=False, matching=True),
                 lambda: tovik.auto_factor(n, ip, ix, data, klu_settings=k)):
        x = call().solve(np.ones(n))
        assert np.linalg.norm(a @ x - 1) <= 1e-12 * np.sqrt(n)


@pytest.mark.parametrize("change", [dict(btf=False), dict(matching=False), dict(pivot_threshold=5.0),
                                    dict(par_min_ratio=0.0), dict(parallel=True), dict(parallel=False),
                                    dict(row_scaling=False), dict(par_min_nnz=0), dict(par_min_work=2**64 - 1),
                                    dict(btf=False, matching=True, pivot_threshold=-1.0)])
def test_klu_round_trip_through_to_dict(change):
    d = tovik.KluSettings().to_dict()
    d.update(change)
    k = tovik.KluSettings(**d)
    assert k.to_dict() == d
    assert tovik.KluSettings(**k.to_dict()).to_dict() == d


def test_klu_interrupt_entry_shares_the_flag():
    i = tovik.Interrupt()
    e = tovik.KluSettings(interrupt=i).to_dict()["interrupt"]
    assert e is not i
    e.cancel()
    assert i.is_set


# ---- Values: stored as given, refused only where no consumer could use them

# (setting, value, the phrase after "{setting} must be ", shown value)
REFUSED = [
    ("pivot_threshold", float("nan"), FINITE, "nan"),
    ("pivot_threshold", float("inf"), FINITE, "inf"),
    ("drop_tol", float("nan"), FINITE, "nan"),
    ("drop_tol", float("-inf"), FINITE, "-inf"),
    ("matching_negligible_diagonal", float("inf"), FINITE, "inf"),
    ("compress_max_ratio", float("nan"), FINITE, "nan"),
    ("nd_max_imbalance", float("inf"), FINITE, "inf"),
    ("nd_max_overshoot", float("nan"), FINITE, "nan"),
    ("amd_dense_alpha", float("nan"), NUMBER, "nan"),
    ("amf_dense_alpha", float("nan"), NUMBER, "nan"),
    ("root_cap_fraction", float("-inf"), FINITE, "-inf"),
    ("preconditioner", True, "a float", "True"),
    ("preconditioner", np.bool_(False), "a float", "np.False_" if np.__version__ >= "2" else "False"),
    ("pivot_threshold", True, "a float", "True"),
    # A complex value would lose its imaginary part; one of zero is refused too,
    # as Python's float() refuses any complex.
    ("pivot_threshold", np.complex128(0.5 + 1j), "a float", repr(np.complex128(0.5 + 1j))),
    ("drop_tol", np.complex64(0.5), "a float", repr(np.complex64(0.5))),
    ("preconditioner", 1e-8 + 0j, "a float", "(1e-08+0j)"),
    ("amd_dense_alpha", np.array(2 + 0j), "a float", repr(np.array(2 + 0j))),
    ("nd_max_imbalance", np.clongdouble(1 + 1j), "a float", repr(np.clongdouble(1 + 1j))),
    # A bool converts to 0 or 1, which no count means.
    ("nemin", True, WORD, "True"),
    ("nd_fm_passes", False, WORD, "False"),
    ("cmod_tiles", np.True_, WORD, repr(np.True_)),
    ("nd_seed", True, WORD, "True"),
    ("race_nd_min_n", np.False_, WORD, repr(np.False_)),
    ("factor_dtype", np.float32(0.5), "a dtype ('float32', 'complex64', ...)", "np.float32(0.5)"
     if np.__version__ >= "2" else "0.5"),
    ("factor_dtype", np.ones(2, np.float32), "a dtype ('float32', 'complex64', ...)",
     "array([1., 1.], dtype=float32)"),
    ("factor_dtype", "float16", "'float64', 'float32', 'complex128' or 'complex64'", "'float16'"),
    ("factor_dtype", np.zeros((), np.complex64), "a dtype ('float32', 'complex64', ...)",
     repr(np.zeros((), np.complex64))),
    ("scaling", np.array([1.0, np.nan]), "an array of positive finite factors", "NaN at index 1"),
    ("scaling", np.array([0.0, 1.0]), "an array of positive finite factors", "0.0 at index 0"),
    ("scaling", np.array([1.0, -np.inf]), "an array of positive finite factors", "-inf at index 1"),
]


@pytest.mark.parametrize("key,value,phrase,shown", REFUSED, ids=[f"{r[0]}={r[3]}" for r in REFUSED])
def test_values_no_consumer_can_use_are_refused(key, value, phrase, shown):
    with pytest.raises(ValueError) as e:
        tovik.Settings(**{key: value})
    assert str(e.value) == f"{key} must be {phrase}, got {shown}"


# (setting, value): stored unchanged whatever range they fall in, the
# settings' documented out-of-range examples among them.
STORED = [
    ("pivot_threshold", 5.0), ("pivot_threshold", -0.1), ("pivot_threshold", 1),
    ("nemin", 0), ("nemin", 2**40), ("cmod_tile_min", 300),
    ("drop_tol", -1.0), ("drop_tol", 1.5),
    ("preconditioner", 0.0), ("preconditioner", -1e-8), ("preconditioner", 1e300),
    ("matching_negligible_diagonal", -1e-10), ("compress_max_ratio", 2.0), ("nd_two_hop_ratio", -0.5),
    ("nd_max_imbalance", -1.0), ("nd_max_overshoot", 1e300),
    # A negative alpha keeps all but complete rows, an infinite one marks none dense.
    ("amd_dense_alpha", -1.0), ("amd_dense_alpha", float("inf")), ("amf_dense_alpha", float("-inf")),
    ("path_like_fraction", 1.5), ("root_cap_fraction", -0.05),
    ("wide_panel_nb", 0), ("panel_nb", 1), ("cmod_tiles", 2**64 - 1), ("trsm_rows", 0),
    ("nd_init_trials", 0), ("nd_init_trials", 2**32 - 1), ("nd_fm_passes", 2**32 - 1),
    ("nd_leaf_size", 0), ("nd_coarsen_floor", 0), ("root_cap_max", 0),
    ("scalar_gate", 0), ("par_gemm", 0), ("fork_min_flops", 0), ("solve_apex_min_work", 0),
    ("race_ensemble_size", 0), ("race_ensemble_size", 10**9), ("race_nd_min_n", 0), ("relax", (0, 0)),
    ("race_candidates", ["rcm"]), ("race_candidates", []), ("factor_dtype", np.float32),
    ("factor_dtype", np.dtype("c8")), ("factor_dtype", "F"), ("scaling", np.full(3, 1e-300)),
]


@pytest.mark.parametrize("key,value", STORED, ids=[f"{k}={v!r}" for k, v in STORED])
def test_values_of_the_right_kind_are_stored_unchanged(key, value):
    d = tovik.Settings(**{key: value}).to_dict()
    if key == "factor_dtype":
        assert d[key] == np.dtype(value).name
    elif key == "relax":
        assert d[key] == value
    elif key == "race_candidates":
        assert d[key] == list(value)
    elif key != "scaling":
        assert d[key] == value and type(d[key]) is type(float(value) if isinstance(d[key], float) else value)


@pytest.mark.parametrize("kw", [dict(nd_init_trials=0), dict(nd_init_trials=2**32 - 1), dict(nd_fm_passes=2**32 - 1),
                                dict(nd_max_imbalance=-1.0), dict(nd_max_overshoot=-1.0), dict(nd_two_hop_ratio=-1.0),
                                dict(nd_leaf_size=0, nd_coarsen_floor=0), dict(nd_move_limit=0)],
                         ids=lambda kw: ",".join(f"{k}={v}" for k, v in kw.items()))
def test_dissection_options_are_taken_within_their_limits(kw):
    # Nested dissection has limits of its own: past them it used to fail
    # with an internal error; the options are taken within them.
    k = 24
    T = sp.diags([-np.ones(k - 1), 4 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    a = sp.csc_matrix(sp.kron(T, sp.eye(k)) + sp.kron(sp.eye(k), T))
    a.sort_indices()
    n = k * k
    b = np.arange(1.0, n + 1)
    for extra in (dict(ordering="metis", nd_leaf_size=40),
                  dict(race_nd_min_n=0, race_nd_min_work=0, nd_ensemble=True, race_ensemble_min_flops=0,
                       race_ensemble_size=2**64 - 1)):
        f = tovik.lu_factor(n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data, **{**extra, **kw})
        assert np.linalg.norm(a @ f.solve(b) - b) <= 1e-12 * np.linalg.norm(b)


def test_out_of_range_examples_round_trip_and_factor():
    # pivot_threshold 5.0 pivots as 1.0 does, nemin 0 merges no supernode for
    # size, and crossed tile bounds leave the tile at the upper one.
    examples = dict(pivot_threshold=5.0, nemin=0, cmod_tile_min=300, cmod_tile_max=100)
    s = tovik.Settings(**examples)
    d = s.to_dict()
    assert {k: d[k] for k in examples} == examples
    assert tovik.Settings(**d).to_dict() == d
    for key, value in examples.items():
        changed = tovik.Settings().to_dict()
        changed[key] = value
        assert tovik.Settings(**changed).to_dict() == changed
    for dtype in (np.float64, np.float32, np.complex128, np.complex64):
        a, full, tri = indefinite_grid(12, dtype)
        b = np.arange(1.0, a.shape[0] + 1).astype(dtype)
        tol = 1e-10 if np.finfo(dtype).eps < 1e-10 else 1e-4
        for fn, m in ((tovik.lu_factor, full), (tovik.ldlt_factor, tri)):
            for kw in (examples, dict(settings=s), dict(settings=s, par_gemm=0, scalar_gate=0, fork_min_flops=0)):
                x = fn(*m, **kw).solve(b)
                assert np.linalg.norm(a @ x - b) <= tol * np.linalg.norm(b), (fn.__name__, dtype)


def test_an_empty_race_is_refused_when_it_runs():
    n, ip, ix, data = grid_args()
    s = tovik.Settings(race_candidates=[])
    assert s.to_dict()["race_candidates"] == []
    with pytest.raises(RuntimeError, match="^invalid input: ordering race without candidates"):
        tovik.lu_factor(n, ip, ix, data, settings=s)
    # An ordering named outright runs no race.
    assert tovik.lu_factor(n, ip, ix, data, settings=s, ordering="amd") is not None


def grid_args(k=6, dtype=np.float64):
    T = sp.diags([-np.ones(k - 1), 4 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    a = sp.csc_matrix(sp.kron(T, sp.eye(k)) + sp.kron(sp.eye(k), T), dtype=dtype)
    a.sort_indices()
    return k * k, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data


def lower_args(k=6):
    n, ip, ix, data = grid_args(k)
    low = sp.tril(sp.csc_matrix((data, ix, ip), shape=(n, n)), format="csc")
    return n, low.indptr.astype(np.int64), low.indices.astype(np.int64), low.data


# Every factor and analysis function refuses the same values, keywords of its own included.
ROUTES = [
    ("lu_factor", lambda **kw: tovik.lu_factor(*grid_args(), **kw)),
    ("analyze_lu", lambda **kw: tovik.analyze_lu(*grid_args(), **kw)),
    ("ldlt_factor", lambda **kw: tovik.ldlt_factor(*lower_args(), **kw)),
    ("analyze_ldlt", lambda **kw: tovik.analyze_ldlt(*lower_args(), **kw)),
    ("auto_factor", lambda **kw: tovik.auto_factor(*grid_args(), **kw)),
    ("analyze_auto", lambda **kw: tovik.analyze_auto(*grid_args(), **kw)),
    ("analysis factor", lambda **kw: tovik.analyze_lu(*grid_args()).factor(grid_args()[3], **kw)),
    ("ldlt analysis factor", lambda **kw: tovik.analyze_ldlt(*lower_args()).factor(lower_args()[3], **kw)),
]


@pytest.mark.parametrize("route,call", ROUTES, ids=[r[0] for r in ROUTES])
@pytest.mark.parametrize("key,value,text", [
    ("pivot_threshold", float("nan"), "pivot_threshold must be a finite float, got nan"),
    ("nemin", -1, "nemin must be a non-negative int, got -1"),
    ("preconditioner", True, "preconditioner must be a float, got True"),
    ("scaling", np.ones(5), "scaling must be a float array of length n = 36, got one of length 5"),
    ("scaling", np.ones(37), "scaling must be a float array of length n = 36, got one of length 37"),
    ("factor_dtype", "int64", "factor_dtype must be 'float64', 'float32', 'complex128' or 'complex64', got 'int64'"),
])
def test_every_route_refuses_the_same_values(route, call, key, value, text):
    with pytest.raises(ValueError) as e:
        call(**{key: value})
    assert str(e.value) == text
    # The scaling of the right length is taken (and warned about where ignored).
    if key == "scaling":
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert call(scaling=np.ones(36)) is not None


AUTO_KEYWORDS = [
    ("symmetry_tol", float("nan"), "symmetry_tol must be a finite float, got nan"),
    ("symmetry_tol", float("inf"), "symmetry_tol must be a finite float, got inf"),
    ("symmetry_tol", True, "symmetry_tol must be a float, got True"),
    ("symmetry_tol", np.complex128(0.1 + 1j), f"symmetry_tol must be a float, got {np.complex128(0.1 + 1j)!r}"),
    ("supernodal_flops_per_entry", True, "supernodal_flops_per_entry must be a float, got True"),
    ("supernodal_flops_per_entry", np.complex64(25), f"supernodal_flops_per_entry must be a float, got "
                                                     f"{np.complex64(25)!r}"),
]


@pytest.mark.parametrize("fn", [tovik.auto_factor, tovik.analyze_auto])
@pytest.mark.parametrize("key,value,text", AUTO_KEYWORDS)
def test_auto_keywords_out_of_range_are_refused(fn, key, value, text):
    with pytest.raises(ValueError) as e:
        fn(*grid_args(), **{key: value})
    assert str(e.value) == text


@pytest.mark.parametrize("key,value", [
    ("symmetry_tol", 0.0), ("symmetry_tol", 1e-8), ("symmetry_tol", 3.0), ("symmetry_tol", -1e-12),
    # Documented: NaN or +inf never takes the supernodal route, 0 or below always.
    ("supernodal_flops_per_entry", float("nan")), ("supernodal_flops_per_entry", float("inf")),
    ("supernodal_flops_per_entry", 0.0), ("supernodal_flops_per_entry", -1.0),
])
def test_auto_keywords_with_a_meaning_are_allowed(key, value):
    n, ip, ix, data = grid_args()
    f = tovik.auto_factor(n, ip, ix, data, **{key: value})
    b = np.ones(n)
    assert np.linalg.norm(sp.csc_matrix((data, ix, ip), shape=(n, n)) @ f.solve(b) - b) <= 1e-12 * np.sqrt(n)


def test_klu_factor_refuses_what_it_cannot_use_and_takes_the_rest():
    n, ip, ix, data = grid_args()
    for kw in (dict(pivot_threshold=2.0), dict(pivot_threshold=-1.0), dict(par_min_ratio=0.0),
               dict(par_min_ratio=-1.0, parallel=True)):
        x = tovik.klu_factor(n, ip, ix, data, **kw).solve(np.ones(n))
        assert np.linalg.norm(sp.csc_matrix((data, ix, ip), shape=(n, n)) @ x - 1) <= 1e-12 * np.sqrt(n)
    for kw, text in [(dict(pivot_threshold=float("inf")), "pivot_threshold must be a finite float, got inf"),
                     (dict(par_min_ratio=float("nan")), "par_min_ratio must be a finite float, got nan")]:
        with pytest.raises(ValueError) as e:
            tovik.klu_factor(*grid_args(), **kw)
        assert str(e.value) == text


# ---- factor_dtype: judged where the values are factored, against their dtype

NO_TWIN = "factor_dtype '{}' does not fit a {} matrix: use {}"


@pytest.mark.parametrize("lower", [False, True], ids=["lu", "ldlt"])
def test_factor_dtype_is_judged_against_the_values_each_factorization_gets(lower):
    n, ip, ix, data = lower_args() if lower else grid_args()
    full = grid_args()[3]
    a = sp.csc_matrix((full, grid_args()[2], grid_args()[1]), shape=(n, n)).toarray()
    analyze = tovik.analyze_ldlt if lower else tovik.analyze_lu
    b = np.arange(1.0, n + 1)
    # Analysed on a complex sample with a real factor dtype, factored on real values.
    s = analyze(n, ip, ix, data * (1 + 0.5j), factor_dtype="float32")
    assert s.settings.to_dict()["factor_dtype"] == "float32"
    f = s.factor(data)
    assert (f.dtype, f.factor_dtype) == ("float64", "float32")
    assert np.linalg.norm(a @ f.solve(b, refine=3) - b) <= 1e-12 * np.linalg.norm(b)
    f = s.factor(data.astype(np.float32))
    assert (f.dtype, f.factor_dtype) == ("float32", "float32")
    # Values the name does not fit are refused by the factorization, with the names that do.
    for values, own, advice in ((data.astype(np.complex128), "complex128", "'complex128' or 'complex64'"),
                                (data.astype(np.complex64), "complex64", "'complex64' (it has no lower-precision "
                                                                         "twin)")):
        with pytest.raises(ValueError) as e:
            s.factor(values)
        assert str(e.value) == NO_TWIN.format("float32", own, advice)
    f = s.factor(data.astype(np.complex128), factor_dtype="complex64")
    assert (f.dtype, f.factor_dtype) == ("complex128", "complex64")
    # The one-step function judges it after its analysis, on its data.
    one_step = tovik.ldlt_factor if lower else tovik.lu_factor
    with pytest.raises(ValueError) as e:
        one_step(n, ip, ix, data, factor_dtype="complex64")
    assert str(e.value) == NO_TWIN.format("complex64", "float64", "'float64' or 'float32'")


def test_the_automatic_path_takes_any_factor_dtype_and_factors_in_the_values_type():
    n, ip, ix, data = grid_args()
    a = sp.csc_matrix((data, ix, ip), shape=(n, n))
    b = np.arange(1.0, n + 1)
    s = tovik.analyze_auto(n, ip, ix, data, factor_dtype="float32")
    for dtype in (np.complex128, np.float64, np.complex64, np.float32):
        f = s.factor((data * (1 + 1j) if np.iscomplexobj(dtype(0)) else data).astype(dtype))
        assert f.dtype == f.factor_dtype == np.dtype(dtype).name
        rhs = b.astype(dtype)
        tol = 1e-12 if np.finfo(dtype).eps < 1e-10 else 1e-5
        x = f.solve(rhs)
        ref = np.linalg.solve((a * (1 + 1j) if np.iscomplexobj(rhs) else a).toarray(), rhs.astype(np.complex128))
        assert np.linalg.norm(x - ref) <= tol * np.linalg.norm(ref)
    for name in ("float64", "complex128", "complex64"):
        assert tovik.auto_factor(n, ip, ix, data, factor_dtype=name).dtype == "float64"
