// The registry's text for Prometheus: every event and reading appears as
// its series, each family opens with HELP and TYPE, the histogram is
// cumulative, label values are escaped, and Prometheus' own checker
// accepts the whole.
#include "observe/prometheus_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "support/status_example.h"
#include "support/temp_dir.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

// The games and sources the registry knows by name. What the tests count outside these lists is
// expected under the label value "other", so a change here changes the series in the tables below.
Metrics registry() { return Metrics({1, 4, 7, 9}, {"cqssc_portal", "tjssc_stats"}); }

// The value of the sample written exactly as `series` (name and labels),
// or nullopt when the text has no such line.
std::optional<std::string> sample(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The blank after the series ends the match: without it a name would also match a longer one
    // that starts the same way. What follows the blank, to the end of the line, is the value,
    // compared as text and not as a number.
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return std::nullopt;
}

bool havePromtool() { return std::system("command -v promtool >/dev/null 2>&1") == 0; }

// Runs `promtool check metrics` on `text`; its exit status and output.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  testing::TempDir dir;
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before promtool reads it.
  std::ofstream(dir.file("metrics.txt"), std::ios::binary) << text;
  // Standard error goes into the same file as standard output, so the caller sees complaints from
  // either one. The paths stand in single quotes for the shell.
  const std::string command =
      "promtool check metrics < '" + dir.file("metrics.txt") + "' > '" + dir.file("out.txt") + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(dir.file("out.txt"));
  std::stringstream printed;
  printed << out.rdbuf();
  // A command that did not exit by itself, for instance one ended by a signal, gives -1, which
  // differs from the 0 of an accepted text and from a checker's own exit codes.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed.str()};
}

TEST(PrometheusText, EventsAppearAsTheirSeries) {
  Metrics metrics = registry();
  testing::countExampleEvents(metrics);
  // Empty readings keep the gauges out of the question: the values below come from the counted
  // events alone.
  const std::string text = prometheusText(metrics, Readings{});

  // Rows expecting "0" matter as much as the others. They show that a series is written before its
  // first event, and that an event counted for one game, source or outcome did not land in its
  // neighbour.
  const struct {
    const char* series;
    const char* value;
  } cases[] = {
      {R"(draw_collector_status_queries_total{game="4",outcome="dispatched"})", "2"},
      {R"(draw_collector_status_queries_total{game="1",outcome="fetch_error"})", "1"},
      {R"(draw_collector_status_queries_total{game="1",outcome="dispatched"})", "0"},
      {R"(draw_collector_status_queries_total{game="other",outcome="drawn"})", "1"},
      {R"(draw_collector_draws_stored_total{game="4"})", "1"},
      {R"(draw_collector_last_draw_number{game="4"})", "170807050"},
      {R"(draw_collector_last_draw_timestamp_seconds{game="4"})", "1502041770"},
      {R"(draw_collector_last_draw_number{game="7"})", "0"},
      {R"(draw_collector_store_failures_total{game="9"})", "1"},
      {R"(draw_collector_source_fetches_total{source="tjssc_stats",outcome="ok"})", "1"},
      {R"(draw_collector_source_fetches_total{source="other",outcome="failed"})", "1"},
      {R"(draw_collector_source_fetches_total{source="cqssc_portal",outcome="ok"})", "0"},
      {R"(draw_collector_source_parses_total{source="tjssc_stats",outcome="other_draw"})", "1"},
      {R"(draw_collector_ingest_lock_waits_total)", "1"},
      {R"(draw_collector_ingest_lock_errors_total)", "0"},
      {R"(draw_collector_ingest_lock_give_ups_total)", "1"},
      {R"(draw_collector_notices_sent_total{attempt="first",outcome="failed"})", "1"},
      {R"(draw_collector_notices_sent_total{attempt="retry",outcome="delivered"})", "1"},
      {R"(draw_collector_notices_sent_total{attempt="first",outcome="delivered"})", "0"},
      {R"(draw_collector_notices_sent_total{attempt="first",outcome="unknown_draw"})", "0"},
      {R"(draw_collector_notices_requeued_total)", "1"},
      {R"(draw_collector_results_refused_total{source="tjssc_stats"})", "1"},
      {R"(draw_collector_results_refused_total{source="cqssc_portal"})", "0"},
      {R"(draw_collector_results_differ_total{game="1"})", "1"},
      {R"(draw_collector_results_differ_total{game="4"})", "0"},
      {R"(draw_collector_results_unconfirmed_total{game="1"})", "1"},
      {R"(draw_collector_results_unconfirmed_total{game="other"})", "0"},
  };
  // sample() gives nullopt for a missing line, which equals no expected string, so an absent
  // series fails here just as a wrong value does.
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.series), c.value) << c.series << "\n" << text;
}

