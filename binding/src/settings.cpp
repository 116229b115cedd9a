/*
 * Turns Python keyword arguments into the settings records of the supernodal and KLU paths, turns
 * those records back into dicts, and builds the two Python classes that hold them. Keywords go
 * through merge, which hands each pair that is not None to the apply overload of the record's
 * type; a table of member pointers serves the plain settings, and separate functions serve the
 * ones with richer forms. The record is built by value, so a failing keyword discards the whole
 * attempt and leaves no half-changed object behind. A Python object owns one heap record, and the
 * argument readers hand out copies of it. The class objects must exist before a record can be
 * wrapped or recognised, because both steps go through the two global type pointers.
 */
#include "settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <type_traits>
#include <variant>

#include <tovik_metis/nd.hpp>

#include "convert_detail.hpp"
#include "text.hpp"

namespace tovik::binding {

namespace {

using numeric::KernelSettings;
using numeric::OrderingSettings;
using numeric::PivotMode;
using numeric::SolverSettings;
using numeric::Threads;
using numeric::settings::Relax;

// ---------------------------------------------------------------------------
// Messages and small conversions

PyErr bad(std::string_view key, std::string_view phrase, PyObject* value) {
  // Only builds the error; the caller wraps it in raise. For example, key nemin with phrase "a
  // non-negative int" and a value whose repr is True reads "nemin must be a non-negative int, got
  // True".
  return PyErr::value_error(fmt::format("{} must be {}, got {}", key, phrase, repr_of(value)));
}

// Works byte by byte and changes only A to Z, so the bytes of a multi-byte UTF-8 character pass
// through intact and the C locale plays no part.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A str with its ASCII letters lower-cased.
PyResult<std::string> lower(std::string_view key, PyObject* value) {
  // The type is checked before the conversion so that the message names the keyword. A str that
  // fails to convert keeps the converter's own error instead.
  if (!PyUnicode_Check(value)) return raise(bad(key, "a string", value));
  auto s = to_str(value);
  if (!s) return raise(std::move(s.error()));
  return ascii_lower(std::move(*s));
}

// A str lower-cased the way Python's str.lower() does (full Unicode).
PyResult<std::string> unicode_lower(PyObject* value) {
  // Callers check first that value is a str. The method is called with no arguments, since a null
  // format means an empty argument list.
  PyObject* low = PyObject_CallMethod(value, "lower", nullptr);
  if (low == nullptr) return raise_fetched();
  // Owns the new string until the return expression has copied its text; without it the reference
  // from the call would leak.
  nb::object keep = nb::steal(low);
  return to_str(low);
}

// Expects text that the caller has already lower-cased, and so quotes that form: 'FOO' is reported
// as 'foo'. The list of choices in the message is generated from the enum's keys, so it needs no
// edit when a method is added.
PyResult<OrderingMethod> parse_ordering(const std::string& text) {
  if (auto m = from_key<OrderingMethod>(text)) return *m;
  return raise(PyErr::value_error(
      fmt::format("ordering must be {}, got '{}'", key_choices<OrderingMethod>(), shortened(text))));
}

// The counterpart of parse_ordering for a scaling given by name. The kind found is wrapped into a
// full strategy, because the settings field can also hold an array of factors, which apply_scaling
// builds itself.
PyResult<ScalingStrategy> parse_scaling(const std::string& text) {
  if (auto k = from_key<ScalingStrategy::Kind>(text)) return ScalingStrategy::of(*k);
  return raise(PyErr::value_error(
      fmt::format("scaling must be {}, got '{}'", key_choices<ScalingStrategy::Kind>(), shortened(text))));
}

// A pair (a, b) given as a tuple of two items, each converted by its function.
template <class A, class B, class FA, class FB>
std::optional<std::pair<A, B>> pair_of(PyObject* value, FA fa, FB fb) {
  // Anything but a tuple of exactly two items gives nullopt, lists included. The converters also
  // answer with nullopt, so the caller can't tell which part failed and has to word the error for
  // the value as a whole. A converter may leave a Python error pending, which is the caller's to
  // clear.
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) return std::nullopt;
  auto a = fa(PyTuple_GET_ITEM(value, 0));
  if (!a) return std::nullopt;
  auto b = fb(PyTuple_GET_ITEM(value, 1));
  if (!b) return std::nullopt;
  return std::pair<A, B>{std::move(*a), std::move(*b)};
}

// ---------------------------------------------------------------------------
// Values

// Values are stored as given, whatever range they fall in: the consumers
// clamp (pivot thresholds to [0, 1], widths and counts to their floors and
// ends). What is refused is what a consumer cannot use without computing
// garbage: a NaN or infinite float (an infinite pivot floor, say, fills the
// factor with infinities). The exceptions give such values a meaning: an
// infinite dense-row alpha of the orderings marks no row dense, and a NaN or
// infinite supernodal_flops_per_entry of the automatic path never takes the
// supernodal route.
constexpr std::string_view kAnyNumber[] = {"amd_dense_alpha", "amf_dense_alpha"};
constexpr std::string_view kAnyValue[] = {"supernodal_flops_per_entry"};

// ---------------------------------------------------------------------------
// Plain keywords of Settings, in the order to_dict shows them

// Each plain keyword names its field by a typed member pointer of the record
// or of one of its groups, so the value written always has the field's width.
template <class... T>
using MemberOf = std::variant<T SolverSettings::*..., T OrderingSettings::*..., T KernelSettings::*...>;
using Member = MemberOf<std::uint64_t, std::uint32_t, double, bool>;

// One row of the keyword table. The alternative held in field fixes both the group the setting
// lives in and its C++ type, so reading, writing and error wording all follow from the row alone.
// A field of a type outside the four listed in Member does not compile.
struct Plain {
  const char* name;
  Member field;
};

// Row order is the order of these keys in to_dict and repr. apply takes the first row whose name
// matches and looks here before it tries the special keywords, so a name must appear once and must
// not repeat a special one.
constexpr Plain kPlain[] = {
    {"pivot_threshold", &SolverSettings::pivot_threshold},
    {"matching", &SolverSettings::matching},
    {"matching_negligible_diagonal", &SolverSettings::matching_negligible_diagonal},
    {"compress_max_ratio", &OrderingSettings::compress_max_ratio},
    {"nd_ensemble", &OrderingSettings::nd_ensemble},
    {"race_nd_min_n", &OrderingSettings::race_nd_min_n},
    {"race_nd_min_work", &OrderingSettings::race_nd_min_work},
    {"race_assumed_workers", &OrderingSettings::race_assumed_workers},
    {"race_eager_nd_min_nnz", &OrderingSettings::race_eager_nd_min_nnz},
    {"race_ensemble_size", &OrderingSettings::race_ensemble_size},
    {"race_ensemble_min_flops", &OrderingSettings::race_ensemble_min_flops},
    {"nd_seed", &OrderingSettings::nd_seed},
    {"nd_init_trials", &OrderingSettings::nd_init_trials},
    {"nd_coarsen_floor", &OrderingSettings::nd_coarsen_floor},
    {"nd_leaf_size", &OrderingSettings::nd_leaf_size},
    {"nd_two_hop_ratio", &OrderingSettings::nd_two_hop_ratio},
    {"nd_max_imbalance", &OrderingSettings::nd_max_imbalance},
    {"nd_fm_passes", &OrderingSettings::nd_fm_passes},
    {"nd_move_limit", &OrderingSettings::nd_move_limit},
    {"nd_max_overshoot", &OrderingSettings::nd_max_overshoot},
    {"nd_parallel_min_vertices", &OrderingSettings::nd_parallel_min_vertices},
    {"nd_parallel_min_edges", &OrderingSettings::nd_parallel_min_edges},
    {"amd_aggressive", &OrderingSettings::amd_aggressive},
    {"amd_dense_alpha", &OrderingSettings::amd_dense_alpha},
    {"amf_dense_alpha", &OrderingSettings::amf_dense_alpha},
    {"nemin", &SolverSettings::nemin},
    {"relax_min_n", &SolverSettings::relax_min_n},
    {"path_like_fraction", &SolverSettings::path_like_fraction},
    {"root_cap_min_n", &SolverSettings::root_cap_min_n},
    {"root_cap_fraction", &SolverSettings::root_cap_fraction},
    {"root_cap_max", &SolverSettings::root_cap_max},
    {"panel_nb", &KernelSettings::panel_nb},
    {"scalar_gate", &KernelSettings::scalar_gate},
    {"par_gemm", &KernelSettings::par_gemm},
    {"par_cdiv", &KernelSettings::par_cdiv},
    {"fork_min_flops", &KernelSettings::fork_min_flops},
    {"schur_tile", &KernelSettings::schur_tile},
    {"trailing_block", &KernelSettings::trailing_block},
    {"complex_split_min_ratio", &KernelSettings::complex_split_min_ratio},
    {"complex_split_tile", &KernelSettings::complex_split_tile},
    {"use_gemm_schur", &KernelSettings::use_gemm_schur},
    {"wide_panel_min_ncol", &KernelSettings::wide_panel_min_ncol},
    {"wide_panel_nb", &KernelSettings::wide_panel_nb},
    {"lu_panel_nb", &KernelSettings::lu_panel_nb},
    {"cmod_tiles", &KernelSettings::cmod_tiles},
    {"cmod_tile_min", &KernelSettings::cmod_tile_min},
    {"cmod_tile_max", &KernelSettings::cmod_tile_max},
    {"trsm_rows", &KernelSettings::trsm_rows},
    {"solve_leaf_subtrees", &SolverSettings::solve_leaf_subtrees},
    {"solve_block", &SolverSettings::solve_block},
    {"solve_ancestor_chunk", &SolverSettings::solve_ancestor_chunk},
    {"solve_apex_min_work", &SolverSettings::solve_apex_min_work},
    {"solve_par_min_work", &SolverSettings::solve_par_min_work},
};
// These 53 rows and the 11 special keywords make the 64 keys that the Python docstrings state, so
// a new row means changing this number and those texts together.
static_assert(std::size(kPlain) == 53);

// The keywords of Settings beyond the plain ones, and those of KluSettings,
// for the nearest name of an unknown one.
constexpr const char* kSpecialKeys[] = {"threads", "preconditioner", "force_accept", "drop_tol",
                                        "factor_dtype", "ordering", "race_candidates", "scaling",
                                        "relax", "amalgamation", "interrupt"};
// Used both to suggest a spelling in the KLU apply and to recognise a KLU keyword given to
// Settings. It has to stay in step with the chain of comparisons in the KLU apply, which does not
// read it to find a field. Names such as pivot_threshold and matching exist on both sides with
// separate fields.
constexpr const char* kKluKeys[] = {"pivot_threshold", "row_scaling", "btf", "matching", "parallel",
                                    "par_min_nnz", "par_min_work", "par_min_ratio", "interrupt"};

// The pointer parameter is only a tag that selects the overload and is not read, which is why
// with_field can pass null. Each overload returns the part of the record that a member pointer of
// that class applies to.
SolverSettings& group_of(SolverSettings& s, SolverSettings*) { return s; }
OrderingSettings& group_of(SolverSettings& s, OrderingSettings*) { return s.order; }
KernelSettings& group_of(SolverSettings& s, KernelSettings*) { return s.kernels; }

// Calls f with a reference to the keyword's field.
template <class F>
decltype(auto) with_field(const Plain& p, SolverSettings& s, F&& f) {
  // The generic lambda receives the member pointer with its class G and field type T deduced. For
  // nd_seed, G is OrderingSettings, so f gets a reference to s.order.nd_seed; for panel_nb it gets
  // s.kernels.panel_nb. Returning decltype(auto) passes f's result on unchanged, and f must return
  // the same type for every alternative, as std::visit demands.
  return std::visit(
      [&]<class G, class T>(T G::*m) -> decltype(auto) { return f(group_of(s, static_cast<G*>(nullptr)).*m); },
      p.field);
}

// Words the expected kind for an error message. Both integer widths share the last phrase, so a
// message does not reveal whether a field has 32 or 64 bits.
template <class T>
constexpr const char* phrase_of() {
  if constexpr (std::is_same_v<T, bool>)
    return "a bool";
  else if constexpr (std::is_same_v<T, double>)
    return "a float";
  else
    return "a non-negative int";
}

// The field's own type picks the converter, so a 32-bit field is converted by to_u32 and not by a
// 64-bit conversion that is narrowed afterwards.
template <class T>
PyResult<T> value_of(PyObject* value) {
  if constexpr (std::is_same_v<T, std::uint64_t>)
    return to_u64(value);
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return to_u32(value);
  else if constexpr (std::is_same_v<T, double>)
    return to_f64(value);
  else
    return to_bool(value);
}

// Converts first and assigns last, so a refused value leaves the field as it was. Floats go
// through float_setting, whose error already names the keyword; for the other types the
// converter's error is replaced by one that does.
PyResult<void> apply_plain(const Plain& p, SolverSettings& s, PyObject* value) {
  return with_field(p, s, [&]<class T>(T& field) -> PyResult<void> {
    if constexpr (std::is_same_v<T, double>) {
      auto v = float_setting(p.name, value);
      if (!v) return raise(std::move(v.error()));
      field = *v;
    } else if constexpr (std::is_same_v<T, bool>) {
      auto v = to_bool(value);
      if (!v) return raise(bad(p.name, "a bool", value));
      field = *v;
    } else {
      // A bool converts to 0 or 1, which no count means: refused as the float settings refuse it.
      if (is_bool(value)) return raise(bad(p.name, phrase_of<T>(), value));
      auto v = value_of<T>(value);
      if (!v) return raise(bad(p.name, phrase_of<T>(), value));
      field = *v;
    }
    return {};
  });
}

// The reading side of the table: the field's type picks the Python constructor, so a bool comes
// back as True or False and not as 1 or 0. The result is a new reference, or the fetched Python
// error if the creation failed.
PyResult<nb::object> plain_value(const Plain& p, SolverSettings& s) {
  PyObject* o = with_field(p, s, []<class T>(T& field) -> PyObject* {
    if constexpr (std::is_same_v<T, std::uint64_t>)
      return PyLong_FromUnsignedLongLong(field);
    else if constexpr (std::is_same_v<T, std::uint32_t>)
      return PyLong_FromUnsignedLong(field);
    else if constexpr (std::is_same_v<T, double>)
      return PyFloat_FromDouble(field);
    else
      return PyBool_FromLong(field);
  });
  if (o == nullptr) return raise_fetched();
  return nb::steal(o);
}

// ---------------------------------------------------------------------------
// Keywords of Settings that take more than a plain value

constexpr const char* THREADS_PHRASE = "an int, 'auto', ('auto', max) or 'ambient'";
// Used for a negative int alone, where the caller clearly meant a count and needs to hear that 0
// is the lowest one and what it stands for. Other wrong values get the shorter phrase.
constexpr const char* THREADS_COUNT_PHRASE = "a non-negative int (0: all cores), 'auto', ('auto', max) or 'ambient'";

// Tries the forms in turn: a count, then a pair, then a word. Each failed attempt must leave a
// message that fits what was passed, which is why ints and tuples are refused in branches of their
// own before the string step.
PyResult<void> apply_threads(PySettings& r, PyObject* value) {
  // Set before the value is checked, which does no harm because merge drops the record on failure.
  // settings_to_dict needs the flag to tell a cap the user chose from the default one, even when
  // the two are equal.
  r.threads_given = true;
  // A bool is no worker count (True would ask for one thread).
  if (is_bool(value)) return raise(bad("threads", THREADS_PHRASE, value));
  if (auto n = to_usize(value)) {
    // The limit is checked here for values that fit a size_t; an int too large for that fails the
    // conversion and gets the same wording further down.
    if (*n > MAX_THREADS)
      return raise(PyErr::value_error(fmt::format("threads must be at most {}, got {}", MAX_THREADS, *n)));
    r.settings.threads = Threads::Count(*n);
    return {};
  } else {
    // A failed conversion may leave an exception set in the interpreter, and the calls that follow
    // must start without one.
    PyErr_Clear();
  }
  // An int that is not a count is told what is accepted, not that a string
  // was expected: a negative one the whole choice, a huge one the limit.
  if (PyLong_Check(value)) {
    // The comparison is made between Python objects, so it works for an int of any size: -1 takes
    // this branch, while 10**30 falls through to the message about the limit.
    if (PyObject_RichCompareBool(value, nb::int_(0).ptr(), Py_LT) == 1)
      return raise(bad("threads", THREADS_COUNT_PHRASE, value));
    // The comparison itself can fail with an exception set, and such a leftover must not accompany
    // the error raised next.
    PyErr_Clear();
    return raise(PyErr::value_error(fmt::format("threads must be at most {}, got {}", MAX_THREADS, repr_of(value))));
  }
  // The word is lower-cased and the second item must pass to_count, so ('AUTO', 4) gives "auto"
  // and 4. If either item does not fit, pair is empty and the tuple branch below explains what max
  // takes.
  auto pair = pair_of<std::string, std::size_t>(
      value,
      [](PyObject* o) -> std::optional<std::string> {
        if (!PyUnicode_Check(o)) return std::nullopt;
        auto s = unicode_lower(o);
        if (!s) return std::nullopt;
        return std::move(*s);
      },
      [](PyObject* o) -> std::optional<std::size_t> {
        auto n = to_count(o);
        if (!n) return std::nullopt;
        return *n;
      });
  if (pair) {
    // Both items had the right type but the word is another one, as in ('ambient', 4): only 'auto'
    // takes a cap.
    if (pair->first != "auto") return raise(bad("threads", THREADS_PHRASE, value));
    r.settings.threads = Threads::Auto(pair->second);
    return {};
  }
  // A tuple is the ('auto', max) form with a max that is no count (a bool,
  // a float), or another tuple: the choice is said, and what max takes.
  if (PyTuple_Check(value)) {
    // Reuses the general message and appends the detail, so ('auto', 2.5) is answered with the
    // accepted forms as well as the kind of max.
    PyErr e = bad("threads", THREADS_PHRASE, value);
    return raise(PyErr::value_error(
        fmt::format("{}; the max of ('auto', max) is a worker count, an int such as 4", e.message())));
  }
  // Only the single words are left. A value that is no str at all, such as a float, is refused
  // inside lower.
  auto text = lower("threads", value);
  if (!text) return raise(std::move(text.error()));
  if (*text == "ambient") {
    r.settings.threads = Threads::Ambient();
  } else if (*text == "auto") {
    // The bare word means no cap, which differs from leaving the keyword out: the default has a
    // cap, and settings_to_dict shows the two as 'auto' and None.
    r.settings.threads = Threads::Auto(Threads::NO_CAP);
  } else {
    return raise(bad("threads", THREADS_PHRASE, value));
  }
  return {};
}

PyResult<void> apply_relax(PySettings& r, PyObject* value) {
  // Bools are settled before the pair is tried. True stands for a width of 256 with 64 extra rows
  // and is shown by to_dict as (256, 64); False empties the optional, which to_dict shows as
  // False.
  if (PyBool_Check(value)) {
    if (value == Py_True)
      r.settings.relax = Relax{256, 64};
    else
      r.settings.relax.reset();
    return {};
  }
  // Converts one item of the pair. Bools are turned away first, because (True, 4) would otherwise
  // read as a width of 1.
  auto word = [](PyObject* o) -> std::optional<std::uint64_t> {
    if (is_bool(o)) return std::nullopt;
    auto n = to_u64(o);
    if (!n) return std::nullopt;
    return *n;
  };
  auto pair = pair_of<std::uint64_t, std::uint64_t>(value, word, word);
  // The item converter swallows its error and returns nullopt, so an exception may still be
  // pending here, and the pair is then refused with a message of its own.
  PyErr_Clear();
  if (!pair) return raise(bad("relax", "a bool or (max_width, max_extra_rows)", value));
  r.settings.relax = Relax{pair->first, pair->second};
  return {};
}

constexpr std::string_view kFactorDtypes = "'float64', 'float32', 'complex128' or 'complex64'";

// Lets numpy interpret the value and keeps only the resulting dtype's name, so different spellings
// end up as one: 'f4' and np.float32 both store 'float32'. Failures of numpy itself, such as a
// failed import, are passed on, while a value numpy can't interpret becomes an error about
// factor_dtype.
PyResult<void> apply_factor_dtype(PySettings& r, PyObject* value) {
  PyObject* np = PyImport_ImportModule("numpy");
  if (np == nullptr) return raise_fetched();
  // Holds the module reference for the rest of the function; np stays a borrowed alias of it.
  nb::object numpy = nb::steal(np);
  constexpr const char* phrase = "a dtype ('float32', 'complex64', ...)";
  PyObject* ctor = PyObject_GetAttrString(np, "dtype");
  if (ctor == nullptr) return raise_fetched();
  nb::object dtype_ctor = nb::steal(ctor);
  // numpy.dtype takes the dtype of any object that has one: a value such as
  // np.float32(0.5) or an array names no dtype, a name, type or dtype does.
  const int is_dtype = PyObject_IsInstance(value, ctor);
  // A negative answer means that the instance check itself raised, which says nothing about the
  // value, so that error is passed on.
  if (is_dtype < 0) return raise_fetched();
  if (!PyUnicode_Check(value) && !PyType_Check(value) && is_dtype == 0 && PyObject_HasAttrString(value, "dtype") == 1)
    return raise(bad("factor_dtype", phrase, value));
  PyObject* dt = PyObject_CallOneArg(ctor, value);
  if (dt == nullptr) {
    // numpy's own exception is dropped in favour of the message that names the keyword, and must
    // be cleared so that it doesn't stay pending beside it.
    PyErr_Clear();
    return raise(bad("factor_dtype", phrase, value));
  }
  nb::object dtype = nb::steal(dt);
  PyObject* name = PyObject_GetAttrString(dt, "name");
  if (name == nullptr) {
    PyErr_Clear();
    return raise(bad("factor_dtype", phrase, value));
  }
  nb::object name_obj = nb::steal(name);
  auto text = to_str(name);
  if (!text) {
    PyErr_Clear();
    return raise(bad("factor_dtype", phrase, value));
  }
  // numpy knows many dtypes that can't hold a factor, so a valid one such as int32 reaches this
  // point and is answered with the four accepted names.
  if (auto k = scalar_kind(*text); !k)
    return raise(PyErr::value_error(fmt::format("factor_dtype must be {}, got '{}'", kFactorDtypes, shortened(*text))));
  r.factor_dtype = std::move(*text);
  return {};
}

// Two passes: the first makes sure every item is a str, the second looks the names up. A list with
// both a non-string and an unknown name is therefore refused for its type first. The settings are
// assigned only after both passes, and an empty list is stored as it is.
PyResult<void> apply_race_candidates(PySettings& r, PyObject* value) {
  constexpr const char* phrase = "a list of ordering names";
  // A str is itself a sequence, so without this test 'amd' would be walked as 'a', 'm' and 'd' and
  // refused with a puzzling message.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return raise(bad("race_candidates", phrase, value));
  PyObject* seq = PySequence_Fast(value, "");
  if (seq == nullptr) {
    PyErr_Clear();
    return raise(bad("race_candidates", phrase, value));
  }
  // PySequence_Fast returns a new reference, either to the list or tuple itself or to a list made
  // from the value. It must outlive the loop, since the items read from it are borrowed.
  nb::object keep = nb::steal(seq);
  const Py_ssize_t len = PySequence_Fast_GET_SIZE(seq);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(len));
  for (Py_ssize_t i = 0; i < len; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    if (!PyUnicode_Check(item)) return raise(bad("race_candidates", phrase, value));
    auto s = to_str(item);
    if (!s) return raise(std::move(s.error()));
    names.push_back(ascii_lower(std::move(*s)));
  }
  std::vector<OrderingMethod> methods;
  methods.reserve(names.size());
  for (const auto& n : names) {
    auto m = parse_ordering(n);
    if (!m) return raise(std::move(m.error()));
    methods.push_back(*m);
  }
  r.settings.order.race_candidates = std::move(methods);
  return {};
}

