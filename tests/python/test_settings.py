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


# The range each ranged keyword takes, as its refusals say it.
UNIT, NON_NEGATIVE, NUMBER = "a float from 0 to 1", "a non-negative finite float", "a float other than NaN"
WIDTH = "an int from 1 to 65536"
RANGE = {
    "pivot_threshold": UNIT, "matching_negligible_diagonal": NON_NEGATIVE, "compress_max_ratio": NON_NEGATIVE,
    "nd_two_hop_ratio": NON_NEGATIVE, "nd_max_imbalance": NON_NEGATIVE, "nd_max_overshoot": NON_NEGATIVE,
    "amd_dense_alpha": NUMBER, "amf_dense_alpha": NUMBER, "path_like_fraction": UNIT, "root_cap_fraction": UNIT,
    "nemin": WIDTH, "panel_nb": WIDTH, "wide_panel_nb": "an int from 0 to 65536", "lu_panel_nb": WIDTH,
    "schur_tile": WIDTH, "trailing_block": WIDTH, "complex_split_tile": WIDTH, "cmod_tiles": "an int of at least 1",
    "cmod_tile_min": WIDTH, "cmod_tile_max": WIDTH, "trsm_rows": WIDTH, "solve_block": WIDTH,
    "solve_ancestor_chunk": WIDTH, "solve_leaf_subtrees": "an int of at least 1",
    "race_ensemble_size": "an int from 1 to 256", "nd_init_trials": "an int from 1 to 256",
    "nd_fm_passes": "an int from 0 to 1000",
}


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
    # Values inside the ranges of the ranged keywords (cmod_tile_max at least the default cmod_tile_min).
    value = shown = {"nd_init_trials": 256, "nd_fm_passes": 1000, "cmod_tile_max": 300}.get(key, value)
    assert tovik.Settings(**{key: value}).to_dict()[key] == shown


@pytest.mark.parametrize("key,kind,bad", [(k, kind, b) for k, kind in PLAIN for b in BAD[kind]])
def test_plain_bad(key, kind, bad):
    value, phrase, shown = bad
    with pytest.raises(ValueError) as e:
        tovik.Settings(**{key: value})
    assert str(e.value) == f"{key} must be {RANGE.get(key, phrase)}, got {shown}"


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
    ("threads", ("auto", True), ValueError, "threads must be a string, got ('auto', True)"),
    ("preconditioner", "x", ValueError, "preconditioner must be a non-negative finite float, got 'x'"),
    # A NaN floor lifts nothing and leaves the factor unchecked; a negative or
    # infinite one is no floor.
    ("preconditioner", float("nan"), ValueError, "preconditioner must be a non-negative finite float, got nan"),
    ("preconditioner", -1e-8, ValueError, "preconditioner must be a non-negative finite float, got -1e-08"),
    ("preconditioner", float("inf"), ValueError, "preconditioner must be a non-negative finite float, got inf"),
    ("force_accept", 0, ValueError, "force_accept must be a bool, got 0"),
    ("drop_tol", [1.0], ValueError, "drop_tol must be a float from 0 to 1, got [1.0]"),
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
    ("race_ensemble_size", 10**9, ValueError, "race_ensemble_size must be an int from 1 to 256, got 1000000000"),
    ("Nemin", 3, TypeError, "unknown setting 'Nemin'; did you mean 'nemin'?"),
]


@pytest.mark.parametrize("key,value,exc,text", BAD_SPECIAL)
def test_special_bad(key, value, exc, text):
    with pytest.raises(exc) as e:
        tovik.Settings(**{key: value})
    assert type(e.value) is exc and str(e.value) == text


WIDTHS = ["panel_nb", "wide_panel_nb", "lu_panel_nb", "schur_tile", "trailing_block", "complex_split_tile",
          "cmod_tile_min", "cmod_tile_max", "trsm_rows", "solve_block", "solve_ancestor_chunk"]


@pytest.mark.parametrize("key", WIDTHS)
@pytest.mark.parametrize("value", [65537, 2**31, 2**63 - 1, 2**64 - 1])
def test_widths_above_the_largest_are_refused(key, value):
    # The kernels size buffers from these widths: a huge one would allocate
    # without end or overflow.
    with pytest.raises(ValueError) as e:
        tovik.Settings(**{key: value})
    assert str(e.value) == f"{key} must be {RANGE[key]}, got {value}"
    # The largest stays allowed (cmod_tile_min up to cmod_tile_max).
    extra = {"cmod_tile_max": 65536} if key == "cmod_tile_min" else {}
    assert tovik.Settings(**{key: 65536}, **extra).to_dict()[key] == 65536


