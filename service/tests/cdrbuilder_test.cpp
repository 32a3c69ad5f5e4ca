// The call detail record: its numbered setters, the record that carries a
// finished call record to the host, the naming functions, and the JSON call
// record written at the end of a call (read back with Python's json module).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/conference/MediaStatisticsBuilder.h"
#include "service/src/statistics/CDRBuilder.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

// 2024-03-01 00:00:00 UTC.
constexpr uint64_t cdrTestWallMs = 1709251200000ull;

// A session's statistics reporter that answers with its own name.
class NamedStatistics : public MediaStatisticsBuilder {
 public:
  // The base class gets a null pointer, which is enough here because reportNetworkStatus answers
  // from the name alone.
  explicit NamedStatistics(const char* name) : MediaStatisticsBuilder(nullptr), _name(name) {}
  void reportNetworkStatus(KZPLAT::GenericMap& map) override {
    // Whatever the caller left in the map is dropped, so the record shows just this answer. The
    // name ends up at network.from, where the duration test reads it to tell the people reporter
    // from the content reporter.
    map.clear();
    KZPLAT::GenericMap network;
    network.setString("from", _name);
    map.setObject("network", network);
  }

 private:
  std::string _name;
};

// The record text as Python's json module reads it: one line per top-level
// key in the text's order, the value re-encoded compactly.
std::vector<std::string> cdrPythonView(const KZPLAT::GenericMap& record) {
  KZPLAT::test::TempDir dir("cdr");
  {
    // Both streams are temporaries that close at the end of their statement, so the files are
    // flushed and complete before Python opens them.
    std::ofstream(dir.file("record.json")) << KZPLAT::genericMapToJson(record);
    std::ofstream(dir.file("view.py")) << "import json, sys\n"
                                          "d = json.load(open(sys.argv[1]))\n"
                                          "for k, v in d.items():\n"
                                          "    print(k + '=' + json.dumps(v, separators=(',', ':')))\n";
  }
  std::string output;
  // The command's output is shown when the status is not 0, so a record that Python cannot parse
  // fails with that text. EXPECT is used because ASSERT cannot return from a function that gives
  // back a value.
  const int status =
      KZPLAT::test::runCommand("/usr/bin/python3 " + dir.file("view.py") + " " + dir.file("record.json"), &output);
  EXPECT_EQ(status, 0) << output;
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Finds a key's line by comparing up to and including the equals sign, so "ice" does not match
// "ice_dropped=5". An absent key gives the empty text, which the tests use to state that a key was
// left out.
std::string cdrLineOf(const std::vector<std::string>& view, const std::string& key) {
  for (const std::string& line : view) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line;
  }
  return "";
}

// Every field of the record in one text, to see that nothing changed.
std::string cdrFieldsOf(const CDRReport& r) {
  std::ostringstream text;
  // The two booleans stand side by side without a bar; each prints as one digit, so the text stays
  // unambiguous.
  text << r.version << '|' << r.caller << r.callConnect << '|' << r.connectTime << '|' << r.callMode << '|'
       << r.callType << '|' << r.localType << '|' << r.callerUri << '|' << r.calleeUri << '|' << r.disconnectReason
       << '|' << r.callId << '|' << r.meetingId << '|' << r.natType << '|' << r.natAddr << '|' << r.natSymmStep
       << '|' << r.subType << '|' << r.sequenceNum;
  for (const auto* list : {&r.mediaMute, &r.recording, &r.callModeChange, &r.ice, &r.addCall, &r.addState,
                           &r.reconn, &r.videoFreeze}) {
    // The bar comes before each list even when it is empty, so an entry that moved from one list
    // to its neighbour would still change the text.
    text << '|';
    for (const KZPLAT::GenericMap& entry : *list) text << KZPLAT::genericMapToJson(entry);
  }
  return text.str();
}

// Makes a one-number event, so a test can recognise an entry by its value after it has passed
// through a list and a report.
KZPLAT::GenericMap cdrEntryWith(const char* key, int64_t value) {
  KZPLAT::GenericMap entry;
  entry.setInteger(key, value);
  return entry;
}