// A str is looked up as a scaling name; anything else is tried as a one-dimensional double array.
// Only the factors are judged here, and check_scaling_length compares their number with n later.
PyResult<void> apply_scaling(PySettings& r, PyObject* value) {
  if (PyUnicode_Check(value)) {
    auto text = unicode_lower(value);
    if (!text) return raise(std::move(text.error()));
    auto s = parse_scaling(*text);
    if (!s) return raise(std::move(s.error()));
    r.settings.scaling = std::move(*s);
    return {};
  }
  auto imported = detail::import_array(value, "scaling");
  if (!imported) return raise(std::move(imported.error()));
  // Both an import that yields no array and an array of another element type or shape leave view
  // empty and end at the general message below, while an import error has already been passed on.
  if (auto view = *imported ? detail::as1<double>(**imported) : std::nullopt) {
    // The loop and the copy below read data() as one plain run of doubles, which is wrong for a
    // strided view such as a[::2], so those are refused first.
    if (!detail::contiguous1(*view)) return raise(not_contiguous("scaling", value, *view));
    // A factor that is not positive and finite would corrupt the scaled
    // matrix; the length is checked where n is known.
    for (std::size_t i = 0; i < view->shape(0); ++i)
      if (const double f = view->data()[i]; !(f > 0.0) || !std::isfinite(f))
        return raise(PyErr::value_error(fmt::format(
            "scaling must be an array of positive finite factors, got {} at index {}", text::real_repr(f), i)));
    // The factors are copied, so later writes to the caller's array do not change the settings.
    Vec<double> factors(view->data(), view->data() + view->shape(0));
    r.settings.scaling = ScalingStrategy::External(std::move(factors));
    return {};
  }
  return raise(bad("scaling", "a scaling name or a float array of length n", value));
}

