#include "collect/notice_log.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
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

// Keeps the damaged file at `path` (whose contents are `bytes`) under a
// name that no later start reuses, "<path>.damaged-<unix seconds>" with
// "-2", "-3"... when that is taken: a second name for the same file where
// the file system has hard links, a synced copy where it has not.
Result<std::string> keepDamaged(const std::string& path, std::string_view bytes) {
  const std::string stem = path + ".damaged-" + decimalText(now().unixSeconds);
  constexpr int kNames = 1000;
  for (int n = 1; n <= kNames; ++n) {
    const std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
    Status kept = linkFile(path, name);
    if (!kept && kept.error().code != EEXIST) {
      kept = writeNewFile(name, bytes, true);
      if (!kept && kept.error().code != EEXIST) ::unlink(name.c_str());  // a copy cut short is no copy
    }
    if (kept) return name;
    if (kept.error().code != EEXIST) return std::unexpected(kept.error());
  }
  return fail("cannot keep " + path + ": " + stem + " and the " + std::to_string(kNames - 1) +
              " names after it are taken");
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
  // A file that cannot be read is not damage: starting with an empty queue
  // over it would give up every notice it holds.
  Result<std::string> bytes = readFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view rest = *bytes;
  // Only whole lines count: a last line without its newline is a record
  // whose write was cut off, and is dropped. An empty line is the break
  // written after a record that could not be taken back.
  for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.empty()) continue;
    const std::optional<Record> record = parseRecord(line);
    if (!record) {
      ++damaged;
    } else if (record->queued) {
      live.try_emplace(record->notice, sequence++);
    } else {
      live.erase(record->notice);
    }
  }

  // The replacement is on disk before anything else changes, so that a full
  // disk fails this start with the old file still in place for the next.
  const std::string temporary = path + ".tmp";
  if (Status written = writeNewFile(temporary, liveContents(live), false); !written)
    return std::unexpected(written.error());
  if (damaged > 0) {
    Result<std::string> kept = keepDamaged(path, *bytes);
    if (!kept) return std::unexpected(kept.error());
    opened.problem = path + ": " + std::to_string(damaged) + " damaged records skipped; the file is kept as " + *kept +
                     ", " + std::to_string(live.size()) + " undelivered notices kept";
  }
  if (Status renamed = renameFile(temporary, path); !renamed) return std::unexpected(renamed.error());
  if (Status synced = syncFolder(folderOfFile(path)); !synced) return std::unexpected(synced.error());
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
  if (!fd_) {
    // A compaction renamed its file into place but could not open it.
    Result<UniqueFd> fd = openForAppend(path_);
    if (!fd) return std::unexpected(fd.error());
    fd_ = std::move(*fd);
  }
  const std::string line = (cut_ ? "\n" : "") + record + "\n";
  const off_t before = ::lseek(fd_.get(), 0, SEEK_END);
  Status written = writeAll(fd_.get(), line);
  if (written && sync) written = syncData(fd_.get());
  if (!written) {
    // A record cut short would run into the next one: take it back, or
    // else start the next one on a line of its own.
    if (before < 0 || ::ftruncate(fd_.get(), before) != 0) cut_ = true;
    return fail("cannot write " + path_ + ": " + written.error().message, written.error().code);
  }
  cut_ = false;
  return {};
}

Status NoticeLog::compact() {
  const std::string temporary = path_ + ".tmp";
  // Until the rename the old file stays whole and in use.
  if (Status written = writeNewFile(temporary, liveContents(live_), false); !written) return written;
  if (Status renamed = renameFile(temporary, path_); !renamed) return renamed;
  // The old file has left the folder: a record appended to it now would
  // vanish with it.
  fd_ = UniqueFd();
  cut_ = false;
  deadRecords_ = 0;
  Result<UniqueFd> fd = openForAppend(path_);
  if (!fd) return std::unexpected(fd.error());  // append opens it again
  fd_ = std::move(*fd);
  return syncFolder(folderOfFile(path_));
}

}  // namespace collector
