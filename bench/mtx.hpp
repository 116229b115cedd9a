/*
 * Turns Matrix Market files or generated grid Laplacians into zero-based coordinate lists, and
 * packs such lists into compressed columns. The reader works strictly forward through header, size
 * line and entries, stops at the first fault by throwing, and expands symmetric storage as it
 * goes. The compression step then sorts the entries and adds up duplicates. In both forms an empty
 * imaginary array is the sign of a real matrix.
 */
#pragma once
// A small Matrix Market reader and grid generators for the benchmark programs.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A square sparse matrix in coordinate form, every stored entry listed once
// (symmetric files are expanded to both triangles).
struct Coo {
  std::string name;
  std::int64_t n = 0;
  std::vector<std::int64_t> rows, cols;
  // When im is filled it runs parallel to re, one element for each entry.
  std::vector<double> re, im;  // im empty for real and pattern files
  bool symmetric_file = false;
};

namespace detail {

// Splits a line into blank-separated tokens.
inline std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    // Trailing blanks end up here too, so a blank line gives an empty list, which next_data in
    // read_mtx relies on to skip it.
    if (at == line.size()) return out;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    // The tokens are views into the caller's buffer and are valid only while that buffer is
    // unchanged.
    out.push_back(line.substr(at, end - at));
    at = end;
  }
}

inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A whole token as a non-negative integer, or nullopt (sign, junk, overflow).
inline std::optional<std::int64_t> whole_int(std::string_view t) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars succeeds on a numeric prefix, so "12x" is caught only by comparing end with the
  // token's end. It also accepts a leading minus, hence the test on v.
  if (ec != std::errc() || end != t.data() + t.size() || v < 0) return std::nullopt;
  return v;
}

