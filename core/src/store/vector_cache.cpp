#include "store/vector_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "vectors/float_store.h"
#include "vectors/large_array.h"

namespace kovra {

namespace {

constexpr char kMagic[8] = {'k', 'o', 'v', 'r', 'a', 'v', 'e', 'c'};
constexpr uint32_t kByteOrder = 0x01020304;  // read back otherwise on a machine of the other order
constexpr uint32_t kFormat = 1;
// The floats start on a boundary of this many bytes, so that they are read
// (or could be mapped) in whole pages of the usual machines.
constexpr uint64_t kFloatsAlignment = 64 * 1024;

struct Header {
  char magic[8];
  uint32_t byte_order;
  uint32_t format;
  uint8_t store_id[16];
  int64_t generation;
  uint64_t rows;
  uint64_t floats;
  uint64_t checksum;  // of the rows and the floats (see fold)
};
static_assert(sizeof(Header) == 64);

// The file: the header, the rows (VectorIndex::SavedRow each), zeros up to
// the next multiple of kFloatsAlignment, then every row's floats in order.
using Record = VectorIndex::SavedRow;
static_assert(sizeof(Record) == 32 && std::is_trivially_copyable_v<Record>);

uint64_t floats_offset(uint64_t rows) {
  const uint64_t end_of_rows = sizeof(Header) + rows * sizeof(Record);
  return (end_of_rows + kFloatsAlignment - 1) / kFloatsAlignment * kFloatsAlignment;
}

// A Fletcher-style sum over 64-bit words in four lanes (so that it runs at
// the speed of reading): enough to tell a torn or damaged file, which is all
// a cache checked against its store needs. Fed in pieces of whole blocks of
// four words; the last piece may end anywhere and is padded with zeros.
class Checksum {
 public:
  static constexpr size_t kBlock = 4 * sizeof(uint64_t);

  void add(const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    const size_t whole = bytes / kBlock * kBlock;
    for (size_t at = 0; at < whole; at += kBlock) {
      uint64_t words[4];
      std::memcpy(words, p + at, kBlock);
      for (int lane = 0; lane < 4; ++lane) {
        a_[lane] += words[lane];
        b_[lane] += a_[lane];
      }
    }
    if (whole < bytes) {
      uint64_t words[4] = {0, 0, 0, 0};
      std::memcpy(words, p + whole, bytes - whole);
      for (int lane = 0; lane < 4; ++lane) {
        a_[lane] += words[lane];
        b_[lane] += a_[lane];
      }
    }
  }
  uint64_t value() const {
    uint64_t v = 0;
    for (int lane = 0; lane < 4; ++lane) v = (v * 0x9E3779B97F4A7C15ULL) ^ a_[lane] ^ (b_[lane] << 1);
    return v;
  }