// Runs each test on a hand-driven clock with known settings. The settings live in singletons
// shared by the whole process, so they are set before the builder exists and put back to their
// defaults afterwards.
class CDRRecordTest : public ::testing::Test {
 public:
  CDRRecordTest() {
    // The clock is replaced first so that the builder created below, and every time it reads,
    // comes from the fixed moment.
    clock.emplace();
    clock->setWallTimeMs(cdrTestWallMs);
    SDKSettings& settings = SDKSettingsManager::getInstance().settings();
    // An empty machine type leaves "vesk_machine_type" out of the record; the event list test sets
    // it to "box" to see the key appear.
    settings.set(SettingsKey::KEY_VESK_MACHINE_TYPE, "");
    settings.set(SettingsKey::KEY_DEVICE_MODEL, "dm-1");
    settings.set(SettingsKey::KEY_NET_TYPE, 2);
    settings.set(SettingsKey::KEY_NET_KEY, "nk");
    settings.set(SettingsKey::location, "loc");
    // The signal strength is kept as text in the status settings, and the report turns it into the
    // integer -75.
    SDKStatusManager::getInstance().settings().set("keyNetworkSignalStrength", "-75");
    builder.emplace();
  }
  ~CDRRecordTest() override {
    // Teardown goes in reverse: the builder goes while its settings and clock still exist, and the
    // manual clock is released last.
    builder.reset();
    SDKSettingsManager::getInstance().resetDefaults();
    SDKStatusManager::getInstance().resetDefaults();
    clock.reset();
  }

  // The facts signalling gives a multipoint call.
  void fillCall() {
    builder->setCDRParam(8, true);
    builder->setCDRParam(9, "alice");
    builder->setCDRParam(10, "bob");
    builder->setCDRParam(12, "call-1");
    // The braces make the value an int64_t, which keeps the call on the integer setter rather than
    // the boolean one used for 8 and 15.
    builder->setCDRParam(6, int64_t{1});
    builder->setCDRParam(13, int64_t{1});
    builder->setCDRParam(14, "pc");
    builder->setCDRParam(4, "m-9");
    builder->setCDRParam(32, "full-cone");
    builder->setCDRParam(33, "1.2.3.4:5");
    builder->setCDRParam(34, int64_t{2});
    builder->setCDRParam(35, "sub");
  }
  // Reports on the builder's own record, so a call has lasting effects: it uses up a sequence
  // number, empties event lists and moves the start of the next duration. A test that needs two
  // views of one state must not call it twice.
  std::shared_ptr<KZPLAT::GenericMap> report(MediaStatisticsBuilder* people = nullptr,
                                             MediaStatisticsBuilder* content = nullptr, bool lastPiece = true) {
    std::shared_ptr<KZPLAT::GenericMap> out;
    builder->editCDRReport().report(out, people, content, lastPiece);
    return out;
  }

  // The clock and the builder are optional so that the constructor and destructor decide when they
  // begin and end, and so that a test can replace the builder between cases.
  std::optional<KZPLAT::ManualClock> clock;
  KZPLAT::LogCapture logs;
  std::optional<CDRBuilder> builder;
};

// --- Setters ----------------------------------------------------------------------------