// The message lists the choices from the enum's keys, as parse_ordering does, but quotes the value
// as the caller wrote it, since bad receives the original object and not the lower-cased text.
PyResult<void> apply_amalgamation(PySettings& r, PyObject* value) {
  auto text = lower("amalgamation", value);
  if (!text) return raise(std::move(text.error()));
  auto a = from_key<AmalgamationStrategy>(*text);
  if (!a) return raise(bad("amalgamation", key_choices<AmalgamationStrategy>(), value));
  r.settings.amalgamation = *a;
  return {};
}

// ---------------------------------------------------------------------------
// Python objects

// Settings and KluSettings: one immutable record behind each object.
template <class Record>
struct RecordObject {
  // Owned by the object: record_new and the wrap functions allocate it, and record_dealloc deletes
  // it.
  PyObject_HEAD Record* record;
};
using SettingsObject = RecordObject<PySettings>;
using KluSettingsObject = RecordObject<PyKluSettings>;

// These two stay null until the classes are created. The argument readers test for null before
// using them in a type check, and the wrap functions treat null as an internal failure.
PyTypeObject* g_settings_type = nullptr;
PyTypeObject* g_klu_type = nullptr;

// The merge walk shared by Settings and KluSettings.
template <class Record>
PyResult<Record> merge(Record record, PyObject* kwargs, ParamNames also) {
  // No keywords is not an error: the starting record is returned unchanged.
  if (kwargs == nullptr || kwargs == Py_None) return record;
  if (!PyDict_Check(kwargs)) return raise(conversion_error(kwargs, "dict"));
  // A conversion may run Python code (__index__, numpy.dtype, ...); walking a
  // copy keeps the walk sound even if that code changes the caller's dict.
  PyObject* copy = PyDict_Copy(kwargs);
  if (copy == nullptr) return raise_fetched();
  // Owns the copy for the whole walk. PyDict_Next yields borrowed references, so this is also what
  // keeps each key and value alive while apply runs.
  nb::object snapshot = nb::steal(copy);
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(copy, &pos, &key, &value)) {
    auto k = to_str(key);
    if (!k) return raise(std::move(k.error()));
    // The key has already been converted, so one that is no str fails even when its value is None.
    // An unknown name with None is skipped without complaint, because only apply knows the names.
    // For the same reason None can't reset a setting that the starting record already carries.
    if (value == Py_None) continue;
    // apply changes the local record in place. On the first error that record is dropped, so
    // keywords already applied have no effect.
    if (auto a = apply(record, *k, value, also); !a) return raise(std::move(a.error()));
  }
  return record;
}

