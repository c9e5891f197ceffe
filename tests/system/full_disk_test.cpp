// A full state disk: the daemon starts on it, collects, and delivers the
// notices an earlier life left queued. Nothing at start-up needs room on
// that disk, and a record that cannot be written costs its durability
// only, with a "done() state:" line.
//
// The state folder is a tmpfs of 512 KiB, filled to the last byte before
// the start; mounting needs root (the test skips, saying so, without it).
// The one line starting "full disk:" gives the figures.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "collect/notice_log.h"
#include "support/collector_process.h"
#include "support/fixtures.h"
#include "support/pg_server.h"
#include "support/redis_server.h"
#include "support/source_settings.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "testkit/http_server.h"

namespace collector {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::HttpServer;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A tmpfs mounted on a folder of its own for the test's life.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const std::string& options) : at_(at) {
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Makes empty files until the disk has no inode left; how many it made.
  size_t useUpInodes() const {
    size_t made = 0;
    for (; made < 10000; ++made) {
      const int fd = ::open((at_ + "/empty-" + std::to_string(made)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
    return made;
  }
  // Writes one file until the disk refuses more; the bytes it took.
  size_t fill() const {
    std::ofstream filler(at_ + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    size_t written = 0;
    for (int n = 0; n < 1024 && filler.write(block.data(), block.size()); ++n) {
      filler.flush();
      if (!filler) break;
      written += block.size();
    }
    return written;
  }
  uint64_t freeBytes() const {
    struct statvfs fs {};
    if (::statvfs(at_.c_str(), &fs) != 0) return 0;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

// The two ways a disk is full: no block left, with the state folder of an
// earlier life on it (three queued notices, the lock file); and no inode
// left, where not even the folder can be made (the notices are kept in
// memory). Either way the daemon starts, stores and announces a new draw,
// and delivers what was queued.
TEST(FullDisk, TheDaemonStartsCollectsAndDeliversTheQueuedNotices) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the 512 KiB tmpfs needs root; this test runs only as root";
  const struct {
    const char* name;
    const char* options;
    bool earlierLife;  // else no inode is left, and the state folder is missing
  } cases[] = {
      {"no block left", "size=512k,mode=0700", true},
      {"no inode left", "size=512k,nr_inodes=8,mode=0700", false},
  };

  testing::PgServer pg;
  testing::RedisServer redis;
  ASSERT_TRUE(pg.start());
  ASSERT_TRUE(redis.start());
  ASSERT_TRUE(pg.createResultsDatabase("ruvo", SCHEMA_FILE, "collector", "pw"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pg.exec("TRUNCATE data", "ruvo"));
    ASSERT_TRUE(testing::redisCommand(redis.port(), {"flushall"}));
    testing::TempDir dir;
    const std::string disk = dir.file("disk");
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    SmallDisk small(disk, c.options);
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs on " << disk << " is not permitted here: " << small.why();
    const std::string state = c.earlierLife ? disk : disk + "/state";

    // What an earlier life left: three queued notices, and the lock file.
    // The file fills its page exactly (empty lines are breaks, read as
    // nothing), so that every record appended to it needs room the disk
    // does not have.
    std::string contents;
    std::vector<std::string> expected;
    if (c.earlierLife) {
      for (int64_t issue : {170807001, 170807002, 170807003}) {
        contents += noticeRecord("queued", Notice{7, issue}) + "\n";
        expected.push_back("/dataInNotice/7/" + std::to_string(issue));
      }
      contents += std::string(4096 - contents.size(), '\n');
      std::ofstream(state + "/notices.log", std::ios::binary) << contents;
      std::ofstream(state + "/lock") << "";
    }
    expected.push_back("/dataInNotice/7/170807042");
    const size_t filled = c.earlierLife ? small.fill() : small.useUpInodes();
    if (c.earlierLife) {
      ASSERT_EQ(small.freeBytes(), 0u);
    }

    HttpServer companion;
    HttpServer source;
    ASSERT_TRUE(companion.start());
    ASSERT_TRUE(source.start());
    companion.route("/apiMyself/7", HttpResponse{.body = R"({"type":7,"last_period":170807042,"last_open":""})"});
    companion.setHandler([](const testing::HttpRequest& request) {
      // Every other game is drawn already.
      if (request.path.starts_with("/apiMyself/")) return HttpResponse{.body = R"({"type":1,"last_open":"1"})"};
      return HttpResponse{.body = "ok"};
    });
    source.route("/game/sscOpenDetail", HttpResponse{.body = testing::fixture("xzssc_official.html")});

    std::vector<std::string> env = {"COLLECTOR_REDIS_ADDR=127.0.0.1:" + std::to_string(redis.port()),
                                    "COLLECTOR_DB_ADDR=" + pg.address(),
                                    "COLLECTOR_DB_USER=collector",
                                    "COLLECTOR_DB_PASSWORD=pw",
                                    "COLLECTOR_POLL_INTERVAL_MS=1000",
                                    "COLLECTOR_STATUS_URL=" + companion.baseUrl() + "/apiMyself/",
                                    "COLLECTOR_NOTICE_URL=" + companion.baseUrl() + "/dataInNotice/",
                                    "COLLECTOR_STATE_DIR=" + state};
    for (const auto& [name, host] : testing::sourceSettings()) {
      const bool served = name == "COLLECTOR_SOURCE_XZSSC_OFFICIAL";
      env.push_back(name + "=" + (served ? "127.0.0.1:" + std::to_string(source.port()) : host));
    }
    testing::CollectorProcess collector(COLLECTOR_BINARY, env, dir.file("collector.out"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(collector.start());

    const auto delivered = [&] {
      std::vector<std::string> notices;
      for (const auto& request : companion.requests())
        if (request.path.starts_with("/dataInNotice/")) notices.push_back(request.target);
      return std::all_of(expected.begin(), expected.end(), [&](const std::string& notice) {
        return std::find(notices.begin(), notices.end(), notice) != notices.end();
      });
    };
    const bool all = testing::waitUntil(delivered, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(all) << readAll(collector.outFile());
    EXPECT_FALSE(collector.endedByItself()) << readAll(collector.outFile());
    auto rows = pg.exec("SELECT issue, data FROM data WHERE type=7", "ruvo");
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0][0], "170807042");
    auto cached = testing::redisCommand(redis.port(), {"get", "Client_7_170807042"});
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->text, "3 5 7 9 1");
    const std::optional<int> ended = collector.end(SIGTERM);
    ASSERT_TRUE(ended);

    // Nothing could be written: the file is as the earlier life left it,
    // and each record that failed said so.
    if (c.earlierLife) {
      EXPECT_EQ(readAll(state + "/notices.log"), contents);
    }
    size_t stateLines = 0;
    std::istringstream out(readAll(collector.outFile()));
    for (std::string line; std::getline(out, line);) {
      if (line.find("done() state:") == std::string::npos) continue;
      ++stateLines;
      EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    }
    EXPECT_GE(stateLines, c.earlierLife ? 3u : 1u);  // the three deliveries; the folder that could not be made
    std::printf(
        "full disk: %s (%zu %s), %llu bytes free on the 512 KiB state tmpfs; the daemon started, stored "
        "draw 170807042 and delivered %zu notices in %lld ms, with %zu \"done() state:\" lines\n",
        c.name, filled, c.earlierLife ? "bytes of filler" : "empty files",
        static_cast<unsigned long long>(small.freeBytes()), expected.size(), static_cast<long long>(took.count()),
        stateLines);
  }
}

}  // namespace
}  // namespace collector
