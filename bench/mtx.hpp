#pragma once
// A small Matrix Market reader and grid generators for the benchmark programs.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// A square sparse matrix in coordinate form, every stored entry listed once
// (symmetric files are expanded to both triangles).
struct Coo {
  std::string name;
  std::int64_t n = 0;
  std::vector<std::int64_t> rows, cols;
  std::vector<double> re, im;  // im empty for real and pattern files
  bool symmetric_file = false;
};

inline Coo read_mtx(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string line;
  std::getline(in, line);
  std::string lower = line;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower.rfind("%%matrixmarket matrix coordinate", 0) != 0)
    throw std::runtime_error(path + ": not a coordinate Matrix Market file");
  const bool complex = lower.find("complex") != std::string::npos;
  const bool pattern = lower.find("pattern") != std::string::npos;
  const bool sym = lower.find("symmetric") != std::string::npos || lower.find("hermitian") != std::string::npos;
  const bool skew = lower.find("skew") != std::string::npos;
  while (std::getline(in, line) && (line.empty() || line[0] == '%')) {
  }
  std::int64_t nr = 0, nc = 0, nnz = 0;
  std::istringstream(line) >> nr >> nc >> nnz;
  if (nr != nc) throw std::runtime_error(path + ": matrix is not square");
  Coo m;
  auto slash = path.find_last_of('/');
  m.name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  m.n = nr;
  m.symmetric_file = sym;
  for (std::int64_t e = 0; e < nnz; ++e) {
    std::int64_t i, j;
    double a = 1.0, b = 0.0;
    in >> i >> j;
    if (!pattern) in >> a;
    if (complex) in >> b;
    if (!in) throw std::runtime_error(path + ": truncated");
    --i, --j;
    m.rows.push_back(i), m.cols.push_back(j), m.re.push_back(a);
    if (complex) m.im.push_back(b);
    if (sym && i != j) {
      double s = skew ? -1.0 : 1.0;
      m.rows.push_back(j), m.cols.push_back(i), m.re.push_back(s * a);
      if (complex) m.im.push_back(lower.find("hermitian") != std::string::npos ? -b : s * b);
    }
  }
  return m;
}

// The 5-point (2D) or 7-point (3D) Laplacian on a k^d grid.
inline Coo grid_laplacian(int dims, std::int64_t k) {
  Coo m;
  m.name = (dims == 2 ? "grid2d_" : "grid3d_") + std::to_string(k);
  const std::int64_t nz = dims == 3 ? k : 1;
  m.n = k * k * nz;
  auto id = [&](std::int64_t x, std::int64_t y, std::int64_t z) { return (z * k + y) * k + x; };
  for (std::int64_t z = 0; z < nz; ++z)
    for (std::int64_t y = 0; y < k; ++y)
      for (std::int64_t x = 0; x < k; ++x) {
        const std::int64_t c = id(x, y, z);
        auto add = [&](std::int64_t r, double v) {
          m.rows.push_back(r), m.cols.push_back(c), m.re.push_back(v);
        };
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
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return m.cols[a] != m.cols[b] ? m.cols[a] < m.cols[b] : m.rows[a] < m.rows[b];
  });
  Csc c;
  c.n = m.n;
  c.col_ptr.assign(m.n + 1, 0);
  const bool cplx = !m.im.empty();
  for (std::size_t t = 0; t < nnz; ++t) {
    std::size_t e = order[t];
    if (!c.row_idx.empty() && t > 0 && m.cols[order[t - 1]] == m.cols[e] && m.rows[order[t - 1]] == m.rows[e]) {
      c.re.back() += m.re[e];
      if (cplx) c.im.back() += m.im[e];
      continue;
    }
    c.row_idx.push_back(m.rows[e]);
    c.re.push_back(m.re[e]);
    if (cplx) c.im.push_back(m.im[e]);
    c.col_ptr[m.cols[e] + 1]++;
  }
  for (std::int64_t j = 0; j < m.n; ++j) c.col_ptr[j + 1] += c.col_ptr[j];
  return c;
}

}  // namespace bench
