#include "vectors/vector_index.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <system_error>
#include <thread>

#include <cblas.h>

#include "vectors/dot.h"
#include "vectors/ranking.h"
#include "vectors/vector_math.h"

namespace kovra {

namespace {

// Norms in this range keep every product and sum of the screened dot product
// far from single precision's overflow and subnormal ranges.
constexpr double kSmallestScreenedNorm = 1e-15;
constexpr double kLargestScreenedNorm = 1e15;

double norm_of(std::span<const float> v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::sqrt(sum);
}

// See VectorIndex::inverse_norms_.
double inverse_norm_for(std::span<const float> v) {
  const double norm = norm_of(v);
  if (norm == 0.0) return 0.0;
  if (!(norm >= kSmallestScreenedNorm && norm <= kLargestScreenedNorm)) return std::numeric_limits<double>::quiet_NaN();
  return 1.0 / norm;
}

// The `limit` best values offered so far, smallest on top.
using BestValues = std::priority_queue<float, std::vector<float>, std::greater<float>>;

void keep_best(BestValues& best, size_t limit, float value) {
  if (best.size() < limit) {
    best.push(value);
  } else if (value > best.top()) {
    best.pop();
    best.push(value);
  }
}

}  // namespace

size_t default_screening_threads() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxScreeningThreads);
}

size_t VectorIndex::memory_bytes() const {
  return values_.capacity() * sizeof(float) + rows_.capacity() * sizeof(Row) +
         inverse_norms_.capacity() * sizeof(double) + screened_.capacity() * sizeof(float) +
         position_of_node_.size() * 4 * sizeof(void*);
}

void VectorIndex::clear(size_t rows, size_t floats) {
  values_.clear();
  rows_ = {};
  inverse_norms_ = {};
  screened_ = {};
  mixed_lengths_ = false;
  position_of_node_ = {};
  node_positions_built_ = true;
  live_ = 0;
  dead_floats_ = 0;
  // Sized once, so that loading never holds two copies of the floats.
  values_.reserve(floats);
  rows_.reserve(rows);
  inverse_norms_.reserve(rows);
  position_of_node_.reserve(rows);
}

void VectorIndex::append(int64_t rowid, NodeRef node, std::span<const float> vector) {
  Row entry;
  entry.rowid = rowid;
  entry.node = node;
  entry.offset = values_.size();
  entry.length = static_cast<uint32_t>(vector.size());
  if (!rows_.empty() && entry.length != rows_.front().length) mixed_lengths_ = true;
  values_.append(vector);
  const size_t position = rows_.size();
  rows_.push_back(entry);
  inverse_norms_.push_back(inverse_norm_for(vector));
  if (node_positions_built_) position_of_node_[node] = position;
  ++live_;
}

std::optional<size_t> VectorIndex::position_of(int64_t rowid) const {
  // A rowid may come back after its row was removed (SQLite reuses the
  // largest one): of the rows under it, the live one counts.
  auto at = std::lower_bound(rows_.begin(), rows_.end(), rowid,
                             [](const Row& row, int64_t wanted) { return row.rowid < wanted; });
  for (; at != rows_.end() && at->rowid == rowid; ++at) {
    if (at->live) return static_cast<size_t>(at - rows_.begin());
  }
  return std::nullopt;
}

std::unordered_map<NodeRef, size_t>& VectorIndex::node_positions() const {
  if (!node_positions_built_) {
    position_of_node_.reserve(live_);
    for (size_t p = 0; p < rows_.size(); ++p) {
      if (rows_[p].live) position_of_node_[rows_[p].node] = p;
    }
    node_positions_built_ = true;
  }
  return position_of_node_;
}

void VectorIndex::remove(int64_t rowid) {
  if (const std::optional<size_t> position = position_of(rowid)) remove_at(*position);
}

std::vector<VectorIndex::SavedRow> VectorIndex::saved_rows() const {
  std::vector<SavedRow> saved;
  saved.reserve(live_);
  for (size_t p = 0; p < rows_.size(); ++p) {
    const Row& row = rows_[p];
    if (row.live) {
      saved.push_back({row.rowid, row.node.id, inverse_norms_[p], row.length, static_cast<uint32_t>(row.node.kind)});
    }
  }
  return saved;
}

bool VectorIndex::write_live_vectors(const std::function<bool(std::span<const float>)>& write) const {
  const std::span<const float> values = values_.view();
  size_t run_begin = 0;
  size_t run_end = 0;
  for (const Row& row : rows_) {
    if (!row.live) continue;
    if (row.offset != run_end) {
      if (run_end > run_begin && !write(values.subspan(run_begin, run_end - run_begin))) return false;
      run_begin = row.offset;
    }
    run_end = row.offset + row.length;
  }
  return run_end <= run_begin || write(values.subspan(run_begin, run_end - run_begin));
}

