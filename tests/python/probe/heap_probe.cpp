// A probe preloaded (LD_PRELOAD) into a process using the library: it counts
// the bytes the library holds through mimalloc (mi_malloc, mi_mallocn,
// mi_new_n, freed by mi_free, each counted at the size asked for) and through
// the pages the library maps itself (mmap and munmap called from the Python
// module), and their peak. Read through the heap_probe_* functions (ctypes).
// Memory the allocator keeps beside the blocks (partly used pages, per-thread
// heaps) and the process's own malloc are not counted.

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

using MallocFn = void* (*)(std::size_t);
using MallocnFn = void* (*)(std::size_t, std::size_t);
using FreeFn = void (*)(void*);
using MmapFn = void* (*)(void*, std::size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, std::size_t);

MallocFn real_malloc;
MallocnFn real_mallocn;
MallocnFn real_new_n;
FreeFn real_free;
MmapFn real_mmap;
MunmapFn real_munmap;

std::atomic<long long> current{0}, peak{0};
std::mutex mutex;
std::unordered_map<void*, std::size_t>* sizes;
thread_local int depth = 0;

void resolve_mi() {
  // Looked up on first use: mimalloc is loaded with the module, after this
  // probe and outside the global scope that RTLD_NEXT searches.
  void* lib = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) lib = dlopen("libmimalloc.so.2", RTLD_NOW);
  real_malloc = reinterpret_cast<MallocFn>(dlsym(lib, "mi_malloc"));
  real_mallocn = reinterpret_cast<MallocnFn>(dlsym(lib, "mi_mallocn"));
  real_new_n = reinterpret_cast<MallocnFn>(dlsym(lib, "mi_new_n"));
  real_free = reinterpret_cast<FreeFn>(dlsym(lib, "mi_free"));
}

void resolve_os() {
  real_mmap = reinterpret_cast<MmapFn>(dlsym(RTLD_NEXT, "mmap"));
  real_munmap = reinterpret_cast<MunmapFn>(dlsym(RTLD_NEXT, "munmap"));
}

void add(long long bytes) {
  const long long now = current.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  long long p = peak.load(std::memory_order_relaxed);
  while (now > p && !peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}

void* counted(void* p, std::size_t bytes) {
  if (p == nullptr || depth > 1) return p;
  {
    std::lock_guard lock(mutex);
    if (sizes == nullptr) sizes = new std::unordered_map<void*, std::size_t>();
    (*sizes)[p] = bytes;
  }
  add(static_cast<long long>(bytes));
  return p;
}

// Whether the caller at `ret` lives in the library's Python module.
bool from_module(void* ret) {
  Dl_info info;
  return dladdr(ret, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, "_tovik") != nullptr;
}

struct Depth {
  Depth() { ++depth; }
  ~Depth() { --depth; }
};

}  // namespace

extern "C" {

__attribute__((constructor)) static void heap_probe_init() { resolve_os(); }

void* mi_malloc(std::size_t size) {
  if (real_free == nullptr) resolve_mi();
  Depth d;
  return counted(real_malloc(size), size);
}

void* mi_mallocn(std::size_t count, std::size_t size) {
  if (real_free == nullptr) resolve_mi();
  Depth d;
  return counted(real_mallocn(count, size), count * size);
}

void* mi_new_n(std::size_t count, std::size_t size) {
  if (real_free == nullptr) resolve_mi();
  Depth d;
  return counted(real_new_n(count, size), count * size);
}

void mi_free(void* p) {
  if (real_free == nullptr) resolve_mi();
  if (p != nullptr && depth == 0) {
    std::size_t bytes = 0;
    {
      std::lock_guard lock(mutex);
      if (sizes != nullptr) {
        auto it = sizes->find(p);
        if (it != sizes->end()) {
          bytes = it->second;
          sizes->erase(it);
        }
      }
    }
    if (bytes != 0) add(-static_cast<long long>(bytes));
  }
  real_free(p);
}

void* mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
  if (real_mmap == nullptr) resolve_os();
  void* p = real_mmap(addr, len, prot, flags, fd, off);
  if (p != MAP_FAILED && from_module(__builtin_return_address(0))) add(static_cast<long long>(len));
  return p;
}

int munmap(void* addr, std::size_t len) {
  if (real_munmap == nullptr) resolve_os();
  const int r = real_munmap(addr, len);
  if (r == 0 && from_module(__builtin_return_address(0))) add(-static_cast<long long>(len));
  return r;
}

long long heap_probe_current() { return current.load(); }
long long heap_probe_peak() { return peak.load(); }
void heap_probe_reset_peak() { peak.store(current.load()); }

}  // extern "C"
