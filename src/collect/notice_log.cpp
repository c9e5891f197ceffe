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
constexpr std::string_view kIntent = "intent";
constexpr std::string_view kSettled = "settled";
// Records that no longer count tolerated before a rewrite: at least this
// many, or as many as there are live notices.
constexpr size_t kSlack = 1024;

std::string crcText(std::string_view text) {
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08lx", crc & 0xffffffffUL);
  return hex;
}

struct Record {
  std::string_view op;  // one of the four kinds above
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
  for (std::string_view kind : {kQueued, kDelivered, kIntent, kSettled}) {
    if (op == kind && type && issue) return Record{kind, Notice{*type, *issue}};
  }
  return std::nullopt;
}

std::vector<Notice> inOrder(const std::map<Notice, uint64_t>& bySequence) {
  std::vector<std::pair<uint64_t, Notice>> ordered;
  ordered.reserve(bySequence.size());
  for (const auto& [notice, sequence] : bySequence) ordered.emplace_back(sequence, notice);
  std::sort(ordered.begin(), ordered.end());
  std::vector<Notice> notices;
  notices.reserve(ordered.size());
  for (const auto& [sequence, notice] : ordered) notices.push_back(notice);
  return notices;
}

// The queued records first: one would end the doubt of an intent record
// written before it.
std::string liveContents(const std::map<Notice, uint64_t>& live, const std::map<Notice, uint64_t>& inDoubt) {
  std::string contents;
  for (const Notice& notice : inOrder(live)) contents += noticeRecord(kQueued, notice) + "\n";
  for (const Notice& notice : inOrder(inDoubt)) contents += noticeRecord(kIntent, notice) + "\n";
  return contents;
}

// Writes `contents` to `path` by way of a temporary file; a temporary file
// that could not be written whole is removed, since it only takes room.
Status writeReplacement(const std::string& temporary, const std::string& contents) {
  Status written = writeNewFile(temporary, contents, false);
  if (!written) ::unlink(temporary.c_str());
  return written;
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

NoticeLog::NoticeLog(std::string path, UniqueFd fd, Contents contents)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      nextSequence_(contents.nextSequence),
      live_(std::move(contents.live)),
      inDoubt_(std::move(contents.inDoubt)),
      deadRecords_(contents.records - live_.size() - inDoubt_.size()) {}

NoticeLog::~NoticeLog() = default;

bool NoticeLog::worthCompacting() const { return deadRecords_ > std::max(kSlack, live_.size()); }

Result<NoticeLog::Opened> NoticeLog::open(const std::string& folder) {
  if (Status created = createFolder(folder); !created) return std::unexpected(created.error());
  const std::string path = folder + "/" + std::string(kFileName);

  // A file that cannot be read is not damage: starting with an empty queue
  // over it would give up every notice it holds.
  Result<std::string> bytes = readFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  Contents contents;
  std::string_view rest = *bytes;
  // Only whole lines count: a last line without its newline is a record
  // whose write was cut off, and is dropped. An empty line is the break
  // written after a record that could not be taken back.
  for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.empty()) continue;
    ++contents.records;
    const std::optional<Record> record = parseRecord(line);
    if (!record) {
      ++contents.damaged;
    } else if (record->op == kQueued) {
      contents.live.try_emplace(record->notice, contents.nextSequence++);
      contents.inDoubt.erase(record->notice);
    } else if (record->op == kDelivered) {
      contents.live.erase(record->notice);
      contents.inDoubt.erase(record->notice);
    } else if (record->op == kIntent) {
      contents.inDoubt.try_emplace(record->notice, contents.nextSequence++);
    } else {
      contents.inDoubt.erase(record->notice);
    }
  }
  const size_t tornBytes = rest.size();

  Opened opened;
  const size_t damaged = contents.damaged;
  const size_t live = contents.live.size();
  const size_t dead = contents.records - live - contents.inDoubt.size();
  // A sound file is used as it is: a start that had to write would fail on
  // a full disk for nothing. The rewrite of a damaged or mostly dead file
  // is on disk before the file is replaced, and a rewrite that fails leaves
  // the old file in place and in use.
  bool rewritten = false;
  if (damaged > 0 || dead > std::max(kSlack, live)) {
    const std::string temporary = path + ".tmp";
    Status replaced = writeReplacement(temporary, liveContents(contents.live, contents.inDoubt));
    std::optional<std::string> keptAs;
    if (replaced && damaged > 0) {
      Result<std::string> kept = keepDamaged(path, *bytes);
      if (kept) keptAs = *kept;
      if (!kept) replaced = std::unexpected(kept.error());
    }
    if (replaced) replaced = renameFile(temporary, path);
    if (!replaced) ::unlink(temporary.c_str());
    rewritten = replaced.has_value();
    // Renamed, the new file is in place; a folder sync that fails only
    // leaves the old name on disk after a power loss, which reads the same.
    if (rewritten) (void)syncFolder(folderOfFile(path));
    if (damaged > 0 && rewritten) {
      opened.problem = path + ": " + std::to_string(damaged) + " damaged records skipped; the file is kept as " +
                       *keptAs + ", " + std::to_string(live) + " undelivered notices kept";
    } else if (damaged > 0) {
      opened.problem = path + ": " + std::to_string(damaged) + " damaged records skipped, " + std::to_string(live) +
                       " undelivered notices kept; the file stays in use as it is (" + replaced.error().message + ")";
    } else if (!rewritten) {
      opened.problem = path + ": not compacted, the file stays in use as it is (" + replaced.error().message + ")";
    }
  }
  if (rewritten) {
    contents.records = contents.live.size() + contents.inDoubt.size();
  }
  // A first start makes the file; where even that finds no room, the log
  // starts without it and each record tries again.
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) {
    Status made = writeNewFile(path, "", true);
    if (made) made = syncFolder(folderOfFile(path));
    if (!made && made.error().code != EEXIST) {
      opened.problem = path + ": cannot be made yet, each notice tries again (" + made.error().message + ")";
      opened.log.reset(new NoticeLog(path, UniqueFd(), std::move(contents)));
      opened.live = opened.log->live();
      opened.inDoubt = opened.log->inDoubt();
      return opened;
    }
  }
  Result<UniqueFd> fd = openForAppend(path);
  if (!fd) return std::unexpected(fd.error());
  bool cut = false;
  if (!rewritten && tornBytes > 0) {
    // Cut off, so that the next record does not run into it; cutting needs
    // no room. Where even that fails, the next record starts on a line of
    // its own.
    const off_t whole = static_cast<off_t>(bytes->size() - tornBytes);
    cut = ::ftruncate(fd->get(), whole) != 0;
  }
  opened.log.reset(new NoticeLog(path, std::move(*fd), std::move(contents)));
  if (cut) {
    MutexLock lock(opened.log->mu_);
    opened.log->cut_ = true;
  }
  opened.live = opened.log->live();
  opened.inDoubt = opened.log->inDoubt();
  return opened;
}