 private:
  uint64_t a_[4] = {1, 1, 1, 1};
  uint64_t b_[4] = {0, 0, 0, 0};
};

// The file's checksum: that of the rows, folded in order with that of every
// piece of kPieceBytes of the floats (the last one shorter), so that the
// pieces can be read and summed on two threads at once.
constexpr size_t kPieceBytes = size_t{4} << 20;
static_assert(kPieceBytes % Checksum::kBlock == 0);

uint64_t sum_of(const void* data, size_t bytes) {
  Checksum checksum;
  checksum.add(data, bytes);
  return checksum.value();
}

uint64_t fold(uint64_t total, uint64_t piece) { return total * 0x9E3779B97F4A7C15ULL + piece; }

// Closes a descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting whether the close succeeded.
  bool close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_exactly(int fd, const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    const ssize_t put = ::write(fd, p, std::min<size_t>(bytes, size_t{1} << 30));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    bytes -= static_cast<size_t>(put);
  }
  return true;
}

bool pread_exactly(int fd, void* data, size_t bytes, uint64_t offset) {
  auto* p = static_cast<unsigned char*>(data);
  while (bytes > 0) {
    const ssize_t got = ::pread(fd, p, std::min<size_t>(bytes, size_t{1} << 30), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    offset += static_cast<uint64_t>(got);
    bytes -= static_cast<size_t>(got);
  }
  return true;
}

// Whether a file may be trusted as ours: a regular file of this user that
// no one else may write.
bool owned_privately(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool load(int fd, const VectorCacheStamp& stamp, VectorIndex& index) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !owned_privately(info)) return false;
  Header header{};
  if (!pread_exactly(fd, &header, sizeof header, 0)) return false;
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.byte_order != kByteOrder ||
      header.format != kFormat || std::memcmp(header.store_id, stamp.store_id.data(), 16) != 0 ||
      header.generation != stamp.generation) {
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (header.rows > size / sizeof(Record) || header.floats > size / sizeof(float) ||
      size != floats_offset(header.rows) + header.floats * sizeof(float)) {
    return false;
  }
  std::vector<Record, LargeArrayAllocator<Record>> records(header.rows);
  if (!pread_exactly(fd, records.data(), records.size() * sizeof(Record), sizeof(Header))) return false;
  uint64_t checksum = sum_of(records.data(), records.size() * sizeof(Record));
  FloatStore floats;
  std::span<float> all;
  try {
    floats.reserve(header.floats + header.floats / 16);  // room to grow before the copy must move
    all = floats.extend(header.floats);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The pieces alternate between this thread and one other: the copy from
  // the file cache, not the disk, is most of the time.
  auto* bytes = reinterpret_cast<unsigned char*>(all.data());
  const size_t total_bytes = all.size_bytes();
  const uint64_t first_byte = floats_offset(header.rows);
  std::vector<uint64_t> piece_sums((total_bytes + kPieceBytes - 1) / kPieceBytes);
  std::atomic<bool> failed{false};
  const auto read_pieces = [&](size_t first) {
    for (size_t i = first; i < piece_sums.size() && !failed.load(std::memory_order_relaxed); i += 2) {
      const size_t at = i * kPieceBytes;
      const size_t n = std::min(kPieceBytes, total_bytes - at);
      if (!pread_exactly(fd, bytes + at, n, first_byte + at)) {
        failed = true;
        return;
      }
      piece_sums[i] = sum_of(bytes + at, n);
    }
  };
  std::optional<std::thread> helper;
  if (piece_sums.size() > 1) {
    try {
      helper.emplace(read_pieces, 1);
    } catch (const std::system_error&) {
      // no thread to be had: this one reads every piece
    }
  }
  read_pieces(0);
  if (helper) {
    helper->join();
  } else {
    read_pieces(1);
  }
  if (failed) return false;
  for (uint64_t piece : piece_sums) checksum = fold(checksum, piece);
  if (checksum != header.checksum) return false;
  return index.assign(records, std::move(floats));
}

// Writes the floats in pieces of kPieceBytes, folding each piece's sum into
// the file's checksum.
class FloatsWriter {
 public:
  FloatsWriter(int fd, uint64_t checksum) : fd_(fd), checksum_(checksum) { buffer_.reserve(kPieceBytes); }
  bool put(const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (bytes > 0) {
      const size_t n = std::min(bytes, kPieceBytes - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + n);
      p += n;
      bytes -= n;
      if (buffer_.size() == kPieceBytes && !flush()) return false;
    }
    return true;
  }
  bool flush() {
    if (buffer_.empty()) return true;
    checksum_ = fold(checksum_, sum_of(buffer_.data(), buffer_.size()));
    const bool written = write_exactly(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return written;
  }
  uint64_t checksum() const { return checksum_; }

 private:
  int fd_;
  std::vector<unsigned char> buffer_;
  uint64_t checksum_;
};

}  // namespace

Result<std::optional<VectorCacheStamp>> read_vector_cache_stamp(Connection& conn) {
  KOVRA_ASSIGN(const int64_t tables, conn.query_int64("SELECT count(*) FROM sqlite_master\n"
                                                      "         WHERE type = 'table' AND name = 'embedding_generation'"));
  if (tables == 0) return std::optional<VectorCacheStamp>();
  KOVRA_ASSIGN(Statement stmt, conn.prepare("SELECT store_id, generation FROM embedding_generation WHERE id = 1"));
  KOVRA_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<VectorCacheStamp>();
  const auto id = stmt.read_blob(0);
  const auto generation = stmt.read_int64(1);
  if (!id || id->size() != 16 || !generation) return std::optional<VectorCacheStamp>();
  VectorCacheStamp stamp;
  std::copy(id->begin(), id->end(), stamp.store_id.begin());
  stamp.generation = *generation;
  return std::optional<VectorCacheStamp>(stamp);
}

std::string vector_cache_path(const std::string& database_file) { return database_file + "-vectors"; }

bool load_vector_cache(const std::string& path, const VectorCacheStamp& stamp, VectorIndex& index) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  if (load(fd.get(), stamp, index)) return true;
  index.clear();
  struct stat info {};
  // Someone else's file is left alone (and never used).
  if (::fstat(fd.get(), &info) == 0 && owned_privately(info)) remove_vector_cache(path);
  return false;
}

Status save_vector_cache(const std::string& path, const VectorCacheStamp& stamp, const VectorIndex& index) {
  std::string temporary = path + "-XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) return KovraError::database("cannot create the vector cache: " + std::string(std::strerror(errno)));
  const std::vector<Record> rows = index.saved_rows();
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.byte_order = kByteOrder;
  header.format = kFormat;
  std::memcpy(header.store_id, stamp.store_id.data(), 16);
  header.generation = stamp.generation;
  header.rows = rows.size();
  header.floats = 0;
  for (const Record& row : rows) header.floats += row.length;

  const uint64_t rows_checksum = sum_of(rows.data(), rows.size() * sizeof(Record));
  bool written = ::pwrite(fd.get(), rows.data(), rows.size() * sizeof(Record), sizeof(Header)) ==
                 static_cast<ssize_t>(rows.size() * sizeof(Record));
  written = written && ::lseek(fd.get(), static_cast<off_t>(floats_offset(header.rows)), SEEK_SET) ==
                           static_cast<off_t>(floats_offset(header.rows));
  FloatsWriter writer(fd.get(), rows_checksum);
  written = written && index.write_live_vectors([&](std::span<const float> run) {
    return writer.put(run.data(), run.size_bytes());
  });
  written = written && writer.flush();
  header.checksum = writer.checksum();
  written = written && ::pwrite(fd.get(), &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  written = fd.close() && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return KovraError::database("cannot write the vector cache: " + reason);
  }
  return {};
}

void remove_vector_cache(const std::string& path) noexcept { ::unlink(path.c_str()); }

}  // namespace kovra
