// The floats of a whole copy of the vectors, in one block of memory of the
// process's own. A large block lies on 2 MiB boundaries with huge pages asked
// for behind it, and growing it writes nothing into the new room: the first
// write of each small page is a page fault, and filling 150 MB of them is
// some 37,000 faults, which on a virtual machine cost several times the
// writing itself (measured: reading a saved copy of 150 MB into small pages
// 460 ms, into huge pages 22 ms; mapping the file instead costs its 4 KiB
// pages' faults at the first search, 85 ms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kovra {

class FloatStore {
 public:
  FloatStore() = default;
  FloatStore(FloatStore&& other) noexcept;
  FloatStore& operator=(FloatStore&& other) noexcept;
  FloatStore(const FloatStore&) = delete;
  FloatStore& operator=(const FloatStore&) = delete;
  ~FloatStore() { clear(); }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  float* data() { return data_; }
  const float* data() const { return data_; }
  std::span<float> view() { return {data_, size_}; }
  std::span<const float> view() const { return {data_, size_}; }

  // Room for at least `floats` floats in all, keeping those held. Throws
  // std::bad_alloc when the memory cannot be had.
  void reserve(size_t floats);
  // Appends `values`, growing when there is no room.
  void append(std::span<const float> values);
  // Releases everything.
  void clear() noexcept;

  // Adds `floats` floats, unset, for the caller to write through the span
  // returned (growing as append does).
  std::span<float> extend(size_t floats);

 private:
  float* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  void* mapping_ = nullptr;  // the block, as munmap releases it
  size_t mapping_bytes_ = 0;
};

}  // namespace kovra
