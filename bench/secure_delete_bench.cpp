// What deleting without a trace costs: the same work on a file store with
// secure delete on (the default: SQLite's `secure_delete` and FTS5's
// 'secure-delete' on every full-text index) and with both turned off, the two
// sides taking turns on fresh files, medians of the rounds:
//   - ingestion: `Episodes::store_all` in batches of 500;
//   - deleting by session: `Admin::purge` of sessions of 50 episodes, one
//     transaction each, until half the store is gone;
//   - deleting one by one: `Admin::delete_episode` of 500 episodes;
//   - forgetting under a retention policy that expires a quarter of the store
//     (one `Lifecycle::forget`).
// The text is generated: sessions of 50 turns of about 20 words drawn from a
// Zipf-distributed vocabulary of 20,000 words.
//
// Usage: secure_delete_bench [directory] [episodes] [rounds] (defaults /tmp, 20000, 3).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kovra.h"
#include "store/retention.h"
#include "store/secure_delete.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTurnsPerSession = 50;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(kovra::Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().message());
  return std::move(result).value();
}

void must(const kovra::Status& status, const char* what) {
  if (!status) die(std::string(what) + ": " + status.error().message());
}

std::vector<kovra::NewEpisode> conversation(size_t count) {
  std::mt19937 random(42);
  std::vector<std::string> words;
  for (int w = 0; w < 20000; ++w) words.push_back("w" + std::to_string(w * 7919 % 100003));
  std::vector<double> weights;
  for (size_t w = 0; w < words.size(); ++w) weights.push_back(1.0 / static_cast<double>(w + 1));
  std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
  std::vector<kovra::NewEpisode> episodes;
  for (size_t n = 0; n < count; ++n) {
    kovra::NewEpisode e;
    for (int w = 0; w < 20; ++w) e.content += (w ? " " : "") + words[zipf(random)];
    e.session_id = "s" + std::to_string(n / kTurnsPerSession);
    e.timestamp = kovra::now_unix() - 60 * static_cast<int64_t>(count - n);  // one a minute, up to now
    episodes.push_back(std::move(e));
  }
  return episodes;
}

struct Times {
  double ingest = 0, purge_sessions = 0, delete_one_by_one = 0, forget = 0;
  double expired = 0;  // episodes the forgetting run deleted
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Times run(const std::filesystem::path& file, const std::vector<kovra::NewEpisode>& episodes, bool secure) {
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  kovra::Kovra store = must(kovra::Kovra::open(file.string()), "open");
  if (!secure) {
    must(kovra::set_secure_delete_pragma(store.connection(), false), "pragma");
    must(kovra::set_index_secure_delete(store.connection(), false), "fts5 option");
  }
  Times t;
  auto start = Clock::now();
  for (size_t at = 0; at < episodes.size(); at += 500) {
    const size_t n = std::min<size_t>(500, episodes.size() - at);
    must(store.episodes().store_all(std::span(episodes).subspan(at, n)), "store_all");
  }
  t.ingest = seconds_since(start);

  const size_t sessions = episodes.size() / kTurnsPerSession;
  start = Clock::now();
  for (size_t s = 0; s < sessions / 2; ++s) {
    must(store.admin().purge(kovra::PurgeSession{"s" + std::to_string(s * 2)}), "purge");
  }
  t.purge_sessions = seconds_since(start);

  start = Clock::now();
  for (size_t n = 0; n < 500; ++n) {
    const int64_t id = static_cast<int64_t>(kTurnsPerSession + n + 1);  // in session 1, kept by the purges
    must(store.admin().delete_episode(kovra::EpisodeId(id)), "delete_episode");
  }
  t.delete_one_by_one = seconds_since(start);

  // No provider: unconsolidated episodes expire once twice max_age old, here
  // those of the first three quarters of the conversation.
  kovra::RetentionPolicy policy;
  policy.max_age = static_cast<int64_t>(episodes.size()) / 4 * 60 / 2;
  must(store.admin().set_retention(policy), "set_retention");
  start = Clock::now();
  const kovra::ForgettingReport report = must(store.lifecycle().forget(false), "forget");
  t.forget = seconds_since(start);
  t.expired = report.episodes_expired;
  return t;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "/tmp";
  const size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::vector<kovra::NewEpisode> episodes = conversation(count);
  std::vector<Times> on, off;
  for (int r = 0; r < rounds; ++r) {
    // The sides take turns, the first side changing every round.
    const bool secure_first = r % 2 == 0;
    for (const bool secure : {secure_first, !secure_first}) {
      (secure ? on : off).push_back(run(dir / "kovra_secure_delete_bench.db", episodes, secure));
    }
  }
  std::filesystem::remove(dir / "kovra_secure_delete_bench.db");
  auto row = [&](const char* name, double Times::*field, double per) {
    std::vector<double> a, b;
    for (const Times& t : on) a.push_back(t.*field / per);
    for (const Times& t : off) b.push_back(t.*field / per);
    const double m_on = median(a), m_off = median(b);
    std::printf("%-22s secure %9.1f us   off %9.1f us   ratio %.2f\n", name, m_on * 1e6, m_off * 1e6,
                m_on / m_off);
  };
  std::printf("%zu episodes, %d rounds, medians; time per episode stored or deleted\n", count, rounds);
  const double sessions_deleted = static_cast<double>(count / kTurnsPerSession / 2 * kTurnsPerSession);
  row("ingest (store_all)", &Times::ingest, static_cast<double>(count));
  row("purge by session", &Times::purge_sessions, sessions_deleted);
  row("delete_episode", &Times::delete_one_by_one, 500.0);
  row("forget (retention)", &Times::forget, std::max(1.0, on.front().expired));
  std::printf("(forget expired %.0f episodes a run)\n", on.front().expired);
  return 0;
}
