#include "collect/notice_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "collect/models.h"

namespace collector {
namespace {

constexpr std::string_view kFileName = "notices.log";
constexpr std::string_view kQueued = "queued";
constexpr std::string_view kDelivered = "delivered";
// Records of delivered notices tolerated before a rewrite: at least this
// many, or as many as there are live notices.
constexpr size_t kSlack = 1024;

std::string errnoText(int code) { return std::strerror(code); }

std::string crcText(std::string_view text) {
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08lx", crc & 0xffffffffUL);
  return hex;
}

struct Record {
  bool queued = false;
  Notice notice;
};

std::optional<Record> parseRecord(std::string_view line) {
  const size_t lastSpace = line.rfind(' ');
  if (lastSpace == std::string_view::npos) return std::nullopt;
  const std::string_view body = line.substr(0, lastSpace);
  if (line.substr(lastSpace + 1) != crcText(body)) return std::nullopt;
  const size_t first = body.find(' ');
  const size_t second = first == std::string_view::npos ? first : body.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view op = body.substr(0, first);
  const std::optional<int64_t> type = parseInt64(body.substr(first + 1, second - first - 1));
  const std::optional<int64_t> issue = parseInt64(body.substr(second + 1));
  if ((op != kQueued && op != kDelivered) || !type || !issue) return std::nullopt;
  return Record{op == kQueued, Notice{*type, *issue}};
}

// Reads a whole file; an absent file reads as empty.
Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return fail("cannot read " + path + ": " + errnoText(errno));
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      ::close(fd);
      return fail("cannot read " + path + ": " + errnoText(code));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return bytes;
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(errnoText(errno));
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

// Replaces `path` with `contents`, durably: a temporary file, synced, then
// renamed over it, then the folder synced so that the rename survives.
Status replaceFile(const std::string& folder, const std::string& path, const std::string& contents) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write " + temporary + ": " + errnoText(errno));
  Status written = writeAll(fd, contents);
  if (written && ::fdatasync(fd) != 0) written = fail(errnoText(errno));
  ::close(fd);
  if (!written) return fail("cannot write " + temporary + ": " + written.error().message);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot replace " + path + ": " + errnoText(errno));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::string liveContents(const std::map<Notice, uint64_t>& live) {
  std::vector<std::pair<uint64_t, Notice>> ordered;
  ordered.reserve(live.size());
  for (const auto& [notice, sequence] : live) ordered.emplace_back(sequence, notice);
  std::sort(ordered.begin(), ordered.end());
  std::string contents;
  for (const auto& [sequence, notice] : ordered) contents += noticeRecord(kQueued, notice) + "\n";
  return contents;
}

}  // namespace

std::string noticeRecord(std::string_view op, const Notice& notice) {
  std::string body(op);
  body += ' ';
  body += decimalText(notice.type);
  body += ' ';
  body += decimalText(notice.issue);
  return body + " " + crcText(body);
}

NoticeLog::NoticeLog(std::string folder, int fd)
    : folder_(std::move(folder)), path_(folder_ + "/" + std::string(kFileName)), fd_(fd) {}

NoticeLog::~NoticeLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<NoticeLog::Opened> NoticeLog::open(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("cannot create " + folder + ": " + error.message());
  const std::string path = folder + "/" + std::string(kFileName);

  Opened opened;
  std::map<Notice, uint64_t> live;
  uint64_t sequence = 0;
  size_t damaged = 0;
  Result<std::string> bytes = readFile(path);
  if (!bytes) {
    opened.problem = bytes.error().message;
  } else {
    std::string_view rest = *bytes;
    // Only whole lines count: a last line without its newline is a record
    // whose write was cut off, and is dropped.
    for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      const std::optional<Record> record = parseRecord(rest.substr(0, end));
      rest.remove_prefix(end + 1);
      if (!record) {
        ++damaged;
      } else if (record->queued) {
        live.try_emplace(record->notice, sequence++);
      } else {
        live.erase(record->notice);
      }
    }
    if (damaged > 0) opened.problem = path + ": " + std::to_string(damaged) + " damaged records skipped";
  }
  if (opened.problem) {
    // Keep the damaged file for whoever looks into it.
    ::rename(path.c_str(), (path + ".damaged").c_str());
    *opened.problem +=
        "; the file is kept as " + path + ".damaged, " + std::to_string(live.size()) + " undelivered notices kept";
  }

  if (Status replaced = replaceFile(folder, path, liveContents(live)); !replaced) {
    return std::unexpected(replaced.error());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail("cannot write " + path + ": " + errnoText(errno));
  opened.log.reset(new NoticeLog(folder, fd));
  opened.log->live_ = std::move(live);
  opened.log->nextSequence_ = sequence;
  opened.live = opened.log->live();
  return opened;
}

std::vector<Notice> NoticeLog::live() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<uint64_t, Notice>> ordered;
  for (const auto& [notice, sequence] : live_) ordered.emplace_back(sequence, notice);
  std::sort(ordered.begin(), ordered.end());
  std::vector<Notice> notices;
  for (const auto& [sequence, notice] : ordered) notices.push_back(notice);
  return notices;
}

Status NoticeLog::recordQueued(const Notice& notice) {
  std::lock_guard<std::mutex> lock(mu_);
  if (live_.contains(notice)) return {};
  if (Status appended = append(noticeRecord(kQueued, notice), true); !appended) return appended;
  live_.emplace(notice, nextSequence_++);
  return {};
}

Status NoticeLog::recordDelivered(const Notice& notice) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!live_.contains(notice)) return {};
  if (Status appended = append(noticeRecord(kDelivered, notice), false); !appended) return appended;
  live_.erase(notice);
  deadRecords_ += 2;  // its queued record and this one
  if (deadRecords_ > std::max(kSlack, live_.size())) return compact();
  return {};
}

Status NoticeLog::append(const std::string& record, bool sync) {
  const off_t before = ::lseek(fd_, 0, SEEK_END);
  Status written = writeAll(fd_, record + "\n");
  if (written && sync && ::fdatasync(fd_) != 0) written = fail(errnoText(errno));
  if (!written) {
    // A record cut short would run into the next one; take it back.
    if (before >= 0) {
      const int undone = ::ftruncate(fd_, before);
      static_cast<void>(undone);  // nothing more to do if even that fails
    }
    return fail("cannot write " + path_ + ": " + written.error().message);
  }
  return {};
}

Status NoticeLog::compact() {
  if (Status replaced = replaceFile(folder_, path_, liveContents(live_)); !replaced) return replaced;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail("cannot write " + path_ + ": " + errnoText(errno));
  ::close(fd_);
  fd_ = fd;
  deadRecords_ = 0;
  return {};
}

}  // namespace collector
