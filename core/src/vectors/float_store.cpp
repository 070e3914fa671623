/*
 * Keeps a growable array of floats in an anonymous mmap block rather than on the heap. reserve
 * maps a new block, copies the held floats into it, and releases the old block through clear.
 * extend and append grow through reserve. The move operations hand the block over and leave the
 * source empty. mapping_ and mapping_bytes_ record exactly the range munmap must release; for a
 * large block that range is the aligned part map_block kept.
 */
#include "vectors/float_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "vectors/huge_pages.h"

namespace kovra {

namespace {

size_t page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t round_up(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Anonymous memory of `bytes` (a multiple of the page size), on a huge-page
// boundary when large; nullptr when it cannot be had. `*mapped`/`*mapped_bytes`
// receive what munmap must release.
void* map_block(size_t bytes, void** mapped, size_t* mapped_bytes) {
  const bool huge = bytes >= kHugePagesFrom;
  // One extra huge page is asked for, because the gap between raw and the next 2 MiB boundary is
  // always under kHugePageBytes. That guarantees aligned + bytes still lies inside the mapping.
  const size_t asked = huge ? bytes + kHugePageBytes : bytes;
  void* raw = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  if (!huge) {
    *mapped = raw;
    *mapped_bytes = asked;
    return raw;
  }
  // Keep the aligned middle, give back the ends.
  const auto begin = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(begin, kHugePageBytes);
  // The head before the boundary and the tail past the block are unmapped. Only [aligned, aligned
  // + bytes) stays mapped, and that is what clear later releases.
  if (aligned > begin) ::munmap(raw, aligned - begin);
  const uintptr_t end = begin + asked;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  void* block = reinterpret_cast<void*>(aligned);
  advise_huge_pages(block, bytes);
  *mapped = block;
  *mapped_bytes = bytes;
  return block;
}

}  // namespace

FloatStore::FloatStore(FloatStore&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_bytes_(std::exchange(other.mapping_bytes_, 0)) {}

FloatStore& FloatStore::operator=(FloatStore&& other) noexcept {
  if (this != &other) {
    // This store's own block is released before another's is taken over, so that block is not
    // leaked.
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_bytes_ = std::exchange(other.mapping_bytes_, 0);
  }
  return *this;
}

void FloatStore::clear() noexcept {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_bytes_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapping_ = nullptr;
  mapping_bytes_ = 0;
}

void FloatStore::reserve(size_t floats) {
  if (floats <= capacity_) return;
  // Refuses sizes whose byte count, once page rounding and map_block's extra huge page are added,
  // would overflow size_t.
  if (floats > (static_cast<size_t>(-1) - 2 * kHugePageBytes) / sizeof(float)) throw std::bad_alloc();
  const size_t bytes = round_up(floats * sizeof(float), page_size());
  void* mapped = nullptr;
  size_t mapped_bytes = 0;
  void* block = map_block(bytes, &mapped, &mapped_bytes);
  if (block == nullptr) throw std::bad_alloc();
  // The new block is filled before the old one is released. If mapping fails, bad_alloc is thrown
  // first and the store is left as it was.
  if (size_ > 0) std::memcpy(block, data_, size_ * sizeof(float));
  const size_t held = size_;
  // clear zeroes size_, so the count is saved before the call and restored after it.
  clear();
  data_ = static_cast<float*>(block);
  size_ = held;
  capacity_ = bytes / sizeof(float);
  mapping_ = mapped;
  mapping_bytes_ = mapped_bytes;
}

void FloatStore::append(std::span<const float> values) {
  const std::span<float> room = extend(values.size());
  if (!values.empty()) std::memcpy(room.data(), values.data(), values.size_bytes());
}

std::span<float> FloatStore::extend(size_t floats) {
  // Grows to at least size + size / 16, so a run of small appends maps and copies only every ~6%
  // of growth. For example, 1600 held plus 10 reserves max(1610, 1700) = 1700 floats, before page
  // rounding.
  if (size_ + floats > capacity_) reserve(std::max(size_ + floats, size_ + size_ / 16));
  const std::span<float> room(data_ + size_, floats);
  size_ += floats;
  return room;
}

}  // namespace kovra