TEST_F(CDRRecordTest, SettersStoreEachNumberAndRefuseOthers) {
  // This reference looks at the builder's live record, so the checks below see each setter's
  // effect without fetching it again.
  const CDRReport& r = builder->getCDRReport();
  // The value needs 33 bits. The connect time (16) keeps it whole, while the fields behind 6, 13
  // and 34 keep the low 32 bits: 0x123456789 becomes 0x23456789.
  const int64_t wide = int64_t{0x123456789};
  for (int32_t param : {6, 13, 34, 16}) builder->setCDRParam(param, wide);
  EXPECT_EQ(r.connectTime, 0x123456789u);
  EXPECT_EQ(r.callMode, 0x23456789);
  EXPECT_EQ(r.callType, 0x23456789);
  EXPECT_EQ(r.natSymmStep, 0x23456789);
  // A negative number survives the narrowing, so an unknown mode such as -1 reaches the naming
  // function as it was given.
  builder->setCDRParam(6, int64_t{-1});
  EXPECT_EQ(r.callMode, -1);

  struct Text {
    int32_t param;
    const std::string CDRReport::*field;
  };
  for (const Text& t : {Text{4, &CDRReport::meetingId}, Text{9, &CDRReport::callerUri},
                        Text{10, &CDRReport::calleeUri}, Text{12, &CDRReport::callId},
                        Text{14, &CDRReport::localType}, Text{19, &CDRReport::disconnectReason},
                        Text{32, &CDRReport::natType}, Text{33, &CDRReport::natAddr}, Text{35, &CDRReport::subType}}) {
    // The value carries its own number, such as "v14", so a setter that wrote to another field
    // would be caught.
    builder->setCDRParam(t.param, "v" + std::to_string(t.param));
    EXPECT_EQ(r.*(t.field), "v" + std::to_string(t.param));
  }
  builder->setCDRParam(8, true);
  builder->setCDRParam(15, true);
  EXPECT_TRUE(r.caller);
  EXPECT_TRUE(r.callConnect);

  struct List {
    int32_t param;
    const std::vector<KZPLAT::GenericMap> CDRReport::*field;
  };
  for (const List& l : {List{24, &CDRReport::mediaMute}, List{25, &CDRReport::recording},
                        List{26, &CDRReport::callModeChange}, List{27, &CDRReport::ice},
                        List{29, &CDRReport::addCall}, List{30, &CDRReport::addState},
                        List{31, &CDRReport::reconn}}) {
    // Two entries go in to show that these setters append, and that the order of arrival is kept.
    builder->setCDRParam(l.param, cdrEntryWith("n", 1));
    builder->setCDRParam(l.param, cdrEntryWith("n", 2));
    ASSERT_EQ((r.*(l.field)).size(), 2u) << l.param;
    EXPECT_EQ((r.*(l.field))[0].getInteger("n"), 1);
    EXPECT_EQ((r.*(l.field))[1].getInteger("n"), 2);
  }
  // Number 36 takes a whole list and replaces the one before: after two entries and then one, a
  // single entry remains.
  builder->setCDRParam(36, std::vector<KZPLAT::GenericMap>{cdrEntryWith("a", 1), cdrEntryWith("a", 2)});
  builder->setCDRParam(36, std::vector<KZPLAT::GenericMap>{cdrEntryWith("b", 3)});
  ASSERT_EQ(r.videoFreeze.size(), 1u);
  EXPECT_EQ(r.videoFreeze[0].getInteger("b"), 3);

  // A number outside each overload's set is reported and changes nothing.
  const std::string before = cdrFieldsOf(r);
  // Several of these numbers are valid for another kind of value: 16 takes an integer, 9 and 35
  // take text, and 36 takes a list. The kind and the number must match together.
  builder->setCDRParam(5, "x");
  builder->setCDRParam(16, "x");
  builder->setCDRParam(7, int64_t{9});
  builder->setCDRParam(9, true);
  builder->setCDRParam(28, cdrEntryWith("n", 3));
  builder->setCDRParam(36, cdrEntryWith("n", 3));
  builder->setCDRParam(35, std::vector<KZPLAT::GenericMap>{cdrEntryWith("n", 3)});
  for (const char* line : {"unknown CDR param:5, x", "unknown CDR param:16, x", "unknown CDR param:7, 9",
                           "unknown CDR param:9, 1", "unknown CDR param:28", "unknown CDR param:36",
                           "unknown CDR param:35"}) {
    EXPECT_EQ(logs.count(line), 1u) << line;
  }
  // Seven refused calls give seven assertion lines. The log has been captured since the start of
  // the test, so this also shows that none of the accepted setters asserted.
  EXPECT_EQ(logs.count("assert at fileconference/CdrBuilder"), 7u);
  EXPECT_EQ(cdrFieldsOf(r), before);
}

TEST_F(CDRRecordTest, MediaConnectIsTheRecordsConnectMoment) {
  EXPECT_FALSE(builder->isCallStarted());
  // One call feeds both sides: the builder's started state and start time, and the record's
  // connect flag and connect time. The duration in the report is counted from this moment.
  builder->setCallStarted(5000);
  EXPECT_TRUE(builder->isCallStarted());
  EXPECT_TRUE(builder->getCDRReport().callConnect);
  EXPECT_EQ(builder->getCallStartTime(), 5000u);
  EXPECT_EQ(builder->getCDRReport().connectTime, 5000u);
}

// --- Hand-over record and names ---------------------------------------------------------------------

