#include "base/huge_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace dl {

namespace {

// The advice for the whole blocks of `block` bytes inside [p, p + n).
[[maybe_unused]] void advise_whole_blocks(void* p, std::size_t n, std::uintptr_t block, int advice) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + block - 1) & ~(block - 1);
  const std::uintptr_t end = (at + n) & ~(block - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

}  // namespace

void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#if defined(MADV_HUGEPAGE)
  advise_whole_blocks(p, n, std::uintptr_t{2} << 20, MADV_HUGEPAGE);
#endif
}

void prefault_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#if defined(MADV_POPULATE_WRITE)
  advise_whole_blocks(p, n, 4096, MADV_POPULATE_WRITE);
#endif
}

}  // namespace dl
