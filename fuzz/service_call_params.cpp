// Arbitrary bytes as JSON call parameters, through the generic map into the
// start-call and answer records and the callee lists. A member is filled only from a key of its
// own type with a value the member can hold; otherwise it keeps its default.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kzplat/src/GenericMap.h"
#include "service/src/util/CallParamsMap.h"

namespace {

void cpfCheck(bool ok) {
  if (!ok) std::abort();
}

// The value an int32 member must have: the map's integer when it fits, else the default.
int32_t cpfExpectedInt(const KZPLAT::GenericMap& map, const char* key, int32_t fallback) {
  if (map.getType(key) != KZPLAT::GenericMap::kTypeInteger) return fallback;
  const int64_t value = map.getInteger(key);
  if (value < INT32_MIN || value > INT32_MAX) return fallback;
  return static_cast<int32_t>(value);
}

std::string cpfExpectedText(const KZPLAT::GenericMap& map, const char* key) {
  return map.getType(key) == KZPLAT::GenericMap::kTypeString ? map.getString(key) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(std::string(reinterpret_cast<const char*>(data), size));

  const Gandar::MakeCallParams make = KZSERVICE::buildMakeCallParams(map);
  cpfCheck(make.callIndex == cpfExpectedInt(map, "call_index", -1));
  cpfCheck(make.callMode == cpfExpectedInt(map, "call_mode", 0));
  cpfCheck(make.calleeUri == cpfExpectedText(map, "callee_uri"));
  cpfCheck(make.requestText.empty() && make.localUri.empty() && make.endExistingCall);
  if (map.getType("callee_uri_alias") != KZPLAT::GenericMap::kTypeStringArray) cpfCheck(make.calleeUriAlias.empty());
  if (map.getType("group_call") != KZPLAT::GenericMap::kTypeObjectArray) {
    cpfCheck(make.groupCall.empty());
  } else {
    cpfCheck(make.groupCall.size() <= map.getObjectArray("group_call").size());
  }
  if (map.getType("channelList") != KZPLAT::GenericMap::kTypeObjectArray) {
    cpfCheck(make.channelList.empty());
  } else {
    cpfCheck(make.channelList.size() <= map.getObjectArray("channelList").size());
  }

  const Gandar::AnswerCallParams answer = KZSERVICE::buildAnswerCallParams(map);
  cpfCheck(answer.callIndex == make.callIndex && answer.callMode == make.callMode);
  cpfCheck(answer.calleeUri == make.calleeUri && answer.channelList == make.channelList);
  cpfCheck(answer.replace == (map.getType("replace") == KZPLAT::GenericMap::kTypeBoolean && map.getBoolean("replace")));

  // The callee lists of a call: the same index rule; at most one entry per
  // list element, each with a text URI.
  const KZSERVICE::AddedCallees added = KZSERVICE::readAddedCallees(map);
  cpfCheck(added.callIndex == make.callIndex);
  cpfCheck(added.append == cpfExpectedText(map, "append"));
  if (map.getType("call_added_uris") != KZPLAT::GenericMap::kTypeObjectArray) {
    cpfCheck(added.callees.empty());
  } else {
    cpfCheck(added.callees.size() <= map.getObjectArray("call_added_uris").size());
  }
  const KZSERVICE::CancelledCallees cancelled = KZSERVICE::readCancelledCallees(map);
  cpfCheck(cancelled.callIndex == make.callIndex);
  if (map.getType("call_added_uris") == KZPLAT::GenericMap::kTypeStringArray) {
    cpfCheck(cancelled.uris == map.getStringArray("call_added_uris"));
  } else {
    cpfCheck(cancelled.uris.empty());
  }
  return 0;
}
