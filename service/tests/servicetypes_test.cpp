/*
 * Pins down the exact texts the service's value and record printers return, and what counts as
 * equal between two records. The value tests walk tables of raw integers, including numbers just
 * outside the known range, and check whether an unknown one asserts, logs a line or quietly gets a
 * fallback text. The record tests fill a record, print it and compare the whole string, so field
 * order, separators and defaults are all part of the contract. The equality tests start from equal
 * records and change one thing at a time, to show which fields take part.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/common/KZServiceType.h"

namespace KZSERVICE {
namespace {

// One row of a value-to-text table. The value is a plain int32_t, not an enumeration type, so that
// a row can also hold numbers such as -1 that no enumerator has.
struct StEnumCase {
  int32_t value;
  const char* text;
};

// Call modes and layout states outside their enumerations are programming
// errors: the platform assertion ends a debug build and only reports in a
// release build, which then gets the unknown text.
void stExpectAssertedUnknown(const char* (*toText)(int32_t), int32_t value, const char* unknown) {
#ifdef NDEBUG
  // The capture has to exist before toText runs, or the assertion's line would be missed. Being
  // local, it also gives every call its own count, so two checks in a row each expect 1 and not 2.
  KZPLAT::LogCapture log;
  EXPECT_STREQ(toText(value), unknown);
  // One call must report exactly once, and the next check ties that report to KZServiceType rather
  // than to an assertion elsewhere.
  EXPECT_EQ(log.count("assert at file"), 1u);
  EXPECT_EQ(log.count("KZServiceType"), 1u);
#else
  // The call runs in a child process, so the test program outlives the assertion. The empty
  // pattern matches whatever the child prints; what is checked is that it dies.
  EXPECT_DEATH(toText(value), "");
#endif
}

TEST(ServiceTypesTest, CallModeTexts) {
  const StEnumCase cases[] = {{0, "CallMode_AudioVideo"},  {1, "CallMode_AudioOnly"},  {2, "CallMode_Observer"},
                              {3, "CallMode_Observed"},    {4, "CallMode_Tel"},        {5, "CallMode_Emergency"},
                              {6, "CallMode_ContentOnly"}, {7, "CallMode_AV_Inactive"}, {8, "CallMode_DeviceDetection"}};
  // All rows share this one line, so the value is streamed into the message to tell which row
  // failed. EXPECT lets the remaining rows run.
  for (const StEnumCase& c : cases) EXPECT_STREQ(callModeToString(c.value), c.text) << c.value;
  // The modes run from 0 to 8 without a gap, so 9 and -1 are the nearest values on either side.
  // Adding a mode means a new row above and moving this bound up by one.
  stExpectAssertedUnknown(callModeToString, 9, "CallMode_UNKNOWN");
  stExpectAssertedUnknown(callModeToString, -1, "CallMode_UNKNOWN");
}

TEST(ServiceTypesTest, LayoutStateTexts) {
  const StEnumCase cases[] = {{0, "kLayoutStateIdle"},
                              {1, "kLayoutStateObserving"},
                              {2, "kLayoutStateMute"},
                              {3, "kLayoutStateRequesting"},
                              {4, "kLayoutStateNoBandwidth"},
                              {5, "kLayoutStateNoDecoder"},
                              {6, "kLayoutStateReceived"},
                              {7, "kLayoutStateTelephone"},
                              {8, "kLayoutStateAudioOnly"},
                              {9, "kLayoutStateReceivedAudioOnly"},
                              {10, "kLayoutStateDeviceDetection"},
                              {11, "kLayoutStateNoCpuResource"}};
  for (const StEnumCase& c : cases) EXPECT_STREQ(layoutStateToString(c.value), c.text) << c.value;
  // Twelve states fill 0 to 11, which makes 12 the first value outside. This bound moves with the
  // table, as for the call modes.
  stExpectAssertedUnknown(layoutStateToString, 12, "kLayoutStateUnknown");
  stExpectAssertedUnknown(layoutStateToString, -1, "kLayoutStateUnknown");
}

TEST(ServiceTypesTest, CallStateAndStreamTypeTexts) {
  // Unknown call states sit in the ordinary table because they give a text without an assertion;
  // in a debug build an assertion here would end the test program. Value 8 is UNKNOWN although 9
  // is EARLY_MEDIA, so a range check alone can't decide which states have a name.
  const StEnumCase states[] = {{0, "IDLE"},         {1, "PROCESSING"}, {2, "OFFERING"}, {3, "RINGBACK"},
                               {4, "CONNECTED"},    {5, "DISCONNECTED"}, {6, "HOLD"},   {7, "HELD"},
                               {8, "UNKNOWN"},      {9, "EARLY_MEDIA"}, {10, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const StEnumCase& c : states) EXPECT_STREQ(callStateToString(c.value), c.text) << c.value;

  // Stream types and the PROCID names below share the numbers 0 to 6, but their fallbacks are
  // spelled differently: 7 gives "Unknown" here and "PROCID_UNKNOWN" there.
  const StEnumCase streams[] = {{0, "ATX"},    {1, "ARX"},    {2, "VTX"}, {3, "VRX"},     {4, "FECCTX"},
                                {5, "FECCRX"}, {6, "ALL"},    {7, "Unknown"}, {-1, "Unknown"}};
  for (const StEnumCase& c : streams) EXPECT_STREQ(rtpStreamTypeToString(c.value), c.text) << c.value;
  const StEnumCase procIds[] = {{0, "PROCID_ATX"},    {1, "PROCID_ARX"},    {2, "PROCID_VTX"},
                                {3, "PROCID_VRX"},    {4, "PROCID_FECCTX"}, {5, "PROCID_FECCRX"},
                                {6, "PROCID_ALL"},    {7, "PROCID_UNKNOWN"}, {-1, "PROCID_UNKNOWN"}};
  for (const StEnumCase& c : procIds) EXPECT_STREQ(getProcIdName(c.value), c.text) << c.value;

  // The layout result text further down shows its flags as these words, while the other record
  // texts print 1 or 0.
  EXPECT_STREQ(boolToString(true), "true");
  EXPECT_STREQ(boolToString(false), "false");
}

TEST(ServiceTypesTest, DeviceTypeTextsAndOneErrorLinePerUnknownType) {
  const StEnumCase cases[] = {{0, "DT_SOFT"},    {1, "DT_HARD"},    {2, "DT_BROWSER"}, {3, "DT_TEL"},
                              {4, "DT_RECORD"},  {5, "DT_DESKTOP"}, {6, "DT_H323GW"},  {7, "DT_TORVE"},
                              {8, "DT_TVBOX"},   {9, "DT_CONFNO"},  {10, "DT_QUORLAN"}, {11, "DT_WECHAT"},
                              {12, "DT_PSTNGW"}, {13, "DT_TRANSEP"}, {14, "DT_WEBRTC"}};
  // Opened before the known types are looked up, so that the zero count below covers all fifteen
  // of those calls.
  KZPLAT::LogCapture log;
  for (const StEnumCase& c : cases) EXPECT_STREQ(deviceTypeName(c.value), c.text) << c.value;
  EXPECT_EQ(log.count("invalid device type"), 0u);

  for (int32_t unknown : {15, -1}) {
    // Without this the round for -1 would still hold the line logged for 15 and find two lines
    // instead of one.
    log.clear();
    EXPECT_STREQ(deviceTypeName(unknown), "DT_UNKNOWN");
    const std::vector<KZPLAT::LogCapture::Line> lines = log.lines();
    // ASSERT rather than EXPECT, because lines[0] is read next and must not be touched when
    // nothing was logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "invalid device type " + std::to_string(unknown));
    EXPECT_EQ(lines[0].tag, "KZSRV");
    EXPECT_EQ(lines[0].level, 0);
  }
}

// ---- Record text forms -----------------------------------------------------

RosterElement stElement(uint32_t pid, const std::string& uri) {
  // Fields not set here keep the record's own defaults, and the expected texts depend on those
  // too: ae:1 and maj:1 come from RosterElement, not from this helper.
  RosterElement e;
  // Shifted by 10 so that index and pid can't be mistaken for each other in the text: pid 5 must
  // print pid:5 and ri:15.
  e.rosterIndex = pid + 10;
  e.pid = pid;
  e.deviceType = DT_HARD;
  e.callUri = uri;
  e.displayName = "n" + std::to_string(pid);
  e.alias = "a";
  e.audioMute = true;
  return e;
}

// Builds a view in which only the resolution and the render device vary. The remaining fields are
// the same in each view, so the expected texts of the layout request differ just by these two
// arguments.
UIViewBasicInfo stView(int32_t resolution, const std::string& render) {
  UIViewBasicInfo v;
  v.resolution = resolution;
  v.quality = 1;
  v.reqFace = true;
  v.renderDeviceId = render;
  v.uiDefineData = "u";
  return v;
}

// One text check. The record is built and printed inside make, which runs when the loop reaches
// the case, and what names the case in a failure message.
struct StTextCase {
  const char* what;
  std::function<std::string()> make;
  std::string expected;
};

TEST(ServiceTypesTest, RecordTextForms) {
  // A handle value that prints the same everywhere.
  void* const handle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1f));
  // Cases that need the handle capture it by value. The same 0x1f shows up in two forms: the
  // external stream texts print it as decimal 31, the layout texts as 0x1f. A null handle is
  // likewise 0 in one and 0x0 in the other.
  const std::vector<StTextCase> cases = {
      {"session mute state",
       [] {
         AVSessionParam p;
         p.sid = 2;
         p.sType = 1;
         // One flag out of four is set, so a printer that mixed up two of them would put the 1 in
         // the wrong place.
         p.isVtxMute = true;
         return sessionMuteStateToString(p);
       },
       "{sid:2, sType:1, isAtxMute:0, isArxMute:0, isVtxMute:1,isVrxMute:0}"},
      {"conference information",
       [] {
         ConfInfo c;
         c.chairManUrl = "chair@x";
         c.participantCount = 3;
         c.isAnnotationEnable = true;
         // Each entry is sid, sType, endpointCount in that order. Entries are joined by a bare
         // comma, while fields inside an entry are separated by a comma and a space.
         c.sessionInfos = {{0, 0, 3}, {1, 1, 1}};
         return toString(c);
       },
       "{chairManUrl:chair@x, participantCount:3, isAnnotationEnable:1, "
       "sessionInfos:[{sid:0, sType:0, endpointCount:3},{sid:1, sType:1, endpointCount:1}]}"},
      {"empty conference information", [] { return toString(ConfInfo()); },
       "{chairManUrl:, participantCount:0, isAnnotationEnable:0, sessionInfos:[]}"},
      {"custom layout",
       [] {
         CustomLayoutInfo c;
         c.customId = 7;
         c.layoutMode = "MxN";
         c.immediate = true;
         CustomLayoutEntry e;
         e.reqFace = true;
         e.sid = 1;
         e.pid = 42;
         e.w = 640;
         e.h = 360;
         e.ed = "cam";
         // The second entry is left as built, which shows that p:200 and q:200 are defaults of the
         // entry and not something the case sets. Every entry, the last included, ends with a
         // newline.
         c.req = {e, CustomLayoutEntry()};
         return toString(c);
       },
       "customId:7, layoutMode:MxN, immediate:1\n"
       "\t{reqFace: 1, sid:1, pid:42, w:640, h:360, p:200,q:200,ed:cam}\n"
       "\t{reqFace: 0, sid:0, pid:0, w:0, h:0, p:200,q:200,ed:}\n"},
      {"external stream state, empty", [] { return toString(ExStreamState()); }, "sessions: []"},
      {"external stream state",
       [] {
         ExStreamState s;
         // An empty name doesn't drop the session: it still prints as {id:2, name:}.
         s.sessions = {{1, "cam"}, {2, ""}};
         return toString(s);
       },
       "sessions: [{id:1, name:cam},{id:2, name:}]"},
      {"external stream views, empty", [] { return toString(ExStreamUIResource()); }, "[]"},
      {"external stream views",
       [handle] {
         ExStreamUIResource r;
         // A null view keeps its place in the list and prints as 0, so the text has as many items
         // as the record has views.
         r.views = {handle, nullptr};
         return toString(r);
       },
       "[31,0]"},
      {"external stream video",
       [handle] {
         ExStreamVideoInfo v;
         v.ssrc = 100;
         v.width = 1280;
         v.height = 720;
         v.sid = 3;
         v.sourceKey = 7;
         v.sourceId = "src";
         v.viewId = handle;
         return toString(v);
       },
       "{ssrc:100, width:1280, height:720, sid:3,sourceKey:7, sourceId:src, viewId:31}"},
      {"roster element", [] { return toString(stElement(5, "u5")); },
       "dt:1,pid:5,ori:0,di:u5,dn:n5,da:a,mr:0,tl:0,ob:0,ao:0,am:1,vm:0,ae:1,ff:0,rq:0,ri:15,maj:1"},
      {"roster information",
       [] {
         RosterInfo r;
         r.callmode = 1;
         r.subscribeSequence = 9;
         r.participantsNum = 2;
         r.activeSpeakerPid = 5;
         r.hasOtherParticipants = true;
         // Pid 6 goes in before pid 5, yet the expected text lists 5 first: elements come out in
         // key order, not in the order they were added.
         r.peopleElements[6] = stElement(6, "u6");
         r.peopleElements[5] = stElement(5, "u5");
         r.contentTotalNum = 1;
         r.contentSenderPid = 8;
         r.recvingVideoContent = true;
         r.contentElements[8] = stElement(8, "u8");
         r.selfPid = 4;
         return toString(r);
       },
       "callmode:1, subscribeSequence:9\n"
       "people roster info:\n"
       "participantsNum:2, activeSpeakerPid:5, hasOtherParticipants:1\n"
       "\t{dt:1,pid:5,ori:0,di:u5,dn:n5,da:a,mr:0,tl:0,ob:0,ao:0,am:1,vm:0,ae:1,ff:0,rq:0,ri:15,maj:1}\n"
       "\t{dt:1,pid:6,ori:0,di:u6,dn:n6,da:a,mr:0,tl:0,ob:0,ao:0,am:1,vm:0,ae:1,ff:0,rq:0,ri:16,maj:1}\n"
       "content roster info:\n"
       "recvingVideoContent:1, contentSenderPid:8, forceContent:0, contentTotalNum:1, peopleFollowupContent:0\n"
       "\t{dt:1,pid:8,ori:0,di:u8,dn:n8,da:a,mr:0,tl:0,ob:0,ao:0,am:1,vm:0,ae:1,ff:0,rq:0,ri:18,maj:1}\n"
       "selfPid:4\n"},
      {"roster information per session",
       [] {
         RosterInfoEx r;
         r.subscribeSequence = 9;
         // The printed count is this field and isn't derived from the maps: two elements are added
         // below and the text still says participantsNum:1.
         r.participantsNum = 1;
         // Session 1 is filled first but printed after session 0. Elements of all sessions are
         // listed under the people heading, pid 8 included, so the content part of this text holds
         // fields without elements.
         r.sessionElements[1][8] = stElement(8, "u8");
         r.sessionElements[0][5] = stElement(5, "u5");
         r.selfPid = 4;
         return toString(r);
       },
       "callmode:0\nsubscribeSequence:9\n"
       "people roster info:\n"
       "participantsNum:1\nactiveSpeakerPid:0\nhasOtherParticipants:0\n"
       "\tSessionId: 0\n"
       "\t{dt:1,pid:5,ori:0,di:u5,dn:n5,da:a,mr:0,tl:0,ob:0,ao:0,am:1,vm:0,ae:1,ff:0,rq:0,ri:15,maj:1}\n"
       "\tSessionId: 1\n"
       "\t{dt:1,pid:8,ori:0,di:u8,dn:n8,da:a,mr:0,tl:0,ob:0,ao:0,am:1,vm:0,ae:1,ff:0,rq:0,ri:18,maj:1}\n"
       "content roster info:\n"
       "recvingVideoContent:0\ncontentSenderPid:0\nforceContent:0\ncontentTotalNum:0\npeopleFollowupContent:0\n"
       "selfPid:4\n"},
      {"layout result",
       [handle] {
         SDKLayoutElement e;
         e.sid = 1;
         e.pid = 9;
         // Here the device type is printed by name, whereas a roster element prints the number, as
         // in dt:1.
         e.type = DT_QUORLAN;
         e.name = "bmFtZQ==";
         e.id = "uri";
         e.alias = "al";
         e.dataSource = "ds";
         e.aMute = true;
         e.layoutState = kLayoutStateReceived;
         e.uiResource = handle;
         e.exDeviceId = "ex";
         SDKLayoutResult r;
         r.participantsCount = 1;
         r.hasContent = true;
         r.participants = {e};
         return toString(r);
       },
       "participants:1, showContent:false, hasContent:true, hasVideoContent:false\n"
       "[0]: { sid: 1, pid: 9, type: DT_QUORLAN, name: bmFtZQ==, id: uri, alias: al, dataSource: ds, "
       "content: false, aMute: true, vMute: false, activeSpeaker: false, layoutState: kLayoutStateReceived, "
       "uiResrouce: 0x1f, exDeviceId: ex }\n"},
      {"layout information",
       [handle] {
         // The pid of a layout entry isn't part of this text, and it takes no part in equality
         // either, as the layout equality test shows.
         UILayoutInfo a;
         a.sid = 1;
         a.sType = 1;
         a.feccOri = 2;
         a.w = 640;
         a.h = 360;
         a.oriW = 1280;
         a.oriH = 720;
         a.vMute = true;
         a.vMuteReason = 3;
         a.dataSourceId = "ds";
         a.layoutState = kLayoutStateMute;
         a.uiResource = handle;
         a.type = DT_TEL;
         a.callUri = "c";
         a.name = "n";
         a.alias = "al";
         a.exDeviceId = "ex";
         UILayoutResult r;
         // The default entry fixes what an untouched one prints: kLayoutStateIdle, DT_SOFT and a
         // null resource as 0x0. A newline separates the two entries, and none follows the last.
         r.layoutInfos = {a, UILayoutInfo()};
         return toString(r);
       },
       "{layoutInfos:[{sid:1, sType:1, feccOri:2, w:640, h:360, oriW:1280, oriH:720, vMute:1, vMuteReason:3, "
       "aMute:0, activeSpeaker:0, dataSourceId;ds, layoutState:kLayoutStateMute, uiResource:0x1f, type:DT_TEL, "
       "callUri:c, name:n, alias:al, exDeviceId:ex}\n"
       "{sid:0, sType:0, feccOri:0, w:0, h:0, oriW:0, oriH:0, vMute:0, vMuteReason:0, aMute:0, activeSpeaker:0, "
       "dataSourceId;, layoutState:kLayoutStateIdle, uiResource:0x0, type:DT_SOFT, callUri:, name:, alias:, "
       "exDeviceId:}]}"},
      {"layout request, as built by default", [] { return toString(UILayoutReq()); },
       "{layoutMode:0, pageIndex:0, maxViewCountPerPage: 0, "
       "commonReq:{reqList:[], changeActiveSeakerWindow:0, callUriOrderListByConfMgmt:[]}, "
       "autoPolling:{pollingCommand:0, pollingInterval:0, reqList:[], pollingCallUriList:[]}, "
       "manualPolling:{reqList:[]}, isRealtime:0}"},
      {"layout request",
       [] {
         UILayoutReq q;
         q.layoutMode = 2;
         q.pageIndex = 1;
         q.maxViewCountPerPage = 4;
         // Entries are sid, callUri, view. The second has an empty callUri and an empty render
         // device, and both labels still appear with nothing after them.
         q.commonReq.reqList = {{0, "u1", stView(3, "r1")}, {1, "", stView(0, "")}};
         q.commonReq.changeActiveSeakerWindow = true;
         q.commonReq.callUriOrderListByConfMgmt = {"u1", "u2"};
         q.autoPolling.pollingCommand = 1;
         q.autoPolling.pollingInterval = 5000;
         q.autoPolling.reqList = {stView(2, "r2")};
         q.autoPolling.pollingCallUriList = {"u3"};
         // Manual polling keeps command, interval and uri list per element, while automatic
         // polling above has one set of them for its whole list of views.
         UIManualPollingElement m;
         m.basicInfo = stView(1, "r3");
         m.pollingCommand = 0;
         m.pollingInterval = 3000;
         m.pollingCallUriList = {"u4", "u5"};
         q.manualPolling.reqList = {m};
         q.isRealtime = true;
         return toString(q);
       },
       "{layoutMode:2, pageIndex:1, maxViewCountPerPage: 4, "
       "commonReq:{reqList:["
       "{sid:0, callUri:u1, uiSubViewInfo:{resolution:3, quality:1, reqFace:1, renderDeviceId:r1, uiDefineData:u}},"
       "{sid:1, callUri:, uiSubViewInfo:{resolution:0, quality:1, reqFace:1, renderDeviceId:, uiDefineData:u}}], "
       "changeActiveSeakerWindow:1, callUriOrderListByConfMgmt:[u1,u2]}, "
       "autoPolling:{pollingCommand:1, pollingInterval:5000, "
       "reqList:[{resolution:2, quality:1, reqFace:1, renderDeviceId:r2, uiDefineData:u}], pollingCallUriList:[u3]}, "
       "manualPolling:{reqList:[{basicInfo:{resolution:1, quality:1, reqFace:1, renderDeviceId:r3, uiDefineData:u}, "
       "pollingCommand:0, pollingInterval:3000, pollingCallUriList:[u4,u5]}]}, isRealtime:1}"},
  };
  for (const StTextCase& c : cases) EXPECT_EQ(c.make(), c.expected) << c.what;
}

// ---- Equality ----------------------------------------------------------------

TEST(ServiceTypesTest, RosterEqualityIgnoresInsertionOrderButNotContent) {
  RosterInfo a;
  a.participantsNum = 3;
  a.peopleElements[1] = stElement(1, "u1");
  a.peopleElements[2] = stElement(2, "u2");
  a.peopleElements[3] = stElement(3, "u3");
  a.contentElements[4] = stElement(4, "u4");
  RosterInfo b;
  b.participantsNum = 3;
  // The same elements go in by another order, 3, 1, 2 with the content element first, so that
  // equality has to rest on keys and values.
  b.contentElements[4] = stElement(4, "u4");
  b.peopleElements[3] = stElement(3, "u3");
  b.peopleElements[1] = stElement(1, "u1");
  b.peopleElements[2] = stElement(2, "u2");
  EXPECT_EQ(a, b);

  // Carried fields of an element take no part.
  b.peopleElements[2].contentActive = true;
  b.peopleElements[2].extraInfo = "x";
  EXPECT_EQ(a, b);

  // Each entry names one edit and applies it to a copy, so a failure points to the field whose
  // change went unnoticed.
  const std::vector<std::pair<const char*, std::function<void(RosterInfo&)>>> changes = {
      {"element field", [](RosterInfo& r) { r.peopleElements[2].videoMute = true; }},
      {"element major flag", [](RosterInfo& r) { r.peopleElements[2].maj = false; }},
      {"missing element", [](RosterInfo& r) { r.peopleElements.erase(3); }},
      {"same count, other key", [](RosterInfo& r) {
         // The size stays 3 and the moved element is unchanged, so a comparison that looked just
         // at count and values would call the two equal. The key itself has to be compared.
         r.peopleElements.erase(3);
         r.peopleElements[9] = stElement(3, "u3");
       }},
      {"content element", [](RosterInfo& r) { r.contentElements.clear(); }},
      {"count", [](RosterInfo& r) { r.participantsNum = 4; }},
      {"active speaker", [](RosterInfo& r) { r.activeSpeakerPid = 2; }},
      {"flag", [](RosterInfo& r) { r.recvingVideoContent = true; }},
      {"sequence", [](RosterInfo& r) { r.subscribeSequence = 1; }},
  };
  for (const auto& change : changes) {
    // Copied anew in each round; otherwise the first edit would remain and every later inequality
    // would hold because of it.
    RosterInfo c = a;
    change.second(c);
    EXPECT_NE(a, c) << change.first;
  }

  RosterInfoEx x;
  x.sessionElements[0][1] = stElement(1, "u1");
  x.sessionElements[1][2] = stElement(2, "u2");
  RosterInfoEx y;
  y.sessionElements[1][2] = stElement(2, "u2");
  y.sessionElements[0][1] = stElement(1, "u1");
  EXPECT_EQ(x, y);
  // Pid 2 lives in session 1, so the search has to go beyond the first session.
  EXPECT_TRUE(x.hasPid(2));
  EXPECT_FALSE(x.hasPid(3));
  // Indexing alone inserts the session. No element differs afterwards, just the set of sessions.
  y.sessionElements[2];  // an extra, empty session
  EXPECT_NE(x, y);
  // Takes the extra session out again, so that the next inequality can come from nothing but the
  // mute flag. stElement sets that flag to true, which makes false a real change.
  y.sessionElements.erase(2);
  y.sessionElements[1][2].audioMute = false;
  EXPECT_NE(x, y);
}

TEST(ServiceTypesTest, LayoutEqualityLeavesOutTheFieldsThatCarryNoChange) {
  UILayoutInfo a;
  a.sid = 1;
  a.pid = 5;
  a.callUri = "u";
  UILayoutInfo b = a;
  b.pid = 6;
  EXPECT_EQ(a, b);  // the participant id takes no part
  b.layoutState = kLayoutStateReceived;
  EXPECT_NE(a, b);

  UILayoutResult first;
  first.layoutInfos = {a, UILayoutInfo()};
  UILayoutResult swapped;
  swapped.layoutInfos = {UILayoutInfo(), a};
  UILayoutResult shorter;
  shorter.layoutInfos = {a};
  // Shows that the comparison can succeed at all; if it never did, the two inequality checks below
  // would prove nothing.
  EXPECT_EQ(first, first);
  EXPECT_NE(first, swapped);  // a list: order matters
  EXPECT_NE(first, shorter);

  SDKLayoutElement e;
  e.pid = 3;
  SDKLayoutResult r;
  r.participantsCount = 1;
  r.participants = {e};
  SDKLayoutResult s = r;
  s.delayReport2UI = true;
  s.reason = 7;
  EXPECT_EQ(r, s);
  // The flag counts in equality although the layout result's text doesn't show it, so two results
  // can print alike and still be unequal.
  s.participants[0].chairman = true;
  EXPECT_NE(r, s);
  // Starts again from the equal state, since the chairman change would otherwise keep the records
  // apart whatever showContent did.
  s = r;
  s.showContent = true;
  EXPECT_NE(r, s);

  ConfInfo c;
  c.sessionInfos = {{0, 0, 2}};
  ConfInfo d = c;
  EXPECT_EQ(c, d);
  // The session entries are compared field by field, not just by their number.
  d.sessionInfos[0].endpointCount = 3;
  EXPECT_NE(c, d);
}

}  // namespace
}  // namespace KZSERVICE
