// Huge pages for large blocks of memory. On a virtual machine the first
// write of each 4 KiB page of fresh memory is a fault that costs several
// times the writing itself; a block filled at once (a copy of the vectors,
// a graph read from the file) is filled far faster in 2 MiB pages.
#pragma once

#include <cstddef>

namespace kovra {

// The size of a huge page, and the size below which a block keeps small
// pages (a huge page would hold mostly nothing).
inline constexpr size_t kHugePageBytes = size_t{2} << 20;
inline constexpr size_t kHugePagesFrom = 2 * kHugePageBytes;

// Asks the kernel to back the whole huge pages inside [block, block + bytes)
// with huge pages. Only a hint: refused, or for a small block, nothing
// changes.
void advise_huge_pages(void* block, size_t bytes) noexcept;

}  // namespace kovra
