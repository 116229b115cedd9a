#pragma once
// Fixtures of the direct-driver and refinement tests: KLU handles over the
// circuit-like matrices of the KLU tests, random right-hand sides, and a log
// sink that keeps the messages it receives.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "../klu/helpers.hpp"
#include "log_capture.hpp"
#include "logging.hpp"
#include "numeric/klu/solver.hpp"
#include "scalar_types.hpp"

namespace direct_test {

using namespace klu_test;
using tovik::Vec;
using tovik::numeric::KluSettings;
using tovik::numeric::klu::KluSolver;
using tovik::numeric::klu::KluSymbolic;
using tovik_test::ScalarTypes;

template <Scalar T>
KluSolver<T> klu_factor(const GeneralCsc<T>& a, const KluSettings& s = KluSettings{}) {
  auto sym = KluSymbolic::analyze(a, s);
  if (!sym) throw std::runtime_error(sym.error().to_string());
  auto h = sym->factor(a, s);
  if (!h) throw std::runtime_error(h.error().to_string());
  return std::move(*h);
}

template <Scalar T>
std::vector<T> random_rhs(std::size_t len, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<T> b(len);
  for (auto& v : b) v = from_c<T>(C(u(rng), u(rng)));
  return b;
}

template <Scalar T>
std::vector<T> column(std::span<const T> v, std::size_t n, std::size_t c) {
  return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(c * n),
                        v.begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
}

using tovik_test::CapturedLog;

}  // namespace direct_test
