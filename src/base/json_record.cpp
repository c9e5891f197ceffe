#include "base/json_record.h"

#include <nlohmann/json.hpp>

#include "base/match.h"
#include "base/text.h"

namespace collector {
namespace {

using Json = nlohmann::json;

const JsonField* lookUp(const JsonSchema& schema, std::string_view key) {
  for (const JsonField& field : schema.fields) {
    if (field.name == key) return &field;
  }
  for (const JsonField& field : schema.fields) {
    if (equalsIgnoringCase(field.name, key)) return &field;
  }
  return nullptr;
}

std::string_view wanted(JsonKind kind) {
  switch (kind) {
    case JsonKind::kText:
      return "a string";
    case JsonKind::kInteger:
      return "an integer";
    case JsonKind::kList:
      return "an array";
  }
  return "";
}

// The parser's events, applied to the records as they arrive. Containers
// that nobody reads are only counted, so a deep or huge skipped value costs
// no memory.
class RecordDecoder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit RecordDecoder(const JsonSchema& schema) : schema_(schema), root_(schema.fields.size()) {}

  bool null() { return scalar("null", Value{}); }
  bool boolean(bool) { return scalar("a boolean", Value{}); }
  bool number_integer(number_integer_t value) { return scalar("a number", Value{.integer = value, .isInteger = true}); }
  bool number_unsigned(number_unsigned_t value) {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return scalar("a number", Value{.outOfRange = true});
    }
    return scalar("a number", Value{.integer = static_cast<int64_t>(value), .isInteger = true});
  }
  bool number_float(number_float_t, const string_t& text) {
    const bool written = text.find_first_of(".eE") != string_t::npos;
    return scalar("a number", Value{.outOfRange = !written});
  }
  bool string(string_t& text) { return scalar("a string", Value{.text = &text}); }
  bool binary(binary_t&) { return scalar("binary data", Value{}); }

  bool start_object(size_t) { return open(false); }
  bool start_array(size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    if (skipDepth_ > 0) return true;
    field_ = lookUp(*frames_.back().schema, name);
    key_ = name;
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }
  JsonRecord take() { return std::move(root_); }

 private:
  // A scalar value as the parser reported it.
  struct Value {
    std::string* text = nullptr;  // set for strings
    int64_t integer = 0;
    bool isInteger = false;   // an integer within the signed 64-bit range
    bool outOfRange = false;  // an integer written without fraction or exponent, out of range
  };

  // An object being filled (record may be null: an entry past `keep`,
  // checked but not stored), or an array of entries.
  struct Frame {
    bool isList = false;
    const JsonSchema* schema = nullptr;  // of the record, or of the list's entries
    JsonRecord* record = nullptr;
    const JsonField* field = nullptr;            // the list's field
    std::vector<JsonRecord>* entries = nullptr;  // null when the list is not stored
    size_t seen = 0;
  };

  // The index of a field of the record on top.
  size_t slot(const JsonField& field) const {
    return static_cast<size_t>(&field - frames_.back().schema->fields.data());
  }

  // Where the next value goes.
  enum class Target { kRoot, kEntry, kField, kSkip };
  Target target() const {
    if (skipDepth_ > 0) return Target::kSkip;
    if (frames_.empty()) return Target::kRoot;
    if (frames_.back().isList) return Target::kEntry;
    return field_ != nullptr ? Target::kField : Target::kSkip;
  }

  bool scalar(std::string_view kind, const Value& value) {
    switch (target()) {
      case Target::kSkip:
        return true;
      case Target::kRoot:
        return kind == "null" || wrongRoot(kind);
      case Target::kEntry:
        if (kind != "null") return wrongEntry(kind);
        addEntry();
        return true;
      case Target::kField:
        return setField(kind, value);
    }
    return true;
  }

