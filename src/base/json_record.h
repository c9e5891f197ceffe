// Decoding of JSON replies into records of text and integer fields, and
// lists of such records: the companion's status reply and the portal's
// award reply follow the same rules. Memory stays bounded by the body.
//
// Thread safety: pure functions over immutable schemas.
//
//  - The body is exactly one JSON value with nothing but white space around
//    it: an object, or null (every field stays zero).
//  - A key fills the field spelled exactly like it, else one spelled like it
//    when ASCII letter case is not considered; other keys are skipped
//    whatever they hold. A later key for the same field overwrites.
//  - A missing key or a null value leaves the field zero: 0, empty text, an
//    empty list. A null entry of a list is an entry with every field zero.
//  - Kinds are strict. A text field takes only a string; an integer field
//    only a number written as an integer within the signed 64-bit range; a
//    list field only an array of objects. Any other value anywhere in a
//    known field fails the whole reply.
//  - Bytes that are not valid UTF-8 read as U+FFFD inside strings.
//
// Error texts: the JSON library's own message for a body that is not JSON
// ("[json.exception.parse_error.101] ..."), otherwise one of
//   json: the reply is <kind>, not an object
//   json: the value of key "<key>" is <kind>, not <wanted>
//   json: an entry of key "<key>" is <kind>, not an object
//
// Memory: the decoder builds no document tree, skipped values cost
// nothing, and a list keeps at most `keep` entries (the rest are still
// checked, then dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace collector {

enum class JsonKind { kText, kInteger, kList };

struct JsonSchema;

// One field of a record. A list field names the schema of its entries.
struct JsonField {
  std::string_view name;
  JsonKind kind = JsonKind::kText;
  const JsonSchema* entry = nullptr;                 // kList only
  size_t keep = std::numeric_limits<size_t>::max();  // kList only: entries kept
};

struct JsonSchema {
  std::span<const JsonField> fields;
};

// A decoded record: one slot per field of its schema, in schema order. A
// slot of another kind than its field stays empty.
struct JsonRecord {
  std::vector<std::string> text;
  std::vector<int64_t> integer;
  std::vector<std::vector<JsonRecord>> list;

  explicit JsonRecord(size_t fields = 0) : text(fields), integer(fields), list(fields) {}
};

Result<JsonRecord> decodeJsonRecord(std::string_view body, const JsonSchema& schema);

}  // namespace collector
