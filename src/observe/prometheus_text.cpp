/*
 * Turns a Metrics registry and a set of Readings into one string in the Prometheus text format.
 * prometheusText makes one Exposition, passes it in a fixed order to a function for each subject,
 * and moves the finished text out at the end. The format wants the samples of a family together
 * under its header, so the loops over games, sources and pools are repeated inside each family
 * instead of being wrapped around them. Label values pass through quoted for escaping and sample
 * values through the number overloads. Nothing is kept from one call to the next.
 */
#include "observe/prometheus_text.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace collector {
namespace {

// The label values of the outcome enums, in enum order.
constexpr std::string_view kStatusOutcomeNames[] = {"fetch_error", "read_error", "decode_error", "drawn",
                                                    "cached",      "dispatched", "no_sources"};
constexpr std::string_view kFetchOutcomeNames[] = {"ok", "http_error", "read_error", "failed"};
constexpr std::string_view kParseOutcomeNames[] = {"found", "blank", "other_draw", "no_match", "decode_error"};
// Indexed by the first subscript of NoticeReading::sent. The loop in noticeFamilies runs to a
// literal 2, so a change in the number of names here needs that bound changed as well.
constexpr std::string_view kAttemptNames[] = {"first", "retry"};
constexpr std::string_view kDeliveryNames[] = {"delivered", "unknown_draw", "failed"};
// These checks keep the loops below, which run to the same constants, inside the name arrays. They
// compare lengths only: reordering an enum without reordering its names still compiles and puts
// the counts under the wrong label.
static_assert(std::size(kDeliveryNames) == kNoticeOutcomes);
static_assert(std::size(kStatusOutcomeNames) == kStatusOutcomes);
static_assert(std::size(kFetchOutcomeNames) == kFetchOutcomes);
static_assert(std::size(kParseOutcomeNames) == kParseOutcomes);

// The game label of slot 0, see gameLabel.
constexpr std::string_view kOther = "other";

// The shortest text that reads back as `value`.
std::string number(double value) {
  // to_chars without a precision picks the shortest form that round-trips and ignores the locale,
  // so the decimal sign is a point whatever the process has set. 32 bytes hold any double in that
  // form, the longest taking 24. For example 0.25 gives 0.25, 1.0 gives 1 and 1e9 gives 1e+09, all
  // of which the format accepts. No terminating zero is written, hence the string is built from
  // the two pointers.
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  // NaN is a legal sample value, so even a failed conversion would leave the line readable to the
  // scraper.
  return error == std::errc() ? std::string(text, end) : std::string("NaN");
}
// Integers have overloads of their own because a double is exact only up to 2^53; a large byte
// count or counter would otherwise be rounded. A bool or an int fits none of the three overloads
// better than the others and does not compile, so callers convert such values first, as in
// uint64_t{...}.
std::string number(uint64_t value) { return std::to_string(value); }
std::string number(int64_t value) { return std::to_string(value); }

// A label value as the text format writes it inside double quotes.
std::string quoted(std::string_view value) {
  // The value a"b becomes "a\"b", outer quotes included. Bytes other than the backslash, the
  // double quote and the newline pass through unchanged.
  std::string out = "\"";
  for (char c : value) {
    // Only the escaping backslash is added here; the character itself follows at the end of the
    // loop body.
    if (c == '\\' || c == '"') out += '\\';
    // A raw newline would end the sample in the middle of its label. It is replaced by a backslash
    // and the letter n, and the continue keeps the newline itself from being appended.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Game 0 is the slot for what belongs to no particular game, so it is shown as a word and not as a
// number that could be taken for a game.
std::string gameLabel(int64_t game) { return game == 0 ? std::string(kOther) : decimalText(game); }

// Builds the exposition: a HELP and a TYPE line before the samples of each
// family.
class Exposition {
 public:
  // Call this once for a family, before its samples. The help text is written as it stands,
  // without escaping, so it must contain no newline and no backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // `labels`: name="value" pairs joined by commas, or "".
  template <class Value>
  void sample(std::string_view name, const std::string& labels, Value value) {
    // With the labels pool="redis" and the value 3 the line reads name{pool="redis"} 3; with no
    // labels the braces are left out. No timestamp is written, so the scraper stamps the sample
    // with its own time. The labels are not escaped here: build them with label or labels.
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += ' ';
    // The type of the argument picks the number overload, so a caller decides between exact
    // integer and floating-point output by what it passes.
    text_ += number(value);
    text_ += '\n';
  }
  // Moves the text out without copying it. The object's text is unspecified afterwards, so this
  // must be the last call on it.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Only the value is escaped. The name is written as given and must already be a valid label name.
std::string label(std::string_view name, std::string_view value) { return std::string(name) + "=" + quoted(value); }
std::string labels(std::string_view name, std::string_view value, std::string_view name2, std::string_view value2) {
  return label(name, value) + "," + label(name2, value2);
}

// The samples of one histogram: cumulative buckets, the sum and the count.
// `labels` is the name="value" pair that tells this histogram from the
// family's others.
void histogram(Exposition& out, std::string_view name, const std::string& labelPair,
               const std::array<double, kHistogramBuckets - 1>& bounds, const HistogramReading& reading) {
  // A string, because the suffixes below are added with +, which a string_view does not offer
  // here.
  const std::string base(name);
  // The reading holds a separate count for each bucket, while the format wants each bucket to
  // count everything up to its bound. Counts of 2, 0 and 3 are therefore written as 2, 2 and 5.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kHistogramBuckets; ++i) {
    cumulative += reading.buckets[i];
    // There is one bound fewer than there are buckets. The last bucket takes what lies above the
    // highest bound and gets the +Inf label, which the format requires of every histogram.
    const std::string bound = i < bounds.size() ? number(bounds[i]) : "+Inf";
    // The comma is added unconditionally, so labelPair must not be empty.
    out.sample(base + "_bucket", labelPair + "," + label("le", bound), cumulative);
  }
  out.sample(base + "_sum", labelPair, reading.sum);
  // After the loop the running total equals the +Inf bucket. Using it for the count keeps the two
  // equal, as the format demands.
  out.sample(base + "_count", labelPair, cumulative);
}

// The value is constant and the information sits in the label, so a new version shows up as a new
// series.
void buildFamilies(Exposition& out, const Readings& readings) {
  out.family("draw_collector_build_info", "gauge", "Always 1; the version of the running collector.");
  out.sample("draw_collector_build_info", label("version", readings.version), 1.0);
}

void companionFamilies(Exposition& out, const CompanionReading& companion, const Readings& readings) {
  out.family("draw_collector_companion_up", "gauge", "1 while the last status query got an answer from the companion.");
  out.sample("draw_collector_companion_up", "", uint64_t{companion.answered});
  out.family("draw_collector_companion_last_answer_age_seconds", "gauge",
             "Seconds since the companion last answered a status query (absent: never since start-up).");
  // A time of 0 means never. Subtracting it would report the whole of readings.now as an age, so
  // the sample is left out and only the header remains, which is valid. The clamp is needed
  // because readings.now was fixed before the registry was asked: with now at 1000 and an answer
  // at 1002 the age would be -2 and is written as 0.
  if (companion.lastAnswerAt != 0)
    out.sample("draw_collector_companion_last_answer_age_seconds", "",
               std::max<int64_t>(0, readings.now - companion.lastAnswerAt));
  out.family("draw_collector_companion_failures_total", "counter", "Status queries the companion did not answer.");
  out.sample("draw_collector_companion_failures_total", "", companion.failures);
}

// Counters are written even while they are 0, so a series exists before its first event and a
// later rise can be seen as one. With two games and the seven status outcomes, the first family
// alone has 14 samples.
void gameFamilies(Exposition& out, const std::vector<GameReading>& games, const Readings& readings, int64_t startedAt) {
  out.family("draw_collector_status_queries_total", "counter", "Status queries to the companion, by game and outcome.");
  for (const GameReading& game : games)
    for (size_t i = 0; i < kStatusOutcomes; ++i)
      out.sample("draw_collector_status_queries_total",
                 labels("game", gameLabel(game.game), "outcome", kStatusOutcomeNames[i]), game.statusQueries[i]);
  out.family("draw_collector_pending_report_age_seconds", "gauge",
             "Seconds since the companion last reported a draw of the game pending (absent: never).");
  // Same rule as for the companion's last answer: no sample while the time is 0, and no negative
  // age.
  for (const GameReading& game : games)
    if (game.lastReportedPending != 0)
      out.sample("draw_collector_pending_report_age_seconds", label("game", gameLabel(game.game)),
                 std::max<int64_t>(0, readings.now - game.lastReportedPending));
  out.family("draw_collector_draws_stored_total", "counter", "Draws this process inserted and committed, by game.");
  for (const GameReading& game : games)
    out.sample("draw_collector_draws_stored_total", label("game", gameLabel(game.game)), game.stored);
  out.family("draw_collector_store_failures_total", "counter",
             "Stores that failed at BEGIN, the statements or COMMIT, by game.");
  for (const GameReading& game : games)
    out.sample("draw_collector_store_failures_total", label("game", gameLabel(game.game)), game.storeFailures);
  out.family("draw_collector_last_draw_number", "gauge", "The draw number last stored by this process (0: none yet).");
  for (const GameReading& game : games)
    out.sample("draw_collector_last_draw_number", label("game", gameLabel(game.game)), game.lastIssue);
  // Unlike the ages above, this sample is written even before the first draw, as 0. A query that
  // subtracts it from the current time has to filter out the zero first.
  out.family("draw_collector_last_draw_timestamp_seconds", "gauge",
             "Unix time the last stored draw was collected (0: none yet).");
  for (const GameReading& game : games)
    out.sample("draw_collector_last_draw_timestamp_seconds", label("game", gameLabel(game.game)), game.lastStoredAt);
  out.family("draw_collector_game_stale", "gauge",
             "1 when no draw of the game was stored for COLLECTOR_STALE_AFTER_S (counted from start-up before the "
             "first).");
  // Game 0 gets no sample here, although the other families include it. startedAt is passed along
  // so that a game without a stored draw is measured from start-up.
  for (const GameReading& game : games)
    if (game.game != 0)
      out.sample("draw_collector_game_stale", label("game", gameLabel(game.game)),
                 uint64_t{isStale(game, readings.now, startedAt, readings.staleAfter)});
  out.family("draw_collector_results_differ_total", "counter",
             "Draws whose numbers differed between two sources of the game (the stored row and a source, or two "
             "sources before the store), by game.");
  for (const GameReading& game : games)
    out.sample("draw_collector_results_differ_total", label("game", gameLabel(game.game)), game.disagreements);
  out.family("draw_collector_results_unconfirmed_total", "counter",
             "Draws stored from one source after COLLECTOR_GAME1_AGREE_WAIT_S without the other, by game.");
  for (const GameReading& game : games)
    out.sample("draw_collector_results_unconfirmed_total", label("game", gameLabel(game.game)), game.unconfirmed);
  out.family("draw_collector_announce_seconds", "histogram",
             "Time from the companion's first report of a draw as pending to its notice being taken, by game.");
  // All games share one array of bounds, which lets a query add up their buckets: that works only
  // where the le values agree. The array must also be the one the registry sorted the durations
  // by, or the counts would stand under wrong bounds.
  for (const GameReading& game : games)
    histogram(out, "draw_collector_announce_seconds", label("game", gameLabel(game.game)), kAnnounceSecondsBounds,
              game.announceSeconds);
  out.family("draw_collector_shown_to_stored_seconds", "histogram",
             "Time from the first source run that showed a draw to its row being stored, by game.");
  for (const GameReading& game : games)
    histogram(out, "draw_collector_shown_to_stored_seconds", label("game", gameLabel(game.game)), kStoreSecondsBounds,
              game.storeSeconds);
}

// The source's label is all that tells its series apart. Two sources with equal labels would
// produce the same series twice, which the format does not allow.
void sourceFamilies(Exposition& out, const std::vector<SourceReading>& sources) {
  out.family("draw_collector_source_fetches_total", "counter", "Page fetches of source runs, by source and outcome.");
  for (const SourceReading& source : sources)
    for (size_t i = 0; i < kFetchOutcomes; ++i)
      out.sample("draw_collector_source_fetches_total",
                 labels("source", source.label, "outcome", kFetchOutcomeNames[i]), source.fetches[i]);
  out.family("draw_collector_source_fetch_duration_seconds", "histogram",
             "Time of a source's page fetch, every attempt and the body included.");
  for (const SourceReading& source : sources)
    histogram(out, "draw_collector_source_fetch_duration_seconds", label("source", source.label), kFetchSecondsBounds,
              source.fetchSeconds);
  out.family("draw_collector_source_parses_total", "counter", "Parses of fetched pages, by source and outcome.");
  for (const SourceReading& source : sources)
    for (size_t i = 0; i < kParseOutcomes; ++i)
      out.sample("draw_collector_source_parses_total", labels("source", source.label, "outcome", kParseOutcomeNames[i]),
                 source.parses[i]);
  out.family("draw_collector_results_refused_total", "counter",
             "Texts a source showed for the expected draw that cannot be a result of the game, refused before the "
             "store, by source.");
  for (const SourceReading& source : sources)
    out.sample("draw_collector_results_refused_total", label("source", source.label), source.refused);
  out.family("draw_collector_redirects_refused_total", "counter",
             "Fetches of a source that met a redirect they did not follow (to the companion, inside the network, or "
             "not http), by source.");
  for (const SourceReading& source : sources)
    out.sample("draw_collector_redirects_refused_total", label("source", source.label), source.redirectsRefused);
}

// Covers both pools in one list, so another pool needs one more entry and no change to the loops.
void poolFamilies(Exposition& out, const Readings& readings) {
  // Pointers avoid copying the readings. They point into the caller's object, which outlives this
  // call.
  const std::pair<std::string_view, const PoolReading*> pools[] = {{"redis", &readings.redis},
                                                                   {"postgresql", &readings.postgres}};
  out.family("draw_collector_pool_connections_max", "gauge", "The most connections the pool opens, by pool.");
  // The braces in uint64_t{...} accept only a conversion that cannot lose a value; a signed field
  // would fail to compile here.
  for (const auto& [name, pool] : pools)
    out.sample("draw_collector_pool_connections_max", label("pool", name), uint64_t{pool->size});
  out.family("draw_collector_pool_connections_open", "gauge", "Connections open, idle or in use, by pool.");
  for (const auto& [name, pool] : pools)
    out.sample("draw_collector_pool_connections_open", label("pool", name), uint64_t{pool->open});
  out.family("draw_collector_pool_connections_in_use", "gauge", "Connections lent out, by pool.");
  for (const auto& [name, pool] : pools)
    out.sample("draw_collector_pool_connections_in_use", label("pool", name), uint64_t{pool->inUse});
  out.family("draw_collector_pool_waits_total", "counter", "Take-outs that had to wait for a connection, by pool.");
  for (const auto& [name, pool] : pools)
    out.sample("draw_collector_pool_waits_total", label("pool", name), pool->waits);
  out.family("draw_collector_pool_timeouts_total", "counter", "Take-outs that gave up waiting, by pool.");
  for (const auto& [name, pool] : pools)
    out.sample("draw_collector_pool_timeouts_total", label("pool", name), pool->timeouts);
}

void redisMasterFamilies(Exposition& out, const Readings& readings) {
  out.family("draw_collector_redis_master_changes_total", "counter",
             "New Redis connections that found the master the sentinels name at another address than the one "
             "before (0 without Sentinel).");
  out.sample("draw_collector_redis_master_changes_total", "", readings.redisMasterChanges);
}

void dbServerFamilies(Exposition& out, const Readings& readings) {
  out.family("draw_collector_db_server_info", "gauge",
             "The PostgreSQL server the pool connected to last, by address (none before the first connection).");
  // The address is the label, so after a failover the old series ends and another begins. An empty
  // address means no connection yet and gives no sample.
  if (!readings.dbServer.empty()) out.sample("draw_collector_db_server_info", label("addr", readings.dbServer), 1.0);
  out.family("draw_collector_db_server_changes_total", "counter",
             "Connections that reached another PostgreSQL server than the one before: failovers followed.");
  // The counter also shows what the address alone hides: going from one server to a second and
  // back between two scrapes leaves the label as it was, but adds 2 here.
  out.sample("draw_collector_db_server_changes_total", "", readings.dbServerChanges);
}

// The process_ names are the conventional ones of the Prometheus client libraries, so ready-made
// dashboards find them; renaming one breaks those. A value readProcess could not obtain arrives as
// 0 and is written as 0, not left out.
void processFamilies(Exposition& out, const Readings& readings) {
  const ProcessReading& process = readings.process;
  out.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  out.sample("process_start_time_seconds", "", process.startTimeSeconds);
  out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  out.sample("process_cpu_seconds_total", "", process.cpuSeconds);
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", "", process.residentBytes);
  out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out.sample("process_virtual_memory_bytes", "", process.virtualBytes);
  out.family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", "", uint64_t{process.openFds});
  out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  out.sample("process_max_fds", "", process.maxFds);
  out.family("draw_collector_threads", "gauge", "Threads of the process.");
  out.sample("draw_collector_threads", "", uint64_t{process.threads});
  out.family("draw_collector_tasks", "gauge", "Tasks running: status queries, source runs, stores, the notice retry.");
  out.sample("draw_collector_tasks", "", uint64_t{readings.liveTasks});
  out.family("draw_collector_console_lines_dropped_total", "counter",
             "Console lines dropped because standard output did not take them at once (a reader that stalled).");
  out.sample("draw_collector_console_lines_dropped_total", "", readings.consoleLinesDropped);
}

void noticeFamilies(Exposition& out, const NoticeReading& notices, const Readings& readings) {
  out.family("draw_collector_notices_sent_total", "counter",
             "Completion notices sent to the companion, by attempt (first or retry) and outcome "
             "(unknown_draw: 404 or 410, which counts as delivered).");
  // Writes each combination, two attempts by three outcomes, so six samples, zeros included.
  for (size_t attempt = 0; attempt < 2; ++attempt)
    for (size_t delivery = 0; delivery < kNoticeOutcomes; ++delivery)
      out.sample("draw_collector_notices_sent_total",
                 labels("attempt", kAttemptNames[attempt], "outcome", kDeliveryNames[delivery]),
                 notices.sent[attempt][delivery]);
  out.family("draw_collector_notices_requeued_total", "counter",
             "Notices of stored draws never announced, queued again by the repair.");
  out.sample("draw_collector_notices_requeued_total", "", notices.requeued);
  out.family("draw_collector_notice_queue_depth", "gauge",
             "Undelivered notices in the retry queue, the one being retried included.");
  out.sample("draw_collector_notice_queue_depth", "", uint64_t{readings.noticesWaiting});
  out.family("draw_collector_notice_queue_oldest_age_seconds", "gauge",
             "Seconds the oldest undelivered notice has been queued (0: none).");
  // An empty queue and a notice queued within the last second can both read 0; the queue depth
  // above tells them apart.
  out.sample("draw_collector_notice_queue_oldest_age_seconds", "", readings.oldestNoticeSeconds.value_or(0));
}

// These counters carry no label, so they are totals over all games.
void ingestLockFamilies(Exposition& out, const IngestLockReading& locks) {
  out.family("draw_collector_ingest_lock_waits_total", "counter",
             "Pauses of 200 ms because another adapter or collector held a draw's ingest lock.");
  out.sample("draw_collector_ingest_lock_waits_total", "", locks.waits);
  out.family("draw_collector_ingest_lock_errors_total", "counter", "Ingest lock commands that failed (Redis).");
  out.sample("draw_collector_ingest_lock_errors_total", "", locks.errors);
  out.family("draw_collector_ingest_lock_give_ups_total", "counter",
             "Stores given up because the lock command kept failing for a polling period.");
  out.sample("draw_collector_ingest_lock_give_ups_total", "", locks.giveUps);
}

}  // namespace

// The order of the calls decides only the order of the text; no group depends on another. The
// readings were taken by the caller beforehand, while the registry is asked here, group by group,
// so its figures can be slightly newer than readings.now.
std::string prometheusText(const Metrics& metrics, const Readings& readings) {
  Exposition out;
  buildFamilies(out, readings);
  companionFamilies(out, metrics.companion(), readings);
  gameFamilies(out, metrics.games(), readings, metrics.startedAt());
  sourceFamilies(out, metrics.sources());
  noticeFamilies(out, metrics.notices(), readings);
  ingestLockFamilies(out, metrics.ingestLocks());
  poolFamilies(out, readings);
  redisMasterFamilies(out, readings);
  dbServerFamilies(out, readings);
  processFamilies(out, readings);
  return out.take();
}

}  // namespace collector