std::vector<Notice> NoticeLog::live() const {
  MutexLock lock(mu_);
  return inOrder(live_);
}

std::vector<Notice> NoticeLog::inDoubt() const {
  MutexLock lock(mu_);
  return inOrder(inDoubt_);
}

Status NoticeLog::recordQueued(const Notice& notice) {
  MutexLock lock(mu_);
  // The queued record ends the doubt of an intent record before it.
  if (inDoubt_.erase(notice) > 0) ++deadRecords_;
  if (live_.contains(notice)) return {};
  if (Status appended = append(noticeRecord(kQueued, notice), true); !appended) return appended;
  live_.emplace(notice, nextSequence_++);
  return {};
}

Status NoticeLog::recordDelivered(const Notice& notice) {
  MutexLock lock(mu_);
  if (!live_.contains(notice)) return {};
  live_.erase(notice);
  inDoubt_.erase(notice);
  Status appended = append(noticeRecord(kDelivered, notice), false);
  deadRecords_ += appended ? 2 : 1;  // its queued record, and this one when written
  if (!appended) return appended;
  if (worthCompacting()) return compact();
  return {};
}

Status NoticeLog::recordIntent(const Notice& notice) {
  MutexLock lock(mu_);
  if (inDoubt_.contains(notice)) return {};
  if (Status appended = append(noticeRecord(kIntent, notice), true); !appended) return appended;
  inDoubt_.emplace(notice, nextSequence_++);
  return {};
}

Status NoticeLog::recordSettled(const Notice& notice) {
  MutexLock lock(mu_);
  if (!inDoubt_.contains(notice)) return {};
  inDoubt_.erase(notice);
  Status appended = append(noticeRecord(kSettled, notice), false);
  deadRecords_ += appended ? 2 : 1;
  if (!appended) return appended;
  if (worthCompacting()) return compact();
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
  if (Status written = writeReplacement(temporary, liveContents(live_, inDoubt_)); !written) return written;
  if (Status renamed = renameFile(temporary, path_); !renamed) {
    ::unlink(temporary.c_str());
    return renamed;
  }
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
