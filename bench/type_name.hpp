#pragma once
// The short names the benchmark programs print for the four scalar types.

#include <type_traits>

#include "scalar.hpp"

namespace bench {

template <class T>
constexpr const char* type_name() {
  if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else if constexpr (std::is_same_v<T, tovik::cplx<float>>) {
    return "c64";
  } else {
    return "c128";
  }
}

}  // namespace bench
