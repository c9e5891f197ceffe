#include "collect/evidence.h"

#include <algorithm>

#include "base/console.h"
#include "base/digest.h"
#include "base/text.h"

namespace collector {
namespace {

// The first `limit` bytes of `text` from `from`, moved back to the start of
// a UTF-8 character at either end; a page in GBK keeps its bytes as they
// are (they go into a text column as the server's encoding allows, so
// they are hex-escaped below when not UTF-8).
std::string_view window(std::string_view text, size_t from, size_t limit) {
  const auto continuation = [&](size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  while (from > 0 && continuation(from)) --from;
  size_t end = std::min(text.size(), from + limit);
  while (end > from && end < text.size() && continuation(end)) --end;
  return text.substr(from, end - from);
}

bool validUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// A text the database's text column takes whatever the page's encoding:
// UTF-8 as it is (NUL bytes dropped), anything else as \xHH escapes.
std::string storable(std::string_view bytes) {
  std::string out;
  if (validUtf8(bytes)) {
    for (char c : bytes)
      if (c != '\0') out += c;
    return out;
  }
  constexpr char kHex[] = "0123456789abcdef";
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace

Evidence evidenceOf(std::string_view source, std::string_view url, Timestamp fetchedAt, long httpStatus,
                    std::string_view body, int64_t issue) {
  Evidence evidence;
  evidence.source = std::string(source);
  evidence.url = std::string(url);
  evidence.fetchedAt = fetchedAt;
  evidence.httpStatus = httpStatus;
  evidence.bodySha256 = sha256Hex(body);
  // Around the first place the draw's number stands, which every source's
  // page has beside its result; from the top of the page otherwise.
  const std::string number = decimalText(issue);
  const size_t at = body.find(number);
  const size_t from = at == std::string_view::npos ? 0 : at - std::min(at, kEvidenceExcerptBytes / 4);
  evidence.excerpt = storable(window(body, from, kEvidenceExcerptBytes));
  return evidence;
}

std::string evidenceInsert(const PgTx& tx, const DrawRecord& stored, const Evidence& evidence) {
  return "INSERT INTO draw_evidence (data_id, type, issue, source, url, fetched_at, http_status, body_sha256, "
         "excerpt) VALUES (" +
         decimalText(stored.id) + ", " + decimalText(stored.game) + ", " + decimalText(stored.issue) + ", " +
         tx.literal(evidence.source) + ", " + tx.literal(storable(evidence.url)) + ", " +
         timeLiteral(evidence.fetchedAt) + ", " + std::to_string(evidence.httpStatus) + ", " +
         tx.literal(evidence.bodySha256) + ", " + tx.literal(evidence.excerpt) + ")";
}

void EvidenceKeeper::keep(const DrawRecord& stored, const Evidence& evidence) const {
  Result<PgTx> tx = postgres_.begin();
  if (!tx) {
    println(tag::kEvidenceNotKept, stored.game, stored.issue, tx.error());
    return;
  }
  if (std::expected<PgResult, PgError> inserted = tx->query(evidenceInsert(*tx, stored, evidence)); !inserted) {
    println(tag::kEvidenceNotKept, stored.game, stored.issue, inserted.error().error.message);
    tx->rollback();
    return;
  }
  if (Status committed = tx->commit(); !committed) {
    println(tag::kEvidenceNotKept, stored.game, stored.issue, committed.error());
    return;
  }
  metrics_.evidenceKept(stored.game, stored.issue, evidence.source, evidence.url, evidence.bodySha256);
}

}  // namespace collector