TEST_F(CDRRecordTest, HandOverRecordConstructorsAndCopy) {
  // The manual clock stands still, so this text equals the time that the constructors below take
  // for themselves.
  const std::string localNow = KZPLAT::Date::now().toString(static_cast<int16_t>(KZPLAT::Date::localHourOffset()));
  const CDRParam unknown;
  EXPECT_EQ(unknown.type, "UNKNOWN_TYPE");
  EXPECT_EQ(unknown.module, "UNKNOWN_MODULE");
  EXPECT_EQ(unknown.content, "UNKNOWN_CONTENT");
  EXPECT_EQ(unknown.details, "UNKNOWN_DETAILS");
  EXPECT_EQ(unknown.time, localNow);
  EXPECT_EQ(unknown.date.getMilliseconds(), cdrTestWallMs);
  // The id -1 stands for a record that has no row in the store.
  EXPECT_EQ(unknown.id, -1);

  // The one-argument form takes the JSON as its details and stamps the record with the current
  // time, still without a store id.
  const CDRParam fresh(R"({"a":1})");
  EXPECT_EQ(fresh.type, "CDR");
  EXPECT_EQ(fresh.module, "SDK");
  EXPECT_EQ(fresh.content, "CDR");
  EXPECT_EQ(fresh.details, R"({"a":1})");
  EXPECT_EQ(fresh.time, localNow);
  EXPECT_EQ(fresh.id, -1);

  // A record read back from the store keeps the time text it was saved with instead of the current
  // one, so a retry still tells when the call was recorded.
  const CDRParam stored(17, R"({"b":2})", "2020-01-02 03:04:05.006");
  EXPECT_EQ(stored.type, "CDR");
  EXPECT_EQ(stored.module, "SDK");
  EXPECT_EQ(stored.id, 17);
  EXPECT_EQ(stored.time, "2020-01-02 03:04:05.006");
  EXPECT_EQ(stored.details, R"({"b":2})");

  // The copy starts with the UNKNOWN placeholders and id -1, so a field that the assignment
  // skipped would keep a value that differs from the stored record.
  CDRParam copy;
  copy = stored;
  const CDRParam constructed(stored);
  for (const CDRParam* c : std::initializer_list<const CDRParam*>{&copy, &constructed}) {
    EXPECT_EQ(c->type, stored.type);
    EXPECT_EQ(c->time, stored.time);
    EXPECT_EQ(c->module, stored.module);
    EXPECT_EQ(c->content, stored.content);
    EXPECT_EQ(c->details, stored.details);
    EXPECT_EQ(c->date.getMilliseconds(), stored.date.getMilliseconds());
    EXPECT_EQ(c->id, 17);
  }
}

TEST_F(CDRRecordTest, NamesOfModesTypesAndMedia) {
  // The position in this list is the mode's number, so mode 1 is "audio_only", the name that the
  // golden record below expects for fillCall's mode.
  const std::vector<std::string> modes = {"audio_video", "audio_only",   "observer",    "observered",      "tel",
                                          "emergency",   "content_only", "av_inactive", "device_detection"};
  for (int32_t mode = 0; mode < 9; ++mode) EXPECT_EQ(cdrCallModeName(mode), modes[static_cast<size_t>(mode)]);
  EXPECT_EQ(cdrCallTypeName(0), "p2p");
  EXPECT_EQ(cdrCallTypeName(1), "mp");
  EXPECT_EQ(cdrMediaTypeName(0), "video");
  EXPECT_EQ(cdrMediaTypeName(2), "audio");
  // Checked before the unknown values are tried, so that an assertion raised by a valid number is
  // not mixed up with the expected ones.
  EXPECT_EQ(logs.count("assert at file"), 0u);
  // Values the server may add later: reported, answered with nothing, and
  // the process goes on.
  EXPECT_EQ(cdrCallModeName(9), "");
  // A negative mode must be refused as well; checking the upper end alone would index before the
  // first name.
  EXPECT_EQ(cdrCallModeName(-1), "");
  EXPECT_EQ(cdrCallTypeName(2), "");
  // Media type 1 lies between the two known values 0 and 2, so a plain range check would not catch
  // it.
  EXPECT_EQ(cdrMediaTypeName(1), "");
  EXPECT_EQ(logs.count("assert at filestatistics/Cdr"), 4u);
}