// ---- Settings and KluSettings

template <class Dict>
PyResult<nb::object> repr_from(const char* cls, Dict&& to_dict) {
  // Takes the dict as a callable so that one walk serves both classes. Values are written with
  // their Python repr, which puts quotes round strings, and the order is that of the dict: the
  // documented KLU defaults begin "KluSettings(pivot_threshold=0.001, row_scaling=True, btf=True".
  auto d = to_dict();
  if (!d) return d;
  std::string out = std::string(cls) + "(";
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  bool first = true;
  while (PyDict_Next(d->ptr(), &pos, &key, &value)) {
    PyObject* r = PyObject_Repr(value);
    if (r == nullptr) return raise_fetched();
    nb::object keep = nb::steal(r);
    auto k = to_str(key);
    if (!k) return raise(std::move(k.error()));
    auto v = to_str(r);
    if (!v) return raise(std::move(v.error()));
    if (!first) out += ", ";
    first = false;
    out += *k;
    out += '=';
    out += *v;
  }
  out += ')';
  return str_object(out);
}

// Declared without a body, so instantiating the slot functions for a record type that has no
// specialization fails to compile. A specialization supplies the class name, the name used in
// argument errors and the two conversions.
template <class Record>
struct RecordNames;
template <>
struct RecordNames<PySettings> {
  static constexpr const char* cls = "Settings";
  static constexpr const char* call = "Settings()";
  static PyResult<PySettings> from(PyObject* kwargs) { return settings_from(std::nullopt, kwargs); }
  static PyResult<nb::object> to_dict(const PySettings& r) { return settings_to_dict(r); }
};
template <>
struct RecordNames<PyKluSettings> {
  static constexpr const char* cls = "KluSettings";
  static constexpr const char* call = "KluSettings()";
  static PyResult<PyKluSettings> from(PyObject* kwargs) { return klu_settings_from(std::nullopt, kwargs); }
  static PyResult<nb::object> to_dict(const PyKluSettings& r) { return klu_settings_to_dict(r); }
};

