// Fuzz target: the durable notice state file (NoticeLog::open,
// notice_log.h).
//
// Input: the contents of notices.log, any bytes.
// Holds, for a writable folder holding that file:
//  - opening never fails;
//  - the live notices are exactly those whose last whole, checksummed
//    record in the input is "queued", in the order they were queued: so
//    every live notice is a queued record of the input, and a torn last
//    line or a damaged record adds none;
//  - the draws in doubt are those with an "intent" record that no later
//    queued, delivered or settled record of the same draw follows, in the
//    order of their intent records;
//  - damage is reported only when the input holds a damaged whole line
//    (an empty line is a break, not damage), and then the input is kept,
//    byte for byte, as the one notices.log.damaged-* copy;
//  - a sound input (no damage, not mostly dead records) is left as it is,
//    a torn last line cut off; any other holds one queued record per live
//    notice, then one intent record per draw in doubt;
//  - opening the file again gives the same lists and reports nothing.
//
// The folder is made once per process, in /dev/shm where there is one
// (the log syncs every rewrite, which costs nothing there).

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "collect/models.h"
#include "collect/notice_log.h"
#include "fuzz_check.h"

namespace collector::fuzz {
namespace {

std::string folder;

void removeFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The notices a reader of the file format must find live or in doubt in
// `input`, whether any whole line of it is not a record, and how many
// whole records it holds.
struct Expected {
  std::vector<Notice> live;
  std::vector<Notice> inDoubt;
  bool damaged = false;
  size_t records = 0;
  size_t wholeBytes = 0;  // up to the last newline
};

std::optional<std::pair<std::string_view, Notice>> readRecord(std::string_view line) {
  const size_t lastSpace = line.rfind(' ');
  if (lastSpace == std::string_view::npos) return std::nullopt;
  const std::string_view text = line.substr(0, lastSpace);
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx",
                crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())) & 0xffffffffUL);
  if (line.substr(lastSpace + 1) != crc) return std::nullopt;
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    const size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  if (fields.size() != 3 ||
      (fields[0] != "queued" && fields[0] != "delivered" && fields[0] != "intent" && fields[0] != "settled"))
    return std::nullopt;
  const std::optional<int64_t> type = parseInt64(fields[1]);
  const std::optional<int64_t> draw = parseInt64(fields[2]);
  if (!type || !draw) return std::nullopt;
  return std::make_pair(fields[0], Notice{*type, *draw});
}

void drop(std::vector<Notice>& notices, const Notice& notice) {
  const auto at = std::find(notices.begin(), notices.end(), notice);
  if (at != notices.end()) notices.erase(at);
}

Expected expectedOf(std::string_view input) {
  Expected out;
  const size_t lastNewline = input.rfind('\n');
  out.wholeBytes = lastNewline == std::string_view::npos ? 0 : lastNewline + 1;
  for (size_t end = input.find('\n'); end != std::string_view::npos; end = input.find('\n')) {
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end + 1);
    if (line.empty()) continue;
    ++out.records;
    const auto record = readRecord(line);
    if (!record) {
      out.damaged = true;
      continue;
    }
    const auto& [op, notice] = *record;
    const bool live = std::find(out.live.begin(), out.live.end(), notice) != out.live.end();
    const bool doubted = std::find(out.inDoubt.begin(), out.inDoubt.end(), notice) != out.inDoubt.end();
    if (op == "queued" && !live) out.live.push_back(notice);
    if (op == "delivered") drop(out.live, notice);
    if (op == "intent" && !doubted) out.inDoubt.push_back(notice);
    if (op != "intent") drop(out.inDoubt, notice);
  }
  return out;
}

// Whether opening rewrites the file: damage, or more records that no
// longer count than the slack of 1024 (or the live notices).
bool rewrites(const Expected& expected) {
  const size_t dead = expected.records - expected.live.size() - expected.inDoubt.size();
  return expected.damaged || dead > std::max<size_t>(1024, expected.live.size());
}

// The kept copies of damaged files in the folder.
std::vector<std::string> keptCopies() {
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("notices.log.damaged-")) kept.push_back(entry.path().string());
  }
  return kept;
}

}  // namespace
}  // namespace collector::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace fs = std::filesystem;
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "collector-notice-fuzz-XXXXXX").string();
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  collector::fuzz::folder = pattern;
  std::atexit(collector::fuzz::removeFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace collector;
  const std::string_view input = fuzz::bytesOf(data, size);
  const std::string path = fuzz::folder + "/notices.log";
  for (const std::string& kept : fuzz::keptCopies()) std::filesystem::remove(kept);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    FUZZ_CHECK(out.good());
  }
  const fuzz::Expected expected = fuzz::expectedOf(input);

  std::vector<Notice> live;
  {
    Result<NoticeLog::Opened> opened = NoticeLog::open(fuzz::folder);
    if (!opened) std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    FUZZ_CHECK(opened.has_value());
    live = opened->live;
    FUZZ_CHECK(live == expected.live);
    FUZZ_CHECK(opened->inDoubt == expected.inDoubt);
    FUZZ_CHECK(opened->problem.has_value() == expected.damaged);
    FUZZ_CHECK(opened->log->live() == live);
    FUZZ_CHECK(opened->log->inDoubt() == expected.inDoubt);
  }
  const std::vector<std::string> kept = fuzz::keptCopies();
  FUZZ_CHECK(kept.size() == (expected.damaged ? 1u : 0u));
  if (expected.damaged) FUZZ_CHECK(fuzz::readWhole(kept[0]) == input);
  std::string contents;
  for (const Notice& notice : live) contents += noticeRecord("queued", notice) + "\n";
  for (const Notice& notice : expected.inDoubt) contents += noticeRecord("intent", notice) + "\n";
  if (!fuzz::rewrites(expected)) contents = std::string(input.substr(0, expected.wholeBytes));
  FUZZ_CHECK(fuzz::readWhole(path) == contents);

  Result<NoticeLog::Opened> reopened = NoticeLog::open(fuzz::folder);
  FUZZ_CHECK(reopened.has_value());
  FUZZ_CHECK(!reopened->problem.has_value());
  FUZZ_CHECK(reopened->live == live);
  FUZZ_CHECK(reopened->inDoubt == expected.inDoubt);
  return 0;
}