// --- Report -----------------------------------------------------------------------------------

TEST_F(CDRRecordTest, NeverConnectedCallGolden) {
  fillCall();
  NamedStatistics people("people");
  // A people reporter is passed in, yet the expected record has no "media" object, because the
  // call never connected. The duration test shows the same reporter included once the call has
  // started.
  const auto record = report(&people, nullptr);
  ASSERT_TRUE(record);
  // The whole text is compared, order included: keys are sorted by name within each kind of value.
  // The net type set as the number 2 appears as text, and call type 1 as "mp". The clock stands at
  // midnight UTC and the record shows 08:00, eight hours ahead. With no connect moment the
  // duration is 0, and the two empty object and text lists are still written.
  EXPECT_EQ(cdrPythonView(*record), std::vector<std::string>({
                                     R"(call_disconnect_reason="")",
                                     R"(call_id="call-1")",
                                     R"(call_mode="audio_only")",
                                     R"(call_type="mp")",
                                     R"(callee_uri="bob")",
                                     R"(caller_uri="alice")",
                                     R"(cdr_version="1.3.1")",
                                     R"(device_model="dm-1")",
                                     R"(local_type="pc")",
                                     R"(location="loc")",
                                     R"(meeting_id="m-9")",
                                     R"(nat_addr="1.2.3.4:5")",
                                     R"(nat_type="full-cone")",
                                     R"(net_key="nk")",
                                     R"(net_type="2")",
                                     R"(vesk_sub_type="sub")",
                                     R"(first_audio=0)",
                                     R"(first_video=0)",
                                     R"(nat_symm_step=2)",
                                     R"(net_strength=-75)",
                                     R"(sequence_num=0)",
                                     R"(call_connect=false)",
                                     R"(caller=true)",
                                     R"(last_piece=true)",
                                     R"(used_desktop_share_dualstream=false)",
                                     R"(used_media_file_dualstream=false)",
                                     R"(call_duration={"end_time":"2024-03-01 08:00:00","time":"2024-03-01 08:00:00","duration":0})",
                                     R"(more_uris=[])",
                                     R"(video_freeze=[])",
                                 }));
  EXPECT_EQ(logs.count("CDRReport::report enter"), 1u);
}

TEST_F(CDRRecordTest, DurationCountsStartedSecondsFromTheConnectMoment) {
  struct Case {
    uint64_t connectedMs;
    int64_t duration;
  };
  // The duration is the whole seconds passed plus one: 400 ms gives 0 + 1 = 1, 1999 ms gives 1 + 1
  // = 2, and exactly 2000 ms gives 2 + 1 = 3, so this is not rounding up.
  for (const Case& c : {Case{400, 1}, Case{1999, 2}, Case{2000, 3}}) {
    SCOPED_TRACE(c.connectedMs);
    // A fresh builder per case drops the earlier connect moment and sequence number. The clock
    // keeps running across cases, which is why the start is taken from the current time.
    builder.emplace();
    builder->setCallStarted(KZPLAT::currentTimeMs());
    clock->advanceMs(c.connectedMs);
    NamedStatistics people("people");
    NamedStatistics content("content");
    const auto record = report(&people, &content);
    EXPECT_EQ(record->getObject("call_duration").getInteger("duration"), c.duration);
    // The first reporter fills "media" and the second "media_dual_stream"; the different names
    // would show a swap.
    EXPECT_EQ(record->getObject("media").getObject("network").getString("from"), "people");
    EXPECT_EQ(record->getObject("media_dual_stream").getObject("network").getString("from"), "content");
    EXPECT_TRUE(record->getBoolean("call_connect"));
  }
}