// Follows from_chars, not strtod: a leading plus is refused, "1.0D0" fails because parsing stops
// at the D, and "1e400" fails as out of range, while "inf" and "nan" are accepted.
inline std::optional<double> whole_double(std::string_view t) {
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace detail

// Largest order the reader accepts: the benchmarks order with 32-bit indices.
inline constexpr std::int64_t kMaxMtxOrder = 2147483647;

// Reads a coordinate Matrix Market file. Every fault (header, size line,
// entry count, each index and value) throws std::runtime_error with the text
// "<path>:<line>: <what>".
inline Coo read_mtx(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::size_t line_no = 0;
  // Captures line_no by reference, so the message carries the line reached at the time of the
  // call. It only builds the exception; the caller has to throw it.
  auto fail = [&](const std::string& what) -> std::runtime_error {
    return std::runtime_error(path + ":" + std::to_string(line_no) + ": " + what);
  };
  std::string line;

  // Header: %%MatrixMarket matrix coordinate <field> <symmetry>.
  ++line_no;
  if (!std::getline(in, line)) throw fail("empty file, expected a %%MatrixMarket header");
  const auto head = detail::tokens(line);
  if (head.size() != 5 || detail::lowered(head[0]) != "%%matrixmarket")
    throw fail("expected the header '%%MatrixMarket matrix coordinate <field> <symmetry>'");
  if (detail::lowered(head[1]) != "matrix" || detail::lowered(head[2]) != "coordinate")
    throw fail("only 'matrix coordinate' files are read, got '" + std::string(head[1]) + " " + std::string(head[2]) +
               "'");
  // These are owned copies. The views in head die when next_data reads the next line into the same
  // buffer, but field and symmetry are still needed for later messages.
  const std::string field = detail::lowered(head[3]), symmetry = detail::lowered(head[4]);
  if (field != "real" && field != "double" && field != "integer" && field != "complex" && field != "pattern")
    throw fail("unknown field '" + std::string(head[3]) + "' (real, integer, complex or pattern)");
  if (symmetry != "general" && symmetry != "symmetric" && symmetry != "skew-symmetric" && symmetry != "hermitian")
    throw fail("unknown symmetry '" + std::string(head[4]) + "' (general, symmetric, skew-symmetric or hermitian)");
  const bool complex = field == "complex", pattern = field == "pattern";
  const bool skew = symmetry == "skew-symmetric", herm = symmetry == "hermitian";
  const bool sym = symmetry != "general";
  if (herm && !complex) throw fail("a hermitian file must be complex");
  if (pattern && (skew || herm)) throw fail("a pattern file cannot be " + symmetry);

  // The next line that is neither blank nor a comment.
  auto next_data = [&](std::vector<std::string_view>& t) {
    // Each read overwrites line and so invalidates the tokens of the previous call. At the end of
    // the input line_no is not advanced, so a message about a truncated file names the last line
    // read.
    while (std::getline(in, line)) {
      ++line_no;
      t = detail::tokens(line);
      if (!t.empty() && t[0][0] != '%') return true;
    }
    return false;
  };

  std::vector<std::string_view> t;
  if (!next_data(t)) throw fail("no size line after the header");
  if (t.size() != 3) throw fail("the size line must hold three integers: rows, columns, entries");
  const auto nr = detail::whole_int(t[0]), nc = detail::whole_int(t[1]), nnz = detail::whole_int(t[2]);
  if (!nr || !nc || !nnz) throw fail("the size line must hold three non-negative integers");
  if (*nr != *nc) throw fail("matrix is not square (" + std::to_string(*nr) + " x " + std::to_string(*nc) + ")");
  const std::int64_t n = *nr;
  if (n > kMaxMtxOrder)
    throw fail("order " + std::to_string(n) + " exceeds the reader's limit of " + std::to_string(kMaxMtxOrder));
  // At most one entry per position of the stored part.
  const unsigned __int128 positions =
      sym ? static_cast<unsigned __int128>(n) * (n + 1) / 2 : static_cast<unsigned __int128>(n) * n;
  // For n = 3 the limit is 6 entries in a symmetric file and 9 in a general one. Only the count is
  // checked, so repeated positions can still pass; to_csc sums them.
  if (static_cast<unsigned __int128>(*nnz) > positions)
    throw fail(std::to_string(*nnz) + " entries do not fit in the stored part of an order-" + std::to_string(n) +
               " matrix");

  Coo m;
  auto slash = path.find_last_of('/');
  m.name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  m.n = n;
  m.symmetric_file = sym;
  const std::size_t values = pattern ? 0 : complex ? 2 : 1;
  for (std::int64_t e = 0; e < *nnz; ++e) {
    if (!next_data(t))
      throw fail("the file ends after " + std::to_string(e) + " of " + std::to_string(*nnz) + " entries");
    if (t.size() != 2 + values)
      throw fail("an entry must hold " + std::to_string(2 + values) + " fields, got " + std::to_string(t.size()));
    const auto i1 = detail::whole_int(t[0]), j1 = detail::whole_int(t[1]);
    if (!i1 || !j1 || *i1 < 1 || *i1 > n || *j1 < 1 || *j1 > n)
      throw fail("index (" + std::string(t[0]) + ", " + std::string(t[1]) + ") outside 1.." + std::to_string(n));
    const std::int64_t i = *i1 - 1, j = *j1 - 1;
    // Only the lower triangle may be stored. An upper entry would be mirrored onto the lower one
    // and counted twice if both were listed.
    if (sym && i < j) throw fail("entry above the diagonal in a " + symmetry + " file");
    if (skew && i == j) throw fail("diagonal entry in a skew-symmetric file");
    double a = 1.0, b = 0.0;
    if (values >= 1) {
      const auto v = detail::whole_double(t[2]);
      if (!v) throw fail("value '" + std::string(t[2]) + "' is not a number");
      a = *v;
    }
    if (values == 2) {
      const auto v = detail::whole_double(t[3]);
      if (!v) throw fail("value '" + std::string(t[3]) + "' is not a number");
      b = *v;
    }
    m.rows.push_back(i), m.cols.push_back(j), m.re.push_back(a);
    if (complex) m.im.push_back(b);
    // Diagonal entries are not mirrored, since a second copy would be summed by to_csc and double
    // the diagonal.
    if (sym && i != j) {
      const double s = skew ? -1.0 : 1.0;
      m.rows.push_back(j), m.cols.push_back(i), m.re.push_back(s * a);
      // With 2+3i stored at (2,1), the mirrored entry at (1,2) is 2+3i for symmetric, -2-3i for
      // skew-symmetric and 2-3i for hermitian.
      if (complex) m.im.push_back(herm ? -b : s * b);
    }
  }
  // Blank lines and comments after the last entry are skipped by next_data and do not count as
  // extra entries.
  if (next_data(t)) throw fail("more entries than the " + std::to_string(*nnz) + " of the size line");
  return m;
}

// The 5-point (2D) or 7-point (3D) Laplacian on a k^d grid.
inline Coo grid_laplacian(int dims, std::int64_t k) {
  Coo m;
  m.name = (dims == 2 ? "grid2d_" : "grid3d_") + std::to_string(k);
  const std::int64_t nz = dims == 3 ? k : 1;
  m.n = k * k * nz;
  // x runs fastest, then y, then z. With k = 3, the point (1, 2, 0) gets index (0 * 3 + 2) * 3 + 1
  // = 7.
  auto id = [&](std::int64_t x, std::int64_t y, std::int64_t z) { return (z * k + y) * k + x; };
  for (std::int64_t z = 0; z < nz; ++z)
    for (std::int64_t y = 0; y < k; ++y)
      for (std::int64_t x = 0; x < k; ++x) {
        const std::int64_t c = id(x, y, z);
        // Each point writes its own column, so a coupling is listed once from either end and both
        // triangles are filled without any mirroring.
        auto add = [&](std::int64_t r, double v) { m.rows.push_back(r), m.cols.push_back(c), m.re.push_back(v); };
        // The diagonal stays at 4 or 6 on the boundary as well, where fewer neighbours exist, so
        // those columns have a positive sum while interior ones sum to 0.
        add(c, 2.0 * dims);
        if (x > 0) add(id(x - 1, y, z), -1);
        if (x + 1 < k) add(id(x + 1, y, z), -1);
        if (y > 0) add(id(x, y - 1, z), -1);
        if (y + 1 < k) add(id(x, y + 1, z), -1);
        if (dims == 3 && z > 0) add(id(x, y, z - 1), -1);
        if (dims == 3 && z + 1 < nz) add(id(x, y, z + 1), -1);
      }
  return m;
}

// Compressed sparse column arrays of a Coo (duplicates summed, rows sorted).
struct Csc {
  std::int64_t n = 0;
  std::vector<std::int64_t> col_ptr, row_idx;
  std::vector<double> re, im;
};

inline Csc to_csc(const Coo& m) {
  const std::size_t nnz = m.rows.size();
  std::vector<std::size_t> order(nnz);
  for (std::size_t e = 0; e < nnz; ++e) order[e] = e;
  // Sorting by column and then row puts duplicates next to each other, which the merge below
  // needs.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return m.cols[a] != m.cols[b] ? m.cols[a] < m.cols[b] : m.rows[a] < m.rows[b];
  });
  Csc c;
  c.n = m.n;
  c.col_ptr.assign(m.n + 1, 0);
  const bool cplx = !m.im.empty();
  for (std::size_t t = 0; t < nnz; ++t) {
    std::size_t e = order[t];
    // Comparing with the direct predecessor in sorted order is enough for longer runs: three equal
    // positions all fold into the one entry at the back. A merged entry skips the column count
    // below.
    if (!c.row_idx.empty() && t > 0 && m.cols[order[t - 1]] == m.cols[e] && m.rows[order[t - 1]] == m.rows[e]) {
      c.re.back() += m.re[e];
      if (cplx) c.im.back() += m.im[e];
      continue;
    }
    c.row_idx.push_back(m.rows[e]);
    c.re.push_back(m.re[e]);
    if (cplx) c.im.push_back(m.im[e]);
    // Counts go one slot to the right so that the running sum turns them into column starts.
    // Counts 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5; the empty column gets two
    // equal pointers.
    c.col_ptr[m.cols[e] + 1]++;
  }
  for (std::int64_t j = 0; j < m.n; ++j) c.col_ptr[j + 1] += c.col_ptr[j];
  return c;
}

}  // namespace bench
