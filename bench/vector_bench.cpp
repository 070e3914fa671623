// Exact vector search over n stored 384-dimensional vectors: the store's
// in-memory copy (`EmbeddingIndex::search`, top 30, the limit a query with
// max_results 10 uses) beside its floor, the same work done by OpenBLAS on a
// bare float32 matrix already in memory: one matrix-vector product
// (cblas_sgemv, the kernel numpy's `x @ q` runs), the division by the rows'
// norms, and the top 30 by selection and a sort of those (numpy's
// argpartition and argsort). The two take turns in blocks of seven queries,
// six rounds; the figures are medians over the 42 queries. OpenBLAS runs
// with OPENBLAS_THREAD_TIMEOUT=4 (see main()). Also printed: the time to load the
// copy from the file (the first search), and the copy's memory beside the
// vectors' own size.
//
//   vector_bench [N ...]      default sizes: 10000 100000
#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "schema.h"
#include "store/embedding_index.h"
#include "store/embeddings.h"
#include "vectors/dot.h"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;

constexpr size_t kDims = 384;
constexpr size_t kLimit = 30;
constexpr size_t kRounds = 6;
constexpr size_t kQueriesPerRound = 7;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vector_bench: %s\n", what.c_str());
  std::exit(1);
}

// The floor: scores = X q / |x|, then the best kLimit in order.
std::vector<size_t> floor_search(const std::vector<float>& matrix, const std::vector<float>& inverse_norms,
                                 const std::vector<float>& query, std::vector<float>& scores) {
  const size_t n = inverse_norms.size();
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(kDims), 1.0f, matrix.data(),
              static_cast<int>(kDims), query.data(), 1, 0.0f, scores.data(), 1);
  for (size_t r = 0; r < n; ++r) scores[r] *= inverse_norms[r];
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  const size_t k = std::min(kLimit, n);
  // As numpy's argpartition, then a sort of the k best.
  const auto better = [&](size_t a, size_t b) { return scores[a] > scores[b]; };
  std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(k - 1), order.end(), better);
  order.resize(k);
  std::sort(order.begin(), order.end(), better);
  return order;
}

void run(size_t n, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = open_db((dir / "store.db").string());
  if (!opened) die(opened.error().message());
  Connection conn = std::move(opened).value();

  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> matrix(n * kDims);
  for (float& x : matrix) x = normal(rng);
  auto filled = transact(conn, [&](Connection& c) -> Status {
    for (size_t r = 0; r < n; ++r) {
      KOVRA_TRY(store_embedding(c, "episode", static_cast<int64_t>(r + 1),
                                std::span<const float>(matrix.data() + r * kDims, kDims), ""));
    }
    return {};
  });
  if (!filled) die(filled.error().message());
  std::vector<float> inverse_norms(n);
  for (size_t r = 0; r < n; ++r) {
    double sum = 0;
    for (size_t e = 0; e < kDims; ++e) sum += static_cast<double>(matrix[r * kDims + e]) * matrix[r * kDims + e];
    inverse_norms[r] = static_cast<float>(1.0 / std::sqrt(sum));
  }

  EmbeddingIndex index;
  attach(conn, index);
  std::vector<float> query(kDims);
  for (float& x : query) x = normal(rng);
  auto start = Clock::now();
  if (!index.search(conn, query, kLimit)) die("first search");
  const double load_seconds = seconds_since(start);

  // The two sides take turns in blocks of queries, each side going first in
  // every other round.
  std::vector<std::vector<float>> queries(kRounds * kQueriesPerRound, std::vector<float>(kDims));
  for (auto& q : queries) {
    for (float& x : q) x = normal(rng);
  }
  std::vector<double> kovra_times, floor_times;
  std::vector<float> scores(n);
  std::vector<size_t> floor_top(queries.size());
  std::vector<int64_t> kovra_top(queries.size(), -1);
  for (size_t round = 0; round < kRounds; ++round) {
    const size_t first = round * kQueriesPerRound;
    const auto kovra_block = [&] {
      for (size_t q = first; q < first + kQueriesPerRound; ++q) {
        start = Clock::now();
        auto hits = std::move(index.search(conn, queries[q], kLimit)).value();
        kovra_times.push_back(seconds_since(start));
        if (!hits.empty()) kovra_top[q] = hits[0].node.id;
      }
    };
    const auto floor_block = [&] {
      for (size_t q = first; q < first + kQueriesPerRound; ++q) {
        start = Clock::now();
        const std::vector<size_t> hits = floor_search(matrix, inverse_norms, queries[q], scores);
        floor_times.push_back(seconds_since(start));
        floor_top[q] = hits.empty() ? 0 : hits[0];
      }
    };
    if (round % 2 == 0) {
      kovra_block();
      floor_block();
    } else {
      floor_block();
      kovra_block();
    }
  }
  size_t agree = 0;
  for (size_t q = 0; q < queries.size(); ++q) agree += kovra_top[q] == static_cast<int64_t>(floor_top[q] + 1);
  detach(conn);
  const double k50 = median(kovra_times), f50 = median(floor_times);
  std::printf("%8zu %9.3f %9.3f %6.2f %9.2f %9.1f %9.1f %6zu/%zu\n", n, k50 * 1e3, f50 * 1e3, k50 / f50, load_seconds,
              static_cast<double>(index.memory_bytes()) / 1048576.0, static_cast<double>(n * kDims * 4) / 1048576.0,
              agree, queries.size());
  std::fflush(stdout);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // OpenBLAS's workers spin after each call (2^28 cycles by default) before
  // they sleep, holding the core the store's second screening thread needs;
  // beside the floor, the store's search took twice its time alone. Run with
  // OPENBLAS_THREAD_TIMEOUT=4 they sleep at once: the floor's time at 100k is
  // the same either way (about 6 ms here); at 10k waking them costs it about
  // a quarter. The variable is read when OpenBLAS loads, so the program
  // starts itself again with it.
  if (std::getenv("OPENBLAS_THREAD_TIMEOUT") == nullptr) {
    ::setenv("OPENBLAS_THREAD_TIMEOUT", "4", 1);
    ::execv("/proc/self/exe", argv);
    die("could not restart with OPENBLAS_THREAD_TIMEOUT set");
  }
  std::vector<size_t> sizes;
  for (int a = 1; a < argc; ++a) sizes.push_back(std::strtoul(argv[a], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  std::printf("vector search, %zu dims, top %zu; dot kernel %s, screening in %zu parts from %zu floats on; "
              "OpenBLAS %s, %d threads\n",
              kDims, kLimit, dot_f32_kernel(), default_screening_threads(), kParallelScreeningFloats,
              openblas_get_corename(), openblas_get_num_threads());
  std::printf("%8s %9s %9s %6s %9s %9s %9s %8s\n", "vectors", "p50_ms", "floor_ms", "ratio", "load_s", "copy_MB",
              "vecs_MB", "same_top");
  const auto dir = std::filesystem::temp_directory_path() / ("kovra-vector-bench-" + std::to_string(::getpid()));
  for (size_t n : sizes) run(n, dir);
  return 0;
}