TEST(PrometheusText, EveryFamilyHasHelpAndTypeFirst) {
  const std::string text = prometheusText(registry(), Readings{});
  std::istringstream lines(text);
  std::string family;  // the family whose HELP and TYPE came last
  std::string previous;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ")) {
      // The family name starts after the 7 characters of "# HELP " and runs to the next blank. For
      // "# HELP draw_collector_tasks ..." that blank is at 27, so 27 - 7 = 20 characters are
      // taken.
      family = line.substr(7, line.find(' ', 7) - 7);
    } else if (line.starts_with("# TYPE ")) {
      // The line directly before a TYPE must be the HELP of the current family, so nothing may
      // stand between the two.
      EXPECT_TRUE(previous.starts_with("# HELP " + family + " ")) << line;
    } else {
      // A prefix is compared, not the whole name, because a histogram's samples add _bucket, _sum
      // or _count to the family name, and labels may follow.
      EXPECT_TRUE(line.starts_with(family)) << line << " after the family " << family;
      EXPECT_TRUE(line.starts_with("draw_collector_") || line.starts_with("process_")) << line;
    }
    previous = line;
  }
  EXPECT_FALSE(text.empty());
  // The text format wants the last line ended by a newline too.
  EXPECT_EQ(text.back(), '\n');
}

TEST(PrometheusText, FetchDurationsFillCumulativeBuckets) {
  Metrics metrics = registry();
  // Fetches are counted by slot, not by name, so the source's name is turned into its slot once.
  const size_t portal = metrics.sourceSlot("cqssc_portal");
  for (auto took : {std::chrono::nanoseconds(40ms), std::chrono::nanoseconds(50ms), std::chrono::nanoseconds(700ms),
                    std::chrono::nanoseconds(400s)})
    metrics.fetched(portal, FetchOutcome::kOk, took);
  const std::string text = prometheusText(metrics, Readings{});
  const std::string name = "draw_collector_source_fetch_duration_seconds";
  // The series are built at run time from the common name, so the table owns them as strings;
  // pointers into the joined temporaries would dangle. The four fetches of 0.04, 0.05, 0.7 and 400
  // s give 2 up to 0.05, still 2 up to 0.5, 3 up to 1 and up to 300, and 4 in +Inf. Their sum is
  // 400.79.
  const struct {
    std::string series;
    const char* value;
  } cases[] = {
      {name + R"(_bucket{source="cqssc_portal",le="0.05"})", "2"},  // a bound holds what equals it
      {name + R"(_bucket{source="cqssc_portal",le="0.5"})", "2"},
      {name + R"(_bucket{source="cqssc_portal",le="1"})", "3"},
      {name + R"(_bucket{source="cqssc_portal",le="300"})", "3"},
      {name + R"(_bucket{source="cqssc_portal",le="+Inf"})", "4"},
      {name + R"(_count{source="cqssc_portal"})", "4"},
      {name + R"(_sum{source="cqssc_portal"})", "400.79"},
      {name + R"(_count{source="tjssc_stats"})", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.series), c.value) << c.series;
}