bool VectorIndex::assign(std::span<const SavedRow> rows, FloatStore values) {
  clear();
  // Room for the rows alone: the node index is built at its first use.
  rows_.reserve(rows.size());
  inverse_norms_.reserve(rows.size());
  size_t floats = 0;
  for (size_t p = 0; p < rows.size(); ++p) {
    const SavedRow& saved = rows[p];
    if ((p > 0 && saved.rowid <= rows[p - 1].rowid) || saved.node_kind > static_cast<uint32_t>(NodeKind::Category)) {
      clear();
      return false;
    }
    Row entry;
    entry.rowid = saved.rowid;
    entry.node = NodeRef{static_cast<NodeKind>(saved.node_kind), saved.node_id};
    entry.offset = floats;
    entry.length = saved.length;
    if (!rows_.empty() && entry.length != rows_.front().length) mixed_lengths_ = true;
    rows_.push_back(entry);
    inverse_norms_.push_back(saved.inverse_norm);
    floats += saved.length;
  }
  if (floats != values.size()) {
    clear();
    return false;
  }
  values_ = std::move(values);
  live_ = rows_.size();
  node_positions_built_ = false;  // built when first needed
  return true;
}

std::optional<int64_t> VectorIndex::rowid_of(const NodeRef& node) const {
  const auto& positions = node_positions();
  const auto found = positions.find(node);
  if (found == positions.end()) return std::nullopt;
  return rows_[found->second].rowid;
}

bool VectorIndex::rewrite(int64_t rowid, NodeRef node, std::span<const float> vector) {
  const std::optional<size_t> found = position_of(rowid);
  if (!found) return false;
  const size_t position = *found;
  Row& entry = rows_[position];
  if (entry.length != vector.size()) return false;
  std::copy(vector.begin(), vector.end(), values_.data() + entry.offset);
  inverse_norms_[position] = inverse_norm_for(vector);
  auto& positions = node_positions();
  if (!(entry.node == node)) {
    if (auto old = positions.find(entry.node); old != positions.end() && old->second == position) {
      positions.erase(old);
    }
    entry.node = node;
  }
  positions[entry.node] = position;
  return true;
}

void VectorIndex::remove_at(size_t position) {
  Row& row = rows_[position];
  if (!row.live) return;
  row.live = false;
  inverse_norms_[position] = 0.0;
  if (node_positions_built_) {
    auto node = position_of_node_.find(row.node);
    if (node != position_of_node_.end() && node->second == position) position_of_node_.erase(node);
  }
  --live_;
  dead_floats_ += row.length;
}

void VectorIndex::compact() {
  if (dead_floats_ == 0 || dead_floats_ < values_.size() / 2) return;
  FloatStore values;
  values.reserve(values_.size() - dead_floats_);
  std::vector<Row, LargeArrayAllocator<Row>> rows;
  rows.reserve(live_);
  std::vector<double> inverse_norms;
  inverse_norms.reserve(live_);
  mixed_lengths_ = false;
  for (size_t p = 0; p < rows_.size(); ++p) {
    const Row& old = rows_[p];
    if (!old.live) continue;
    if (!rows.empty() && old.length != rows.front().length) mixed_lengths_ = true;
    inverse_norms.push_back(inverse_norms_[p]);
    Row row = old;
    row.offset = values.size();
    values.append(values_.view().subspan(old.offset, old.length));
    rows.push_back(row);
  }
  values_ = std::move(values);
  rows_ = std::move(rows);
  inverse_norms_ = std::move(inverse_norms);
  dead_floats_ = 0;
  position_of_node_ = {};
  node_positions_built_ = false;
}

VectorIndex::ScreenedPart VectorIndex::screen(std::span<const float> query, double inverse_query_norm, float margin,
                                              size_t limit, size_t begin, size_t end) {
  ScreenedPart part;
  const size_t dims = query.size();
  // The `limit` best screened values seen so far.
  BestValues best;
  const auto offer = [&](size_t p, const float* floats) {
    const double inverse_norm = inverse_norms_[p];
    if (inverse_norm == 0.0) return;
    if (std::isnan(inverse_norm)) {
      part.unbounded.push_back(p);
      return;
    }
    const float dot = dot_f32(query.data(), floats, dims);
    const float similarity = static_cast<float>(static_cast<double>(dot) * inverse_norm * inverse_query_norm);
    screened_[p] = similarity;
    if (similarity > -margin) keep_best(best, limit, similarity);
  };
  if (!mixed_lengths_ && !rows_.empty() && rows_.front().length == dims) {
    // Every row is `dims` floats long and row p starts at p * dims: the loop
    // reads the floats and the norms and nothing else (reading the rows'
    // bookkeeping beside them cost a fifth more time at 100k rows).
    for (size_t p = begin; p < end; ++p) offer(p, values_.data() + p * dims);
  } else {
    for (size_t p = begin; p < end; ++p) {
      const Row& row = rows_[p];
      if (row.live && row.length == dims) offer(p, values_.data() + row.offset);
    }
  }
  part.best.reserve(best.size());
  for (; !best.empty(); best.pop()) part.best.push_back(best.top());
  return part;
}

