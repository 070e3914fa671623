/*
 * Rounds the start up and the end down to 2 MiB boundaries and advises just that span, ignoring
 * madvise's result. For example, a 5 MiB block starting 1 MiB past a boundary advises the 4 MiB
 * between.
 */
#include "vectors/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace kovra {

void advise_huge_pages(void* block, size_t bytes) noexcept {
  if (block == nullptr || bytes < kHugePagesFrom) return;
  const auto begin = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (begin + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const uintptr_t last = (begin + bytes) / kHugePageBytes * kHugePageBytes;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kovra