TEST(PrometheusText, ReadingsAppearAsGaugesAndProcessMetrics) {
  Metrics metrics = registry();
  // Game 7 is reported pending at 1000 and the readings are taken at 1042, which gives the age of
  // 42 below. Both times are fixed numbers, so the result does not depend on the real clock.
  metrics.reportedPending(7, 1000);
  Readings readings;
  readings.now = 1042;
  // The order is open connections, connections in use, waits, timeouts. The values within a pool
  // differ where the table looks at them, so two swapped fields would show.
  readings.redis = PoolReading{3, 1, 5, 2};
  readings.postgres = PoolReading{20, 20, 9, 4};
  readings.redisMasterChanges = 3;
  readings.dbServer = "[::1]:5433";
  readings.dbServerChanges = 2;
  readings.noticesWaiting = 2;
  readings.oldestNoticeSeconds = 12.5;
  readings.liveTasks = 6;
  readings.consoleLinesDropped = 17;
  readings.process = readProcess();
  const std::string text = prometheusText(metrics, readings);
  const struct {
    const char* series;
    const char* value;
  } cases[] = {
      {R"(draw_collector_pending_report_age_seconds{game="7"})", "42"},
      {R"(draw_collector_pool_connections_open{pool="redis"})", "3"},
      {R"(draw_collector_pool_connections_in_use{pool="redis"})", "1"},
      {R"(draw_collector_pool_waits_total{pool="postgresql"})", "9"},
      {R"(draw_collector_pool_timeouts_total{pool="postgresql"})", "4"},
      {R"(draw_collector_redis_master_changes_total)", "3"},
      {R"(draw_collector_notice_queue_depth)", "2"},
      {R"(draw_collector_notice_queue_oldest_age_seconds)", "12.5"},
      {R"(draw_collector_tasks)", "6"},
      {R"(draw_collector_console_lines_dropped_total)", "17"},
      {R"(draw_collector_db_server_info{addr="[::1]:5433"})", "1"},
      {R"(draw_collector_db_server_changes_total)", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.series), c.value) << c.series;
  // Never reported pending: no sample rather than a made-up age.
  EXPECT_FALSE(sample(text, R"(draw_collector_pending_report_age_seconds{game="1"})"));
  // Before the first connection, no server to name.
  const std::string unconnected = prometheusText(metrics, Readings{});
  // The search includes the opening brace, so it looks for a sample; HELP and TYPE lines carry the
  // name without labels and may stay.
  EXPECT_EQ(unconnected.find("draw_collector_db_server_info{"), std::string::npos);
  EXPECT_EQ(sample(unconnected, "draw_collector_db_server_changes_total"), "0");

  // A floor of 1 MiB: a few megabytes given in kilobytes or pages instead of bytes would fall
  // below it.
  EXPECT_GT(readings.process.residentBytes, 1u << 20);
  EXPECT_GE(readings.process.threads, 1u);
  EXPECT_GE(readings.process.openFds, 3u);
  EXPECT_NEAR(readings.process.startTimeSeconds, unixNanosNow() / 1e9, 3600);
  // The text is compared with the same reading it was made from, so threads that start or end
  // meanwhile cannot upset the test.
  EXPECT_EQ(sample(text, "draw_collector_threads"), std::to_string(readings.process.threads));
  EXPECT_TRUE(sample(text, "process_resident_memory_bytes"));
  EXPECT_TRUE(sample(text, "process_cpu_seconds_total"));
}

