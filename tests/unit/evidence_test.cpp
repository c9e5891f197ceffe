// The evidence of a stored draw: what evidenceOf keeps of a page, and the
// row the store adds after the draw's own transaction, against a real
// PostgreSQL - only with the setting on, only for a row this call
// inserted, and never at the cost of the draw.
#include "collect/evidence.h"

#include <gtest/gtest.h>

#include "collect/ingest.h"
#include "support/console_capture.h"
#include "support/pg_server.h"
#include "support/redis_server.h"
#include "support/test_runtime.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

// The table runs evidenceOf alone, with no server. Its hash must be the SHA-256 of the body as 64
// hex digits, and its excerpt a window of the body that starts up to 128 bytes before the draw
// number.
TEST(Evidence, HashAndExcerptOfAPage) {
  const Timestamp at = localTimeFromCivil(2027, 1, 1, 16, 4, 22, 0);
  const struct {
    const char* what;
    std::string body;
    int64_t issue;
    std::string sha256;
    std::string excerptStart;  // the excerpt begins so
    size_t excerptSize;
  } cases[] = {
      {"a short page, whole", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "abc", 3},
      {"the draw deep in a long page: 128 bytes before it, 512 in all",
       std::string(5000, 'x') + "270101069 1,7,8,8,8" + std::string(5000, 'y'), 270101069, "",
       std::string(128, 'x') + "270101069 1,7,8,8,8", 512},
      {"no draw number: from the top", std::string(2000, 'z'), 5, "", std::string(512, 'z'), 512},
      {"UTF-8 kept as it is, cut at a character", "期号270101069 开奖 " + std::string(600, 'a'), 270101069, "",
       "期号270101069 开奖 ", 512},
      {"GBK bytes escaped", "\xC6\xDA\xBA\xC5 270101069", 270101069, "", "\\xc6\\xda\\xba\\xc5 270101069", 28},
  };
  // In the long page the number sits at byte 5000, so the excerpt starts at byte 4872: 128 x's,
  // the 19 bytes of the draw, then y's up to 512.
  for (const auto& c : cases) {
    const Evidence evidence = evidenceOf("tjssc_stats", "http://127.0.0.1:9/x?a=1", at, 200, c.body, c.issue);
    EXPECT_EQ(evidence.source, "tjssc_stats") << c.what;
    EXPECT_EQ(evidence.httpStatus, 200) << c.what;
    EXPECT_EQ(evidence.bodySha256.size(), 64u) << c.what;
    // An empty sha256 in a row means that only the length of the hash is checked.
    if (!c.sha256.empty()) {
      EXPECT_EQ(evidence.bodySha256, c.sha256) << c.what;
    }
    EXPECT_TRUE(evidence.excerpt.starts_with(c.excerptStart)) << c.what << ": " << evidence.excerpt;
    EXPECT_LE(evidence.excerpt.size(), c.excerptSize) << c.what;
    // excerptSize is unsigned, so a row with a size under 3 would wrap here and fail; "abc" gives
    // 3 - 3 = 0.
    EXPECT_GE(evidence.excerpt.size(), c.excerptSize - 3) << c.what;  // a character cut off at most
  }
}

// The two database servers are started once and shared by the tests of the suite, while the
// companion is a member and so is new, with no requests counted, for each test. Rows would outlast
// a test, which is why SetUp empties both tables.
class EvidenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg_ = new testing::PgServer();
    redis_ = new testing::RedisServer();
    ASSERT_TRUE(pg_->start());
    ASSERT_TRUE(redis_->start());
    // The password must be the one runtime() puts in its options.
    ASSERT_TRUE(pg_->createResultsDatabase("ruvo", SCHEMA_FILE, "collector", "pw"));
  }
  static void TearDownTestSuite() {
    delete pg_;
    delete redis_;
  }
  // The companion has to be up before runtime() is called, which reads its address. It answers 200
  // to whatever it is asked.
  void SetUp() override {
    ASSERT_TRUE(companion_.start());
    companion_.setHandler([](const testing::HttpRequest&) { return testing::HttpResponse{.status = 200}; });
    ASSERT_TRUE(pg_->exec("TRUNCATE data, draw_evidence", "ruvo"));
  }
  // Only the evidence setting differs between the runtimes made here, so a difference in the
  // statements sent comes from it.
  std::unique_ptr<Runtime> runtime(bool evidence) {
    testing::TestRuntimeOptions options;
    options.companionBaseUrl = companion_.baseUrl();
    options.redisPort = redis_->port();
    options.pgPort = pg_->port();
    options.dbPassword = "pw";
    options.pollInterval = 1000ms;
    options.evidence = evidence;
    return testing::makeTestRuntime(options);
  }
  // The game ends up in the column "type", which is why the queries below look for type 4.
  static DrawRecord draw(int64_t issue) {
    DrawRecord record;
    record.game = 4;
    record.issue = issue;
    record.numbers = "1 7 8 8 8";
    record.time = now();
    return record;
  }
  // At 36 bytes for a nine-digit issue the page is far below the excerpt's 512, so it is kept
  // whole.
  static Evidence page(int64_t issue) {
    return evidenceOf("tjssc_stats", "http://127.0.0.1:9/page", now(), 200,
                      "<td>" + std::to_string(issue) + "</td><td>1,7,8,8,8</td>", issue);
  }

  static testing::PgServer* pg_;
  static testing::RedisServer* redis_;
  testing::HttpServer companion_;
};

