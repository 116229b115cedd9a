/*
 * Runs a numeric KLU factorization on an existing analysis and exports single factor parts as
 * sorted compressed columns. The driver settles the interrupt check and whether the input has the
 * analysed layout, hands the work to the pooled or the sequential routine, then holds the finished
 * factor to the fill limit. The limit errors are built here too, next to the test that recognises
 * them. The export works on its own, from spans that it only reads.
 */
#include "numeric/klu/factor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "numeric/klu/factor_parts.hpp"

namespace tovik::numeric::klu {

namespace {
// Shared by the three limit errors and matched by stopped_at_limit, so a limit message that does
// not begin with this text would no longer be recognised.
constexpr std::string_view LIMIT_TEXT = "klu: the factorization passed its ";
}  // namespace

TovikError fill_limit_error(std::uint64_t limit) {
  return TovikError::invalid_input(fmt::format("{}fill limit of {} entries", LIMIT_TEXT, limit));
}

TovikError work_limit_error(std::uint64_t limit) {
  return TovikError::invalid_input(fmt::format("{}work limit of {} multiply-adds", LIMIT_TEXT, limit));
}

TovikError column_work_error(std::uint64_t limit, std::size_t pos) {
  return TovikError::invalid_input(
      fmt::format("{}work limit of {} multiply-adds before column {}", LIMIT_TEXT, limit, pos));
}

bool stopped_at_limit(const TovikError& e) {
  // The kind alone is not enough, since other invalid input carries it too.
  return e.kind() == TovikError::Kind::InvalidInput && e.message().starts_with(LIMIT_TEXT);
}

// The closing fill check counts the stored entries of L and U, without pivots or F. A limit of 0
// means none, and a total equal to the limit passes.
template <Scalar T>
Result<KluFactors<T>> factor_impl(const KluSymbolic& sym, const CscRef<T>& a, const KluSettings& given) {
  // The caller's own check is the one of the thread the factorization starts on.
  KluSettings settings = given;
  if (settings.caller == nullptr) settings.caller = settings::CallerCheck::current();
  const std::size_t n = sym.n, nnz = sym.nnz;
  // Whether the input has the analysed layout, so that the structure check
  // can ride on the gather (see gather_checked).
  const bool same_layout = a.n == n && a.values.size() == nnz && a.col_ptr.size() == n + 1 && a.row_idx.size() == nnz &&
                           n <= MAX_INDEX && nnz <= MAX_INDEX && sym.col_ptr.size() == n + 1 &&
                           sym.row_idx.size() == nnz;
  Result<KluFactors<T>> f = sym.factors_in_parallel(settings) ? factor_pooled(sym, a, settings, same_layout)
                                                              : factor_sequential(sym, a, settings, same_layout);
  // The blocks look at the limit as they grow, each run of blocks on its
  // own; the whole factor is held to it here.
  if (f && settings.fill_limit != 0 && f->l_rows.size() + f->u_rows.size() > settings.fill_limit)
    return fail(fill_limit_error(settings.fill_limit));
  return f;
}

// One factor part for export.
template <Scalar T>
FactorCsc<T> factor_csc(std::size_t n, std::span<const std::size_t> ptr, std::span<const std::uint32_t> rows,
                        std::span<const T> vals, DiagonalRule<T> rule) {
  using Kind = typename DiagonalRule<T>::Kind;
  // The length test comes first, so that ptr[n] is read only when it exists.
  if (ptr.size() < n + 1 || ptr[n] > rows.size() || ptr[n] > vals.size() ||
      (rule.kind == Kind::Pivots && rule.pivots.size() < n))
    broken("klu: factor part arrays shorter than their column pointers");
  FactorCsc<T> out;
  out.n = n;
  out.indptr.reserve(n + 1);
  out.indptr.push_back(0);
  // The diagonal adds at most one entry per column, so n more than the stored values is enough.
  const std::size_t room = n + vals.size();
  out.indices.reserve(room);
  out.data.reserve(room);
  Vec<std::pair<std::size_t, T>> col;
  for (std::size_t j = 0; j < n; ++j) {
    col.clear();
    for (std::size_t k = ptr[j]; k < ptr[j + 1]; ++k) col.emplace_back(static_cast<std::size_t>(rows[k]), vals[k]);
    if (rule.kind == Kind::Unit) col.emplace_back(j, one<T>());
    if (rule.kind == Kind::Pivots) col.emplace_back(j, rule.pivots[j]);
    // The diagonal was appended last and must move to its place: in column 1 of L, stored rows 3,
    // 2 plus the unit 1 become 1, 2, 3.
    std::sort(col.begin(), col.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [r, v] : col) {
      out.indices.push_back(r);
      out.data.push_back(v);
    }
    // A column without entries repeats the previous offset.
    out.indptr.push_back(out.indices.size());
  }
  return out;
}

// The header only declares these templates, so each scalar type needs its instantiation here to
// link.
#define TOVIK_KLU_FACTOR(T)                                                                                            \
  template Result<KluFactors<T>> factor_impl<T>(const KluSymbolic&, const CscRef<T>&, const KluSettings&);             \
  template FactorCsc<T> factor_csc<T>(std::size_t, std::span<const std::size_t>, std::span<const std::uint32_t>,       \
                                      std::span<const T>, DiagonalRule<T>);
TOVIK_FOR_EACH_SCALAR(TOVIK_KLU_FACTOR)
#undef TOVIK_KLU_FACTOR

}  // namespace tovik::numeric::klu
