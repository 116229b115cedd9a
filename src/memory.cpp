/*
 * Hands out and releases large buffers, and predicts in 64-bit arithmetic how many bytes
 * containers and worker scratch will take. Allocation, the zeroed query and release share no
 * record of a block: on Linux without the system allocator each compares the byte count with one
 * threshold, so the caller must carry that count from allocation to release. The predictions
 * saturate, so an overflowing total reads as huge rather than wrapping to a small number.
 */
#include "memory.hpp"

#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>

namespace tovik::memory {

void collect() { mi_collect(false); }

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t(1) << 21;
// Blocks from this size on are mapped on their own; below it mimalloc keeps
// freed blocks for reuse, which is cheaper than fresh pages.
constexpr std::size_t kMapBytes = std::size_t(16) << 20;
}  // namespace

void* bulk_alloc(std::size_t bytes) {
#if defined(__linux__) && !defined(TOVIK_SYSTEM_ALLOCATOR)
  if (bytes >= kMapBytes) {
    // Mapped with a huge page of slack, the slack then cut off so that the
    // block starts on a huge-page boundary.
    if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage) return nullptr;
    // Rounded up to whole huge pages, 17 MiB becoming 18 MiB; bulk_free repeats this rounding to
    // unmap the same length.
    const std::size_t len = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    // For raw at 3 MiB and len 16 MiB, lo is 4 MiB: 1 MiB is cut in front and 1 MiB behind, from
    // 20 to 21 MiB.
    const std::uintptr_t lo = (at + kHugePage - 1) & ~(kHugePage - 1);
    if (lo > at) ::munmap(raw, lo - at);
    if (at + kHugePage > lo) ::munmap(reinterpret_cast<void*>(lo + len), at + kHugePage - lo);
#ifdef MADV_HUGEPAGE
    (void)::madvise(reinterpret_cast<void*>(lo), len, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(lo);
  }
#endif
#ifdef TOVIK_SYSTEM_ALLOCATOR
  return std::malloc(bytes);
#else
  return mi_malloc(bytes);
#endif
}

bool bulk_zeroed([[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && !defined(TOVIK_SYSTEM_ALLOCATOR)
  // Must match the test in bulk_alloc: anonymous mappings start zeroed, while mi_malloc storage
  // does not promise that.
  return bytes >= kMapBytes;
#else
  return false;
#endif
}

void bulk_free(void* p, [[maybe_unused]] std::size_t bytes) noexcept {
  if (p == nullptr) return;
#if defined(__linux__) && !defined(TOVIK_SYSTEM_ALLOCATOR)
  // The size alone picks the release call; a count from the other side of the threshold would send
  // a mapping to mi_free or a heap block to munmap.
  if (bytes >= kMapBytes) {
    ::munmap(p, (bytes + kHugePage - 1) & ~(kHugePage - 1));
    return;
  }
#endif
#ifdef TOVIK_SYSTEM_ALLOCATOR
  std::free(p);
#else
  mi_free(p);
#endif
}

void prefer_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = kHugePage;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  if (p == nullptr || bytes < 2 * kHuge || begin > UINTPTR_MAX - bytes) return;
  // Rounded inwards so the advice never reaches memory beside the buffer: 4 MiB starting at 1 MiB
  // gives only 2 to 4 MiB.
  const std::uintptr_t lo = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t hi = (begin + bytes) & ~(kHuge - 1);
  // A refusal (no such support) leaves the ordinary pages.
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#endif
}

std::uint64_t physical_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  // sysconf reports failure as -1, which must not be cast to a huge unsigned size.
  return (pages > 0 && page > 0) ? std::uint64_t(pages) * std::uint64_t(page) : 0;
}

std::uint64_t MemoryPlan::peak_bytes() const {
  const std::uint64_t during = saturating_add(analysis_bytes, factor_peak_bytes);
  std::uint64_t after = saturating_add(analysis_bytes, analysis_growth_bytes);
  after = saturating_add(after, factor_bytes);
  after = saturating_add(after, kept_bytes);
  after = saturating_add(after, solve_bytes);
  return std::max(during, after);
}

std::uint64_t grown(std::uint64_t cap, std::uint64_t need) {
  if (cap >= need) return cap;
  // Capacity 10 asked for 12 gives 20, asked for 50 gives 50.
  return std::max(saturating_mul(cap, 2), need);
}

std::uint64_t pushed(std::uint64_t n) {
  if (n == 0) return 0;
  if (n > (std::uint64_t{1} << 63)) return UINT64_MAX;  // no power of two fits
  return std::max<std::uint64_t>(4, std::bit_ceil(n));
}

std::uint64_t pooled_bytes(std::uint64_t count, std::uint64_t workers, std::uint64_t largest) {
  constexpr std::uint64_t kPooledMax = 262144;  // larger scratch objects are freed, not pooled
  std::uint64_t b = saturating_mul(count, std::max<std::uint64_t>(workers, 1));
  b = saturating_mul(b, std::min(largest, kPooledMax));
  return saturating_mul(b, 2);
}

std::uint64_t worker_bytes(std::span<std::pair<std::uint64_t, std::uint64_t>> pairs, std::size_t threads) {
  // Largest entries first, so the limited slots go to the costliest buffers: with 2 threads, (10,
  // 3) and (50, 2) give 2 x 50 + 2 x 10 = 120.
  std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::uint64_t slots = saturating_mul(2, threads), total = 0;
  for (const auto& [entries, buffers] : pairs) {
    if (slots == 0) break;
    const std::uint64_t take = std::min(buffers, slots);
    total = saturating_add(total, saturating_mul(entries, take));
    if (entries == 0) break;
    slots -= take;
  }
  return total;
}

}  // namespace tovik::memory