// The version, the companion's state, the pools' sizes and the two draw
// clocks: each clock stops once per draw, at the draw it started with.
TEST(PrometheusText, VersionCompanionAndDrawClocks) {
  Metrics metrics = registry();
  // Whole seconds, the unit that drawStored() and Readings::now are given here.
  const int64_t startedAt = unixNanosNow() / 1000000000;
  // A dispatched query counts as an answer from the companion. No time is passed in, so the moment
  // of that answer is the registry's own, and the age checks below allow 2 seconds either way.
  metrics.statusQuery(1, StatusOutcome::kDispatched);
  metrics.drawPending(1, 170807050);
  metrics.drawShown(1, 170807050);
  metrics.drawShown(1, 170807050);  // the second source: the clock keeps its start
  metrics.drawStored(1, 170807050, 0, startedAt);
  metrics.drawStored(1, 170807050, 0, startedAt);  // a second row: no second observation
  metrics.announced(1, 170807050);
  metrics.announced(1, 170807050);         // a notice delivered twice counts once
  metrics.announced(1, 170807051);         // never reported pending: nothing to measure
  // Game 4 has a stored draw but no start for its clock, so its shown-to-stored count must stay 0.
  metrics.drawStored(4, 9, 0, startedAt);  // never shown by a source
  Readings readings;
  readings.version = "1.2.3~rc1";
  readings.now = startedAt + 5;
  // The fifth value is the pool's size limit, written as draw_collector_pool_connections_max.
  readings.postgres = PoolReading{2, 1, 0, 0, 20};
  const std::string text = prometheusText(metrics, readings);
  const struct {
    const char* series;
    const char* value;
  } cases[] = {
      {R"(draw_collector_build_info{version="1.2.3~rc1"})", "1"},
      {R"(draw_collector_companion_up)", "1"},
      {R"(draw_collector_companion_failures_total)", "0"},
      {R"(draw_collector_pool_connections_max{pool="postgresql"})", "20"},
      {R"(draw_collector_announce_seconds_count{game="1"})", "1"},
      {R"(draw_collector_announce_seconds_bucket{game="1",le="1"})", "1"},
      {R"(draw_collector_announce_seconds_count{game="4"})", "0"},
      {R"(draw_collector_shown_to_stored_seconds_count{game="1"})", "1"},
      {R"(draw_collector_shown_to_stored_seconds_bucket{game="1",le="+Inf"})", "1"},
      {R"(draw_collector_shown_to_stored_seconds_count{game="4"})", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sample(text, c.series), c.value) << c.series << "\n" << text;
  const std::optional<std::string> age = sample(text, "draw_collector_companion_last_answer_age_seconds");
  // Fatal on purpose, because the next line dereferences the value.
  ASSERT_TRUE(age) << text;
  EXPECT_NEAR(std::stod(*age), 5, 2);

  // The companion unreachable: down, and the age of its last answer grows.
  metrics.statusQuery(7, StatusOutcome::kFetchError);
  // The clock in the readings moves on without waiting: 5 + 60 gives the age of about 65 expected
  // below, since a failed query must not renew the last answer.
  readings.now += 60;
  const std::string down = prometheusText(metrics, readings);
  EXPECT_EQ(sample(down, "draw_collector_companion_up"), "0");
  EXPECT_EQ(sample(down, "draw_collector_companion_failures_total"), "1");
  EXPECT_NEAR(std::stod(sample(down, "draw_collector_companion_last_answer_age_seconds").value_or("0")), 65, 2);
  // Never answered since start-up: no age rather than a made-up one.
  Metrics fresh = registry();
  // Here the failure is the registry's first query, so there is no last answer to measure from.
  fresh.statusQuery(1, StatusOutcome::kFetchError);
  EXPECT_FALSE(sample(prometheusText(fresh, readings), "draw_collector_companion_last_answer_age_seconds"));
}

// Label values are written as the format quotes them: a backslash, a
// double quote and a newline escaped, every other byte as it is.
TEST(PrometheusText, LabelValuesAreEscaped) {
  // The label is the name given to the registry, the other column the bytes expected in the text.
  // In the raw strings a backslash stands for itself, so one backslash in the label becomes two in
  // the text. The last row sends a tab and a three-byte UTF-8 character through unchanged.
  const struct {
    const char* label;
    const char* written;
  } cases[] = {
      {"back\\slash", R"(back\\slash)"},
      {"double\"quote", R"(double\"quote)"},
      {"new\nline", R"(new\nline)"},
      {"tab\tand \xE4\xB8\xAD", "tab\tand \xE4\xB8\xAD"},
  };
  std::vector<std::string> labels;
  for (const auto& c : cases) labels.push_back(c.label);
  // The labels serve as source names. A known source has its series at 0 from the start, so no
  // event needs counting to see how its name is written.
  const std::string text = prometheusText(Metrics({1}, labels), Readings{});
  for (const auto& c : cases)
    EXPECT_EQ(
        sample(text, "draw_collector_source_parses_total{source=\"" + std::string(c.written) + "\",outcome=\"found\"}"),
        "0")
        << c.written << "\n"
        << text;
}

TEST(PrometheusText, PromtoolAcceptsTheText) {
  // A machine without promtool skips the test instead of failing it, and the reason is printed.
  if (!havePromtool()) GTEST_SKIP() << "promtool not found (Debian package prometheus); the text is not checked";
  // Something in every kind of family: counters, gauges, a histogram.
  Metrics metrics = registry();
  const int64_t now = unixNanosNow() / 1000000000;
  metrics.statusQuery(1, StatusOutcome::kDispatched);
  metrics.reportedPending(1, now);
  metrics.drawStored(1, 170807050, metrics.sourceSlot("cqssc_portal"), now);
  metrics.fetched(metrics.sourceSlot("cqssc_portal"), FetchOutcome::kOk, 120ms);
  Readings readings;
  readings.now = now;
  readings.process = readProcess();
  readings.dbServer = "127.0.0.1:5432";
  const std::string text = prometheusText(metrics, readings);
  // The exit status and the output are checked apart, so a remark from the checker fails the test
  // even when the status is 0.
  const auto [status, printed] = promtoolCheck(text);
  EXPECT_EQ(status, 0) << printed << "\n" << text;
  EXPECT_EQ(printed, "") << "promtool's lint found something";

  // The checker does find faults (so that its silence above means something).
  EXPECT_NE(promtoolCheck("# TYPE x counter\nx{le=} 1\n").first, 0);
}

}  // namespace
}  // namespace collector
