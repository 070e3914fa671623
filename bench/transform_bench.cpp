// Time and peak memory of one transformation over a store of n semantic
// nodes with 384-dimensional embeddings in random clusters, beside the floor
// of the same all-pairs work: the two float32 passes X @ X.T (upper triangle,
// in row blocks) that deduplication and discovery each need, with numpy on
// OpenBLAS, run by allpairs_floor.py in the same session (median of three
// runs, on random vectors of the same shape: a product's time does not
// depend on the values). The transformation itself runs once per size (it
// changes the store); the ratio is its time over the floor's.
//
//   transform_bench [N ...]        default sizes: 1000 5000 20000
//
// For each size one child process writes the store (a database file in a fresh
// temporary directory) and a second one opens it and runs the transformation,
// so that the second one's peak resident set (getrusage ru_maxrss) is the
// transformation's own. The clusters hold 10 nodes each (pairwise cosine
// similarity about 0.8, so they are linked but are not duplicates); 1% of the
// nodes are near-copies of another node (similarity above 0.95), which
// deduplication folds away.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "schema.h"
#include "lifecycle/transformation.h"
#include "store/semantic.h"

#ifndef KOVRA_BENCH_DIR
#define KOVRA_BENCH_DIR "bench"
#endif
#ifndef KOVRA_BENCH_PYTHON
#define KOVRA_BENCH_PYTHON "python3"
#endif

namespace {

using namespace kovra;

constexpr size_t kDims = 384;
constexpr size_t kClusterSize = 10;
constexpr double kNoise = 0.5;  // per-element noise around a unit-variance centre: similarity ~ 1/(1 + 0.25)

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long current_rss_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// User plus system processor time of this process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Measurement {
  double setup_seconds = 0;
  double transform_seconds = 0;
  double transform_cpu_seconds = 0;
  long rss_before_kb = 0;
  long peak_rss_kb = 0;
  TransformationReport report;
};

std::vector<Embedding> clustered_vectors(size_t n) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Embedding> vectors;
  vectors.reserve(n);
  std::vector<double> centre(kDims);
  while (vectors.size() < n) {
    if (vectors.size() % kClusterSize == 0) {
      for (double& c : centre) c = normal(rng);
    }
    Embedding v(kDims);
    if (!vectors.empty() && unit(rng) < 0.01) {
      // A near-copy of an earlier node.
      const Embedding& original = vectors[static_cast<size_t>(unit(rng) * static_cast<double>(vectors.size()))];
      for (size_t e = 0; e < kDims; ++e) v[e] = original[e] + static_cast<float>(0.05 * normal(rng));
    } else {
      for (size_t e = 0; e < kDims; ++e) v[e] = static_cast<float>(centre[e] + kNoise * normal(rng));
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

bool check(const Status& status, const char* what) {
  if (status.ok()) return true;
  std::fprintf(stderr, "%s: %s\n", what, status.error().message().c_str());
  return false;
}

// First child: writes the store of n nodes to `path`.
int build_store(size_t n, const std::string& path) {
  auto opened = open_db(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  Connection conn = std::move(opened).value();
  std::vector<Embedding> vectors = clustered_vectors(n);
  auto planted = transact(conn, [&](Connection& c) -> Status {
    for (size_t k = 0; k < vectors.size(); ++k) {
      NewSemanticNode node;
      node.content = "fact number " + std::to_string(k) + " of the benchmark";
      node.embedding = std::move(vectors[k]);
      KOVRA_TRY(store_semantic_node(c, node));
    }
    return {};
  });
  return check(planted, "setup") ? 0 : 1;
}

// Second child: opens the store, runs one transformation, measures it.
int run_transform(const std::string& path, int out_fd) {
  auto opened = open_db(path);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  Connection conn = std::move(opened).value();
  Measurement m;
  m.rss_before_kb = current_rss_kb();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  auto report = transact(conn, [](Connection& c) { return transform(c); });
  m.transform_seconds = seconds_since(start);
  m.transform_cpu_seconds = cpu_seconds() - cpu_start;
  m.peak_rss_kb = peak_rss_kb();
  if (!report.ok()) {
    std::fprintf(stderr, "transform: %s\n", report.error().message().c_str());
    return 1;
  }
  m.report = *report;
  return write(out_fd, &m, sizeof m) == static_cast<ssize_t>(sizeof m) ? 0 : 1;
}

// Runs `work` in a child process and waits for it; true when it exited with 0.
template <class Work>
bool in_child(Work&& work) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) _exit(work());
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Floor {
  double seconds = NAN;
  double cpu_seconds = NAN;
  long maxrss_kb = 0;
};

// The numpy floor for n vectors, parsed from the script's line.
bool floor_for(size_t n, Floor& floor) {
  const std::string command = std::string(KOVRA_BENCH_PYTHON) + " " +
                              KOVRA_BENCH_DIR + "/allpairs_floor.py " + std::to_string(n) + " " +
                              std::to_string(kDims);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  if (!read || status != 0) return false;
  unsigned long dims = 0, count = 0;
  return std::sscanf(line, "n=%lu dims=%lu seconds=%lf cpu_seconds=%lf maxrss_kb=%ld", &count, &dims, &floor.seconds,
                     &floor.cpu_seconds, &floor.maxrss_kb) == 5;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int a = 1; a < argc; ++a) sizes.push_back(std::strtoul(argv[a], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 5000, 20000};

  // Times in seconds (wall clock, and processor time, which the other work on
  // a shared machine disturbs less); memory in MB; the ratios are processor
  // times, transformation over floor.
  std::printf("%7s %7s %9s %9s %8s %8s %8s %8s %8s %8s %7s %5s %5s\n", "nodes", "setup", "xf_wall", "xf_cpu",
              "xf_MB", "open_MB", "fl_wall", "fl_cpu", "fl_MB", "ratio", "wratio", "dups", "cats");
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kovra-transform-bench-" + std::to_string(getpid()));
  for (size_t n : sizes) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "store.db").string();

    const auto setup_start = std::chrono::steady_clock::now();
    if (!in_child([&] { return build_store(n, path); })) {
      std::fprintf(stderr, "size %zu: building the store failed\n", n);
      return 1;
    }
    const double setup_seconds = seconds_since(setup_start);

    int fds[2];
    if (pipe(fds) != 0) return 1;
    const bool ran = in_child([&] {
      close(fds[0]);
      return run_transform(path, fds[1]);
    });
    close(fds[1]);
    Measurement m;
    const bool got = read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
    close(fds[0]);
    std::filesystem::remove_all(dir);
    if (!ran || !got) {
      std::fprintf(stderr, "size %zu: the transformation failed\n", n);
      return 1;
    }
    m.setup_seconds = setup_seconds;

    Floor floor;
    if (!floor_for(n, floor)) std::fprintf(stderr, "size %zu: the numpy floor failed\n", n);
    std::printf("%7zu %7.2f %9.2f %9.2f %8.1f %8.1f %8.2f %8.2f %8.1f %8.2f %7.2f %5u %5u\n", n, m.setup_seconds,
                m.transform_seconds, m.transform_cpu_seconds, m.peak_rss_kb / 1024.0, m.rss_before_kb / 1024.0,
                floor.seconds, floor.cpu_seconds, floor.maxrss_kb / 1024.0, m.transform_cpu_seconds / floor.cpu_seconds,
                m.transform_seconds / floor.seconds, m.report.duplicates_merged, m.report.categories_discovered);
    std::fflush(stdout);
  }
  return 0;
}