testing::PgServer* EvidenceTest::pg_ = nullptr;
testing::RedisServer* EvidenceTest::redis_ = nullptr;

// On: the store's own four statements, then the evidence row in a
// transaction of its own, naming the row's id; the same draw again (found)
// adds nothing.
TEST_F(EvidenceTest, AnInsertedRowGetsItsEvidenceAfterItsCommit) {
  std::unique_ptr<Runtime> rt = runtime(true);
  // Marked after the runtime is made, so that nothing sent while making it is counted.
  const size_t mark = pg_->mark();
  const Evidence evidence = page(270101069);
  rt->ingester->ingest(draw(270101069), "tjssc_stats", "270101069", &evidence);
  const std::vector<std::string> texts = pg_->statementTexts(mark, "collector");
  // Four statements for the draw and three for its evidence; fatal, because the texts are indexed
  // below.
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], "BEGIN");
  EXPECT_TRUE(texts[1].starts_with("SELECT ")) << texts[1];
  EXPECT_TRUE(texts[2].starts_with("INSERT INTO \"data\"")) << texts[2];
  // The draw is committed before the evidence begins, so a failing evidence insert cannot roll it
  // back.
  EXPECT_EQ(texts[3], "COMMIT");
  EXPECT_EQ(texts[4], "BEGIN");
  EXPECT_TRUE(texts[5].starts_with("INSERT INTO draw_evidence ")) << texts[5];
  EXPECT_EQ(texts[6], "COMMIT");
  // The ids are compared in the select list, not in the WHERE: a wrong data_id shows as "f"
  // instead of hiding the row. Evidence rows are not filtered at all, so a stray second one would
  // make the size 2.
  auto rows = pg_->exec(
      "SELECT e.data_id = d.id, e.type, e.issue, e.source, e.url, e.http_status, e.body_sha256, e.excerpt "
      "FROM draw_evidence e, data d WHERE d.type = 4 AND d.issue = 270101069",
      "ruvo");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row[0], "t");
  EXPECT_EQ(row[1], "4");
  EXPECT_EQ(row[2], "270101069");
  EXPECT_EQ(row[3], "tjssc_stats");
  EXPECT_EQ(row[4], "http://127.0.0.1:9/page");
  EXPECT_EQ(row[5], "200");
  EXPECT_EQ(row[6], evidence.bodySha256);
  EXPECT_EQ(row[7], "<td>270101069</td><td>1,7,8,8,8</td>");
  EXPECT_EQ(rt->metrics->evidenceRows(), 1u);
  ASSERT_EQ(rt->metrics->evidence().size(), 1u);
  EXPECT_EQ(rt->metrics->evidence()[0].bodySha256, evidence.bodySha256);

  const size_t again = pg_->mark();
  // The evidence is handed over again, so only the draw being found can keep a second row from
  // being written.
  rt->ingester->ingest(draw(270101069), "tjssc_stats", "270101069", &evidence);
  EXPECT_EQ(pg_->statementTexts(again, "collector").size(), 3u) << "BEGIN, the select, COMMIT: nothing else";
}

// Off: not one statement more than the store's, whatever the source run
// hands over.
TEST_F(EvidenceTest, OffSendsNoStatementForIt) {
  std::unique_ptr<Runtime> rt = runtime(false);
  const size_t mark = pg_->mark();
  // Built and passed just as in the test above, which leaves the setting as the only reason for it
  // not to be stored.
  const Evidence evidence = page(270101070);
  rt->ingester->ingest(draw(270101070), "tjssc_stats", "270101070", &evidence);
  const std::vector<std::string> texts = pg_->statementTexts(mark, "collector");
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts.back(), "COMMIT");
  auto rows = pg_->exec("SELECT count(*) FROM draw_evidence", "ruvo");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front()[0], "0");
}

// No table: one warning line; the draw is stored and announced all the same.
TEST_F(EvidenceTest, AMissingTableCostsALineNotTheDraw) {
  std::unique_ptr<Runtime> rt = runtime(true);
  // The insert then fails in PostgreSQL itself, after the draw's own transaction has ended.
  ASSERT_TRUE(pg_->exec("ALTER TABLE draw_evidence RENAME TO draw_evidence_away", "ruvo"));
  testing::ConsoleCapture console;
  const Evidence evidence = page(270101071);
  rt->ingester->ingest(draw(270101071), "tjssc_stats", "270101071", &evidence);
  // Renamed back before the checks, since a fatal one would leave the test early and the TRUNCATE
  // in the next SetUp needs the table.
  ASSERT_TRUE(pg_->exec("ALTER TABLE draw_evidence_away RENAME TO draw_evidence", "ruvo"));
  auto rows = pg_->exec("SELECT count(*) FROM data WHERE issue = 270101071", "ruvo");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front()[0], "1");
  EXPECT_EQ(companion_.requests().size(), 1u) << "announced";
  bool warned = false;
  // The line must name the game and the issue and carry 42P01, PostgreSQL's code for an undefined
  // table.
  for (const std::string& line : console.lines())
    if (line.starts_with("evidence not kept: 4 270101071 ") && line.find("42P01") != std::string::npos) warned = true;
  EXPECT_TRUE(warned);
  // The counter stands for rows written, not for attempts.
  EXPECT_EQ(rt->metrics->evidenceRows(), 0u);
}

}  // namespace
}  // namespace collector