template <class Record>
void record_dealloc(PyObject* self) {
  // The type is read before the memory goes away. An instance of a heap type holds a reference to
  // its type, taken by tp_alloc, so it must be given back here, and only after tp_free has been
  // fetched from the type and called.
  PyTypeObject* tp = Py_TYPE(self);
  delete reinterpret_cast<RecordObject<Record>*>(self)->record;
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Serves as tp_new and does all the work, as there is no tp_init slot: the record is complete when
// the object first becomes visible. guarded turns the PyResult into the plain pointer that the
// slot has to return.
template <class Record>
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<nb::object> {
    static constexpr std::span<const char* const> none{};
    // Binds only the positional arguments, against an empty list of names, so that any of them is
    // refused. The keywords are kept out of this call and go to merge, which knows the settings.
    auto bound = bind_args(Params{RecordNames<Record>::call, none, 0, true}, args, nullptr);
    if (!bound) return raise(std::move(bound.error()));
    auto record = RecordNames<Record>::from(kwargs);
    if (!record) return raise(std::move(record.error()));
    // The object is allocated only after the keywords were accepted, so a bad keyword leaves
    // nothing to undo. type may be a subclass, hence its own tp_alloc.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return raise_fetched();
    reinterpret_cast<RecordObject<Record>*>(self)->record = new Record(std::move(*record));
    return nb::steal(self);
  });
}

template <class Record>
PyObject* record_repr(PyObject* self) {
  return guarded([&]() -> PyResult<nb::object> {
    return repr_from(RecordNames<Record>::cls, [&] {
      return RecordNames<Record>::to_dict(*reinterpret_cast<RecordObject<Record>*>(self)->record);
    });
  });
}

template <class Record>
PyObject* record_to_dict(PyObject* self, PyObject*) {
  return guarded(
      [&]() { return RecordNames<Record>::to_dict(*reinterpret_cast<RecordObject<Record>*>(self)->record); });
}

// The entry with null fields ends the table. The text before "--" in the docstring is the
// signature that CPython exposes as __text_signature__, so its layout matters.
PyMethodDef kSettingsMethods[] = {
    {"to_dict", record_to_dict<PySettings>, METH_NOARGS,
     "to_dict($self, /)\n--\n\n"
     "Every setting as a dict, in a fixed order (64 keys).\n"
     "\n"
     "Returns\n"
     "-------\n"
     "dict\n"
     "    Keyword name to value; Settings(**s.to_dict()) rebuilds the same settings.\n"
     "\n"
     "Example\n"
     "-------\n"
     ">>> tovik.Settings(nemin=32).to_dict()[\"nemin\"]\n"
     "32"},
    {nullptr, nullptr, 0, nullptr},
};

// The defaults, limits and key count in this text are written by hand and do not follow the code,
// so a change to a default, a clamp or the keyword table has to be repeated here.
constexpr const char* kSettingsDoc =
    "Settings(**kwargs)\n--\n\n"
    "Settings of the supernodal LU and LDL^T paths, built from keyword arguments.\n"
    "\n"
    "Every keyword may also be passed straight to the analysis and factor functions;\n"
    "keywords given as None are skipped. The object is immutable.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "threads : int, 'auto', ('auto', max) or 'ambient', optional\n"
    "    Worker count (0 = all cores); the default ('auto', 4) is shown as None.\n"
    "ordering : {'auto', 'amd', 'amf', 'metis', 'rcm'}, optional\n"
    "    Fill-reducing ordering; 'auto' (default) races race_candidates\n"
    "    (default ['amd', 'amf', 'rcm']).\n"
    "scaling : {'inf_norm', 'one_pass', 'mc64', 'identity'} or array, optional\n"
    "    Symmetric scaling of the LDL^T path (default 'one_pass'), or a float64\n"
    "    array of n factors.\n"
    "relax : bool or (max_width, max_extra_rows), optional\n"
    "    Relaxed amalgamation (default False).\n"
    "amalgamation : {'auto', 'adjacency', 'renumber'}, optional\n"
    "pivot_threshold : float, optional\n"
    "    Threshold of the LU pivot test (default 0.1), taken within [0, 1]: a\n"
    "    value above 1 pivots as 1.0 does, one below 0 as 0.\n"
    "preconditioner : float, optional\n"
    "    Pivot floor, a finite float: pivots below it (in the scaled\n"
    "    matrix) are lifted to it and solves are not checked, as for a\n"
    "    preconditioner; 0 (or below) never perturbs. A factor that lifted none (KLU lifts\n"
    "    none) is watched as usual. None (the default): static pivoting,\n"
    "    pivots below about 1.5e-8 (float32: 1.5e-5) times the largest scaled\n"
    "    entry are lifted, a zero column is refused as singular, and a factor\n"
    "    that perturbed a pivot or grew large multipliers checks every solve: it\n"
    "    measures the sparse backward error and refines until it is near the\n"
    "    unit roundoff, or raises (see the factor handles' ``solve``).\n"
    "force_accept, drop_tol, factor_dtype, matching, nemin, ... : optional\n"
    "    The remaining knobs; to_dict() lists all 64 keywords and their values.\n"
    "    Every value of the right kind is stored as given, and the code that\n"
    "    reads it clamps it: the panel, tile and row-block widths are taken\n"
    "    from 1 (panel_nb from 8) to 65536, a cmod_tile_min above cmod_tile_max\n"
    "    leaves the tile at cmod_tile_max, nd_init_trials is taken from 1 to 256\n"
    "    and nd_fm_passes up to 1000, a nemin of 0 merges no supernode for size,\n"
    "    and an empty race_candidates is refused when the race runs. Refused\n"
    "    here: a NaN or infinite float (the dense alphas: NaN only), threads\n"
    "    above 4096, an external scaling that is not n positive finite\n"
    "    factors, a bool for a number and a complex value for a float.\n"
    "interrupt : Interrupt, optional\n"
    "    A cancellation flag shared with the caller.\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    For a positional argument or an unknown keyword.\n"
    "ValueError\n"
    "    For a value of the wrong kind or range.\n"
    "\n"
    "Example\n"
    "-------\n"
    ">>> s = tovik.Settings(ordering=\"metis\", threads=2)\n"
    ">>> s.to_dict()[\"ordering\"]\n"
    "'metis'";

// ---- KluSettings

PyMethodDef kKluMethods[] = {
    {"to_dict", record_to_dict<PyKluSettings>, METH_NOARGS,
     "to_dict($self, /)\n--\n\n"
     "Every KLU setting as a dict, in a fixed order (9 keys).\n"
     "\n"
     "Returns\n"
     "-------\n"
     "dict\n"
     "    Keyword name to value.\n"
     "\n"
     "Example\n"
     "-------\n"
     ">>> tovik.KluSettings(btf=False).to_dict()[\"btf\"]\n"
     "False"},
    {nullptr, nullptr, 0, nullptr},
};

