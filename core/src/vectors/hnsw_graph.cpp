/*
 * Wraps hnswlib's HierarchicalNSW over a space whose distance is 1 minus the module's dot product,
 * and reaches into the library's members for counts, lookups, link checks and persistence. Vectors
 * are normalised in double precision before insertion, capacity is grown through reserve first,
 * and candidates recomputes each hit's similarity from the stored copy. save streams a Header, the
 * used part of the level-0 block, then each node's level and upper lists through ChunkedOutput.
 * load reads the same order through ChunkedInput, checks the header against this build's layout,
 * rebuilds the label lookup and deleted count, and refuses out-of-range links.
 */
#include "vectors/hnsw_graph.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "vectors/dot.h"
#include "vectors/huge_pages.h"
#include "vectors/vector_math.h"

namespace kovra {

namespace {

// 1 - dot over unit vectors, with the module's own dot product (AVX2 and FMA
// when the processor has them, chosen at run time).
class UnitCosineSpace : public hnswlib::SpaceInterface<float> {
 public:
  explicit UnitCosineSpace(size_t dims) : dims_(dims) {}
  size_t get_data_size() override { return dims_ * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &distance; }
  // hnswlib hands this pointer back as the distance function's third argument, so the space must
  // outlive the graph. Impl declares space before graph, so space is built first and destroyed
  // last.
  void* get_dist_func_param() override { return &dims_; }

 private:
  static float distance(const void* a, const void* b, const void* dims) {
    return 1.0f - dot_f32(static_cast<const float*>(a), static_cast<const float*>(b), *static_cast<const size_t*>(dims));
  }
  size_t dims_;
};

using Graph = hnswlib::HierarchicalNSW<float>;

// Written first, so that a graph of another layout or another version of the
// library is refused rather than misread.
constexpr char kMagic[8] = {'k', 'v', 'h', 'n', 's', 'w', '0', '1'};

// save and load copy this struct as raw bytes, so its field order and widths are the stored
// format. A change to them makes older stored graphs misread unless kMagic changes too.
struct Header {
  char magic[8];
  uint64_t dims;
  uint64_t m;
  uint64_t ef_construction;
  uint64_t ef;
  uint64_t count;  // slots, removed ones included
  uint64_t size_data_per_element;
  uint64_t size_links_per_element;
  uint64_t label_offset;
  uint64_t offset_data;
  int64_t max_level;
  uint64_t enter_point;
};

KovraError graph_error(const std::string& what) { return KovraError::database("vector graph: " + what); }

// Runs hnswlib code, turning its exceptions into errors.
template <class Work>
Status guarded(Work&& work) {
  try {
    work();
    return {};
  } catch (const std::bad_alloc&) {
    return graph_error("out of memory");
  } catch (const std::exception& error) {
    return graph_error(error.what());
  }
}

// Accumulates bytes into chunks of a fixed size for a ChunkWriter.
class ChunkedOutput {
 public:
  ChunkedOutput(size_t chunk_bytes, const HnswGraph::ChunkWriter& write)
      : chunk_bytes_(std::max<size_t>(chunk_bytes, 1)), write_(write) {
    buffer_.reserve(chunk_bytes_);
  }
  Status put(const void* data, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (n > 0) {
      // Takes at most what still fits in the current chunk, and a full buffer is flushed at once,
      // so every chunk but the last is exactly chunk_bytes_. For example, with 4096-byte chunks,
      // 100 bytes buffered and a 5000-byte put: 3996 bytes fill and flush the chunk, and 1004 stay
      // buffered.
      const size_t take = std::min(n, chunk_bytes_ - buffer_.size());
      buffer_.insert(buffer_.end(), bytes, bytes + take);
      bytes += take;
      n -= take;
      if (buffer_.size() == chunk_bytes_) KOVRA_TRY(flush());
    }
    return {};
  }
  Status flush() {
    if (buffer_.empty()) return {};
    KOVRA_TRY(write_(buffer_));
    buffer_.clear();
    return {};
  }

 private:
  size_t chunk_bytes_;
  // Held by reference, so the writer must outlive this object; in save it is the caller's
  // argument.
  const HnswGraph::ChunkWriter& write_;
  std::vector<unsigned char> buffer_;
};

// Reads bytes across the chunks of a ChunkReader.
class ChunkedInput {
 public:
  explicit ChunkedInput(const HnswGraph::ChunkReader& next) : next_(next) {}
  Status get(void* data, size_t n) {
    auto* out = static_cast<unsigned char*>(data);
    while (n > 0) {
      // An empty chunk from the reader means the stream has ended, so a read that still needs
      // bytes fails instead of looping.
      if (chunk_.empty()) {
        KOVRA_ASSIGN(chunk_, next_());
        if (chunk_.empty()) return graph_error("the stored graph is cut short");
      }
      const size_t take = std::min(n, chunk_.size());
      std::memcpy(out, chunk_.data(), take);
      chunk_ = chunk_.subspan(take);
      out += take;
      n -= take;
    }
    return {};
  }
  // True only when the current chunk is used up and the reader has nothing more; load uses it to
  // refuse trailing bytes.
  Result<bool> at_end() {
    if (!chunk_.empty()) return false;
    KOVRA_ASSIGN(chunk_, next_());
    return chunk_.empty();
  }