NARROWEST = ["schur_tile", "trailing_block", "solve_block", "solve_ancestor_chunk", "lu_panel_nb",
             "complex_split_tile", "cmod_tile_min", "cmod_tile_max", "trsm_rows", "panel_nb", "nemin", "cmod_tiles"]


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_narrowest_widths_solve(dtype):
    # A width of 0 is refused (see the table below); 1, the narrowest, runs
    # every blocked kernel on an indefinite 2D grid with supernodes wide
    # enough for them (small thresholds send the updates through them).
    k = 14
    T = sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    a = sp.csc_matrix(sp.kron(T, sp.eye(k)) + sp.kron(sp.eye(k), T) - 3.3 * sp.eye(k * k), dtype=dtype)
    a.sort_indices()
    low = sp.csc_matrix(sp.tril(a))
    full = (k * k, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
    tri = (k * k, low.indptr.astype(np.int64), low.indices.astype(np.int64), low.data)
    b = np.arange(1.0, k * k + 1).astype(dtype)
    small = dict(scalar_gate=0, par_gemm=0, par_cdiv=0, fork_min_flops=0, complex_split_min_ratio=0,
                 solve_apex_min_work=0, solve_par_min_work=0, nemin=64, threads=2)
    for key in NARROWEST:
        for fn, m in ((tovik.ldlt_factor, tri), (tovik.lu_factor, full)):
            both = {"cmod_tile_min": 1} if key == "cmod_tile_max" else {}
            x = fn(*m, **{**small, key: 1, **both}).solve(b)
            assert np.linalg.norm(a @ x - b) <= 1e-10 * np.linalg.norm(b), (key, fn.__name__)
            with pytest.raises(ValueError, match=f"^{key} must be an int "):
                fn(*m, **{**small, key: 0})


def test_a_huge_lu_panel_width_is_refused_before_the_factorization():
    n = 300
    a = (sp.random(n, n, density=0.02, random_state=3) + 4 * sp.identity(n)).tocsc()
    args = (n, a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data)
    for value in (2**31, 2**63 - 1):
        with pytest.raises(ValueError, match="^lu_panel_nb must be an int from 1 to 65536, got "):
            tovik.lu_factor(*args, lu_panel_nb=value)
    f = tovik.lu_factor(*args, lu_panel_nb=65536)
    assert np.allclose(a @ f.solve(np.ones(n)), 1)


def test_huge_inputs_are_echoed_shortened():
    # The first 200 characters of the echo, then the full length.
    cases = [
        ("ordering", "x" * 10**6, ValueError, ORDERING.format("x" * 200 + "... (1000000 characters)")),
        ("preconditioner", "y" * 10**6, ValueError,
         "preconditioner must be a non-negative finite float, got '" + "y" * 199 + "... (1000002 characters)"),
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
    ("pivot_threshold", "x", "a float from 0 to 1", "'x'"),
    ("pivot_threshold", 2.0, "a float from 0 to 1", "2.0"),
    ("pivot_threshold", float("nan"), "a float from 0 to 1", "nan"),
    ("pivot_threshold", -1e-3, "a float from 0 to 1", "-0.001"),
    ("pivot_threshold", True, "a float from 0 to 1", "True"),
    ("row_scaling", 1, "a bool", "1"),
    ("btf", 1, "a bool", "1"),
    ("matching", "yes", "a bool", "'yes'"),
    ("parallel", 1, "a bool or None", "1"),
    ("par_min_nnz", -1, "an int", "-1"),
    ("par_min_work", -1, "an int", "-1"),
    ("par_min_ratio", "x", NON_NEGATIVE, "'x'"),
    ("par_min_ratio", float("nan"), NON_NEGATIVE, "nan"),
    ("par_min_ratio", float("inf"), NON_NEGATIVE, "inf"),
    ("par_min_ratio", -2.0, NON_NEGATIVE, "-2.0"),
    ("par_min_ratio", np.complex128(2.0), NON_NEGATIVE, repr(np.complex128(2.0))),
    ("pivot_threshold", np.complex64(0.5 + 1j), "a float from 0 to 1", repr(np.complex64(0.5 + 1j))),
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
    assert str(e.value) == "unknown KLU setting 'nemin'"
    assert repr(tovik.KluSettings(nemin=None, parallel=None)) == KLU_DEFAULT
    with pytest.raises(TypeError):
        tovik.KluSettings(1)


def test_klu_matching_without_btf_is_refused():
    # The matching is the transversal of the block triangular form: without
    # it none is computed, so asking for one is refused on every route.
    text = ("matching must be False when btf is False (the matching is the transversal of the block triangular form, "
            "which btf=False leaves out), got True")
    n, ip, ix, data = grid_args()
    for call in (lambda: tovik.KluSettings(btf=False, matching=True),
                 lambda: tovik.KluSettings(matching=np.True_, btf=np.False_),
                 lambda: tovik.klu_factor(n, ip, ix, data, btf=False, matching=True),
                 lambda: tovik.analyze_klu(n, ip, ix, data, settings=tovik.KluSettings(matching=True), btf=False),
                 lambda: tovik.klu_factor(n, ip, ix, data, settings=tovik.KluSettings(btf=False), matching=True),
                 lambda: tovik.analyze_klu(n, ip, ix, data).factor(data, btf=False, matching=True)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text
    # btf=False alone leaves the default matching, which then reads as off, and
    # the dict rebuilds the same settings; with btf the default stays on.
    k = tovik.KluSettings(btf=False)
    assert k.to_dict()["matching"] is False
    assert tovik.KluSettings(**k.to_dict()).to_dict() == k.to_dict()
    assert tovik.KluSettings(btf=False, matching=False).to_dict()["matching"] is False
    assert tovik.KluSettings(matching=False).to_dict()["matching"] is False
    assert tovik.klu_factor(n, ip, ix, data, settings=k, btf=True).solve(np.ones(n)) is not None
    x = tovik.klu_factor(n, ip, ix, data, settings=k).solve(np.ones(n))
    assert np.linalg.norm(sp.csc_matrix((data, ix, ip), shape=(n, n)) @ x - 1) <= 1e-12 * np.sqrt(n)


def test_klu_interrupt_entry_shares_the_flag():
    i = tovik.Interrupt()
    e = tovik.KluSettings(interrupt=i).to_dict()["interrupt"]
    assert e is not i
    e.cancel()
    assert i.is_set


# ---- Ranges: values that mean nothing are refused, every value with a meaning stays

# (setting, value, the start of the refusal after "{setting} must be ", shown value)
REFUSED = [
    ("pivot_threshold", float("nan"), UNIT, "nan"),
    ("pivot_threshold", 2.0, UNIT, "2.0"),
    ("pivot_threshold", -0.1, UNIT, "-0.1"),
    ("pivot_threshold", float("inf"), UNIT, "inf"),
    ("drop_tol", -1, UNIT, "-1"),
    ("drop_tol", float("nan"), UNIT, "nan"),
    ("drop_tol", 1.5, UNIT, "1.5"),
    ("matching_negligible_diagonal", float("inf"), NON_NEGATIVE, "inf"),
    ("matching_negligible_diagonal", -1e-10, NON_NEGATIVE, "-1e-10"),
    ("compress_max_ratio", float("nan"), NON_NEGATIVE, "nan"),
    ("nd_two_hop_ratio", -0.5, NON_NEGATIVE, "-0.5"),
    ("nd_max_imbalance", float("inf"), NON_NEGATIVE, "inf"),
    ("nd_max_overshoot", float("nan"), NON_NEGATIVE, "nan"),
    ("amd_dense_alpha", float("nan"), NUMBER, "nan"),
    ("amf_dense_alpha", float("nan"), NUMBER, "nan"),
    ("path_like_fraction", 1.5, UNIT, "1.5"),
    ("root_cap_fraction", -0.05, UNIT, "-0.05"),
    ("preconditioner", True, NON_NEGATIVE, "True"),
    ("preconditioner", np.bool_(False), NON_NEGATIVE, "np.False_" if np.__version__ >= "2" else "False"),
    ("pivot_threshold", True, UNIT, "True"),
    # A complex value would lose its imaginary part; one of zero is refused too,
    # as Python's float() refuses any complex.
    ("pivot_threshold", np.complex128(0.5 + 1j), UNIT, repr(np.complex128(0.5 + 1j))),
    ("drop_tol", np.complex64(0.5), UNIT, repr(np.complex64(0.5))),
    ("preconditioner", 1e-8 + 0j, NON_NEGATIVE, "(1e-08+0j)"),
    ("amd_dense_alpha", np.array(2 + 0j), NUMBER, repr(np.array(2 + 0j))),
    ("nd_max_imbalance", np.clongdouble(1 + 1j), NON_NEGATIVE, repr(np.clongdouble(1 + 1j))),
    # A bool converts to 0 or 1, which no count means.
    ("nemin", True, WIDTH, "True"),
    ("nd_fm_passes", False, "an int from 0 to 1000", "False"),
    ("cmod_tiles", np.True_, "an int of at least 1", repr(np.True_)),
    ("nd_seed", True, "a non-negative int", "True"),
    ("race_nd_min_n", np.False_, "a non-negative int", repr(np.False_)),
    ("nemin", 0, WIDTH, "0"),
    ("nemin", 2**40, WIDTH, str(2**40)),
    ("schur_tile", 0, WIDTH, "0"),
    ("trailing_block", 0, WIDTH, "0"),
    ("complex_split_tile", 0, WIDTH, "0"),
    ("lu_panel_nb", 0, WIDTH, "0"),
    ("panel_nb", 0, WIDTH, "0"),
    ("cmod_tile_min", 0, WIDTH, "0"),
    ("cmod_tile_max", 0, WIDTH, "0"),
    ("trsm_rows", 0, WIDTH, "0"),
    ("solve_block", 0, WIDTH, "0"),
    ("solve_ancestor_chunk", 0, WIDTH, "0"),
    ("cmod_tiles", 0, "an int of at least 1", "0"),
    ("solve_leaf_subtrees", 0, "an int of at least 1", "0"),
    ("race_ensemble_size", 0, "an int from 1 to 256", "0"),
    ("nd_init_trials", 0, "an int from 1 to 256", "0"),
    ("nd_init_trials", 257, "an int from 1 to 256", "257"),
    ("nd_fm_passes", 1001, "an int from 0 to 1000", "1001"),
    ("race_candidates", [], "a non-empty list of ordering names", "[]"),
    ("race_candidates", (), "a non-empty list of ordering names", "()"),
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
def test_out_of_range_settings_are_refused(key, value, phrase, shown):
    with pytest.raises(ValueError) as e:
        tovik.Settings(**{key: value})
    assert str(e.value) == f"{key} must be {phrase}, got {shown}"


# (setting, value): the ends of each range and the values with a meaning of their own.
ALLOWED = [
    ("pivot_threshold", 0.0), ("pivot_threshold", 1.0), ("pivot_threshold", 1),
    ("drop_tol", 0.0), ("drop_tol", 1.0),
    ("preconditioner", 0.0), ("preconditioner", 1e300),
    ("matching_negligible_diagonal", 0.0), ("matching_negligible_diagonal", 10.0),
    ("compress_max_ratio", 0.0), ("compress_max_ratio", 2.0),  # 0 never compresses, 1 and above always
    ("nd_two_hop_ratio", 0.0), ("nd_two_hop_ratio", 1.0), ("nd_max_imbalance", 0.0), ("nd_max_overshoot", 0.0),
    # A negative alpha keeps all but complete rows, an infinite one marks none dense.
    ("amd_dense_alpha", -1.0), ("amd_dense_alpha", float("inf")), ("amf_dense_alpha", -1.0),
    ("path_like_fraction", 0.0), ("path_like_fraction", 1.0), ("root_cap_fraction", 0.0), ("root_cap_fraction", 1.0),
    ("nemin", 1), ("nemin", 65536), ("wide_panel_nb", 0), ("panel_nb", 1), ("cmod_tiles", 2**64 - 1),
    ("nd_fm_passes", 0), ("nd_leaf_size", 0), ("nd_coarsen_floor", 0), ("root_cap_max", 0),
    ("scalar_gate", 0), ("par_gemm", 0), ("fork_min_flops", 0), ("solve_apex_min_work", 0),
    ("race_ensemble_size", 1), ("race_nd_min_n", 0), ("relax", (0, 0)),
    ("race_candidates", ["rcm"]), ("factor_dtype", np.float32), ("factor_dtype", np.dtype("c8")),
    ("factor_dtype", "F"), ("scaling", np.full(3, 1e-300)),
]


@pytest.mark.parametrize("key,value", ALLOWED, ids=[f"{k}={v!r}" for k, v in ALLOWED])
def test_values_with_a_meaning_are_allowed(key, value):
    assert tovik.Settings(**{key: value}) is not None


@pytest.mark.parametrize("lo,hi,ok", [(300, 100, False), (257, 256, False), (256, 256, True), (1, 65536, True)])
def test_cmod_tile_bounds_must_not_cross(lo, hi, ok):
    # Crossed, the upper bound would win whatever the lower one says.
    if ok:
        assert tovik.Settings(cmod_tile_min=lo, cmod_tile_max=hi).to_dict()["cmod_tile_min"] == lo
        return
    with pytest.raises(ValueError) as e:
        tovik.Settings(cmod_tile_min=lo, cmod_tile_max=hi)
    assert str(e.value) == f"cmod_tile_min must be at most cmod_tile_max ({hi}), got {lo}"
    # Merged over a Settings object, or given alone over the default maximum.
    with pytest.raises(ValueError, match=r"^cmod_tile_min must be at most cmod_tile_max"):
        tovik.lu_factor(*grid_args(), settings=tovik.Settings(cmod_tile_max=hi), cmod_tile_min=lo)
    with pytest.raises(ValueError, match=r"^cmod_tile_min must be at most cmod_tile_max \(256\), got 300$"):
        tovik.Settings(cmod_tile_min=300)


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
    ("pivot_threshold", 2.0, "pivot_threshold must be a float from 0 to 1, got 2.0"),
    ("nemin", 0, "nemin must be an int from 1 to 65536, got 0"),
    ("preconditioner", True, "preconditioner must be a non-negative finite float, got True"),
    ("scaling", np.ones(5), "scaling must be a float array of length n = 36, got one of length 5"),
    ("scaling", np.ones(37), "scaling must be a float array of length n = 36, got one of length 37"),
    # A factor dtype that fits no factorization of the float64 values.
    ("factor_dtype", "complex64", "factor_dtype 'complex64' does not fit a float64 matrix: use 'float64' or 'float32'"),
    ("factor_dtype", "c16", "factor_dtype 'complex128' does not fit a float64 matrix: use 'float64' or 'float32'"),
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
    ("symmetry_tol", float("nan"), "symmetry_tol must be a non-negative finite float, got nan"),
    ("symmetry_tol", -1e-12, "symmetry_tol must be a non-negative finite float, got -1e-12"),
    ("symmetry_tol", float("inf"), "symmetry_tol must be a non-negative finite float, got inf"),
    ("symmetry_tol", True, "symmetry_tol must be a non-negative finite float, got True"),
    ("symmetry_tol", np.complex128(0.1 + 1j), f"symmetry_tol must be a non-negative finite float, got "
                                               f"{np.complex128(0.1 + 1j)!r}"),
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
    ("symmetry_tol", 0.0), ("symmetry_tol", 1e-8), ("symmetry_tol", 3.0),
    # Documented: NaN or +inf never takes the supernodal route, 0 or below always.
    ("supernodal_flops_per_entry", float("nan")), ("supernodal_flops_per_entry", float("inf")),
    ("supernodal_flops_per_entry", 0.0), ("supernodal_flops_per_entry", -1.0),
])
def test_auto_keywords_with_a_meaning_are_allowed(key, value):
    n, ip, ix, data = grid_args()
    f = tovik.auto_factor(n, ip, ix, data, **{key: value})
    b = np.ones(n)
    assert np.linalg.norm(sp.csc_matrix((data, ix, ip), shape=(n, n)) @ f.solve(b) - b) <= 1e-12 * np.sqrt(n)


def test_klu_factor_refuses_its_settings_out_of_range():
    for kw, text in [(dict(pivot_threshold=2.0), "pivot_threshold must be a float from 0 to 1, got 2.0"),
                     (dict(par_min_ratio=float("nan")), "par_min_ratio must be a non-negative finite float, got nan")]:
        with pytest.raises(ValueError) as e:
            tovik.klu_factor(*grid_args(), **kw)
        assert str(e.value) == text