// As with the Settings text, the defaults quoted here are plain words and must be kept equal to
// those of numeric::KluSettings by hand.
constexpr const char* kKluDoc =
    "KluSettings(**kwargs)\n--\n\n"
    "Settings of the KLU path, built from keyword arguments (None values are skipped).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "pivot_threshold : float, optional\n"
    "    Diagonal preference (default 0.001), a finite float: the diagonal entry\n"
    "    is the pivot when its magnitude is at least this times the largest in\n"
    "    its column, so 1.0 (or any value above) is plain partial pivoting and 0\n"
    "    (or below) takes any nonzero diagonal entry.\n"
    "row_scaling : bool, optional\n"
    "    Scale rows before factoring (default True).\n"
    "btf : bool, optional\n"
    "    Permute to block triangular form first (default True).\n"
    "matching : bool, optional\n"
    "    MC64 transversal of the block triangular form (default True). With\n"
    "    btf=False no form and no matching are computed: the value is kept\n"
    "    as given and unused.\n"
    "parallel : bool, optional\n"
    "    Force the parallel block factorization on (True) or off (False); the\n"
    "    default None decides automatically.\n"
    "par_min_nnz, par_min_work, par_min_ratio : optional\n"
    "    Thresholds of the automatic decision (defaults 8000, 200000, 2.0; the\n"
    "    ratio a finite float, 0 or below letting every structure pass).\n"
    "interrupt : Interrupt, optional\n"
    "    A cancellation flag shared with the caller.\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    For a positional argument or an unknown keyword.\n"
    "ValueError\n"
    "    For a value of the wrong kind or range.\n"
    "\n"
    "Example\n"
    "-------\n"
    ">>> tovik.KluSettings(btf=False).to_dict()[\"matching\"]\n"
    "True";

}  // namespace

// ---------------------------------------------------------------------------
// Float settings

PyResult<double> float_setting(std::string_view name, PyObject* value) {
  // A bool converts to 1.0 and a complex value to its real part: no float
  // setting means either (a zero imaginary part is refused too, as Python's
  // own float() refuses any complex).
  if (is_bool(value) || is_complex(value)) return raise(bad(name, "a float", value));
  // Three grades follow the conversion. NaN for supernodal_flops_per_entry is returned as it is;
  // for amd_dense_alpha infinity passes but NaN is refused; for any other name, such as
  // pivot_threshold, both are refused.
  auto v = to_f64(value);
  if (!v) return raise(bad(name, "a float", value));
  if (std::ranges::find(kAnyValue, name) != std::end(kAnyValue)) return *v;
  if (std::ranges::find(kAnyNumber, name) != std::end(kAnyNumber)) {
    if (std::isnan(*v)) return raise(bad(name, "a float other than NaN", value));
  } else if (!std::isfinite(*v)) {
    return raise(bad(name, "a finite float", value));
  }
  return *v;
}

// ---------------------------------------------------------------------------
// Settings record

PyResult<void> apply(PySettings& r, std::string_view key, PyObject* value, ParamNames also) {
  // A linear search through the table, which costs little next to the Python calls made for each
  // keyword. A match ends the function, so the comparisons below see only names outside the table.
  for (const Plain& p : kPlain)
    if (key == p.name) return apply_plain(p, r.settings, value);
  if (key == "threads") return apply_threads(r, value);
  if (key == "preconditioner") {
    // A NaN floor lifts nothing, and a negative or infinite one is no floor:
    // each would leave the factor unchecked for nothing.
    auto v = float_setting(key, value);
    if (!v) return raise(std::move(v.error()));
    // Kept twice on purpose: the optional records that the user gave a floor and feeds to_dict,
    // while the pivot mode is the form held in the solver's settings. Both must change together.
    r.preconditioner = *v;
    r.settings.pivot_mode = PivotMode::Preconditioner(*v);
    return {};
  }
  if (key == "force_accept") {
    auto v = to_bool(value);
    if (!v) return raise(bad(key, "a bool", value));
    r.force_accept = *v;
    return {};
  }
  if (key == "drop_tol") {
    auto v = float_setting(key, value);
    // Unset and 0.0 are different states here: the field is an optional, and to_dict shows an
    // unset one as None.
    if (!v) return raise(std::move(v.error()));
    r.settings.drop_tol = *v;
    return {};
  }
  if (key == "factor_dtype") return apply_factor_dtype(r, value);
  if (key == "ordering") {
    auto text = lower(key, value);
    if (!text) return raise(std::move(text.error()));
    auto m = parse_ordering(*text);
    if (!m) return raise(std::move(m.error()));
    r.settings.order.ordering = *m;
    return {};
  }
  if (key == "race_candidates") return apply_race_candidates(r, value);
  if (key == "scaling") return apply_scaling(r, value);
  if (key == "relax") return apply_relax(r, value);
  if (key == "amalgamation") return apply_amalgamation(r, value);
  if (key == "interrupt") {
    auto flag = interrupt_flag(value);
    if (!flag) return raise(bad(key, "an tovik.Interrupt", value));
    // The flag is copied into the record before it is moved into the solver's settings; in the
    // other order the record would get a moved-from value. settings_to_dict reads the record's
    // copy.
    r.interrupt = *flag;
    r.settings.interrupt = std::move(*flag);
    return {};
  }
  // Nothing matched, so the rest only words the error. Keywords of the calling function, passed in
  // also, join the candidates, since a misspelt one of those ends up here too.
  NearestName nearest(key);
  for (const Plain& p : kPlain) nearest.consider(p.name);
  for (const char* name : kSpecialKeys) nearest.consider(name);
  for (const char* name : also) nearest.consider(name);
  std::string hint = nearest.hint();
  // A spelling suggestion wins over the remark about KLU, which is added only when no near name
  // was found.
  if (hint.empty() && std::ranges::find(kKluKeys, key) != std::end(kKluKeys)) {
    // A KLU keyword: where the call takes KLU settings, they go there.
    const bool takes_klu = std::ranges::find(also, std::string_view("klu_settings")) != also.end();
    // If the caller also accepts klu_settings, the hint spells out the call to write: btf=False
    // gives "pass klu_settings=tovik.KluSettings(btf=False)". Otherwise it names the places that
    // take the keyword.
    hint = takes_klu ? fmt::format("; {0} is a KLU setting: pass klu_settings=tovik.KluSettings({0}={1})", key,
                                   repr_of(value))
                     : fmt::format("; {} is a KLU setting, taken by klu_factor, analyze_klu and KluSettings", key);
  }
  return raise(PyErr::type_error(fmt::format("unknown setting '{}'{}", shortened(key), hint)));
}

// Starts from the given record, or from the defaults without one, so keywords override a Settings
// object passed beside them. also serves the error text only and does not make a name acceptable.
PyResult<PySettings> settings_from(std::optional<PySettings> start, PyObject* kwargs, ParamNames also) {
  return merge(start ? std::move(*start) : PySettings{}, kwargs, also);
}

PyResult<void> check_scaling_length(const PySettings& record, std::size_t n) {
  // A scaling chosen by name has no length and passes. For n = 3 an external array of 4 factors is
  // refused. This is a separate step because the keywords are read without knowing the matrix.
  const ScalingStrategy& s = record.settings.scaling;
  if (s.is_external() && s.external().size() != n)
    return raise(PyErr::value_error(fmt::format("scaling must be a float array of length n = {}, got one of length {}",
                                                n, s.external().size())));
  return {};
}