  bool setField(std::string_view kind, const Value& value) {
    const JsonField& field = *field_;
    field_ = nullptr;
    JsonRecord* record = frames_.back().record;
    const size_t at = slot(field);
    if (kind == "null") {
      if (field.kind == JsonKind::kList && record != nullptr) record->list[at].clear();
      return true;
    }
    switch (field.kind) {
      case JsonKind::kText:
        if (value.text == nullptr) return wrongValue(field, kind);
        if (record != nullptr) record->text[at] = std::move(*value.text);
        return true;
      case JsonKind::kInteger:
        if (value.isInteger) {
          if (record != nullptr) record->integer[at] = value.integer;
          return true;
        }
        if (kind == "a number") {
          return wrongValue(
              field, value.outOfRange ? "a number out of the 64-bit range" : "a number with a fraction or an exponent");
        }
        return wrongValue(field, kind);
      case JsonKind::kList:
        return wrongValue(field, kind);
    }
    return true;
  }

  bool open(bool array) {
    const std::string_view kind = array ? "an array" : "an object";
    switch (target()) {
      case Target::kSkip:
        ++skipDepth_;
        field_ = nullptr;
        return true;
      case Target::kRoot:
        if (array) return wrongRoot(kind);
        frames_.push_back(Frame{.schema = &schema_, .record = &root_});
        return true;
      case Target::kEntry:
        if (array) return wrongEntry(kind);
        frames_.push_back(Frame{.schema = frames_.back().schema, .record = addEntry()});
        return true;
      case Target::kField: {
        const JsonField& field = *field_;
        field_ = nullptr;
        if (field.kind != JsonKind::kList || !array) return wrongValue(field, kind);
        JsonRecord* record = frames_.back().record;
        std::vector<JsonRecord>* entries = record != nullptr ? &record->list[slot(field)] : nullptr;
        if (entries != nullptr) entries->clear();  // a later key for the list replaces it
        frames_.push_back(Frame{.isList = true, .schema = field.entry, .field = &field, .entries = entries});
        return true;
      }
    }
    return true;
  }

  bool close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      frames_.pop_back();
    }
    field_ = nullptr;
    return true;
  }

  // Counts one entry of the list on top; returns where it is stored, or
  // null when the list keeps no more.
  JsonRecord* addEntry() {
    Frame& list = frames_.back();
    const size_t index = list.seen++;
    if (list.entries == nullptr || index >= list.field->keep) return nullptr;
    list.entries->emplace_back(list.schema->fields.size());
    return &list.entries->back();
  }

  bool wrongRoot(std::string_view kind) {
    error_ = "json: the reply is " + std::string(kind) + ", not an object";
    return false;
  }
  bool wrongEntry(std::string_view kind) {
    error_ = "json: an entry of key \"" + entryKey() + "\" is " + std::string(kind) + ", not an object";
    return false;
  }
  bool wrongValue(const JsonField& field, std::string_view kind) {
    error_ =
        "json: the value of key \"" + key_ + "\" is " + std::string(kind) + ", not " + std::string(wanted(field.kind));
    return false;
  }
  std::string entryKey() const { return std::string(frames_.back().field->name); }

  const JsonSchema& schema_;
  JsonRecord root_;
  std::vector<Frame> frames_;
  const JsonField* field_ = nullptr;  // the field the next value fills, if any
  std::string key_;                   // the key as written, for error texts
  size_t skipDepth_ = 0;              // open containers inside a skipped value
  std::string error_;
};

}  // namespace

Result<JsonRecord> decodeJsonRecord(std::string_view body, const JsonSchema& schema) {
  // Bytes that are not UTF-8 become U+FFFD, as a lenient decoder reads them
  // inside strings; outside strings they stay a syntax error. Valid bodies,
  // the usual case, are parsed in place.
  std::string repaired;
  if (!isValidUtf8(body)) {
    repaired = validUtf8(body);
    body = repaired;
  }
  RecordDecoder decoder(schema);
  if (!Json::sax_parse(body.begin(), body.end(), &decoder)) return fail(decoder.error());
  return decoder.take();
}

}  // namespace collector
