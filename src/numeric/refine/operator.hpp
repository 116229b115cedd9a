#pragma once
// The matrix as refinement and its measure see it (RefineOperator): its
// products with and without magnitudes, its row scales and exponents, and
// the passes of the block measure; with the operators of the unsymmetric
// matrix, of its transpose and of the lower-stored symmetric matrix.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "error.hpp"
#include "memory.hpp"
#include "scalar.hpp"
#include "sparse/csc.hpp"
#include "sparse/general.hpp"

namespace tovik::numeric::refine {

struct RowScales;
struct SharpRows;

// What apply_both_ready calls as rows of its products complete.
struct RowsReady {
  void* obj;
  void (*call)(void*, std::size_t, std::size_t);
  void operator()(std::size_t r0, std::size_t r1) const { call(obj, r0, r1); }
};

// A product apply_both_spread keeps to add later: its row, a_ij x_j and
// |a_ij| |x_j|.
template <Scalar T>
struct LaterProduct {
  std::size_t row;
  T ax;
  double abs_ax;
};

// Scratch of apply_both_spread, kept by the caller so that calls after the
// first allocate nothing.
template <Scalar T>
struct SpreadWork {
  Vec<std::size_t> starts;          // each range's first column, then n
  Vec<Vec<LaterProduct<T>>> later;  // per range, its products into rows an earlier range holds
};

// What refinement needs of a matrix. Read-only, shareable across threads.
template <Scalar T>
class RefineOperator {
 public:
  virtual ~RefineOperator() = default;
  virtual std::size_t dim() const = 0;
  // y = A x; x and y hold dim() entries.
  virtual void apply(std::span<const T> x, std::span<T> y) const = 0;
  // y = |A| |x| in double, magnitudes as quick_modulus() gives them.
  virtual void apply_abs(std::span<const T> x, std::span<double> y) const = 0;
  // Both products at once, each with the values apply and apply_abs give.
  virtual void apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const {
    apply(x, y);
    apply_abs(x, y_abs);
  }
  // y = A x in double precision: the entries of A widened exactly, the
  // products and sums in WideOf<T> (for the double types, apply itself).
  virtual void apply_wide(std::span<const WideOf<T>> x, std::span<WideOf<T>> y) const = 0;
  // apply_wide of g columns at once (interleaved: entry c of column j at
  // c g + j), each sum in apply_wide's order (so the bits of its).
  virtual void apply_wide_group(std::span<const WideOf<T>> x, std::size_t g, std::span<WideOf<T>> y) const;
  // The largest binary exponent of a product a_ij x_j in A x: ilogb of
  // the larger part of each, summed (so within a factor 4 of the product's
  // modulus, and never overflowing); INT_MIN when every product is zero.
  virtual int product_exponent(std::span<const T> x) const = 0;
  // y = |A| v for a vector v of doubles, in double.
  virtual void apply_abs_real(std::span<const double> v, std::span<double> y) const = 0;
  // The largest magnitude of each column of A (0 for an empty column).
  virtual void column_maxima(std::span<double> m) const = 0;
  // The residual of x row by row, each row at its own scale: r_i = 2^-e_i
  // (b_i - (A x)_i) and abs_ax_i = 2^-e_i (|A| |x|)_i, e_i = row_exp[i] the
  // largest binary exponent among the row's products a_ij x_j and b_i (0
  // for a row with none). Each product is formed from its factors'
  // mantissas and scaled once, so a row whose products lie far below (or
  // above) the normal range keeps its digits; only terms negligible against
  // their row are lost. x is finite; all spans hold dim() entries.
  virtual void residual_by_rows(std::span<const T> b, std::span<const T> x, std::span<T> r, std::span<double> abs_ax,
                                std::span<int> row_exp) const = 0;
  // The smallest binary exponent (of the larger part) of a nonzero entry;
  // INT_MAX when there is none.
  virtual int entry_exponent_min() const = 0;
  // The stored entries (the cost of one pass over the matrix).
  virtual std::size_t stored() const = 0;
  // Fills the row scales of the operator (see row_scales), each sum in the
  // order apply_abs_real takes it, in one or two passes over the matrix.
  virtual void scales_into(RowScales& s) const = 0;
  // The rows holding at least `terms` products (mirrored entries counted),
  // with their entries (see SharpRows): none where no row is that long.
  virtual void sharp_rows_into(SharpRows& s, std::size_t terms) const = 0;
  // The stored values, as SharpRows counts their places.
  virtual std::span<const T> stored_values() const = 0;
  // Both products for g columns at once (1 <= g <= kMeasureGroup), one pass
  // over the matrix: x[c g + j] is entry c of column j, xm[c g + j] its
  // modulus, and y[i g + j] = (A x_j)_i, y_abs[i g + j] = (|A| |x_j|)_i, each
  // sum in the order apply and apply_abs take it (so the bits of theirs).
  // Only the rows [r0, r1) are formed where rows_apart(); else every row
  // (r0 = 0, r1 = dim()).
  virtual void apply_both_group(std::span<const T> x, std::span<const double> xm, std::size_t g, std::size_t r0,
                                std::size_t r1, std::span<T> y, std::span<double> y_abs) const = 0;
  // Whether each row of the products can be formed on its own (a row of the
  // operator is a stored column), so that rows split among threads.
  virtual bool rows_apart() const { return false; }
  // apply_both_group of one column (every row) with its pass spread over
  // `ranges` ranges of columns on the threads of the current pool, with the
  // same bits; first_col holds the rows' first columns (RowScales::first_col).
  // Without them (empty), and here, on the calling thread.
  virtual void apply_both_spread(std::span<const T> x, std::span<const double> xm, std::size_t /*ranges*/,
                                 std::span<const std::uint32_t> /*first_col*/, std::span<T> y, std::span<double> y_abs,
                                 SpreadWork<T>& /*work*/) const {
    apply_both_group(x, xm, 1, 0, dim(), y, y_abs);
  }
  // The first column holding each row (n for none) into f, where the
  // operator is column-stored and n below 2^32; else f is left empty.
  virtual void first_columns_into(Vec<std::uint32_t>& f) const { f.clear(); }
  // Whether apply_both_ready serves these row scales (made by scales_into).
  virtual bool has_ready_pass(const RowScales&) const { return false; }
  // The products of apply_both_group for g columns read where they lie
  // (column j from cols[j], dim() entries), in the same layout and with the
  // same bits, y and y_abs holding zeros on entry; for a complex T their
  // moduli from xm (interleaved as apply_both_group takes them), for a real
  // one taken as each entry is reached (xm unread). Rows are handed over as
  // they become complete: ready(r0, r1) for consecutive ranges covering
  // [0, dim()) in order, while the rows are still in cache; the caller may
  // read and overwrite them there. Only where has_ready_pass(s).
  virtual void apply_both_ready(std::span<const T* const>, std::span<const double>, const RowScales&, std::span<T>,
                                std::span<double>, RowsReady) const {
    internal_failure("apply_both_ready: the operator has no ready pass");
  }
  // apply_both_ready of one column of doubles with its two products side by
  // side, (A x)_i at pairs[2 i] and (|A| |x|)_i at pairs[2 i + 1] (2 dim()
  // entries, zeros on entry): one line of memory per row instead of two, and
  // one vector addition for both. The same bits. Only where has_ready_pass(s)
  // and T is double.
  virtual void apply_both_ready_paired(const T*, const RowScales&, std::span<double>, RowsReady) const {
    internal_failure("apply_both_ready_paired: the operator has no ready pass");
  }
};

// The most columns apply_both_group takes at once.
inline constexpr std::size_t kMeasureGroup = 8;

// The unsymmetric matrix as a refinement operator. A view: the matrix must
// outlive it.
template <Scalar T>
class GeneralRefineOperator final : public RefineOperator<T> {
 public:
  explicit GeneralRefineOperator(const GeneralCsc<T>& a) : a_(&a) {}
  std::size_t dim() const override { return a_->n; }
  void apply(std::span<const T> x, std::span<T> y) const override;
  void apply_abs(std::span<const T> x, std::span<double> y) const override;
  // One pass over the matrix for both.
  void apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const override;
  void apply_wide(std::span<const WideOf<T>> x, std::span<WideOf<T>> y) const override;
  void apply_wide_group(std::span<const WideOf<T>> x, std::size_t g, std::span<WideOf<T>> y) const override;
  int product_exponent(std::span<const T> x) const override;
  void apply_abs_real(std::span<const double> v, std::span<double> y) const override;
  void column_maxima(std::span<double> m) const override;
  void residual_by_rows(std::span<const T> b, std::span<const T> x, std::span<T> r, std::span<double> abs_ax,
                        std::span<int> row_exp) const override;
  int entry_exponent_min() const override;
  std::size_t stored() const override { return a_->values.size(); }
  void scales_into(RowScales& s) const override;
  void sharp_rows_into(SharpRows& s, std::size_t terms) const override;
  std::span<const T> stored_values() const override { return a_->values; }
  void apply_both_group(std::span<const T> x, std::span<const double> xm, std::size_t g, std::size_t r0, std::size_t r1,
                        std::span<T> y, std::span<double> y_abs) const override;
  // Each row's sum is taken by the range holding its first column; the
  // products later ranges add to it are kept and added after, range after
  // range, so every sum keeps the column order.
  void apply_both_spread(std::span<const T> x, std::span<const double> xm, std::size_t ranges,
                         std::span<const std::uint32_t> first_col, std::span<T> y, std::span<double> y_abs,
                         SpreadWork<T>& work) const override;
  void first_columns_into(Vec<std::uint32_t>& f) const override;
  bool has_ready_pass(const RowScales& s) const override;
  void apply_both_ready(std::span<const T* const> cols, std::span<const double> xm, const RowScales& s, std::span<T> y,
                        std::span<double> y_abs, RowsReady ready) const override;
  void apply_both_ready_paired(const T* col, const RowScales& s, std::span<double> pairs,
                               RowsReady ready) const override;

