/*
 * Counts the sessions of a database user through pg_stat_activity, once or repeatedly from a
 * background thread. The sampler's thread appends to samples_ under mu_ and the readers take the
 * same lock, so they can be called while sampling still runs. A count that failed is stored as -1;
 * because the maxima start at 0, it appears there as 0 and not as an error.
 */
#include "support/pg_sessions.h"

#include <algorithm>
#include <cstdlib>

namespace collector::testing {

using namespace std::chrono_literals;

int pgSessionsOf(const PgServer& server, const std::string& user) {
  auto rows = server.exec("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + user + "'");
  if (!rows || rows->empty() || rows->front().empty() || !rows->front().front()) return -1;
  return std::atoi(rows->front().front()->c_str());
}

// thread_ must stay the last member declared: the lambda uses the mutex, the vector, the flag and
// start_ as soon as the thread runs.
PgSessionSampler::PgSessionSampler(const PgServer& server, std::string user)
    : server_(server), user_(std::move(user)), thread_([this] {
        while (!stop_) {
          const int sessions = pgSessionsOf(server_, user_);
          {
            std::lock_guard lock(mu_);
            samples_.push_back(Sample{std::chrono::steady_clock::now() - start_, sessions});
          }
          std::this_thread::sleep_for(100ms);
        }
      }) {}

PgSessionSampler::~PgSessionSampler() { stop(); }

void PgSessionSampler::stop() {
  // The flag is read once per round, so the join can take one query plus the 100 ms sleep.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

int PgSessionSampler::most() const {
  std::lock_guard lock(mu_);
  int most = 0;
  for (const Sample& sample : samples_) most = std::max(most, sample.sessions);
  return most;
}

size_t PgSessionSampler::samples() const {
  std::lock_guard lock(mu_);
  return samples_.size();
}

std::string PgSessionSampler::profile(std::chrono::seconds step) const {
  std::lock_guard lock(mu_);
  std::vector<int> most;
  for (const Sample& sample : samples_) {
    // Integer division: with a step of 1 s, a sample at 2.3 s falls in slot 2. Slots without a
    // sample stay 0.
    const size_t slot = static_cast<size_t>(sample.at / step);
    if (most.size() <= slot) most.resize(slot + 1, 0);
    most[slot] = std::max(most[slot], sample.sessions);
  }
  std::string out;
  for (int sessions : most) {
    if (!out.empty()) out += ' ';
    out += std::to_string(sessions);
  }
  return out;
}

}  // namespace collector::testing
