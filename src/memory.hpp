#pragma once
// Library buffers go through mimalloc; the process's malloc and operator new
// stay untouched.

#include <mimalloc.h>

#include <cstddef>
#include <vector>

namespace tovik {

template <class T>
using Vec = std::vector<T, mi_stl_allocator<T>>;

namespace memory {

// Returns free memory to the operating system; called after analyses,
// factorizations and memory plans, and when a factor handle is dropped.
void collect();

// A buffer of n values allocated with mi_malloc, to be handed over to an owner
// (a NumPy array) that frees it with mi_free. Returns nullptr for n == 0 or on
// failure.
template <class T>
T* alloc_buffer(std::size_t n) {
  if (n == 0) return nullptr;
  return static_cast<T*>(mi_mallocn(n, sizeof(T)));
}
inline void free_buffer(void* p) { mi_free(p); }

}  // namespace memory
}  // namespace tovik
