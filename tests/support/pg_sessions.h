// The sessions one user holds on a PostgreSQL server, as pg_stat_activity
// counts them: once (pgSessionsOf), or every 100 ms on a thread of its own
// (PgSessionSampler), for tests that hold a client to a bound while the
// server misbehaves. Each count is a new session of the superuser's, which
// is never counted.
//
// Thread safety: a PgSessionSampler's methods may be called from any
// thread; the server must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pg_server.h"

namespace collector::testing {

// The sessions of `user` now; -1 when the server does not answer.
int pgSessionsOf(const PgServer& server, const std::string& user);

class PgSessionSampler {
 public:
  // Starts sampling at once.
  PgSessionSampler(const PgServer& server, std::string user);
  ~PgSessionSampler();
  PgSessionSampler(const PgSessionSampler&) = delete;
  PgSessionSampler& operator=(const PgSessionSampler&) = delete;

  // Ends the sampling; later calls do nothing.
  void stop();

  int most() const;
  size_t samples() const;
  // The most sessions of each `step` since the start, in order, separated
  // by spaces: how the count moved.
  std::string profile(std::chrono::seconds step) const;

 private:
  struct Sample {
    std::chrono::steady_clock::duration at;
    int sessions;
  };

  const PgServer& server_;
  const std::string user_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::vector<Sample> samples_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace collector::testing
