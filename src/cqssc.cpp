// Chongqing shishicai (game 1): the operator's draw-number page and the
// portal's award service. Both hand over with the draw number as lock
// text, so their two runs for one draw meet on one ingest lock.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "adapters.h"
#include "clock.h"
#include "match.h"
#include "models.h"
#include "text.h"

namespace collector {

namespace {

constexpr std::string_view kOfficialLabel = "cqssc_official";
constexpr std::string_view kOfficialFetchTag = "95:";
// The query is constant, so the wanted draw is not part of the request; parseCqsscOfficial
// compares the page's draw number with the period instead.
constexpr std::string_view kOfficialPathAndQuery =
    "/Game/GetNum.aspx?iType=3&time=Mon%20Aug%2007%202017%2001:49:30%20GMT+0800%20(HKT)";
// Group 1 is the nine-digit draw number and group 3 the result, nine characters of digits and
// commas such as "1,2,3,4,5". Groups 2 and 4 only anchor the markup; the optional character on
// each side of openli2 admits a quoted or an unquoted class.
constexpr std::string_view kOfficialPattern = R"re(([\d]{9})(</li><li class=.?openli2.?>)([,0-9]{9})(</li>))re";
constexpr std::string_view kOfficialNoMatchLine = "67 regexp规则错误，或数据错误！";

constexpr std::string_view kPortalLabel = "cqssc_portal";
constexpr std::string_view kPortalFetchTag = "94:";
constexpr std::string_view kPortalPath = "/award/getAwardNumberInfo.html";

// ---- Portal reply decoding ----
//
// The reply is decoded straight from the parser's events into the two
// records, so that no document tree is built and every value is checked
// against the kind of the field it fills. Values are applied in document
// order; a later key for the same field overwrites an earlier one.

using Json = nlohmann::json;

// Pairs a JSON key with the member it fills, so that key() can aim at a field without a branch for
// each name.
struct EntryField {
  std::string_view name;
  std::string aPortal::*member;
};

constexpr EntryField kEntryFields[] = {
    {"DaXiaoBi", &aPortal::DaXiaoBi}, {"FirstXt", &aPortal::FirstXt},
    {"GeWei", &aPortal::GeWei},       {"Hezhi", &aPortal::Hezhi},
    {"HouSan", &aPortal::HouSan},     {"JiOuBi", &aPortal::JiOuBi},
    {"Period", &aPortal::Period},     {"SecondXt", &aPortal::SecondXt},
    {"ShiWei", &aPortal::ShiWei},     {"WinningNumber", &aPortal::WinningNumber},
    {"XingTai", &aPortal::XingTai},
};

enum class ReplyKey { kList, kStatus };

struct ReplyField {
  std::string_view name;
  ReplyKey key;
};

constexpr ReplyField kReplyFields[] = {
    {"awardNumberInfoList", ReplyKey::kList},
    {"status", ReplyKey::kStatus},
};

// open_ is the stack of containers being read, and slot_ with text_ tells what the value after the
// current key fills. For {"awardNumberInfoList":[{"Period":"170807001"}]} the object pushes
// kReply, the key selects kList, the array pushes kList, the inner object appends an entry, its
// key aims text_ at that entry's Period, and the string is moved there. Returning false from a
// handler stops the parser, with the reason in error_.
class PortalDecoder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return value(kNull, nullptr); }
  bool boolean(bool) { return value("a boolean", nullptr); }
  bool number_integer(number_integer_t) { return value("a number", nullptr); }
  bool number_unsigned(number_unsigned_t) { return value("a number", nullptr); }
  bool number_float(number_float_t, const string_t&) { return value("a number", nullptr); }
  // Strings alone pass their text on; for the other scalars the kind is enough to accept or refuse
  // them.
  bool string(string_t& text) { return value("a string", &text); }
  bool binary(binary_t&) { return value("binary data", nullptr); }

  bool start_object(size_t) {
    switch (next()) {
      case Slot::kRoot:
        open_.push_back(Open::kReply);
        return true;
      case Slot::kEntry:
        // The entry is appended before its keys arrive, because key() takes the last entry of the
        // list as the one being filled.
        reply_.AwardNumberInfoList.emplace_back();
        open_.push_back(Open::kEntry);
        return true;
      case Slot::kSkip:
        // A skipped container is pushed as well, so that its end event pops itself and not the
        // container around it, and so that everything nested inside is skipped too.
        open_.push_back(Open::kSkipped);
        return true;
      default:
        return wrongKind("an object");
    }
  }