PyResult<std::optional<PySettings>> settings_arg(PyObject* obj, std::string_view arg) {
  // An empty optional reports that nothing was given, which the caller can tell apart from a
  // Settings object full of defaults.
  if (obj == nullptr || obj == Py_None) return std::optional<PySettings>{};
  if (g_settings_type == nullptr || !PyObject_TypeCheck(obj, g_settings_type)) {
    // The plain type error is made first and then extended if the object is a KluSettings, so the
    // error type stays the same and only the advice is added.
    PyErr e = argument_error(arg, conversion_error(obj, "Settings"));
    // KLU's settings given to another path: the entry that takes them is the fix.
    if (g_klu_type != nullptr && PyObject_TypeCheck(obj, g_klu_type))
      return raise(PyErr::with(e.type(), e.message() +
                                             "; KluSettings are KLU's: use klu_factor or analyze_klu, which take "
                                             "them as settings=, or pass them to auto_factor or analyze_auto as "
                                             "klu_settings="));
    return raise(std::move(e));
  }
  // A clone, because the Python object is meant to stay unchanged while the caller merges keywords
  // into what it receives.
  return std::optional<PySettings>(reinterpret_cast<SettingsObject*>(obj)->record->clone());
}

// Every key is written whatever its value, in a fixed order: ten special keywords, then the 53
// table rows, then interrupt. Unset optionals appear as None, which merge skips when the dict is
// passed back as keywords.
PyResult<nb::object> settings_to_dict(const PySettings& record) {
  // Read only; the field accessors of the plain table take a mutable record.
  PySettings& r = const_cast<PySettings&>(record);
  PyObject* d = PyDict_New();
  if (d == nullptr) return raise_fetched();
  nb::object dict = nb::steal(d);
  // Takes over the reference to value, and a null value means that its creation failed with an
  // error pending. PyDict_SetItemString adds a reference of its own, so the one held by v has to
  // be released at the end.
  auto put = [&](const char* key, PyObject* value) -> PyResult<void> {
    if (value == nullptr) return raise_fetched();
    nb::object v = nb::steal(value);
    if (PyDict_SetItemString(d, key, value) != 0) return raise_fetched();
    return {};
  };
  auto none = [] { return Py_NewRef(Py_None); };
  auto str = [](std::string_view s) { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); };

  // The order of the tests matters: payload is a worker count for a count and a cap for auto. A
  // cap the user set becomes ('auto', cap); the built-in one is shown as None, so passing the dict
  // back leaves threads_given false again.
  PyObject* threads = nullptr;
  const Threads t = r.settings.threads;
  if (t.is_count()) {
    threads = PyLong_FromSize_t(t.payload());
  } else if (t.is_ambient()) {
    threads = str("ambient");
  } else if (t.payload() == Threads::NO_CAP) {
    threads = str("auto");
  } else if (r.threads_given) {
    threads = Py_BuildValue("(sK)", "auto", static_cast<unsigned long long>(t.payload()));
  } else {
    threads = none();
  }
  if (auto e = put("threads", threads); !e) return raise(std::move(e.error()));
  if (auto e = put("preconditioner", r.preconditioner ? PyFloat_FromDouble(*r.preconditioner) : none()); !e)
    return raise(std::move(e.error()));
  if (auto e = put("force_accept", PyBool_FromLong(r.force_accept)); !e) return raise(std::move(e.error()));
  if (auto e = put("drop_tol", r.settings.drop_tol ? PyFloat_FromDouble(*r.settings.drop_tol) : none()); !e)
    return raise(std::move(e.error()));
  if (auto e = put("factor_dtype", r.factor_dtype ? str(r.factor_dtype->c_str()) : none()); !e)
    return raise(std::move(e.error()));
  if (auto e = put("ordering", str(key_of(r.settings.order.ordering))); !e) return raise(std::move(e.error()));
  {
    const auto& cands = r.settings.order.race_candidates;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(cands.size()));
    if (list != nullptr) {
      for (std::size_t i = 0; i < cands.size(); ++i) {
        PyObject* s = str(key_of(cands[i]));
        if (s == nullptr) {
          // Releases the list along with the names already stored in it. The null list then makes
          // put fetch the error that is still pending.
          Py_CLEAR(list);
          break;
        }
        // The list takes over the reference to s, so it must not be released here as well.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
      }
    }
    if (auto e = put("race_candidates", list); !e) return raise(std::move(e.error()));
  }
  if (auto e = put("scaling", str(key_of(r.settings.scaling.kind()))); !e) return raise(std::move(e.error()));
  {
    PyObject* relax = r.settings.relax
                          ? Py_BuildValue("(KK)", static_cast<unsigned long long>(r.settings.relax->max_width),
                                          static_cast<unsigned long long>(r.settings.relax->max_extra_rows))
                          : PyBool_FromLong(0);
    if (auto e = put("relax", relax); !e) return raise(std::move(e.error()));
  }
  if (auto e = put("amalgamation", str(key_of(r.settings.amalgamation))); !e)
    return raise(std::move(e.error()));
  // plain_value returns an owned object, so the entry is set directly; the put helper would take
  // over a reference that v still releases.
  for (const Plain& p : kPlain) {
    auto v = plain_value(p, r.settings);
    if (!v) return raise(std::move(v.error()));
    if (PyDict_SetItemString(d, p.name, v->ptr()) != 0) return raise_fetched();
  }
  if (r.interrupt) {
    auto obj = wrap_interrupt(r.interrupt);
    if (!obj) return raise(std::move(obj.error()));
    if (PyDict_SetItemString(d, "interrupt", obj->ptr()) != 0) return raise_fetched();
  } else if (auto e = put("interrupt", none()); !e) {
    return raise(std::move(e.error()));
  }
  return dict;
}

// ---------------------------------------------------------------------------
// KLU settings record

PyResult<void> apply(PyKluSettings& r, std::string_view key, PyObject* value, ParamNames also) {
  // The three helpers below capture key and value and differ only in the conversion, so each
  // comparison further down just names its field. As in the Settings version, a field is written
  // only after its value was accepted.
  numeric::KluSettings& s = r.settings;
  auto f64 = [&](double& field) -> PyResult<void> {
    auto v = float_setting(key, value);
    if (!v) return raise(std::move(v.error()));
    field = *v;
    return {};
  };
  auto flag = [&](bool& field) -> PyResult<void> {
    auto v = to_bool(value);
    if (!v) return raise(bad(key, "a bool", value));
    field = *v;
    return {};
  };
  auto word = [&](std::uint64_t& field) -> PyResult<void> {
    // Without this test par_min_nnz=True would be stored as a threshold of 1.
    if (is_bool(value)) return raise(bad(key, "an int", value));
    auto v = to_u64(value);
    if (!v) return raise(bad(key, "an int", value));
    field = *v;
    return {};
  };
  if (key == "pivot_threshold") return f64(s.pivot_threshold);
  if (key == "row_scaling") return flag(s.row_scaling);
  if (key == "btf") return flag(s.btf);
  if (key == "matching") return flag(s.matching);
  if (key == "parallel") {
    auto v = to_bool(value);
    if (!v) return raise(bad(key, "a bool or None", value));
    // Only on and off can be set here. None is dropped by merge before it arrives, so the
    // automatic choice is what remains when the keyword is left out and the starting record had
    // it.
    s.parallel = *v ? numeric::KluSettings::PARALLEL_ON : numeric::KluSettings::PARALLEL_OFF;
    return {};
  }
  if (key == "par_min_nnz") return word(s.par_min_nnz);
  if (key == "par_min_work") return word(s.par_min_work);
  if (key == "par_min_ratio") return f64(s.par_min_ratio);
  if (key == "interrupt") {
    auto f = interrupt_flag(value);
    if (!f) return raise(bad(key, "an tovik.Interrupt", value));
    // Copied into the record first and moved into the settings second, as in the Settings version.
    // with_interrupt consumes the old settings and returns them with the flag set.
    r.interrupt = *f;
    r.settings = std::move(r.settings).with_interrupt(std::move(*f));
    return {};
  }
  NearestName nearest(key);
  for (const char* name : kKluKeys) nearest.consider(name);
  for (const char* name : also) nearest.consider(name);
  std::string hint = nearest.hint();
  // threads is also one of the Settings keywords, so it has to be tested before the general branch
  // below to get the advice about parallel.
  if (hint.empty() && key == "threads") {
    hint =
        "; the KLU path has no thread count (it runs on the caller's thread pool): parallel=True or False forces its "
        "parallel block factorization on or off";
  } else if (hint.empty() && (std::ranges::find(kSpecialKeys, key) != std::end(kSpecialKeys) ||
                              std::ranges::any_of(kPlain, [&](const Plain& p) { return key == p.name; }))) {
    // Reached for a keyword that belongs to Settings and has no near KLU name; ordering, for
    // example, would be answered this way if no spelling is suggested.
    hint = fmt::format("; {} is a setting of the supernodal paths (Settings, lu_factor, ldlt_factor), not of KLU", key);
  }
  return raise(PyErr::type_error(fmt::format("unknown KLU setting '{}'{}", shortened(key), hint)));
}