 private:
  const HnswGraph::ChunkReader& next_;
  std::span<const unsigned char> chunk_;
};

}  // namespace

struct HnswGraph::Impl {
  UnitCosineSpace space;
  Graph graph;
  Impl(size_t dims, const HnswParams& params, size_t capacity)
      : space(dims), graph(&space, capacity, params.m, params.ef_construction) {
    graph.setEf(params.ef);
    advise_nodes();
  }
  // The nodes' block (vectors and lowest-layer links) is filled at once,
  // by a load or a build.
  void advise_nodes() noexcept {
    // Only the level-0 block is advised; upper-layer lists are separate malloc'd blocks.
    advise_huge_pages(graph.data_level0_memory_, graph.max_elements_ * graph.size_data_per_element_);
  }
};

HnswGraph::HnswGraph(size_t dims, const HnswParams& params) : HnswGraph(dims, params, 1024) {}

HnswGraph::HnswGraph(size_t dims, const HnswParams& params, size_t capacity)
    : dims_(dims), params_(params), impl_(std::make_unique<Impl>(dims, params, std::max<size_t>(capacity, 1))) {}

HnswGraph::~HnswGraph() = default;

size_t HnswGraph::size() const { return impl_->graph.cur_element_count - impl_->graph.num_deleted_; }

size_t HnswGraph::slots() const { return impl_->graph.cur_element_count; }

bool HnswGraph::contains(int64_t label) const {
  const Graph& g = impl_->graph;
  const auto found = g.label_lookup_.find(static_cast<hnswlib::labeltype>(label));
  return found != g.label_lookup_.end() && !g.isMarkedDeleted(found->second);
}

// An estimate. It counts the level-0 block for every allocated slot, plus a list pointer and a
// level int per slot, plus upper-layer lists for used slots, plus about four pointers per lookup
// entry.
size_t HnswGraph::memory_bytes() const {
  const Graph& g = impl_->graph;
  size_t upper = 0;
  for (size_t i = 0; i < g.cur_element_count; ++i) {
    if (g.element_levels_[i] > 0) upper += g.size_links_per_element_ * static_cast<size_t>(g.element_levels_[i]);
  }
  return g.max_elements_ * (g.size_data_per_element_ + sizeof(void*) + sizeof(int)) + upper +
         g.label_lookup_.size() * 4 * sizeof(void*);
}

bool HnswGraph::has_direction(std::span<const float> vector) {
  double sum = 0.0;
  // Summed in double so that large elements cannot overflow the sum of squares. For example, 1e20
  // squares to 1e40, beyond float's range but finite in double.
  for (float x : vector) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::isfinite(sum) && sum > 0.0;
}

std::vector<float> HnswGraph::unit(std::span<const float> vector) const {
  double sum = 0.0;
  for (float x : vector) sum += static_cast<double>(x) * static_cast<double>(x);
  // Every caller passes only vectors that accepts, so sum is positive and finite here.
  const double inverse = 1.0 / std::sqrt(sum);
  std::vector<float> out(vector.size());
  for (size_t e = 0; e < vector.size(); ++e) out[e] = static_cast<float>(static_cast<double>(vector[e]) * inverse);
  return out;
}

Status HnswGraph::reserve(size_t slots) {
  Graph& g = impl_->graph;
  // Grows by at least half the current capacity, so single inserts resize rarely. For example,
  // asking for 1025 slots at 1024 grows to 1536.
  if (slots <= g.max_elements_) return {};
  return guarded([&] {
    g.resizeIndex(std::max(slots, g.max_elements_ + g.max_elements_ / 2));
    // Resizing can move or enlarge the level-0 block, so the huge-page hint is given again.
    impl_->advise_nodes();
  });
}

Status HnswGraph::upsert(int64_t label, std::span<const float> vector) {
  if (!accepts(vector)) {
    // A vector of the wrong size, or with a zero or non-finite norm, leaves the label absent, so
    // an old vector cannot keep answering for it.
    remove(label);
    return {};
  }
  // One more slot is made ready even when the label already exists, so a new label always has
  // room.
  KOVRA_TRY(reserve(slots() + 1));
  const std::vector<float> u = unit(vector);
  return guarded([&] { impl_->graph.addPoint(u.data(), static_cast<hnswlib::labeltype>(label)); });
}

Status HnswGraph::insert_many(std::span<const int64_t> labels, std::span<const std::span<const float>> vectors,
                              size_t threads) {
  // All slots are reserved before any thread starts, so no resize runs while threads add points.
  KOVRA_TRY(reserve(slots() + labels.size()));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failure_guard;
  const auto work = [&] {
    std::vector<float> u;
    // Threads claim indices from the shared counter, so each vector is taken once. After any
    // failure, the others stop at their next claim.
    for (size_t i = next++; i < labels.size() && !failed; i = next++) {
      // Unlike upsert, an unaccepted vector is only skipped here; its label is not removed.
      if (!accepts(vectors[i])) continue;
      u = unit(vectors[i]);
      const Status status = guarded([&] { impl_->graph.addPoint(u.data(), static_cast<hnswlib::labeltype>(labels[i])); });
      if (!status) {
        std::lock_guard lock(failure_guard);
        // Only the last failure's text is kept. The mutex guards the string, and the atomic flag
        // stops the loops.
        failure = status.error().text();
        failed = true;
      }
    }
  };
  {
    // The jthreads join when this scope ends, so the checks below see every thread's outcome.
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads will do
      }
    }
    work();
  }
  if (failed) return KovraError::database(failure);
  return {};
}

