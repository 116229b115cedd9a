/*
 * Supplies the Python face of a finished KLU factorization, together with the solve texts and the
 * check of the refinement arguments. The getters go through klu_read, which opens the handle with
 * read<KluFamily>, takes the solver from the scalar arm it holds and passes it to a generic lambda
 * that converts one piece to a NumPy or SciPy object. KluFamily's static members give out the
 * class text, the repr and the two tables. L, U, F, the permutations and the row scale belong
 * together: a caller who reads some before and some after a refactor mixes the values of two
 * factorizations.
 */
#include "klu_handle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "convert_detail.hpp"

namespace tovik::binding {

// Turns the three refinement arguments of a solve into settings, or into a ValueError. refine is
// judged before measure, so a call wrong in both hears about refine. With refine = 3, no target
// and "componentwise" the result has max_steps 3, target 0.0 and componentwise set.
PyResult<numeric::refine::RefineSettings> refine_policy(std::size_t refine, std::optional<double> target,
                                                        std::string_view measure) {
  // The limit itself is allowed: with the documented limit of 1000, 1000 passes and 1001 is
  // refused. The parameter is unsigned, so a negative value has to be turned away before it gets
  // here.
  if (refine > kMostRefineSteps)
    return raise(PyErr::value_error(fmt::format("refine must be at most {}, got {}", kMostRefineSteps, refine)));
  numeric::refine::RefineSettings s;
  s.max_steps = refine;
  // A missing target becomes 0.0. A backward error is never negative, so nothing but an exact zero
  // can be at or below that, and otherwise all corrections are used. A given value is passed on
  // unchanged, negative and NaN included; from here on, None and 0.0 cannot be told apart.
  s.target = target.value_or(0.0);
  // The match is exact, so "Normwise" is refused. "normwise" sets nothing and relies on
  // componentwise being off in fresh RefineSettings.
  if (measure == "componentwise")
    s.componentwise = true;
  else if (measure != "normwise")
    return raise(PyErr::value_error(fmt::format("measure must be 'normwise' or 'componentwise', got '{}'", measure)));
  return s;
}

// The text speaks of Lu factors as well as KLU ones, so a change has to hold for both. Its numbers
// hang together: checked solves aim at a quarter of the promised bound, 2.3e-13 against 9.1e-13
// and 1.9e-6 against 7.6e-6, which leaves room between the aim and a refusal. For the tiny-row
// limit c, n = 1000 gives about 1.1e-10 in double precision (u = 2^-53); in single precision (u =
// 2^-24) the cap of 1/2 takes over from n = 8389. The defaults in the signature must agree with
// refine_policy.
const char* const kSolveDoc =
    "solve($self, b, refine=0, target=None, measure=\"normwise\")\n--\n\n"
    "Solve ``A x = b`` for one right-hand side.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : numpy.ndarray\n"
    "    One-dimensional array of ``n`` values of the handle's ``dtype`` (any strides).\n"
    "refine : int, optional\n"
    "    Largest number of iterative-refinement corrections against the kept matrix\n"
    "    (0, the default, solves once; from 0 to 1000).\n"
    "target : float or None, optional\n"
    "    Backward error at or below which refinement stops early (None: run all\n"
    "    ``refine`` corrections). When the corrections run out above it, the\n"
    "    best iterate is returned and a ``RuntimeWarning`` names the backward\n"
    "    error reached. A negative or NaN target asks for every correction:\n"
    "    refinement never stops early for it and nothing is warned.\n"
    "measure : {'normwise', 'componentwise'}, optional\n"
    "    The backward error ``target`` refers to.\n"
    "\n"
    "What a solution promises. Backward errors are measured against the kept\n"
    "matrix (its transpose for ``solve_transpose``), with the bound 2^-40\n"
    "(about 9.1e-13) for double-precision factors and 2^-17 (about 7.6e-6)\n"
    "for single-precision ones:\n"
    "\n"
    "- A solve of a factor nothing flagged returns ``x`` whose normwise\n"
    "  backward error ||b - A x|| / (||A|| ||x|| + ||b||) (infinity norms) is\n"
    "  within the bound: backward stability is a property of the factor,\n"
    "  which its growth measures and its stability figure vouch for.\n"
    "- Every factorization and refactor makes the factor's stability figure,\n"
    "  which no right-hand side enters: rho = ||M e|| / ||A|| (M the magnitudes\n"
    "  of the factor's products in the matrix's own units, e the ones), and\n"
    "  the bound the rounding analysis proves with it for the normwise\n"
    "  backward error of every solve. Where that bound is within the bound\n"
    "  above, the solves of that direction run plain, whatever the pivoting's\n"
    "  growth figures below say; a factor that lifted a pivot (``n_perturbed``)\n"
    "  is one of a nearby matrix and is never proven, and so is one whose\n"
    "  entries ``drop_tol`` removed (``diagnostics()[\"numeric\"][\"dropped\"]``):\n"
    "  both of its directions are flagged from the factorization on. The direction is\n"
    "  flagged, its solves checked (a warning of ``diagnostics()`` says why),\n"
    "  where the rounding errors solves make in practice may reach the bound\n"
    "  (rho past 64 and u sqrt(K_i) (M e)_i / ||A|| within twice the bound on\n"
    "  some row i of K_i terms, u the unit roundoff), where the scaled matrix\n"
    "  may have lost entries below the normal range, where a pivot was lifted\n"
    "  or entries dropped, or (KLU) a pivot lies below the floor against the\n"
    "  matrix's largest entry, or\n"
    "  where the figure leaves the question open and the pivoting's growth\n"
    "  figures passed their limits. The \"numeric\" part of ``diagnostics()``\n"
    "  shows rho (\"rho\", \"rho_transpose\") and each direction's verdict\n"
    "  (\"stability\", \"stability_transpose\": \"proven\", \"flagged\" or\n"
    "  \"open\"; None until made, and after a refactor that failed).\n"
    "- Where the figure leaves it open, the first call of each direction after\n"
    "  a factorization or refactor (one for ``solve`` and ``solve_many``, one\n"
    "  for ``solve_transpose``; every factor but one made with an explicit\n"
    "  pivot floor) measures each of its columns, whatever ``refine`` asks: a\n"
    "  column whose sparse backward error (below) misses the bound is checked,\n"
    "  and when a column's normwise backward error, or that of a probe (one\n"
    "  solve of a known solution, made with the factorization), misses it the\n"
    "  factor is taken as unstable in that direction: its later solves are\n"
    "  checked until the next factorization, and a warning of ``diagnostics()``\n"
    "  says so.\n"
    "- A checked solve returns ``x`` whose sparse backward error is within the\n"
    "  bound, or raises. Checked are the solves of a direction its verdict\n"
    "  flagged (above: a factor whose pivoting perturbed a pivot, or grew large\n"
    "  multipliers or entries where the figure proves nothing, see\n"
    "  ``Settings(preconditioner=...)``, ``n_perturbed`` and the warnings of\n"
    "  ``diagnostics()``; decided anew by every ``refactor``), of a backend the\n"
    "  automatic path fell back to, and of a direction whose first solve\n"
    "  missed. A checked\n"
    "  solve refines against the kept matrix until the sparse backward error\n"
    "  is at most about 2.3e-13 (single precision: 1.9e-6; a single-precision\n"
    "  factor of double values refines toward 2.3e-13 while that gains and\n"
    "  returns any x within its own bound): corrections solved\n"
    "  with the factor while each at least halves it (at most max(10,\n"
    "  ``refine``) of them), then GMRES on the correction equation with the\n"
    "  factor as its preconditioner (in float64 for single-precision values;\n"
    "  cycles of up to 120 steps while their basis fits 256 MiB, else of 30,\n"
    "  each ending once it meets the target; they go on while each halves it,\n"
    "  up to the call's budget, and end after one that does not (after the\n"
    "  fourth such where the weights moved or the Krylov basis lost its\n"
    "  accuracy)); ``target`` and ``measure`` are then not used.\n"
    "  The ``refine_steps`` of ``diagnostics()[\"solves\"]``\n"
    "  count every solve with the factor after the first, GMRES's included.\n"
    "- A solution whose entries fall below the normal range of the factor's\n"
    "  dtype (``factor_dtype``: a single-precision factor solves b and x in\n"
    "  single precision) is measured on every solve, as is one whose ``b``\n"
    "  leaves that range, whatever came before, and checked when its sparse\n"
    "  backward error misses the bound. A solution never holds\n"
    "  infinities or NaNs from a finite ``b``: one that overflowed on the way\n"
    "  is solved again with ``b`` scaled by a power of two, and one beyond the\n"
    "  range of the dtype is refused.\n"
    "\n"
    "The sparse backward error judges each row of ``A x = b`` on its own scale:\n"
    "a row whose |b_i| + (|A| |x|)_i is not tiny keeps the componentwise ratio\n"
    "|b - A x|_i / (|A| |x| + |b|)_i; a row whose exact values are tiny or zero\n"
    "against s_i = ||A_i|| ||x|| (the sum of the row's magnitudes times the\n"
    "largest of ``x``, taken also with the columns of ``A`` brought to a common\n"
    "scale, whichever is smaller) is measured against (|A| |x|)_i + s_i, since\n"
    "no solve can bring its residual below the rounding of the large entries\n"
    "of ``x``; the largest ratio of each kind, summed. A row is tiny when\n"
    "|b_i| + (|A| |x|)_i <= c (s_i + |b_i|), c = min(1000 n u, 1/2), u the unit\n"
    "roundoff of the dtype.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    The solution ``x``, shape ``(n,)``.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    ``b`` is not a one-dimensional array of the handle's dtype, ``refine`` is\n"
    "    above 1000, or ``measure`` is not one of the two names.\n"
    "OverflowError\n"
    "    ``refine`` is negative (or beyond a machine word).\n"
    "RuntimeError\n"
    "    ``b`` does not hold ``n`` values, the last refactorization failed, the\n"
    "    handle is being refactored by another thread (\"Already mutably borrowed\"),\n"
    "    a checked solve could not bring its backward error below about 9e-13\n"
    "    (single: 7.6e-6; the message names the backward error reached and, for\n"
    "    an ``Lu`` factor whose static pivoting lifted pivots, how many, and\n"
    "    ``klu_factor`` or ``auto_factor`` as the factorizations to try), the\n"
    "    solution overflows the dtype (\"solve: the solution overflows ...\"), or\n"
    "    its entries below the dtype's normal range miss that bound (\"solve: the\n"
    "    solution underflows ...\").";

// Unlike solve, this takes no refine, target or measure. With n = 3 a block of shape (3, 2) holds
// two right-hand sides, and one of shape (2, 3) is refused for its row count. A square block
// passes that test in either orientation, so right-hand sides stored as rows of a (3, 3) array are
// solved as columns without an error.
const char* const kSolveManyDoc =
    "solve_many($self, b)\n--\n\n"
    "Solve ``A X = B`` for an ``n x nrhs`` block in one batched pass.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : numpy.ndarray\n"
    "    Two-dimensional array of shape ``(n, nrhs)`` of the handle's ``dtype``.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    ``X`` of shape ``(n, nrhs)``, C order.\n"
    "\n"
    "Each column is judged on its own, as :meth:`solve` describes: a checked\n"
    "factor checks every column, the first call after a factorization whose\n"
    "figure left it open measures every column, and a column whose solution falls below the\n"
    "normal range is measured in any call. A column of ``b`` holding NaN or\n"
    "inf is solved as it is (its NaNs and infinities propagate into its column\n"
    "of ``X``) and claims nothing; the other columns keep their promise.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    ``b`` is not a two-dimensional array of the handle's dtype.\n"
    "RuntimeError\n"
    "    ``b`` has no columns or not ``n`` rows (\"dimension mismatch: ...\", which\n"
    "    for an ``(nrhs, n)`` block says to pass ``b.T``), a checked column\n"
    "    stays above the bound, or a solution overflows or underflows the dtype.";

// The advice for A^H follows from conjugating both sides: A^H x = b becomes A^T conj(x) = conj(b),
// so solving with conj(b) gives conj(x), and one more conjugation gives x. For real dtypes the two
// transposes are the same.
const char* const kSolveTransposeDoc =
    "solve_transpose($self, b)\n--\n\n"
    "Solve ``A^T y = b`` on the same factors: the plain transpose, never the\n"
    "conjugate one (for ``A^H`` conjugate ``b`` and the result).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "b : numpy.ndarray\n"
    "    One-dimensional array of ``n`` values of the handle's ``dtype``.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    The solution ``y``, shape ``(n,)``.\n"
    "\n"
    "Checked and first solves go as for :meth:`solve`, with the transpose of the\n"
    "kept matrix. The transposed direction has a verdict of its own, made by\n"
    "the first transposed solve after a factorization or refactor from the\n"
    "direction's stability figure: where the figure proves it, that solve and\n"
    "the later ones run plain; where it flags it, they are checked; where it\n"
    "leaves it open, that first solve measures its column and a probe of the\n"
    "transposed direction, and the later ones are checked if either missed the\n"
    "bound (``diagnostics()[\"numeric\"][\"stability_transpose\"]`` tells which).\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    ``b`` is not a one-dimensional array of the handle's dtype.\n"
    "RuntimeError\n"
    "    ``b`` does not hold ``n`` values (\"dimension mismatch: ...\"), or as\n"
    "    :meth:`solve`.";

// The keys about checked and first measured solves are there only once such a solve has happened,
// so a reader must test for them. The first solve with the factor is not a refinement step: a
// plain solve that made two corrections adds 2 to "refine_steps". The two error figures describe
// the last such call, not the worst so far.
const char* const kDiagnosticsDoc =
    "diagnostics($self, /)\n--\n\n"
    "The factorization report with the solve totals of this handle.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "dict\n"
    "    Keys \"n\", \"nnz_a\", \"factor_nnz\", \"fill_ratio\", \"threads\", \"stages\",\n"
    "    \"total_ms\", \"decisions\", \"numeric\", \"solves\", \"warnings\", \"rates\",\n"
    "    \"estimate\" and \"summary\". \"solves\" holds \"calls\", \"rhs\", \"wall_ms\"\n"
    "    (the whole time of the calls, their refinement included) and\n"
    "    \"refine_steps\" (the solves with the factor that refined a\n"
    "    solution: corrections and, for a checked factor, GMRES preconditioner\n"
    "    applications); a handle whose solves were checked adds \"checked\" (those\n"
    "    calls) and \"sparse_backward_error\" (the largest sparse backward error of\n"
    "    the last one), and a factor whose first solves were measured adds\n"
    "    \"first_measured\" (those calls) and \"first_sparse_backward_error\" (the\n"
    "    largest sparse backward error of the last one's columns).";

namespace {

using handle_detail::read;
using numeric::klu::KluSolver;

// Replaying the pivot order means that a pivot is never exchanged for a better one. If [[4, 1],
// [1, 3]] was factored with the 4 as first pivot, the new values [[0, 1], [1, 3]] meet a zero
// pivot and raise, although a fresh factorization could start from the 1 below it. After such a
// failure the handle stays refused until a later refactor succeeds.
constexpr const char* kRefactorDoc =
    "refactor($self, data)\n--\n\n"
    "Numeric-only refactorization with new values on the **same** pattern: no\n"
    "symbolic work and no pivot search; the pivot order of the first\n"
    "factorization is replayed. If the call raises, the handle is invalid (its\n"
    "solves are refused) until a refactorization succeeds or a fresh factor is made.\n"
    "The replayed factors' growth decides anew whether the solves are checked\n"
    "(see :meth:`solve`): values the old pivot order does not suit still get a\n"
    "right answer or a clear error.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "data : numpy.ndarray or scipy.sparse matrix\n"
    "    The new CSC values in the order of the factored matrix (the handle's\n"
    "    ``dtype``), or a SciPy sparse matrix with the factored pattern. The\n"
    "    handle copies the values before it releases the interpreter lock.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "None\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    A different pattern, shape or value count, or values of another dtype.\n"
    "RuntimeError\n"
    "    A numerically zero pivot (\"numerically singular at column ...\"), the\n"
    "    caller's interrupt flag, or another thread using the handle (\"Already\n"
    "    borrowed\": a refactor needs the handle alone).\n"
    "KeyboardInterrupt\n"
    "    Ctrl-C while the refactorization runs on the main thread (the handle is\n"
    "    then invalid as after any failed refactorization).";

// Holds just the method whose text is written here; KluFamily::methods passes the table through
// with_krylov_methods before handing it out. refactor takes keywords, hence the cast to the plain
// function type.
PyMethodDef kKluMethods[] = {
    {"refactor", handle_detail::as_cfunction(&handle_detail::refactor<KluFamily>), METH_VARARGS | METH_KEYWORDS,
     kRefactorDoc},
};

// ---- export and counts

template <class F>
PyObject* klu_read(PyObject* self, F&& f) {
  // Hands f the solver as const and leaves the kept matrix aside, so a getter can neither change
  // the factorization nor reach the matrix. f is compiled once for each scalar arm and must return
  // the same type for all of them, which is why the getters below pass generic lambdas that end in
  // a Python object.
  return read<KluFamily>(self, [&](const auto& pair) { return f(pair.solver); });
}

template <class T>
PyResult<nb::object> part(const numeric::klu::FactorCsc<T>& m) {
  // One dimension is enough because L, U and F are square and span the whole matrix, not a single
  // block. T is deduced from the factor, so the SciPy matrix has the scalar type of the factor's
  // values.
  return csc_matrix<T>(m.indptr, m.indices, std::span<const T>(m.data), m.n);
}

// klu.cpp has functions of this name and of get_block_ptr with the same signatures; the unnamed
// namespaces on both sides keep them from clashing at link time.
PyObject* get_n_blocks(PyObject* self, void*) {
  return klu_read(self, [](const auto& s) { return handle_detail::int_object(s.factors().n_blocks()); });
}
// The ones on the diagonal are stored, so L can be multiplied as it stands and its entry count
// includes them: the factor of a diagonal matrix with n = 3 has three entries in L, not none.
PyObject* get_l(PyObject* self, void*) {
  return klu_read(self, [](const auto& s) { return part(s.l_matrix()); });
}
// The pivots sit on this diagonal. Since L has a unit diagonal and F lies above the diagonal
// blocks, their product is the determinant of the scaled and permuted matrix, not that of A
// itself.
PyObject* get_u(PyObject* self, void*) {
  return klu_read(self, [](const auto& s) { return part(s.u_matrix()); });
}
// F holds entries of the scaled matrix that no block factorization touches. For [[2, 1], [0, 4]]
// with two blocks of size 1, no scaling and identity permutations, L is the identity, U is diag(2,
// 4) and F has the single 1 at row 0, column 1, so that L U + F gives the matrix back. With one
// block there is nothing above it and F has no entries.
PyObject* get_f(PyObject* self, void*) {
  return klu_read(self, [](const auto& s) { return part(s.f_matrix()); });
}
// perm_r[k] names the source row, so a vector is brought into factored order by indexing with it:
// perm_r = [2, 0, 1] puts row 2 of A first. Read the other way round it would give the inverse
// permutation.
PyObject* get_perm_r(PyObject* self, void*) {
  return klu_read(self, [](const auto& s) { return int64_array(s.factors().perm_r); });
}
// The columns permute the unknowns, so a solution z in factored order goes back by x[perm_c] = z.
// With perm_c = [1, 0] and z = [5, 7] this sets x[1] = 5 and x[0] = 7.
PyObject* get_perm_c(PyObject* self, void*) {
  return klu_read(self, [](const auto& s) { return int64_array(s.factors().perm_c); });
}
// Block k of the factored matrix covers rows and columns block_ptr[k] to block_ptr[k + 1] - 1. The
// values count positions after permutation; perm_r and perm_c lead from there to the rows and
// columns of A.
PyObject* get_block_ptr(PyObject* self, void*) {
  return klu_read(self, [](const auto& s) { return int64_array(s.factors().block_ptr); });
}
// The factors are indexed by the rows of A, before permutation, so scaling must come first. With
// row_scale = [0.5, 1], perm_r = [1, 0] and b = [4, 3], scaling gives [2, 3] and permuting then
// gives [3, 2]; in the other order the 0.5 would fall on the wrong entry.
PyObject* get_row_scale(PyObject* self, void*) {
  return klu_read(self, [](const auto& s) { return vec_to_numpy(s.factors().row_scale); });
}

// No row of nulls ends this table: getset() returns it as a span that carries its length, and a
// closing null row would be counted as an attribute. The setters are null, so the attributes are
// read-only.
PyGetSetDef kKluGetSet[] = {
    {"n_blocks", get_n_blocks, nullptr, "Number of diagonal blocks of the block triangular form.", nullptr},
    {"L", get_l, nullptr,
     "Unit lower factor ``L`` (block diagonal, unit diagonal stored) as a ``scipy.sparse.csc_matrix``\n"
     "in the factored order: ``(R A)[perm_r][:, perm_c] = L @ U + F``.",
     nullptr},
    {"U", get_u, nullptr,
     "Upper factor ``U`` (block diagonal, pivots on the diagonal) as a ``scipy.sparse.csc_matrix``.", nullptr},
    {"F", get_f, nullptr, "Entries above the diagonal blocks as a ``scipy.sparse.csc_matrix``.", nullptr},
    {"perm_r", get_perm_r, nullptr,
     "Row permutation (int64): row ``k`` of the factored matrix is row ``perm_r[k]`` of A.", nullptr},
    {"perm_c", get_perm_c, nullptr,
     "Column permutation (int64): column ``k`` of the factored matrix is column ``perm_c[k]`` of A.", nullptr},
    {"block_ptr", get_block_ptr, nullptr, "Block boundaries (int64, ``n_blocks + 1`` entries) in the factored order.",
     nullptr},
    {"row_scale", get_row_scale, nullptr,
     "Row scale factors (float64): row ``i`` of A is multiplied by ``row_scale[i]``\n"
     "before factoring; all ones without row scaling.",
     nullptr},
};

}  // namespace

const char* const KluFamily::doc =
    "A KLU factorization (block triangular form, per-block AMD, left-looking LU per\n"
    "block), from :func:`tovik.klu_factor` or :meth:`KluSymbolic.factor`.\n"
    "\n"
    "Solve with :meth:`solve`, :meth:`solve_many` and :meth:`solve_transpose`; give\n"
    "new values on the same pattern with :meth:`refactor`; read the factors as\n"
    "SciPy matrices through ``L``, ``U``, ``F``, ``perm_r``, ``perm_c``,\n"
    "``row_scale`` and ``block_ptr``; precondition :meth:`gmres`, :meth:`gmres_block`,\n"
    ":meth:`cocg` and :meth:`cocr` with it. Several threads may solve on one handle at\n"
    "once; a refactor excludes every other use while it runs (the use that comes\n"
    "second raises RuntimeError: \"Already mutably borrowed\" for a use during a\n"
    "refactor, \"Already borrowed\" for a refactor during a use).";

// The arm held decides the solver and value types, and each arm returns a std::string, as
// std::visit requires. remove_cvref_t is needed because decltype(pair) is a const reference,
// through which nested types cannot be named. The dtype shown comes from the pair's value_type. A
// result reads like "Klu(n=3, factor_nnz=7, n_blocks=1, dtype='float64')".
std::string KluFamily::repr(const Value& v) {
  return std::visit(
      [](const auto& pair) {
        using S = typename std::remove_cvref_t<decltype(pair)>::solver_type;
        using T = typename std::remove_cvref_t<decltype(pair)>::value_type;
        return fmt::format("Klu(n={}, factor_nnz={}, n_blocks={}, dtype='{}')", Direct<S>::n(pair.solver),
                           Direct<S>::factor_nnz(pair.solver), pair.solver.factors().n_blocks(), dtype_name<T>());
      },
      v.arm);
}

// A span owns nothing, so the table behind the one returned here must live on after the call, as
// long as the class uses it.
std::span<const PyMethodDef> KluFamily::methods() { return with_krylov_methods<KluFamily>(kKluMethods); }
// Views the static array directly, so its length follows when a row is added above.
std::span<const PyGetSetDef> KluFamily::getset() { return kKluGetSet; }

}  // namespace tovik::binding