 private:
  const GeneralCsc<T>* a_;
};

// The transpose of the unsymmetric matrix (never conjugated), for the
// refinement of transposed solves. A view: the matrix must outlive it.
template <Scalar T>
class TransposeRefineOperator final : public RefineOperator<T> {
 public:
  explicit TransposeRefineOperator(const GeneralCsc<T>& a) : a_(&a) {}
  std::size_t dim() const override { return a_->n; }
  bool rows_apart() const override { return true; }
  void apply(std::span<const T> x, std::span<T> y) const override;
  void apply_abs(std::span<const T> x, std::span<double> y) const override;
  // One pass over the matrix for both.
  void apply_both(std::span<const T> x, std::span<T> y, std::span<double> y_abs) const override;
  void apply_wide(std::span<const WideOf<T>> x, std::span<WideOf<T>> y) const override;
  void apply_wide_group(std::span<const WideOf<T>> x, std::size_t g, std::span<WideOf<T>> y) const override;
  int product_exponent(std::span<const T> x) const override;
  void apply_abs_real(std::span<const double> v, std::span<double> y) const override;
  void column_maxima(std::span<double> m) const override;
  void residual_by_rows(std::span<const T> b, std::span<const T> x, std::span<T> r, std::span<double> abs_ax,
                        std::span<int> row_exp) const override;
  int entry_exponent_min() const override;
  std::size_t stored() const override { return a_->values.size(); }
  void scales_into(RowScales& s) const override;
  void sharp_rows_into(SharpRows& s, std::size_t terms) const override;
  std::span<const T> stored_values() const override { return a_->values; }
  void apply_both_group(std::span<const T> x, std::span<const double> xm, std::size_t g, std::size_t r0, std::size_t r1,
                        std::span<T> y, std::span<double> y_abs) const override;