void HnswGraph::remove(int64_t label) {
  Graph& g = impl_->graph;
  const auto found = g.label_lookup_.find(static_cast<hnswlib::labeltype>(label));
  if (found == g.label_lookup_.end() || g.isMarkedDeleted(found->second)) return;
  // The slot stays used and stays in the label lookup, so slots() does not fall and only size()
  // does.
  g.markDeletedInternal(found->second);
  std::memset(g.getDataByInternalId(found->second), 0, g.data_size_);
}

// Every link of every layer names a slot of the graph (a search follows them
// without checking).
bool HnswGraph::links_in_range() const {
  const Graph& g = impl_->graph;
  // Each list starts with a count word followed by that many ids. A count over the list's
  // capacity, or an id at or past cur_element_count, fails the check.
  const auto list_ok = [&](const unsigned int* list, size_t capacity) {
    const size_t count = g.getListCount(const_cast<unsigned int*>(list));
    if (count > capacity) return false;
    const auto* links = reinterpret_cast<const hnswlib::tableint*>(list + 1);
    return std::all_of(links, links + count, [&](hnswlib::tableint id) { return id < g.cur_element_count; });
  };
  for (size_t i = 0; i < g.cur_element_count; ++i) {
    const auto id = static_cast<hnswlib::tableint>(i);
    if (!list_ok(g.get_linklist0(id), g.maxM0_)) return false;
    // Node i has upper lists for levels 1 up to its own level, matching what save writes for it.
    for (int level = 1; level <= g.element_levels_[i]; ++level) {
      if (!list_ok(g.get_linklist(id, level), g.maxM_)) return false;
    }
  }
  return true;
}

void HnswGraph::set_ef(size_t ef) {
  params_.ef = ef;
  impl_->graph.setEf(ef);
}

Result<std::vector<HnswGraph::Candidate>> HnswGraph::candidates(std::span<const float> query, size_t k) const {
  std::vector<Candidate> found;
  // An unaccepted query, an empty graph or k of 0 gives an empty result, not an error.
  if (!accepts(query) || size() == 0 || k == 0) return found;
  const Graph& g = impl_->graph;
  const std::vector<float> u = unit(query);
  KOVRA_TRY(guarded([&] {
    // The returned heap pops in distance order, but the loop keeps no order in found.
    auto nearest = g.searchKnn(u.data(), k);
    found.reserve(nearest.size());
    for (; !nearest.empty(); nearest.pop()) {
      const auto label = nearest.top().second;
      // The graph's own distance is a float sum: the similarity is computed
      // again, as the exact scan computes it, from the unit vector held.
      const auto slot = g.label_lookup_.find(label);
      // A label missing from the lookup is skipped rather than failing the search.
      if (slot == g.label_lookup_.end()) continue;
      const auto* held = reinterpret_cast<const float*>(g.getDataByInternalId(slot->second));
      found.push_back({static_cast<int64_t>(label), cosine_similarity(query, {held, dims_})});
    }
  }));
  return found;
}

