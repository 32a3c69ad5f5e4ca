/*
 * Translates loosely typed maps from the host into call records. The small readers each check a
 * key's type before fetching it and write through a pointer only on success, so the builders can
 * start from a default record and list their keys without handling errors. No reader reports a
 * rejected value; the caller sees only the default. The callee functions at the end do the same
 * checks inline and return their own small structs.
 */
#include "service/src/util/CallParamsMap.h"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace KZSERVICE {

namespace {

using KZPLAT::GenericMap;

// The output is left alone on a missing key or wrong type, which is what preserves the record's
// default.
void cpmReadText(const GenericMap& map, const char* key, std::string* out) {
  if (map.getType(key) == GenericMap::kTypeString) *out = map.getString(key);
}

// A call index, mode or channel id beyond 32 bits is no value of the record's
// member: truncating it would name another call.
void cpmReadInt32(const GenericMap& map, const char* key, int32_t* out) {
  if (map.getType(key) != GenericMap::kTypeInteger) return;
  const int64_t value = map.getInteger(key);
  // The range is checked while the value is still 64 bits wide. After the cast 4294967297 would
  // have become 1 and passed as a valid index.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return;
  *out = static_cast<int32_t>(value);
}

// Only a real boolean counts; an integer 1 leaves the default in place.
void cpmReadBool(const GenericMap& map, const char* key, bool* out) {
  if (map.getType(key) == GenericMap::kTypeBoolean) *out = map.getBoolean(key);
}

// A list that is present replaces the whole output, even when it is empty.
void cpmReadTextList(const GenericMap& map, const char* key, std::vector<std::string>* out) {
  if (map.getType(key) == GenericMap::kTypeStringArray) *out = map.getStringArray(key);
}

// Each element {"uri": text, "uri_alias": [texts]} names one member; a later
// element with the same URI replaces the earlier aliases.
void cpmReadGroupCall(const GenericMap& map, std::map<std::string, std::vector<std::string>>* out) {
  if (map.getType("group_call") != GenericMap::kTypeObjectArray) return;
  for (const GenericMap& element : map.getObjectArray("group_call")) {
    // The URI is the map key, so an element without a text there has nothing to be stored under.
    if (element.getType("uri") != GenericMap::kTypeString) continue;
    // Created anew for each element, so a missing alias list gives an empty one instead of the
    // previous member's aliases.
    std::vector<std::string> aliases;
    cpmReadTextList(element, "uri_alias", &aliases);
    (*out)[element.getString("uri")] = aliases;
  }
}

// Each element {"id": integer, "name": text} is one channel record; only
// equal records collapse into one entry.
void cpmReadChannels(const GenericMap& map, std::set<Gandar::CallChannel>* out) {
  if (map.getType("channelList") != GenericMap::kTypeObjectArray) return;
  for (const GenericMap& element : map.getObjectArray("channelList")) {
    // A fresh record per element keeps one channel's values out of the next. An element lacking
    // the id or the name is still inserted, with the default in that member.
    Gandar::CallChannel channel;
    cpmReadInt32(element, "id", &channel.id);
    cpmReadText(element, "name", &channel.name);
    out->insert(channel);
  }
}

}  // namespace

// The keys are independent of each other, so the order of the reads does not matter and one bad
// value does not affect the rest.
Gandar::MakeCallParams buildMakeCallParams(const GenericMap& map) {
  Gandar::MakeCallParams params;
  cpmReadInt32(map, "call_index", &params.callIndex);
  cpmReadText(map, "call_id", &params.callId);
  cpmReadInt32(map, "call_mode", &params.callMode);
  cpmReadText(map, "callee_uri", &params.calleeUri);
  cpmReadText(map, "callee_number", &params.calleeNumber);
  cpmReadText(map, "password", &params.password);
  cpmReadTextList(map, "callee_uri_alias", &params.calleeUriAlias);
  cpmReadText(map, "append", &params.append);
  cpmReadText(map, "associated_entity", &params.associatedEntity);
  cpmReadText(map, "local_type", &params.localType);
  cpmReadText(map, "live_id", &params.liveId);
  cpmReadText(map, "hide_id", &params.hideId);
  cpmReadGroupCall(map, &params.groupCall);
  cpmReadText(map, "local_display_name", &params.localDisplayName);
  cpmReadText(map, "monitorMode", &params.monitorMode);
  cpmReadChannels(map, &params.channelList);
  cpmReadText(map, "scheduledEventId", &params.scheduledEventId);
  return params;
}

// Shares key names and readers with the make-call builder but takes fewer of them; "replace" is
// read only here.
Gandar::AnswerCallParams buildAnswerCallParams(const GenericMap& map) {
  Gandar::AnswerCallParams params;
  cpmReadInt32(map, "call_index", &params.callIndex);
  cpmReadInt32(map, "call_mode", &params.callMode);
  cpmReadText(map, "callee_uri", &params.calleeUri);
  cpmReadText(map, "associated_entity", &params.associatedEntity);
  cpmReadText(map, "hide_id", &params.hideId);
  cpmReadBool(map, "replace", &params.replace);
  cpmReadText(map, "local_display_name", &params.localDisplayName);
  cpmReadChannels(map, &params.channelList);
  return params;
}

namespace {
// A missing key, a wrong type and a value beyond 32 bits all give -1, so 3000000000 cannot be told
// apart from an absent index, nor from an explicit -1.
int32_t calleeListIndexOf(const KZPLAT::GenericMap& map) {
  if (map.getType("call_index") != KZPLAT::GenericMap::kTypeInteger) return -1;
  const int64_t value = map.getInteger("call_index");
  return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int32_t>(value) : -1;
}
}  // namespace

AddedCallees readAddedCallees(const KZPLAT::GenericMap& map) {
  AddedCallees added;
  added.callIndex = calleeListIndexOf(map);
  if (map.getType("append") == KZPLAT::GenericMap::kTypeString) added.append = map.getString("append");
  if (map.getType("call_added_uris") == KZPLAT::GenericMap::kTypeObjectArray) {
    for (const KZPLAT::GenericMap& element : map.getObjectArray("call_added_uris")) {
      if (element.getType("uri") != KZPLAT::GenericMap::kTypeString) continue;
      std::vector<std::string> aliases;
      if (element.getType("uri_alias") == KZPLAT::GenericMap::kTypeStringArray) {
        aliases = element.getStringArray("uri_alias");
      }
      // A repeated URI keeps the aliases of its last element, and the map orders the callees by
      // URI rather than as the host listed them.
      added.callees[element.getString("uri")] = std::move(aliases);
    }
  }
  return added;
}

CancelledCallees readCancelledCallees(const KZPLAT::GenericMap& map) {
  CancelledCallees cancelled;
  cancelled.callIndex = calleeListIndexOf(map);
  // The key is the one readAddedCallees uses, but the shape differs: here it must be a plain list
  // of texts. A list of maps leaves the result empty. The host's order and any duplicates are
  // kept.
  if (map.getType("call_added_uris") == KZPLAT::GenericMap::kTypeStringArray) {
    cancelled.uris = map.getStringArray("call_added_uris");
  }
  return cancelled;
}

}  // namespace KZSERVICE