PyResult<PyKluSettings> klu_settings_from(std::optional<PyKluSettings> start, PyObject* kwargs, ParamNames also) {
  return merge(start ? std::move(*start) : PyKluSettings{}, kwargs, also);
}

PyResult<std::optional<PyKluSettings>> klu_settings_arg(PyObject* obj, std::string_view arg) {
  if (obj == nullptr || obj == Py_None) return std::optional<PyKluSettings>{};
  if (g_klu_type == nullptr || !PyObject_TypeCheck(obj, g_klu_type)) {
    // The same scheme as settings_arg with the roles swapped. The advice depends on the argument's
    // name: under klu_settings the call takes both kinds, so the fix is to move the object to
    // settings=, while elsewhere another function or a KluSettings is needed.
    PyErr e = argument_error(arg, conversion_error(obj, "KluSettings"));
    // The supernodal paths' settings given where KLU's are taken.
    if (g_settings_type != nullptr && PyObject_TypeCheck(obj, g_settings_type))
      return raise(PyErr::with(
          e.type(), e.message() + (arg == "klu_settings"
                                       ? "; pass a Settings as settings=, and KLU's choices as "
                                         "klu_settings=tovik.KluSettings(...)"
                                       : "; a Settings is for lu_factor, ldlt_factor, auto_factor and their "
                                         "analyses: use one of those, or give KLU a tovik.KluSettings(...)")));
    return raise(std::move(e));
  }
  // Copies the record out, so merging keywords into the result leaves the Python object as it was.
  return std::optional<PyKluSettings>(*reinterpret_cast<KluSettingsObject*>(obj)->record);
}

PyResult<nb::object> wrap_settings(PySettings record) {
  if (g_settings_type == nullptr) internal_failure("Settings class used before registration");
  // Builds the object straight from a finished record, without the keyword parsing of record_new.
  // The new object owns the heap record from the assignment on, and record_dealloc frees it.
  PyObject* self = g_settings_type->tp_alloc(g_settings_type, 0);
  if (self == nullptr) return raise_fetched();
  reinterpret_cast<SettingsObject*>(self)->record = new PySettings(std::move(record));
  return nb::steal(self);
}

PyResult<nb::object> wrap_klu_settings(PyKluSettings record) {
  if (g_klu_type == nullptr) internal_failure("KluSettings class used before registration");
  PyObject* self = g_klu_type->tp_alloc(g_klu_type, 0);
  if (self == nullptr) return raise_fetched();
  reinterpret_cast<KluSettingsObject*>(self)->record = new PyKluSettings(std::move(record));
  return nb::steal(self);
}

PyResult<nb::object> klu_settings_to_dict(const PyKluSettings& r) {
  const numeric::KluSettings& s = r.settings;
  // Three states map to three Python values: automatic to None, on to True and off to False. In
  // the first case Py_NewRef supplies a reference to None that this function owns, as it owns the
  // bool in the others.
  PyObject* parallel = s.parallel == numeric::KluSettings::PARALLEL_AUTO
                           ? Py_NewRef(Py_None)
                           : PyBool_FromLong(s.parallel == numeric::KluSettings::PARALLEL_ON);
  PyObject* interrupt = nullptr;
  if (r.interrupt) {
    auto obj = wrap_interrupt(r.interrupt);
    if (!obj) {
      // parallel is an owned reference that nothing has taken over yet, so this early exit must
      // release it.
      Py_DECREF(parallel);
      return raise(std::move(obj.error()));
    }
    interrupt = obj->release().ptr();
  } else {
    interrupt = Py_NewRef(Py_None);
  }
  // In the format, O adds a reference and suits the borrowed Py_True and Py_False, while N takes
  // over the references held in parallel and interrupt, so neither is released afterwards. K reads
  // an unsigned long long from the variable arguments, hence the casts.
  PyObject* d = Py_BuildValue("{s:d,s:O,s:O,s:O,s:N,s:K,s:K,s:d,s:N}", "pivot_threshold", s.pivot_threshold,
                              "row_scaling", s.row_scaling ? Py_True : Py_False, "btf", s.btf ? Py_True : Py_False,
                              "matching", s.matching ? Py_True : Py_False, "parallel", parallel, "par_min_nnz",
                              static_cast<unsigned long long>(s.par_min_nnz), "par_min_work",
                              static_cast<unsigned long long>(s.par_min_work), "par_min_ratio", s.par_min_ratio,
                              "interrupt", interrupt);
  if (d == nullptr) return raise_fetched();
  return nb::steal(d);
}

// ---------------------------------------------------------------------------
// Classes

PyResult<nb::object> settings_class(PyObject*) {
  // Static, so the array outlives the call. The three function slots are instantiations for
  // PySettings, and each casts self to RecordObject of that type, so they must be paired with the
  // object size passed below.
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(record_new<PySettings>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<PySettings>)},
      {Py_tp_repr, reinterpret_cast<void*>(record_repr<PySettings>)},
      {Py_tp_methods, kSettingsMethods},
      {Py_tp_doc, const_cast<char*>(kSettingsDoc)},
      {0, nullptr},
  };
  return class_object(g_settings_type, "tovik.Settings", sizeof(SettingsObject), slots);
}

PyResult<nb::object> klu_settings_class(PyObject*) {
  // The same set of slots for PyKluSettings. Mixing an instantiation for the other record into
  // this list would still compile, since the slots hold void pointers, but it would read the
  // object's record as the wrong type.
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(record_new<PyKluSettings>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<PyKluSettings>)},
      {Py_tp_repr, reinterpret_cast<void*>(record_repr<PyKluSettings>)},
      {Py_tp_methods, kKluMethods},
      {Py_tp_doc, const_cast<char*>(kKluDoc)},
      {0, nullptr},
  };
  return class_object(g_klu_type, "tovik.KluSettings", sizeof(KluSettingsObject), slots);
}

}  // namespace tovik::binding