std::vector<VectorIndex::ScreenedPart> VectorIndex::screen_in_parts(std::span<const float> query,
                                                                    double inverse_query_norm, float margin,
                                                                    size_t limit) {
  // One thread reads memory more slowly than the machine can deliver it: a
  // large copy is screened in contiguous parts, the first on the calling
  // thread. Each part writes only its own rows of screened_; the answer does
  // not depend on the split.
  const size_t count =
      values_.size() >= parallel_from_floats_ ? std::min(threads_, std::max<size_t>(rows_.size(), 1)) : 1;
  std::vector<ScreenedPart> parts(count);
  std::vector<char> screened_apart(count, 0);
  const size_t n = rows_.size();
  const auto screen_part = [&](size_t i) {
    parts[i] = screen(query, inverse_query_norm, margin, limit, n * i / count, n * (i + 1) / count);
  };
  {
    // jthreads: the helpers are joined however this block is left.
    std::vector<std::jthread> helpers;
    helpers.reserve(count);
    for (size_t i = 1; i < count; ++i) {
      try {
        helpers.emplace_back([&, i] {
          try {
            screen_part(i);
            screened_apart[i] = 1;
          } catch (...) {
            // Left to the calling thread, where a failure is reported as usual.
          }
        });
      } catch (const std::system_error&) {
        // No thread to be had: the part is screened below.
      }
    }
    screen_part(0);
  }
  for (size_t i = 1; i < count; ++i) {
    if (!screened_apart[i]) screen_part(i);
  }
  return parts;
}

std::vector<VectorHit> VectorIndex::search(std::span<const float> query, size_t limit) {
  struct Candidate {
    size_t position;
    float similarity;
  };
  std::vector<Candidate> exact;
  const size_t dims = query.size();
  const double query_norm = norm_of(query);
  const bool screened = dims > 0 && query_norm >= kSmallestScreenedNorm && query_norm <= kLargestScreenedNorm;

  if (!screened) {
    // A query the screen cannot bound: every row of its length, exactly.
    for (size_t p = 0; p < rows_.size(); ++p) {
      if (rows_[p].live && rows_[p].length == dims) exact.push_back({p, 0.0f});
    }
  } else if (limit > 0) {
    const float margin = screening_margin(dims);
    const double inverse_query_norm = 1.0 / query_norm;
    screened_.assign(rows_.size(), -std::numeric_limits<float>::infinity());
    std::vector<ScreenedPart> parts = screen_in_parts(query, inverse_query_norm, margin, limit);
    // The `limit` best screened values of each part hold the `limit` best of all.
    std::vector<float> best;
    for (ScreenedPart& part : parts) {
      best.insert(best.end(), part.best.begin(), part.best.end());
      for (size_t p : part.unbounded) exact.push_back({p, 0.0f});
    }
    // A row whose exact similarity could reach the answer screens within two
    // margins of the limit-th best screened value, and above -margin.
    float cut = -margin;
    if (best.size() >= limit) {
      std::nth_element(best.begin(), best.begin() + static_cast<ptrdiff_t>(limit - 1), best.end(), std::greater<float>());
      cut = std::max(-margin, best[limit - 1] - 2.0f * margin);
    }
    for (size_t p = 0; p < rows_.size(); ++p) {
      if (screened_[p] >= cut && screened_[p] > -margin) exact.push_back({p, 0.0f});
    }
  }

  std::vector<size_t> positions;
  positions.reserve(exact.size());
  for (const Candidate& candidate : exact) positions.push_back(candidate.position);
  return rank_exactly(query, positions, limit);
}

std::vector<VectorHit> VectorIndex::rank_exactly(std::span<const float> query, std::span<const size_t> candidates,
                                                 size_t limit) const {
  std::vector<std::pair<int64_t, VectorHit>> ranked;  // position, hit
  for (const size_t position : candidates) {
    const Row& row = rows_[position];
    const float similarity = cosine_similarity(query, std::span<const float>(values_.data() + row.offset, row.length));
    if (similarity > 0.0f) ranked.push_back({static_cast<int64_t>(position), VectorHit{row.node, similarity}});
  }
  return best_hits(std::move(ranked), limit);
}