Status HnswGraph::save(size_t chunk_bytes, const ChunkWriter& write_chunk) const {
  const Graph& g = impl_->graph;
  ChunkedOutput out(chunk_bytes, write_chunk);
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.dims = dims_;
  header.m = params_.m;
  header.ef_construction = params_.ef_construction;
  header.ef = params_.ef;
  header.count = g.cur_element_count;
  header.size_data_per_element = g.size_data_per_element_;
  header.size_links_per_element = g.size_links_per_element_;
  header.label_offset = g.label_offset_;
  header.offset_data = g.offsetData_;
  header.max_level = g.maxlevel_;
  header.enter_point = g.enterpoint_node_;
  KOVRA_TRY(out.put(&header, sizeof header));
  // Only the used slots of the level-0 block are written, not its whole capacity.
  KOVRA_TRY(out.put(g.data_level0_memory_, g.cur_element_count * g.size_data_per_element_));
  for (size_t i = 0; i < g.cur_element_count; ++i) {
    // A negative level is written as 0, and upper lists follow only for a level above 0.
    const uint32_t level = static_cast<uint32_t>(std::max(g.element_levels_[i], 0));
    KOVRA_TRY(out.put(&level, sizeof level));
    if (level > 0) KOVRA_TRY(out.put(g.linkLists_[i], g.size_links_per_element_ * level));
  }
  return out.flush();
}

Result<std::unique_ptr<HnswGraph>> HnswGraph::load(const ChunkReader& next_chunk) {
  ChunkedInput in(next_chunk);
  Header header{};
  KOVRA_TRY(in.get(&header, sizeof header));
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return graph_error("not a stored graph of this version");
  // These bounds cap the allocation made next: at most 2^20 dims, m from 2 to 10000, and at most
  // 2^32 slots.
  if (header.dims == 0 || header.dims > (size_t{1} << 20) || header.m < 2 || header.m > 10000 ||
      header.count > (uint64_t{1} << 32)) {
    return graph_error("the stored graph's header is out of range");
  }
  // A stored ef of 0 is raised to 1.
  const HnswParams params{header.m, header.ef_construction, std::max<uint64_t>(header.ef, 1)};
  std::unique_ptr<HnswGraph> graph;
  try {
    // The graph is built with the stored count as its capacity, so its layout fields can be
    // compared with the header's.
    graph.reset(new HnswGraph(header.dims, params, header.count));
  } catch (const std::exception& error) {
    return graph_error(error.what());
  }
  Graph& g = graph->impl_->graph;
  // The same dimensions and links give the same layout; a stored graph of
  // another one comes from another version of the library.
  if (g.size_data_per_element_ != header.size_data_per_element ||
      g.size_links_per_element_ != header.size_links_per_element || g.label_offset_ != header.label_offset ||
      g.offsetData_ != header.offset_data || header.count > g.max_elements_ ||
      (header.count > 0 && header.enter_point >= header.count) || header.max_level < -1 || header.max_level > 64) {
    return graph_error("the stored graph's layout differs from this build's");
  }
  // The level-0 block is read straight into place; the labels and deletion marks read below come
  // from it.
  KOVRA_TRY(in.get(g.data_level0_memory_, header.count * g.size_data_per_element_));
  g.cur_element_count = header.count;
  g.maxlevel_ = static_cast<int>(header.max_level);
  g.enterpoint_node_ = static_cast<hnswlib::tableint>(header.enter_point);
  g.num_deleted_ = 0;
  for (size_t i = 0; i < header.count; ++i) {
    // Set before anything can fail, so that the destructor frees exactly
    // the lists allocated so far.
    g.element_levels_[i] = 0;
    g.linkLists_[i] = nullptr;
  }
  // A thrown error or a failed malloc returns early. graph's unique_ptr then destroys the partly
  // built graph with the lists allocated so far.
  try {
    g.label_lookup_.reserve(header.count);
    for (size_t i = 0; i < header.count; ++i) {
      uint32_t level = 0;
      KOVRA_TRY(in.get(&level, sizeof level));
      if (level > 64 || static_cast<int64_t>(level) > header.max_level) return graph_error("a stored node's level is out of range");
      if (level > 0) {
        g.linkLists_[i] = static_cast<char*>(std::malloc(g.size_links_per_element_ * level + 1));
        if (g.linkLists_[i] == nullptr) return graph_error("out of memory");
        g.element_levels_[i] = static_cast<int>(level);
        KOVRA_TRY(in.get(g.linkLists_[i], g.size_links_per_element_ * level));
      }
      // The lookup is rebuilt from the labels in the level-0 block; if a label repeats, the later
      // slot wins.
      g.label_lookup_[g.getExternalLabel(static_cast<hnswlib::tableint>(i))] = static_cast<hnswlib::tableint>(i);
      // Removed slots are counted again, so size() agrees with the stored graph.
      if (g.isMarkedDeleted(static_cast<hnswlib::tableint>(i))) ++g.num_deleted_;
    }
  } catch (const std::exception& error) {
    return graph_error(error.what());
  }
  KOVRA_ASSIGN(const bool at_end, in.at_end());
  if (!at_end) return graph_error("the stored graph has bytes beyond its end");
  // Checked last, once every list is read, because a link names a slot by index and could point
  // past the used ones.
  if (!graph->links_in_range()) return graph_error("a stored link names no node");
  return graph;
}

}  // namespace kovra
