#pragma once
// The folder of the repository's test matrices (tests/data), given by CMake:
// the tests find it wherever the build and the working directory are.

#include <string>

namespace test_data {

inline std::string matrices_dir() { return TOVIK_TEST_DATA_DIR; }

}  // namespace test_data