 private:
  const GeneralCsc<T>* a_;
};

// The lower-stored symmetric (complex symmetric) matrix: the mirrored entries
// are not conjugated. A view: the matrix must outlive it.
template <Scalar T>
class SymmetricRefineOperator final : public RefineOperator<T> {
 public:
  explicit SymmetricRefineOperator(const CscMatrix<T>& a) : a_(&a) {}
  std::size_t dim() const override { return a_->n; }
  void apply(std::span<const T> x, std::span<T> y) const override;
  void apply_abs(std::span<const T> x, std::span<double> y) const override;
  void apply_wide(std::span<const WideOf<T>> x, std::span<WideOf<T>> y) const override;
  void apply_wide_group(std::span<const WideOf<T>> x, std::size_t g, std::span<WideOf<T>> y) const override;
  int product_exponent(std::span<const T> x) const override;
  void apply_abs_real(std::span<const double> v, std::span<double> y) const override;
  void column_maxima(std::span<double> m) const override;
  void residual_by_rows(std::span<const T> b, std::span<const T> x, std::span<T> r, std::span<double> abs_ax,
                        std::span<int> row_exp) const override;
  int entry_exponent_min() const override;
  std::size_t stored() const override { return a_->values.size(); }
  void scales_into(RowScales& s) const override;
  void sharp_rows_into(SharpRows& s, std::size_t terms) const override;
  std::span<const T> stored_values() const override { return a_->values; }
  void apply_both_group(std::span<const T> x, std::span<const double> xm, std::size_t g, std::size_t r0, std::size_t r1,
                        std::span<T> y, std::span<double> y_abs) const override;
  void apply_both_spread(std::span<const T> x, std::span<const double> xm, std::size_t ranges,
                         std::span<const std::uint32_t> first_col, std::span<T> y, std::span<double> y_abs,
                         SpreadWork<T>& work) const override;
  // Here the least of each row's first column and the row itself: its own
  // column's entries are the last its sum takes.
  void first_columns_into(Vec<std::uint32_t>& f) const override;
  // Row c is complete once column c is taken: no table needed.
  bool has_ready_pass(const RowScales&) const override { return true; }
  void apply_both_ready(std::span<const T* const> cols, std::span<const double> xm, const RowScales& s, std::span<T> y,
                        std::span<double> y_abs, RowsReady ready) const override;
  void apply_both_ready_paired(const T* col, const RowScales& s, std::span<double> pairs,
                               RowsReady ready) const override;

