/*
 * Checks how a generic map parsed from JSON becomes the records that start and answer a call. Each
 * test turns a JSON text into a GenericMap and hands it to buildMakeCallParams and
 * buildAnswerCallParams, which read the same map and pick out the keys their records have members
 * for. The results are compared with records filled by hand or left default-constructed. A key
 * that is missing, of the wrong type or out of range leaves its member at the default and does not
 * disturb the other keys.
 */
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "service/src/util/CallParamsMap.h"

namespace Gandar {
// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// CallChannel for failed set comparisons to show id and name.
void PrintTo(const CallChannel& channel, std::ostream* os) {
  *os << "{" << channel.id << ", \"" << channel.name << "\"}";
}
}  // namespace Gandar

namespace KZSERVICE {
namespace {

using Aliases = std::vector<std::string>;
using Channels = std::set<Gandar::CallChannel>;

// Uses EXPECT_EQ for each member, so one run reports all members that differ instead of stopping
// at the first. A member added to the record has to be added here too, or a wrong value in it
// passes unnoticed.
void cpExpectSameMake(const Gandar::MakeCallParams& got, const Gandar::MakeCallParams& want) {
  EXPECT_EQ(got.requestText, want.requestText);
  EXPECT_EQ(got.callIndex, want.callIndex);
  EXPECT_EQ(got.callId, want.callId);
  EXPECT_EQ(got.endExistingCall, want.endExistingCall);
  EXPECT_EQ(got.localDisplayName, want.localDisplayName);
  EXPECT_EQ(got.localUri, want.localUri);
  EXPECT_EQ(got.calleeUri, want.calleeUri);
  EXPECT_EQ(got.calleeNumber, want.calleeNumber);
  EXPECT_EQ(got.password, want.password);
  EXPECT_EQ(got.calleeUriAlias, want.calleeUriAlias);
  EXPECT_EQ(got.groupCall, want.groupCall);
  EXPECT_EQ(got.callMode, want.callMode);
  EXPECT_EQ(got.append, want.append);
  EXPECT_EQ(got.localType, want.localType);
  EXPECT_EQ(got.liveId, want.liveId);
  EXPECT_EQ(got.associatedEntity, want.associatedEntity);
  EXPECT_EQ(got.hideId, want.hideId);
  EXPECT_EQ(got.reportText, want.reportText);
  EXPECT_EQ(got.monitorMode, want.monitorMode);
  EXPECT_EQ(got.channelList, want.channelList);
  EXPECT_EQ(got.scheduledEventId, want.scheduledEventId);
}

// Works the same way for the answer record; replace is compared only here.
void cpExpectSameAnswer(const Gandar::AnswerCallParams& got, const Gandar::AnswerCallParams& want) {
  EXPECT_EQ(got.requestText, want.requestText);
  EXPECT_EQ(got.callIndex, want.callIndex);
  EXPECT_EQ(got.localDisplayName, want.localDisplayName);
  EXPECT_EQ(got.calleeUri, want.calleeUri);
  EXPECT_EQ(got.callMode, want.callMode);
  EXPECT_EQ(got.replace, want.replace);
  EXPECT_EQ(got.associatedEntity, want.associatedEntity);
  EXPECT_EQ(got.hideId, want.hideId);
  EXPECT_EQ(got.channelList, want.channelList);
}

// One map feeds both builders. It holds keys that matter to only one of them, such as call_id for
// the make record and replace for the answer record, and a key that fits neither and must be
// ignored.
TEST(CallParamsMapTest, EveryStartKeyFillsItsMember) {
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(R"({
      "call_index": 7, "call_id": "cid-1", "call_mode": 2, "callee_uri": "sip:9001@conf",
      "callee_number": "9001", "password": "pw", "callee_uri_alias": ["a1", "a2"],
      "append": "ap", "associated_entity": "ent", "local_type": "lt", "live_id": "live",
      "hide_id": "hid", "group_call": [{"uri": "u1", "uri_alias": ["x", "y"]}],
      "local_display_name": "Me", "monitorMode": "mm",
      "channelList": [{"id": 3, "name": "three"}], "scheduledEventId": "ev",
      "replace": true, "unknown": "ignored"})");
  // Members without a key in the map, such as requestText, localUri and endExistingCall, are not
  // set here, so the comparison also shows that the builder leaves them at their defaults.
  Gandar::MakeCallParams want;
  want.callIndex = 7;
  want.callId = "cid-1";
  want.callMode = 2;
  want.calleeUri = "sip:9001@conf";
  want.calleeNumber = "9001";
  want.password = "pw";
  want.calleeUriAlias = {"a1", "a2"};
  want.append = "ap";
  want.associatedEntity = "ent";
  want.localType = "lt";
  want.liveId = "live";
  want.hideId = "hid";
  want.groupCall = {{"u1", {"x", "y"}}};
  want.localDisplayName = "Me";
  want.monitorMode = "mm";
  want.channelList = {{3, "three"}};
  want.scheduledEventId = "ev";
  cpExpectSameMake(buildMakeCallParams(map), want);