  bool start_array(size_t) {
    switch (next()) {
      case Slot::kList:
        // When the list key is repeated, the later list replaces the earlier one instead of adding
        // to it.
        reply_.AwardNumberInfoList.clear();
        open_.push_back(Open::kList);
        return true;
      case Slot::kSkip:
        open_.push_back(Open::kSkipped);
        return true;
      default:
        return wrongKind("an array");
    }
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    key_ = name;
    text_ = nullptr;
    // An unknown key keeps this slot, so its value may be of any kind and is passed over.
    slot_ = Slot::kSkip;
    if (open_.back() == Open::kReply) {
      if (const ReplyField* field = lookUpField(kReplyFields, name)) {
        if (field->key == ReplyKey::kList) {
          slot_ = Slot::kList;
        } else {
          slot_ = Slot::kText;
          text_ = &reply_.Status;
        }
      }
    } else if (open_.back() == Open::kEntry) {
      if (const EntryField* field = lookUpField(kEntryFields, name)) {
        slot_ = Slot::kText;
        // This points into a vector element, which could move when the list grows. It stays valid
        // because the value comes straight after its key, before another entry can be appended,
        // and each key sets the pointer anew.
        text_ = &(reply_.AwardNumberInfoList.back().*(field->member));
      }
    }
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }
  sJsonPortal take() { return std::move(reply_); }

 private:
  // What the next value fills.
  enum class Slot { kRoot, kList, kEntry, kText, kSkip };
  // The containers being read.
  enum class Open { kReply, kList, kEntry, kSkipped };

  // Inside a list the element is an entry whatever slot_ says; slot_ counts only directly inside
  // the reply or an entry.
  Slot next() const {
    if (open_.empty()) return Slot::kRoot;
    switch (open_.back()) {
      case Open::kList:
        return Slot::kEntry;
      case Open::kSkipped:
        return Slot::kSkip;
      default:
        return slot_;
    }
  }

  static constexpr std::string_view kNull = "null";

  // A scalar value of the named kind; `text` is set for strings.
  bool value(std::string_view kind, string_t* text) {
    const bool isNull = kind == kNull;
    switch (next()) {
      case Slot::kRoot:
        // A reply that is just null is accepted and leaves an empty record, which parseCqsscPortal
        // ends silently because the list is empty.
        return isNull || wrongKind(kind);
      case Slot::kList:
        if (!isNull) return wrongKind(kind);
        reply_.AwardNumberInfoList.clear();
        return true;
      case Slot::kEntry:
        if (!isNull) return wrongKind(kind);
        // A null element still takes its place as an empty entry, so the first entry of the record
        // remains the first element of the list.
        reply_.AwardNumberInfoList.emplace_back();
        return true;
      case Slot::kText:
        if (text != nullptr) {
          *text_ = std::move(*text);
          return true;
        }
        // Null leaves a text field as it was: after "Period":"5", a second "Period":null keeps
        // "5".
        return isNull || wrongKind(kind);
      case Slot::kSkip:
        return true;
    }
    return true;
  }

  bool close() {
    open_.pop_back();
    slot_ = Slot::kSkip;
    return true;
  }

  // Must be called before the state changes, since next() has to describe the value being refused.
  // A reply with "status":5 gives: json: the value of key "status" is a number, not a string.
  bool wrongKind(std::string_view kind) {
    std::string where;
    switch (next()) {
      case Slot::kRoot:
        where = "the reply";
        break;
      case Slot::kEntry:
        where = "an entry of the award list";
        break;
      default:
        where = "the value of key \"" + key_ + "\"";
        break;
    }
    const std::string_view wanted = next() == Slot::kList   ? "an array"
                                    : next() == Slot::kText ? "a string"
                                                            : "an object";
    error_ = "json: " + where + " is " + std::string(kind) + ", not " + std::string(wanted);
    return false;
  }