namespace {

// One query of a batch while its rows are screened: the `limit` best screened
// similarities so far (smallest on top) and every row that screened within
// two margins of them, to be decided exactly. Its cut only rises, so a row
// that ends within two margins of the final cut was kept when it was seen.
struct BatchQuery {
  size_t slot = 0;  // its place in the batch's answers
  std::span<const float> vector;
  size_t limit = 0;
  double inverse_norm = 0.0;
  BestValues best;
  std::vector<std::pair<size_t, float>> kept;  // position, screened similarity

  float cut(float margin) const {
    return best.size() < limit ? -margin : std::max(-margin, best.top() - 2.0f * margin);
  }
  void offer(size_t position, float similarity, float margin) {
    if (!(similarity > -margin)) return;
    keep_best(best, limit, similarity);
    if (similarity < cut(margin)) return;
    kept.emplace_back(position, similarity);
    // Rows that fell below the risen cut are dropped now and then, so that
    // what is kept stays a small multiple of the limit.
    if (kept.size() >= 8 * limit + 64) {
      const float now = cut(margin);
      std::erase_if(kept, [&](const auto& entry) { return entry.second < now; });
    }
  }
};

}  // namespace

std::vector<std::vector<VectorHit>> VectorIndex::search_many(std::span<const std::span<const float>> queries,
                                                             std::span<const size_t> limits) {
  std::vector<std::vector<VectorHit>> answers(queries.size());
  // Queries of the rows' common length whose norm the screen can bound go
  // into the matrix product; any other (or any query of a copy whose rows
  // differ in length) is answered alone.
  const size_t dims = rows_.empty() ? 0 : rows_.front().length;
  std::vector<BatchQuery> batch;
  for (size_t i = 0; i < queries.size(); ++i) {
    const double norm = norm_of(queries[i]);
    const bool screened = !mixed_lengths_ && dims > 0 && queries[i].size() == dims && limits[i] > 0 &&
                          norm >= kSmallestScreenedNorm && norm <= kLargestScreenedNorm;
    if (!screened) {
      answers[i] = search(queries[i], limits[i]);
      continue;
    }
    BatchQuery query;
    query.slot = i;
    query.vector = queries[i];
    query.limit = limits[i];
    query.inverse_norm = 1.0 / norm;
    batch.push_back(std::move(query));
  }
  if (batch.empty()) return answers;

  const float margin = screening_margin(dims);
  // The queries side by side, one row each.
  std::vector<float> matrix(batch.size() * dims);
  for (size_t q = 0; q < batch.size(); ++q) std::copy(batch[q].vector.begin(), batch[q].vector.end(), matrix.begin() + q * dims);
  // Rows are taken in blocks whose products with every query stay in cache.
  const size_t block_rows = std::max<size_t>(64, kBatchScreeningFloats / batch.size());
  std::vector<float> products;
  for (size_t begin = 0; begin < rows_.size(); begin += block_rows) {
    const size_t count = std::min(block_rows, rows_.size() - begin);
    products.resize(count * batch.size());
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(count), static_cast<int>(batch.size()),
                static_cast<int>(dims), 1.0f, values_.data() + begin * dims, static_cast<int>(dims), matrix.data(),
                static_cast<int>(dims), 0.0f, products.data(), static_cast<int>(batch.size()));
    for (size_t r = 0; r < count; ++r) {
      const size_t position = begin + r;
      const double inverse_norm = inverse_norms_[position];
      if (inverse_norm == 0.0) continue;  // removed, or a zero vector
      if (std::isnan(inverse_norm)) {
        // A norm the screen cannot bound: always decided exactly.
        for (BatchQuery& query : batch) query.kept.emplace_back(position, std::numeric_limits<float>::infinity());
        continue;
      }
      const float* row_products = products.data() + r * batch.size();
      for (size_t q = 0; q < batch.size(); ++q) {
        const float similarity =
            static_cast<float>(static_cast<double>(row_products[q]) * inverse_norm * batch[q].inverse_norm);
        batch[q].offer(position, similarity, margin);
      }
    }
  }

  for (BatchQuery& query : batch) {
    const float cut = query.cut(margin);
    std::vector<size_t> candidates;
    for (const auto& [position, similarity] : query.kept) {
      if (similarity >= cut) candidates.push_back(position);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    answers[query.slot] = rank_exactly(query.vector, candidates, query.limit);
  }
  return answers;
}

}  // namespace kovra