TEST_F(CDRRecordTest, EventListsAreReportedOnceAndTheSecondReportCountsOn) {
  fillCall();
  builder->setCallStarted(KZPLAT::currentTimeMs());
  // Each entry holds its own parameter number, so every list in the report can be traced to the
  // setter that filled it.
  for (int32_t param : {24, 25, 26, 27, 29, 30, 31}) builder->setCDRParam(param, cdrEntryWith("p", param));
  builder->setCDRParam(36, std::vector<KZPLAT::GenericMap>{cdrEntryWith("participant_id", 64)});
  CDRReport& r = builder->editCDRReport();
  // These three facts are written straight into the record through the editable reference.
  r.firstVideoReqSinceConnect = 120;
  r.firstAudioReqSinceConnect = 80;
  r.contentDesktop = true;
  // The builder already exists at this point, so finding "box" in the report shows that the
  // machine type is not fixed when the builder is made.
  SDKSettingsManager::getInstance().settings().set(SettingsKey::KEY_VESK_MACHINE_TYPE, "box");
  // 5500 ms are five whole seconds, and the one that has started makes the duration 6.
  clock->advanceMs(5500);

  const auto first = report(nullptr, nullptr, false);
  const std::vector<std::string> view = cdrPythonView(*first);
  for (const char* line : {R"(vesk_machine_type="box")", "sequence_num=0", "last_piece=false", "first_video=120",
                           "first_audio=80", "used_desktop_share_dualstream=true",
                           R"(call_mode_change=[{"p":26}])", R"(media_mute=[{"p":24}])", R"(ice=[{"p":27}])",
                           R"(recording=[{"p":25}])", R"(reconn=[{"p":31}])",
                           R"(mpcall={"addcall":[{"p":29}],"addstate":[{"p":30}]})",
                           R"(video_freeze=[{"participant_id":64}])"}) {
    // Exact lines are looked up without regard to their place; the order is checked separately
    // below.
    EXPECT_NE(std::find(view.begin(), view.end(), line), view.end()) << line;
  }
  EXPECT_NE(cdrLineOf(view, "call_duration").find(R"("duration":6})"), std::string::npos);
  // Grouped by kind: texts, integers, booleans, objects, text arrays, object
  // arrays.
  const auto position = [&](const std::string& key) {
    // An absent key gives the size of the view, which is behind every real line and so fails when
    // it stands on the left of a comparison.
    for (size_t i = 0; i < view.size(); ++i) {
      if (view[i].compare(0, key.size() + 1, key + "=") == 0) return i;
    }
    return view.size();
  };
  // Each pair takes a key from the end of one kind and one from the start of the next, so a few
  // comparisons cover the borders between the groups.
  EXPECT_LT(position("vesk_sub_type"), position("first_audio"));
  EXPECT_LT(position("sequence_num"), position("call_connect"));
  EXPECT_LT(position("used_media_file_dualstream"), position("call_duration"));
  EXPECT_LT(position("mpcall"), position("more_uris"));
  EXPECT_LT(position("more_uris"), position("call_mode_change"));

  // A later report of the same record: the next number, only what came since,
  // its duration from the first report; the member states and the freeze
  // list stay.
  clock->advanceMs(1000);
  // One second after the first report the duration is 1 + 1 = 2. Counted from the connect moment
  // it would have been 6500 ms, giving 7.
  const auto second = report();
  const std::vector<std::string> again = cdrPythonView(*second);
  EXPECT_EQ(cdrLineOf(again, "sequence_num"), "sequence_num=1");
  // "mpcall" disappears although the member states are kept, because the added callees were
  // emptied by the first report.
  for (const char* key : {"call_mode_change", "media_mute", "ice", "recording", "reconn", "mpcall"}) {
    EXPECT_EQ(cdrLineOf(again, key), "") << key;
  }
  EXPECT_NE(cdrLineOf(again, "call_duration").find(R"("duration":2})"), std::string::npos);
  EXPECT_EQ(cdrLineOf(again, "video_freeze"), R"(video_freeze=[{"participant_id":64}])");
  EXPECT_EQ(r.addState.size(), 1u);
  // The field holds the number for the next report: the two reports went out as 0 and 1.
  EXPECT_EQ(r.sequenceNum, 2);
}

