#include "collect/notice_log.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "base/file_io.h"
#include "collect/models.h"

namespace collector {
namespace {

constexpr std::string_view kFileName = "notices.log";
constexpr std::string_view kQueued = "queued";
constexpr std::string_view kDelivered = "delivered";
// Records of delivered notices tolerated before a rewrite: at least this
// many, or as many as there are live notices.
constexpr size_t kSlack = 1024;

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

NoticeLog::NoticeLog(std::string path, UniqueFd fd, std::map<Notice, uint64_t> live, uint64_t nextSequence)
    : path_(std::move(path)), fd_(std::move(fd)), nextSequence_(nextSequence), live_(std::move(live)) {}

NoticeLog::~NoticeLog() = default;

Result<NoticeLog::Opened> NoticeLog::open(const std::string& folder) {
  if (Status created = createFolder(folder); !created) return std::unexpected(created.error());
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
    // Keep the damaged file for whoever looks into it. A failed rename only
    // loses that copy: the live notices are rewritten below either way.
    static_cast<void>(renameFile(path, path + ".damaged"));
    *opened.problem +=
        "; the file is kept as " + path + ".damaged, " + std::to_string(live.size()) + " undelivered notices kept";
  }

  if (Status replaced = replaceFile(path, liveContents(live)); !replaced) {
    return std::unexpected(replaced.error());
  }
  Result<UniqueFd> fd = openForAppend(path);
  if (!fd) return std::unexpected(fd.error());
  opened.log.reset(new NoticeLog(path, std::move(*fd), std::move(live), sequence));
  opened.live = opened.log->live();
  return opened;
}

std::vector<Notice> NoticeLog::live() const {
  MutexLock lock(mu_);
  std::vector<std::pair<uint64_t, Notice>> ordered;
  ordered.reserve(live_.size());
  for (const auto& [notice, sequence] : live_) ordered.emplace_back(sequence, notice);
  std::sort(ordered.begin(), ordered.end());
  std::vector<Notice> notices;
  notices.reserve(ordered.size());
  for (const auto& [sequence, notice] : ordered) notices.push_back(notice);
  return notices;
}

Status NoticeLog::recordQueued(const Notice& notice) {
  MutexLock lock(mu_);
  if (live_.contains(notice)) return {};
  if (Status appended = append(noticeRecord(kQueued, notice), true); !appended) return appended;
  live_.emplace(notice, nextSequence_++);
  return {};
}

Status NoticeLog::recordDelivered(const Notice& notice) {
  MutexLock lock(mu_);
  if (!live_.contains(notice)) return {};
  if (Status appended = append(noticeRecord(kDelivered, notice), false); !appended) return appended;
  live_.erase(notice);
  deadRecords_ += 2;  // its queued record and this one
  if (deadRecords_ > std::max(kSlack, live_.size())) return compact();
  return {};
}

Status NoticeLog::append(const std::string& record, bool sync) {
  const off_t before = ::lseek(fd_.get(), 0, SEEK_END);
  Status written = writeAll(fd_.get(), record + "\n");
  if (written && sync) written = syncData(fd_.get());
  if (!written) {
    // A record cut short would run into the next one; take it back.
    if (before >= 0) {
      const int undone = ::ftruncate(fd_.get(), before);
      static_cast<void>(undone);  // nothing more to do if even that fails
    }
    return fail("cannot write " + path_ + ": " + written.error().message);
  }
  return {};
}

Status NoticeLog::compact() {
  if (Status replaced = replaceFile(path_, liveContents(live_)); !replaced) return replaced;
  Result<UniqueFd> fd = openForAppend(path_);
  if (!fd) return std::unexpected(fd.error());
  fd_ = std::move(*fd);
  deadRecords_ = 0;
  return {};
}

}  // namespace collector