  sJsonPortal reply_;
  std::vector<Open> open_;
  Slot slot_ = Slot::kSkip;
  std::string* text_ = nullptr;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<sJsonPortal> decodePortalReply(std::string_view body) {
  // Bytes that are not UTF-8 become U+FFFD, as a lenient decoder reads them
  // inside strings; outside strings they stay a syntax error.
  const std::string text = validUtf8(body);
  PortalDecoder decoder;
  // Parsing stops with false either on a syntax error or on a value of the wrong kind; both
  // handlers have set the message by then.
  if (!Json::sax_parse(text, &decoder)) return fail(decoder.error());
  return decoder.take();
}

std::string cqsscOfficialUrl(std::string_view host) { return sourceUrl(host, kOfficialPathAndQuery); }

// The period is appended as it is, without URL escaping, so it must already be fit for a query.
std::string cqsscPortalUrl(std::string_view host, int64_t cacheNanos, std::string_view period) {
  std::string pathAndQuery(kPortalPath);
  pathAndQuery += "?gameEn=ssc&cache=";
  pathAndQuery += decimalText(cacheNanos);
  pathAndQuery += "&period=";
  pathAndQuery += period;
  return sourceUrl(host, pathAndQuery);
}

Parsed parseCqsscOfficial(std::string_view body, std::string_view period) {
  // Compiled on the first call and shared by later ones; the language makes this initialisation
  // safe when several tasks arrive at once.
  static const Pattern pattern(kOfficialPattern);
  const std::vector<Match> matches = pattern.findAll(body, 1);
  if (matches.empty()) return Parsed::say(std::string(kOfficialNoMatchLine));
  const std::vector<std::string>& groups = matches.front().groups;
  const std::string& shown = groups[1];
  // Only the first match is compared, so the wanted draw is not found when it stands further down
  // the page. Another draw ends silently, while a page without a match gives a line to print.
  if (!sameDraw(shown, period)) return Parsed::silent();
  Found found;
  const std::optional<int64_t> issue = parseInt64(shown);
  if (!issue) return Parsed::silent();
  found.issue = *issue;
  found.numbers = commasToSpaces(groups[3]);
  found.lockText = shown;
  return Parsed::draw(std::move(found));
}

Parsed parseCqsscPortal(std::string_view body, std::string_view period) {
  Result<sJsonPortal> reply = decodePortalReply(body);
  if (!reply) return Parsed::say(reply.error().message);
  if (reply->AwardNumberInfoList.empty()) return Parsed::silent();
  // A reference into the reply, whose texts are moved out below; the reply must not be read for
  // them afterwards.
  aPortal& first = reply->AwardNumberInfoList.front();
  if (!sameDraw(first.Period, period)) return Parsed::silent();
  Found found;
  // The issue has to be parsed before Period is moved into lockText. A period that is no integer
  // ends silently, like another draw.
  const std::optional<int64_t> issue = parseInt64(first.Period);
  if (!issue) return Parsed::silent();
  found.issue = *issue;
  // The number text is taken as the portal gives it, without the comma conversion used for the
  // official page.
  found.numbers = std::move(first.WinningNumber);
  found.lockText = std::move(first.Period);
  return Parsed::draw(std::move(found));
}

void cqssc_official(const Runtime& rt, int64_t gameType, const Period& period) {
  // A null period ends the run before anything is fetched; the parser below dereferences it.
  if (!period) return;
  std::optional<std::string> body = fetchBody(rt, cqsscOfficialUrl(rt.settings.sourceCqsscOfficial), kOfficialFetchTag);
  if (!body) return;
  handOver(rt, gameType, std::string(kOfficialLabel), parseCqsscOfficial(*body, *period));
}

void cqssc_portal(const Runtime& rt, int64_t gameType, const Period& period) {
  if (!period) return;
  // The current time makes the URL differ from run to run.
  const int64_t cache = unixNanosNow();  // once per run, before the fetch
  std::optional<std::string> body =
      fetchBody(rt, cqsscPortalUrl(rt.settings.sourceCqsscPortal, cache, *period), kPortalFetchTag);
  if (!body) return;
  handOver(rt, gameType, std::string(kPortalLabel), parseCqsscPortal(*body, *period));
}

}  // namespace collector
