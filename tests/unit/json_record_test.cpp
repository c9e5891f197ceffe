// The one decoder behind the status reply and the portal reply: kinds,
// key matching, lists and their bounds, and the error texts.
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <string>

namespace collector {
namespace {

// A field's position here is its index in the decoded record: "Period" is read from text[0] and
// "count" from integer[1]. A field given without a kind is a string.
constexpr JsonField kEntryFields[] = {{"Period"}, {"count", JsonKind::kInteger}};
constexpr JsonSchema kEntrySchema{kEntryFields};
// The list field also carries the schema of its entries and the number of them to keep, here 2.
// Its position makes it list[2].
constexpr JsonField kFields[] = {
    {"name"},
    {"number", JsonKind::kInteger},
    {"entries", JsonKind::kList, &kEntrySchema, 2},
};
constexpr JsonSchema kSchema{kFields};

TEST(JsonRecord, ErrorTextsNameTheKeyAndBothKinds) {
  // Errors quote the key as the body spells it, so "NAME" comes back in capitals although the
  // field is "name". The integer rows sit one past each end of the 64-bit range. In the last row
  // the bad count is in the fourth entry, beyond the two that are kept, which shows that entries
  // are checked even when they are dropped.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"[]", "json: the reply is an array, not an object"},
      {"\"x\"", "json: the reply is a string, not an object"},
      {"7", "json: the reply is a number, not an object"},
      {R"({"name":7})", R"(json: the value of key "name" is a number, not a string)"},
      {R"({"NAME":true})", R"(json: the value of key "NAME" is a boolean, not a string)"},
      {R"({"name":{}})", R"(json: the value of key "name" is an object, not a string)"},
      {R"({"number":"7"})", R"(json: the value of key "number" is a string, not an integer)"},
      {R"({"number":1.5})",
       R"(json: the value of key "number" is a number with a fraction or an exponent, not an integer)"},
      {R"({"number":1e3})",
       R"(json: the value of key "number" is a number with a fraction or an exponent, not an integer)"},
      {R"({"number":9223372036854775808})",
       R"(json: the value of key "number" is a number out of the 64-bit range, not an integer)"},
      {R"({"number":-9223372036854775809})",
       R"(json: the value of key "number" is a number out of the 64-bit range, not an integer)"},
      {R"({"entries":{}})", R"(json: the value of key "entries" is an object, not an array)"},
      {R"({"entries":[1]})", R"(json: an entry of key "entries" is a number, not an object)"},
      {R"({"entries":[{},{},{},{"count":"3"}]})", R"(json: the value of key "count" is a string, not an integer)"},
  };
  for (const auto& c : cases) {
    Result<JsonRecord> record = decodeJsonRecord(c.body, kSchema);
    ASSERT_FALSE(record) << c.body;
    EXPECT_EQ(record.error().message, c.error) << c.body;
  }
  for (const char* notJson : {"", "{", "{} {}", "{\"name\":\"x\"} trailing", "<html></html>"}) {
    Result<JsonRecord> record = decodeJsonRecord(notJson, kSchema);
    ASSERT_FALSE(record) << notJson;
    // Text that is not JSON keeps the parser's own message. Only its beginning is compared: rfind
    // from position 0 can match nowhere but at the start.
    EXPECT_EQ(record.error().message.rfind("[json.exception.parse_error.", 0), 0u) << record.error().message;
  }
}

TEST(JsonRecord, KeysValuesAndNulls) {
  // "other" is in no schema, so the "name":1 deep inside it must be skipped; taken for the field,
  // it would be a kind error. "period" in lower case still fills the field declared as "Period".
  Result<JsonRecord> record = decodeJsonRecord(
      R"({"Name":"first","name":"exact","NUMBER":-9223372036854775808,
          "other":{"deep":[[[{"name":1}]]]},"entries":[{"period":"a","count":9223372036854775807},null]})",
      kSchema);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->text[0], "exact");  // a later key for the same field overwrites
  EXPECT_EQ(record->integer[1], INT64_MIN);
  // The null entry counts, so the list has two entries and not one.
  ASSERT_EQ(record->list[2].size(), 2u);
  EXPECT_EQ(record->list[2][0].text[0], "a");
  EXPECT_EQ(record->list[2][0].integer[1], INT64_MAX);
  EXPECT_EQ(record->list[2][1].text[0], "");  // a null entry has every field zero

  // A null reply decodes like an empty object, and a null value like a missing key; neither is an
  // error.
  for (const char* zero : {"null", " {} ", R"({"name":null,"number":null,"entries":null})"}) {
    Result<JsonRecord> empty = decodeJsonRecord(zero, kSchema);
    ASSERT_TRUE(empty) << zero;
    EXPECT_EQ(empty->text[0], "") << zero;
    EXPECT_EQ(empty->integer[1], 0) << zero;
    EXPECT_TRUE(empty->list[2].empty()) << zero;
  }
}

TEST(JsonRecord, ListsKeepTheirFirstEntriesAndCheckTheRest) {
  std::string body = R"({"entries":[)";
  for (int i = 0; i < 100000; ++i) body += R"({"period":")" + std::to_string(i) + R"("},)";
  // "entries2" begins with a known key but is a different one. If keys were matched by prefix, its
  // value 1 would fail as a number where an array is expected.
  body += R"({"period":"last"}], "entries2": 1})";
  Result<JsonRecord> record = decodeJsonRecord(body, kSchema);
  ASSERT_TRUE(record) << record.error().message;
  // The body holds 100001 entries, and those after the first two are read without being kept.
  ASSERT_EQ(record->list[2].size(), 2u);
  EXPECT_EQ(record->list[2][0].text[0], "0");
  EXPECT_EQ(record->list[2][1].text[0], "1");

  // A later key for the list replaces it.
  record = decodeJsonRecord(R"({"entries":[{"period":"old"}],"Entries":[{"period":"new"}]})", kSchema);
  ASSERT_TRUE(record);
  // The bound of 2 would have room for both entries, so a size of 1 shows that the second list
  // replaced the first and was not appended to it.
  ASSERT_EQ(record->list[2].size(), 1u);
  EXPECT_EQ(record->list[2][0].text[0], "new");
}

TEST(JsonRecord, SkippedValuesMayNestDeeplyAndBytesThatAreNotUtf8ReadAsReplacement) {
  // The brackets nest 100000 levels deep. A decoder that called itself once per level could run
  // out of stack here.
  std::string deep = R"({"other":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"name":"ok"})";
  Result<JsonRecord> record = decodeJsonRecord(deep, kSchema);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->text[0], "ok");

  record = decodeJsonRecord("{\"name\":\"\xD7\xE9 x\"}", kSchema);
  ASSERT_TRUE(record) << record.error().message;
  // D7 opens a two-byte character, but E9 cannot continue it; E9 opens a three-byte one, but a
  // space follows. Each byte therefore becomes its own U+FFFD, written EF BF BD.
  EXPECT_EQ(record->text[0], "\xEF\xBF\xBD\xEF\xBF\xBD x");
  EXPECT_FALSE(decodeJsonRecord("{\"name\":1}\xD7", kSchema));  // outside a string it is no JSON
}

}  // namespace
}  // namespace collector