  Gandar::AnswerCallParams answer;
  answer.callIndex = 7;
  answer.callMode = 2;
  answer.calleeUri = "sip:9001@conf";
  answer.associatedEntity = "ent";
  answer.hideId = "hid";
  answer.replace = true;
  answer.localDisplayName = "Me";
  answer.channelList = {{3, "three"}};
  cpExpectSameAnswer(buildAnswerCallParams(map), answer);
}

// Numbers are not converted from text, doubles or booleans, so "3", 3.0 and true all leave the
// integer members alone. The row with out-of-range values guards against plain narrowing, where
// 4294967297 would become 1 and -2147483649 would become 2147483647.
TEST(CallParamsMapTest, MembersKeepTheirDefaultsUnlessTheKeyHasExactlyTheRightType) {
  struct Row {
    const char* json;
  };
  // Each map holds only keys of the wrong type (or values a 32-bit member
  // cannot take), so both records stay as default-constructed.
  const Row rows[] = {
      {R"({})"},
      {R"({"call_index": "3", "call_mode": "1"})"},
      {R"({"call_index": 3.0, "call_mode": true})"},
      {R"({"call_index": 4294967297, "call_mode": -2147483649})"},
      {R"({"callee_uri": 42, "call_id": ["c"], "password": null, "append": {"a": 1}})"},
      {R"({"callee_uri_alias": [1, 2], "local_display_name": false})"},
      {R"({"callee_uri_alias": "one", "hide_id": 5, "monitorMode": 1.5})"},
      {R"({"group_call": "u1", "channelList": {"id": 1}})"},
      {R"({"group_call": [1, 2], "channelList": ["x"]})"},
      {R"({"replace": 1})"},
      {R"({"replace": "true"})"},
      {R"([1, 2, 3])"},
      {R"(not json)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(row.json);
    cpExpectSameMake(buildMakeCallParams(map), Gandar::MakeCallParams());
    cpExpectSameAnswer(buildAnswerCallParams(map), Gandar::AnswerCallParams());
  }
}

// The limits of int32_t are accepted, one step beyond is not. With 2147483648 callIndex stays at
// -1, yet call_mode 1 from the same map still arrives.
TEST(CallParamsMapTest, IndexAndModeTakeAnyThirtyTwoBitInteger) {
  struct Row {
    const char* json;
    int32_t index;
    int32_t mode;
  };
  // The lowest value is written as -2147483647 - 1 because the literal 2147483648 does not fit a
  // 32-bit int, and the minus sign applies only afterwards.
  const Row rows[] = {
      {R"({"call_index": 0, "call_mode": 0})", 0, 0},
      {R"({"call_index": -7, "call_mode": 3})", -7, 3},
      {R"({"call_index": 2147483647, "call_mode": -2147483648})", 2147483647, -2147483647 - 1},
      {R"({"call_index": 2147483648, "call_mode": 1})", -1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(row.json);
    EXPECT_EQ(buildMakeCallParams(map).callIndex, row.index);
    EXPECT_EQ(buildMakeCallParams(map).callMode, row.mode);
    EXPECT_EQ(buildAnswerCallParams(map).callIndex, row.index);
    EXPECT_EQ(buildAnswerCallParams(map).callMode, row.mode);
  }
}

TEST(CallParamsMapTest, GroupCallAndChannelListsTakeTheUsableElements) {
  struct Row {
    const char* json;
    std::map<std::string, Aliases> groupCall;
    Channels channels;
  };
  // The second row lists nine elements and expects eight channels, as only the repeated id 1 named
  // "one" collapses in the set. The id 8589934592 is two to the power of 33 and would become 0 if
  // narrowed; it has to end as -1.
  const Row rows[] = {
      // Without "uri_alias" a member has no aliases; without a text "uri" the
      // element is skipped; a later element for the same URI replaces.
      {R"({"group_call": [{"uri": "a", "uri_alias": ["x"]}, {"uri": "b"}, {"uri_alias": ["y"]},
                          {"uri": 3, "uri_alias": ["z"]}, {"uri": "c", "uri_alias": [1]},
                          {"uri": "a", "uri_alias": ["w", "v"]}]})",
       {{"a", {"w", "v"}}, {"b", {}}, {"c", {}}},
       {}},
      // An id that is no integer (or is missing) leaves the channel at id -1;
      // a name that is no text leaves it empty. Only equal records collapse:
      // one id with two names, or -1 with several names, are several channels.
      {R"({"channelList": [{"id": 1, "name": "one"}, {"id": 1, "name": "one"}, {"id": 2},
                           {"name": "anonymous"}, {"id": "5", "name": "five"}, {"id": 6, "name": 6},
                           {"id": 8589934592, "name": "huge"}, {"id": 1, "name": "uno"}, {}]})",
       {},
       {{-1, ""}, {-1, "anonymous"}, {-1, "five"}, {-1, "huge"}, {1, "one"}, {1, "uno"}, {2, ""}, {6, ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(row.json);
    const Gandar::MakeCallParams make = buildMakeCallParams(map);
    // Group calls are checked on the make record alone, channels on both, because both builders
    // fill a channelList.
    EXPECT_EQ(make.groupCall, row.groupCall);
    EXPECT_EQ(make.channelList, row.channels);
    EXPECT_EQ(buildAnswerCallParams(map).channelList, row.channels);
  }
}

}  // namespace
}  // namespace KZSERVICE