 private:
  const CscMatrix<T>* a_;
};

template <Scalar T>
GeneralRefineOperator<T> as_refine_operator(const GeneralCsc<T>& a) {
  return GeneralRefineOperator<T>(a);
}
template <Scalar T>
SymmetricRefineOperator<T> as_refine_operator(const CscMatrix<T>& a) {
  return SymmetricRefineOperator<T>(a);
}
// The operator of transposed solves: A^T, or A itself when symmetric.
template <Scalar T>
TransposeRefineOperator<T> as_transpose_refine_operator(const GeneralCsc<T>& a) {
  return TransposeRefineOperator<T>(a);
}
template <Scalar T>
SymmetricRefineOperator<T> as_transpose_refine_operator(const CscMatrix<T>& a) {
  return SymmetricRefineOperator<T>(a);
}

// ilogb of the larger part of x; INT_MIN for zero.
template <Scalar T>
int part_exponent(T x) {
  const double a = std::max(std::fabs(static_cast<double>(real(x))), std::fabs(static_cast<double>(imag(x))));
  return a > 0.0 ? std::ilogb(a) : std::numeric_limits<int>::min();
}

#define TOVIK_REFINE_OPERATOR_EXTERN(T)             \
  extern template class GeneralRefineOperator<T>;   \
  extern template class TransposeRefineOperator<T>; \
  extern template class SymmetricRefineOperator<T>;
TOVIK_FOR_EACH_SCALAR(TOVIK_REFINE_OPERATOR_EXTERN)
#undef TOVIK_REFINE_OPERATOR_EXTERN

}  // namespace tovik::numeric::refine