TEST_F(CDRRecordTest, PeerDrivenEventListsKeepTheirOldestAndCountTheRest) {
  builder->setCallStarted(KZPLAT::currentTimeMs());
  const int extra = 5;
  // The limit is 64, so i runs from 0 to 68 and each bounded list turns away the last five
  // entries, 64 to 68.
  for (int i = 0; i < static_cast<int>(CDRReport::kPeerEventLimit) + extra; ++i) {
    builder->setCDRParam(27, cdrEntryWith("i", i));
    builder->setCDRParam(31, cdrEntryWith("r", i));
    builder->setCDRParam(24, cdrEntryWith("m", i));  // the host's own: not bounded here
  }
  // Ten entries are turned away but two lines are logged, one for each list, so a peer that keeps
  // sending events does not flood the log.
  EXPECT_EQ(logs.count("list full"), 2u);
  const std::vector<std::string> view = cdrPythonView(*report());
  for (const char* key : {"ice", "reconn"}) {
    const std::string line = cdrLineOf(view, key);
    // The list still begins with entry 0, so a full list refuses newcomers rather than pushing out
    // its oldest.
    EXPECT_NE(line.find(key[0] == 'i' ? R"([{"i":0},)" : R"([{"r":0},)"), std::string::npos) << line;
    // The kept values end at 63, so finding "64}" would mean one entry too many was stored.
    EXPECT_EQ(line.find(std::to_string(CDRReport::kPeerEventLimit) + "}"), std::string::npos) << line;
    EXPECT_EQ(cdrLineOf(view, std::string(key) + "_dropped"), std::string(key) + "_dropped=" + std::to_string(extra));
  }
  // The last value, 68, is present, which shows that the mute list took every entry.
  EXPECT_NE(cdrLineOf(view, "media_mute").find(R"({"m":68})"), std::string::npos);
  // The next report starts with room and no count.
  builder->setCDRParam(27, cdrEntryWith("i", 1));
  const std::vector<std::string> next = cdrPythonView(*report());
  EXPECT_EQ(cdrLineOf(next, "ice"), R"(ice=[{"i":1}])");
  // The dropped count is written when something was dropped; a count of zero leaves the key out.
  EXPECT_EQ(cdrLineOf(next, "ice_dropped"), "");
}

TEST_F(CDRRecordTest, MemberStatesWithoutAnAddedCalleeLeaveOutTheMultipointObject) {
  builder->setCDRParam(30, cdrEntryWith("p", 30));
  // No call facts are set and the call has not started, so this also covers the other parts that
  // are left out, the media object and the empty machine type.
  const auto record = report();
  EXPECT_FALSE(record->hasKey("mpcall"));
  EXPECT_FALSE(record->hasKey("media"));
  EXPECT_FALSE(record->hasKey("vesk_machine_type"));
  // The states stay in the record even though this report did not show them, so a later report
  // with an added callee can still carry them.
  EXPECT_EQ(builder->getCDRReport().addState.size(), 1u);
}

TEST_F(CDRRecordTest, SignalStrengthComesFromTheStatusText) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // The sign is kept as written, and an empty status text counts as 0 instead of failing.
  for (const Case& c : {Case{"-1", -1}, Case{"88", 88}, Case{"", 0}}) {
    // The text changes between reports of one builder, so the strength must be read anew for each
    // report.
    SDKStatusManager::getInstance().settings().set("keyNetworkSignalStrength", c.text);
    EXPECT_EQ(report()->getInteger("net_strength"), c.value) << c.text;
  }
}

TEST_F(CDRRecordTest, JoinConferenceGivesAnEmptyMapAndKeepsTheRecord) {
  fillCall();
  builder->setCallStarted(KZPLAT::currentTimeMs());
  // This disconnect reason makes the report stop early, before it takes anything out of the
  // record.
  builder->setCDRParam(19, "JOIN_CONFERENCE");
  builder->setCDRParam(24, cdrEntryWith("p", 24));
  const uint64_t connect = builder->getCDRReport().connectTime;
  // Time moves on so that a connect moment wrongly advanced to the report's time would differ from
  // the saved one.
  clock->advanceMs(3000);
  NamedStatistics people("people");
  const auto record = report(&people, nullptr);
  ASSERT_TRUE(record);
  // The caller gets a valid but empty map, not a null pointer. The call-record manager drops an
  // empty record instead of storing it.
  EXPECT_EQ(record->size(), 0u);
  // No sequence number is used up and the events remain, so the next real report starts as if this
  // one had not been asked for.
  EXPECT_EQ(builder->getCDRReport().sequenceNum, 0);
  EXPECT_EQ(builder->getCDRReport().connectTime, connect);
  EXPECT_EQ(builder->getCDRReport().mediaMute.size(), 1u);
  EXPECT_EQ(logs.count("CDRReport::report return as callDisReason"), 1u);
}

}  // namespace
}  // namespace KZSERVICE
