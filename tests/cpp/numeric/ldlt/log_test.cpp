// The info lines of the LDL^T analysis and factorization.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "factor_helpers.hpp"
#include "logging.hpp"
#include "numeric/ldlt/solver.hpp"

namespace tovik::numeric::ldlt {
namespace {

using namespace testing;

// The lines and the mutex sit behind shared pointers, so a copy of the sink appends to the same
// vector under the same lock as the object it was copied from.
struct Capture final : logging::LogSink {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  void emit(LogLevel, std::string_view m) override {
    std::lock_guard lock(*mu);
    lines->emplace_back(m);
  }
};

TEST(LdltLog, AnalyzeAndFactorLines) {
  Capture cap;
  // The logger gets its own copy of the sink; this pointer keeps the captured lines readable once
  // that sink is reset.
  auto lines = cap.lines;
  const LogLevel old = logging::level();
  logging::set_level(LogLevel::Info);
  logging::set_sink(std::make_unique<Capture>(cap));

  CscMatrix<double> empty;
  empty.col_ptr = {0};
  ASSERT_TRUE(LdltSymbolic::analyze(empty, SolverSettings{}).has_value());
  const auto a = grid<double>(6, 2);
  auto sym = LdltSymbolic::analyze(a, SolverSettings{});
  ASSERT_TRUE(sym.has_value());
  ASSERT_TRUE(sym->factor(a, SolverSettings{}).has_value());

  // Sink and level are put back before the lines are checked, so a failed check below leaves the
  // logging level as it was.
  logging::reset_sink();
  logging::set_level(old);
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0].rfind("ldlt analyze: n=0 nnz(A)=0 ordering=Auto supernodes=0 max_front=0 levels=0 ", 0), 0u)
      << (*lines)[0];
  // A 6 by 6 grid has 36 diagonal entries and 2·6·5 = 60 neighbour pairs, each pair counted once:
  // 96.
  EXPECT_EQ((*lines)[1].rfind("ldlt analyze: n=36 nnz(A)=96 ordering=", 0), 0u) << (*lines)[1];
  EXPECT_NE((*lines)[1].find(" (requested Auto) supernodes="), std::string::npos) << (*lines)[1];
  EXPECT_EQ((*lines)[2].rfind("ldlt factor: LeftLooking n=36 nnz(A)=96 ", 0), 0u) << (*lines)[2];
  EXPECT_NE((*lines)[2].find(" pivots2x2=0"), std::string::npos);
  EXPECT_NE((*lines)[2].find(" factor="), std::string::npos);
  EXPECT_EQ((*lines)[2].find("solve-layout"), std::string::npos);
}

}  // namespace
}  // namespace tovik::numeric::ldlt
