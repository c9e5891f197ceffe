#include "ready.h"

#include <cstdint>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "console.h"
#include "task.h"
#include "text.h"

namespace collector {
namespace {

using Json = nlohmann::ordered_json;

// The six fields of the status reply, in order, with their JSON keys.
struct Field {
  std::string_view name;
  int64_t OpenInfo::*integer;
  std::string OpenInfo::*text;
};

const Field kFields[] = {
    {"type", &OpenInfo::Type, nullptr},
    {"last_period", &OpenInfo::Last_period, nullptr},
    {"last_open", nullptr, &OpenInfo::Last_open},
    {"current_period", &OpenInfo::Current_period, nullptr},
    {"current_period_status", nullptr, &OpenInfo::Current_period_status},
    {"timeleft", &OpenInfo::Timeleft, nullptr},
};

std::string kindName(const Json& value) {
  if (value.is_number()) return "number " + value.dump();
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return value.type_name();
}

Status decodeField(const Field& field, const Json& value, OpenInfo& info) {
  if (value.is_null()) return {};
  if (field.text != nullptr) {
    if (!value.is_string())
      return fail("json: cannot decode " + kindName(value) + " into field " + std::string(field.name) +
                  " of type string");
    info.*field.text = value.get<std::string>();
    return {};
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    info.*field.integer = value.get<int64_t>();
    return {};
  }
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    info.*field.integer = static_cast<int64_t>(value.get<uint64_t>());
    return {};
  }
  return fail("json: cannot decode " + kindName(value) + " into field " + std::string(field.name) + " of type int64");
}

}  // namespace

Result<OpenInfo> decodeOpenInfo(std::string_view body) {
  Json document;
  try {
    document = Json::parse(body);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  OpenInfo info;
  if (document.is_null()) return info;
  if (!document.is_object()) return fail("json: cannot decode " + kindName(document) + " into the status record");
  for (const auto& [key, value] : document.items()) {
    const Field* field = lookUpField(kFields, key);
    if (field == nullptr) continue;
    if (Status decoded = decodeField(*field, value, info); !decoded) return std::unexpected(decoded.error());
  }
  return info;
}

void getCron(const Runtime& rt, const std::string& gameId) {
  Result<Reply> reply = fetchPage(rt.settings.getOpenDataApiUrl + gameId, rt.fetchLimits);
  if (!reply) {
    println("getCron()43:", reply.error());
    return;
  }
  BodyRead body = reply->readAll();
  if (body.error) {
    println("getCron()50:", *body.error);
    return;
  }
  Result<OpenInfo> info = decodeOpenInfo(body.bytes);
  if (!info) {
    println("getCron()61:", info.error());
    return;
  }
  if (!info->Last_open.empty()) return;
  checkIsGot(rt, *info, decimalText(info->Last_period));
}

std::vector<AdapterStart> adaptersFor(int64_t type, const AdapterTable& table) {
  switch (type) {
    case 1:
      return {{"cqssc_portal", table.cqssc_portal}, {"cqssc_official", table.cqssc_official}};
    case 4:
      return {{"tjssc_stats", table.tjssc_stats}};
    case 7:
      return {{"xzssc_official", table.xzssc_official}};
    case 9:
      return {{"pk10_official", table.pk10_official}};
    default:
      return {};
  }
}

void checkIsGot(const Runtime& rt, const OpenInfo& info, const std::string& period) {
  Period shared = std::make_shared<const std::string>(period);
  Result<RedisReply> cached = rt.redisClient->command({"exists", resultCacheKey(info.Type, info.Last_period)});
  if (cached && cached->kind == RedisReply::Kind::Integer && cached->integer != 0) return;

  std::vector<AdapterStart> starts = adaptersFor(info.Type, rt.adapters);
  if (starts.empty()) {
    println("checkIsGot():default");
    return;
  }
  const Runtime* runtime = &rt;
  int64_t gameType = info.Type;
  for (AdapterStart& start : starts) {
    if (!start.adapter) continue;
    startTask(start.name,
              [runtime, adapter = std::move(start.adapter), gameType, shared] { adapter(*runtime, gameType, shared); });
  }
}

}  // namespace collector
