#pragma once
// Products A x summed exactly enough for the residual that judges an answer.
//
// A residual b - A x summed term by term in T carries a rounding error of up
// to about k u (|b| + |A| |x|)_i in a row of k terms (u the unit roundoff of
// T): on a row of many small terms beside a large one the computed residual
// can be 0 where the true one is far above the bound, or large where the
// true one is 0. Every residual the measures read has its products replaced
// here by sums rounded once from an accurate value, so that b - A x then
// carries an error of a few u of the row's terms, far below the bound:
// - single types: every row, each product exact in double and the sums in
//   double (their rounding lies some 2^29 below single's);
// - double types: the rows of at least sharp_terms<T>() products, summed in
//   double-double (error-free products and sums); shorter rows round at most
//   2^-46 of their terms, 1/64 of the double bound.

#include <cmath>
#include <cstddef>
#include <span>

#include "memory.hpp"
#include "numeric/refine/operator.hpp"
#include "scalar.hpp"

namespace tovik::numeric::refine {

// The rows of an operator whose plain sums are replaced (double types), with
// their entries: row rows[s]'s at [ptr[s], ptr[s + 1]) of `at` (the entry's
// place in the operator's stored values) and `col` (the entry of x it
// multiplies).
struct SharpRows {
  Vec<std::size_t> rows;  // increasing
  Vec<std::size_t> ptr;
  Vec<std::size_t> at, col;
};

// The fewest products of a row summed sharply in double: (k + 1) u stays at
// 2^-46 below it, and a complex product brings two terms to each part.
template <Scalar T>
constexpr std::size_t sharp_terms() {
  return is_complex_v<T> ? 64 : 128;
}

// Whether T sums every row of its products in double (the single types).
template <Scalar T>
constexpr bool sharp_everywhere() {
  return !std::is_same_v<WideOf<T>, T>;
}

// A real sum kept as hi + lo in double-double: each product split exactly
// into its rounded value and its error (Dekker's product, with no fused
// multiply-add), each addition into its sum and its error (Knuth's). The
// plain sum rides along for a row whose terms leave the range, where the
// error terms are not finite.
class TwoSums {
 public:
  // a b added exactly but for the rounding of lo.
  void add_product(double a, double b) {
    const double p = a * b;
    plain_ += p;
    const double s = hi_ + p;
    const double z = s - hi_;
    lo_ += ((hi_ - (s - z)) + (p - z)) + product_error(a, b, p);
    hi_ = s;
  }
  double value() const {
    const double v = hi_ + lo_;
    return std::isfinite(v) ? v : plain_;
  }

 private:
  // a b - p for p = a b rounded: exact where the halves of a and b stay in
  // the range (beyond 2^995 the split overflows; such a product is at the top
  // of the range, where the residual is formed at another scale anyway).
  static double product_error(double a, double b, double p) {
    constexpr double split = 134217729.0;  // 2^27 + 1
    constexpr double top = 0x1p995;
    if (!(std::fabs(a) < top && std::fabs(b) < top)) return 0.0;
    const double ca = split * a, ah = ca - (ca - a), al = a - ah;
    const double cb = split * b, bh = cb - (cb - b), bl = b - bh;
    return ((ah * bh - p) + ah * bl + al * bh) + al * bl;
  }
  double hi_ = 0.0, lo_ = 0.0, plain_ = 0.0;
};

// A sum of products a x of T (double or complex double) in TwoSums, a part
// each.
template <Scalar T>
class SharpSum {
 public:
  void add_product(const T& a, const T& x) {
    if constexpr (is_complex_v<T>) {
      re_.add_product(a.re, x.re);
      re_.add_product(-a.im, x.im);
      im_.add_product(a.re, x.im);
      im_.add_product(a.im, x.re);
    } else {
      re_.add_product(a, x);
    }
  }
  T value() const {
    if constexpr (is_complex_v<T>)
      return T(re_.value(), im_.value());
    else
      return re_.value();
  }

 private:
  TwoSums re_, im_;
};

// The sharp rows of op: empty for the single types, which take every row.
template <Scalar T>
SharpRows sharp_rows(const RefineOperator<T>& op);

// Scratch of the sharp sums, kept by the caller.
template <Scalar T>
struct SharpWork {
  Vec<WideOf<T>> x, ax;
};

// The sharp sums (A x)_i rounded once to T: for the single types every row
// (out holds dim() entries), for the double types the rows of s (out holds
// s.rows.size() entries, in their order).
template <Scalar T>
void sharp_sums(const RefineOperator<T>& op, const SharpRows& s, std::span<const T> x, std::span<T> out,
                SharpWork<T>& work);

// The entries sharp_sums gives: dim() or the sharp rows.
template <Scalar T>
std::size_t sharp_count(const RefineOperator<T>& op, const SharpRows& s) {
  return sharp_everywhere<T>() ? op.dim() : s.rows.size();
}

// ax (A x as a plain pass formed it, dim() entries) with its sharp rows
// replaced by their sharp sums.
template <Scalar T>
void sharpen(const RefineOperator<T>& op, const SharpRows& s, std::span<const T> x, std::span<T> ax,
             SharpWork<T>& work);

#define TOVIK_SHARP_EXTERN(T)                                                                                       \
  extern template SharpRows sharp_rows<T>(const RefineOperator<T>&);                                                \
  extern template void sharp_sums<T>(const RefineOperator<T>&, const SharpRows&, std::span<const T>, std::span<T>, \
                                     SharpWork<T>&);                                                                \
  extern template void sharpen<T>(const RefineOperator<T>&, const SharpRows&, std::span<const T>, std::span<T>,    \
                                  SharpWork<T>&);
TOVIK_FOR_EACH_SCALAR(TOVIK_SHARP_EXTERN)
#undef TOVIK_SHARP_EXTERN

}  // namespace tovik::numeric::refine
