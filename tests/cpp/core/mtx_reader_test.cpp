// The benchmarks' Matrix Market reader: what users run on their own files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../../bench/mtx.hpp"

namespace {

// The process id in the name keeps test programs running side by side apart. The temporary stream
// closes at the end of its statement, so the file is complete when the path is returned.
std::string write_file(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / ("tovik_mtx_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(path) << text;
  return path.string();
}

// Gives the reader's message for a bad file, or "no error" if it was accepted. Only runtime_error
// is caught; another exception type would escape and fail the test.
std::string error_of(const std::string& text) {
  const std::string path = write_file("bad.mtx", text);
  std::string what;
  try {
    bench::read_mtx(path);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  // Removed before the text is cut, as the path string itself is still needed for its length.
  std::filesystem::remove(path);
  // Without the path prefix: "<line>: <message>".
  return what.empty() ? "no error" : what.substr(path.size() + 1);
}

TEST(MtxReader, ReadsGeneralSymmetricAndComplexFiles) {
  const std::string path = write_file("ok.mtx",
                                      "%%MatrixMarket matrix coordinate real symmetric\n"
                                      "% a comment\n"
                                      "\n"
                                      "3 3 3\n"
                                      "1 1 4.0\n"
                                      "3 1 -1.5\n"
                                      "3 3 2\n");
  const bench::Coo m = bench::read_mtx(path);
  std::filesystem::remove(path);
  EXPECT_EQ(m.n, 3);
  // Indices become zero-based, and the entry (3, 1) is stored a second time as (1, 3). Diagonal
  // entries are not doubled, so three lines give four entries.
  EXPECT_EQ(m.rows, (std::vector<std::int64_t>{0, 2, 0, 2}));
  EXPECT_EQ(m.cols, (std::vector<std::int64_t>{0, 0, 2, 2}));
  EXPECT_EQ(m.re, (std::vector<double>{4.0, -1.5, -1.5, 2.0}));

  const std::string cpath = write_file("c.mtx",
                                       "%%MatrixMarket matrix coordinate complex hermitian\n"
                                       "2 2 2\n1 1 1 0\n2 1 3 4\n");
  const bench::Coo c = bench::read_mtx(cpath);
  std::filesystem::remove(cpath);
  // The mirrored entry of a Hermitian file is conjugated: 3 + 4i below the diagonal becomes 3 - 4i
  // above it.
  EXPECT_EQ(c.im, (std::vector<double>{0, 4, -4}));
}

TEST(MtxReader, RefusesMalformedFilesWithTheLine) {
  const std::string head = "%%MatrixMarket matrix coordinate real general\n";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "1: empty file, expected a %%MatrixMarket header"},
      {"3 3 1\n1 1 1\n", "1: expected the header '%%MatrixMarket matrix coordinate <field> <symmetry>'"},
      {"%%MatrixMarket matrix array real general\n3 3\n",
       "1: only 'matrix coordinate' files are read, got 'matrix array'"},
      {"%%MatrixMarket matrix coordinate quaternion general\n",
       "1: unknown field 'quaternion' (real, integer, complex or pattern)"},
      {head, "1: no size line after the header"},
      {head + "% only comments\n", "2: no size line after the header"},
      {head + "3 3\n", "2: the size line must hold three integers: rows, columns, entries"},
      {head + "-3 -3 1\n1 1 1\n", "2: the size line must hold three non-negative integers"},
      {head + "3 3 x\n", "2: the size line must hold three non-negative integers"},
      {head + "3 4 1\n", "2: matrix is not square (3 x 4)"},
      {head + "99999999999999999999 99999999999999999999 1\n",
       "2: the size line must hold three non-negative integers"},
      {head + "4000000000 4000000000 0\n", "2: order 4000000000 exceeds the reader's limit of 2147483647"},
      {head + "2 2 5\n", "2: 5 entries do not fit in the stored part of an order-2 matrix"},
      {head + "2 2 2\n1 1 1\n", "3: the file ends after 1 of 2 entries"},
      {head + "2 2 1\n0 1 1\n", "3: index (0, 1) outside 1..2"},
      {head + "2 2 1\n1 3 1\n", "3: index (1, 3) outside 1..2"},
      {head + "2 2 1\n-1 1 1\n", "3: index (-1, 1) outside 1..2"},
      {head + "2 2 1\n1 1\n", "3: an entry must hold 3 fields, got 2"},
      {head + "2 2 1\n1 1 abc\n", "3: value 'abc' is not a number"},
      {head + "2 2 1\n1 1 1\n2 2 1\n", "4: more entries than the 1 of the size line"},
      {"%%MatrixMarket matrix coordinate real symmetric\n2 2 1\n1 2 1\n",
       "3: entry above the diagonal in a symmetric file"},
      {"%%MatrixMarket matrix coordinate real skew-symmetric\n2 2 1\n1 1 1\n",
       "3: diagonal entry in a skew-symmetric file"},
  };
  // Impossible sizes are refused at the size line: 5 entries cannot fit the 4 places of an order-2
  // matrix, though no entry follows. A number too long for 64 bits, like the one of twenty nines,
  // gets the same message as text that is no number. A file that ends early is reported at its
  // last line.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

}  // namespace
