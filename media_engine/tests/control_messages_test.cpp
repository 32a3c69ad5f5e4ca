// The private control channel's messages: every type round-trips, the wire
// vectors match, truncated bodies and short buffers fail with their texts,
// and over-long texts and lists fail the write instead of wrapping.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "media_engine/src/Message/Fields/StatisticsData.h"
#include "media_engine/src/Message/StreamMessages.h"
#include "media_engine/src/Message/UdpMessages.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sizes the buffer from size() alone, so a size() that disagrees with what write() puts out shows
// up here. The checks are non-fatal, and the bytes written are returned even after a mismatch.
template <typename M>
Bytes encodeMessage(M& msg) {
  const int expected = msg.size();
  Bytes buffer(static_cast<size_t>(expected));
  const int written = msg.write(buffer.data(), buffer.size());
  EXPECT_EQ(written, expected);
  // A failed write returns -1, which as a size_t would ask for an enormous buffer, so failure
  // becomes an empty body.
  buffer.resize(written < 0 ? 0 : static_cast<size_t>(written));
  return buffer;
}

// Reads from an exact-size heap block so that AddressSanitizer sees any read
// past the body.
template <typename M>
int decodeMessage(M& msg, const Bytes& body, size_t length) {
  // Length 0 still gets a one-byte block, while read() is told the real length.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[length == 0 ? 1 : length]);
  // The copy does not check length against the body, so callers must keep it at or below
  // body.size().
  std::copy(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(length), exact.get());
  return msg.read(exact.get(), length);
}

// Fills an entry with a mixed flag pattern: 0, 2, 5, 6 and 9 are set and the others keep their
// defaults, so flags exchanged in the packed bytes tend to show. The epid follows the pid (pid 5
// gives "ep5"), and assoId stays empty to cover a zero-length text between filled ones.
KZME::RosterInfo rosterInfo(uint32_t pid, const std::string& alias, const std::string& multiGroupInfo) {
  KZME::RosterInfo info;
  info.deviceType = "pc";
  info.pid = pid;
  info.epid = "ep" + std::to_string(pid);
  info.disName = "name";
  info.assoId = "";
  info.hidRea = "h";
  info.alias = alias;
  info.flag0 = 1;
  info.flag2 = 1;
  info.flag5 = 1;
  info.flag6 = 1;
  info.flag9 = 1;
  // The wire form shares one byte between this level and some flags, leaving it four bits, so test
  // values must not exceed 0x0F.
  info.level4 = 0x0A;
  info.code = 0xC3;
  info.multiGroupInfo = multiGroupInfo;
  return info;
}

// Compares in order, element by element. The ssrc needs its own check because toString() leaves it
// out: a request with ssrc 5 prints as "mask:2[res:2,..." with no 5 in it. The other fields are
// compared through their printed form.
bool sameMcuRequests(const std::vector<KZSERVICE::MCUStreamReq>& a, const std::vector<KZSERVICE::MCUStreamReq>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ssrc != b[i].ssrc || a[i].toString() != b[i].toString()) return false;
  }
  return true;
}

// One written body per type, with a fresh reader and writer for the
// truncation and short-room checks.
struct MessageCase {
  // Labels failures, and also selects the exception for "broadcast" in the truncation test, so
  // renaming that case changes what is tested.
  std::string name;
  Bytes body;
  // Decodes the first length bytes of the given body into a new message and returns the result of
  // read().
  std::function<int(const Bytes&, size_t)> read;
  std::function<int(size_t)> writeWithRoom;  // into an exact-size block
  // False for a type whose reader can fail without logging; the truncation test then checks only
  // the -1.
  bool logsEveryFailure = true;
};

// Encodes msg, decodes the bytes into a default-constructed M and hands both to same(original,
// decoded). Both arguments are non-const lvalues, so a comparison may take plain references and
// call size(). Failed checks are recorded but a case is still returned.
template <typename M, typename Same>
MessageCase roundTripCase(const std::string& name, M msg, Same same) {
  MessageCase c;
  c.name = name;
  c.body = encodeMessage(msg);
  M back;
  // The reader must report the whole body as consumed, so bytes left over at the end count as a
  // failure even when the fields match.
  EXPECT_EQ(decodeMessage(back, c.body, c.body.size()), static_cast<int>(c.body.size())) << name;
  EXPECT_EQ(back._type, msg._type) << name;
  EXPECT_TRUE(same(msg, back)) << name;
  // A new message per call keeps fields from a longer or earlier read from hiding a failure in the
  // next one.
  c.read = [](const Bytes& body, size_t length) {
    M fresh;
    return decodeMessage(fresh, body, length);
  };
  // The lambda owns a copy of msg, since the parameter is gone by the time the tests call it. It
  // is mutable because write() is called on that copy, and the same copy serves all later calls.
  c.writeWithRoom = [msg](size_t room) mutable {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[room == 0 ? 1 : room]);
    return msg.write(exact.get(), room);
  };
  return c;
}

// The round-trip checks run while the list is being built, so a test that calls this repeats them
// before its own loop. A type added here joins the truncation and short-room tests as well, and
// the count in EveryTypeRoundTrips has to grow with it.
std::vector<MessageCase> everyType() {
  std::vector<MessageCase> cases;

  KZMG::RosterMessage roster;
  roster.total = 77;
  roster.rosters = {rosterInfo(1, "alias1", "group"), rosterInfo(2, "", "")};
  cases.push_back(roundTripCase("roster", roster, [](const KZMG::RosterMessage& a, KZMG::RosterMessage& b) {
    // entriesSize counts the entries alone. The 6 bytes taken off are the prefix byte, the
    // one-byte entry count and the four-byte total.
    return a.total == b.total && a.rosters == b.rosters && b.entriesSize == b.size() - 6u;
  }));

  KZMG::ForceLayoutMessage layout;
  // 0xFFFFFFFF sits between small ids to cover the top of the 32-bit range.
  layout.pids = {1, 0xFFFFFFFF, 3};
  cases.push_back(roundTripCase("force layout", layout, [](const KZMG::ForceLayoutMessage& a,
                                                           const KZMG::ForceLayoutMessage& b) { return a.pids == b.pids; }));

  KZMG::LayoutPollingMessage polling;
  polling.number = 9;
  // Needs two bytes, so an index cut to its low byte would come back as 0x34 and fail.
  polling.startIdx = 0x1234;
  cases.push_back(roundTripCase("layout polling", polling, [](const auto& a, const auto& b) {
    return a.number == b.number && a.startIdx == b.startIdx;
  }));

  KZMG::ResetMsgSeqMessage reset;
  reset.value = 1;
  cases.push_back(roundTripCase("reset seq", reset, [](const auto& a, const auto& b) {
    return a.version == b.version && a.value == b.value;
  }));

  KZMG::FecReqMessage fec;
  fec.fecOnRetrans = true;
  fec.fecNum = 200;
  cases.push_back(roundTripCase("fec req", fec, [](const auto& a, const auto& b) {
    return a.fecOnRetrans == b.fecOnRetrans && a.fecNum == b.fecNum;
  }));

  KZMG::StatisticsStartToMcu start;
  start.param = {1, 2, 3, 4, "dev", "1.2.3", "linux", "", "x86"};
  cases.push_back(
      roundTripCase("statistics start", start, [](const auto& a, const auto& b) { return a.param == b.param; }));

  KZMG::VideoAssignmentMessage assignment;
  KZSERVICE::StreamAssignment a1;
  a1.ssrc = 0x01020304;
  a1.kbps[0] = 300;
  a1.kbps[1] = 600;
  // The largest 16-bit rate. The default-constructed assignment added below checks that an entry
  // without set fields travels too.
  a1.kbps[2] = 0xFFFF;
  a1.resolutionLevel = 3;
  a1.frameRateLevel = 5;
  a1.payloadType = 98;
  assignment.assignments = {a1, KZSERVICE::StreamAssignment()};
  cases.push_back(roundTripCase("assignment", assignment, [](const auto& a, const auto& b) {
    return a.assignments == b.assignments && a.value16 == b.value16 && a.value32 == b.value32;
  }));

  KZMG::VideoRequestMessage request;
  KZSERVICE::StreamRequest r1;
  r1.ssrc = 11;
  r1.pid = 22;
  r1.kbps = 1500;
  r1.anyCapability = true;
  // Two levels here and none in r2 make the entries differ in length, so the second decodes
  // correctly only if the reader steps over exactly the levels of the first.
  r1.levels = {{3, 5, 106}, {2, 4, 98}};
  KZSERVICE::StreamRequest r2;
  r2.reserved1 = true;
  request.requests = {r1, r2};
  request.value16 = 0xBEEF;
  request.hasLayout = true;
  request.layout.value1 = 1;
  request.layout.value2 = 2;
  request.layout.value32 = 0xA0B0C0D0;
  KZME::VideoMixerInfo mixer;
  mixer.value = 5;
  mixer.values[3] = 0x8001;
  request.layout.mixers = {mixer, KZME::VideoMixerInfo()};
  cases.push_back(roundTripCase("stream request", request, [](const auto& a, const auto& b) {
    return a.requests == b.requests && a.value16 == b.value16 && b.hasLayout && a.layout == b.layout;
  }));

  KZMG::MCUVideoRequestMessage mcu;
  KZSERVICE::MCUStreamReq m1;
  m1.ssrc = 99;
  m1.mask = 3;
  m1.resolutions = {{4, 6, 106}};
  // Two pairs next to one resolution: unequal counts reveal a reader that mixes up the two lists.
  m1.bandwidths = {{2000, 1}, {500, 7}};
  mcu.requests = {m1, KZSERVICE::MCUStreamReq()};
  mcu.value16 = 12;
  cases.push_back(roundTripCase("mcu stream request", mcu, [](const auto& a, const auto& b) {
    return sameMcuRequests(a.requests, b.requests) && a.value8 == b.value8 && a.value16 == b.value16;
  }));

  KZMG::ConfParamNotifMessage conf;
  conf.param = {1, 0x8000, 0xFFFF};
  cases.push_back(roundTripCase("conf param", conf, [](const auto& a, const auto& b) { return a.param == b.param; }));

  KZMG::ForcedRosterMessage forced;
  // The empty epid in the middle must keep its place in the list rather than be dropped.
  forced.epids = {"a", "", "long endpoint"};
  cases.push_back(roundTripCase("forced roster", forced, [](const auto& a, const auto& b) { return a.epids == b.epids; }));

  KZMG::EvnetReportMessage events;
  KZME::EventInfo e1;
  e1.value1 = 0x0102;
  e1.value8 = 0x03;
  e1.value2 = 0x0405;
  e1.text = "event";
  events.events = {e1, KZME::EventInfo()};
  cases.push_back(roundTripCase("event report", events, [](const auto& a, const auto& b) { return a.events == b.events; }));

  KZMG::StatisticsMessage statistics;
  KZME::McuStatistics report;
  report.startFlag = 1;
  report.audioRecvDelay = 0x1FF;  // only the low byte travels
  report.recvStreams.resize(2);
  report.recvStreams[1].width = 1280;
  report.recvStreams[1].height = 720;
  report.recvStreams[1].frameRate = 30;
  report.sendStreams.resize(1);
  // Set together with streamKind "people", this value is expected back as rxPxRatio, not under its
  // own name.
  report.peopleRxPxRatio = 7;
  report.streamKind = "people";
  report.upExpectedBw = 0xFEDC;
  statistics._data.fill(report);
  // The filled data and the report have different shapes, so the comparison checks chosen values
  // instead of whole structs: 0x1FF must arrive as 0xFF, the second receive stream must keep its
  // width, and an unset text must stay absent. Equal sizes cover the remaining fields only
  // roughly.
  MessageCase statisticsCase = roundTripCase("statistics", statistics, [](auto& a, auto& b) {
    return b._data.audioRecvDelay.value() == 0xFF && b._data.rxPxRatio.value() == 7 &&
           b._data.upExpectedBw.value() == 0xFEDC && b._data.recvStreams.value().size() == 2 &&
           b._data.recvStreams.value()[1].width.value() == 1280 && b._data.sendStreams.value().size() == 1 &&
           !b._data.text.isPresent() && a.size() == b.size();
  });
  statisticsCase.logsEveryFailure = false;  // the codec has no texts of its own
  cases.push_back(statisticsCase);

  KZMG::BroadcastMessage broadcast;
  broadcast.msg = "hello all";
  broadcast.value = 4;
  cases.push_back(
      roundTripCase("broadcast", broadcast, [](const auto& a, const auto& b) { return a.msg == b.msg && a.value == b.value; }));

  KZMG::UnicastMessage unicast;
  unicast.value = 0xCAFEBABE;
  unicast.shortText = "to";
  // 300 characters do not fit a one-byte length, so this text exercises the wider length field.
  unicast.longText = std::string(300, 'u');
  cases.push_back(roundTripCase("unicast", unicast, [](const auto& a, const auto& b) {
    return a.value == b.value && a.shortText == b.shortText && a.longText == b.longText;
  }));

  KZMG::AudioRequestMessage audio;
  audio.flag = true;
  // A negative id checks that the sign survives. The comparison below also expects value8 to
  // arrive as 99, which the message carries without the test setting it.
  audio.items = {{-5, true}, {7, false}};
  cases.push_back(roundTripCase("audio request", audio, [](const auto& a, const auto& b) {
    return a.items == b.items && a.flag == b.flag && b.value8 == 99;
  }));

  // Generic, so that the start and update messages share one comparison. The two set different
  // mute flags, which makes an exchanged pair of flags visible in at least one of them.
  auto sameSession = [](const auto& a, const auto& b) {
    return a.sessionId == b.sessionId && a.atxMute == b.atxMute && a.arxMute == b.arxMute &&
           a.vtxMute == b.vtxMute && a.vrxMute == b.vrxMute;
  };
  KZMG::StartMediaSessionMessage startSession;
  startSession.sessionId = 3;
  startSession.atxMute = 1;
  startSession.vrxMute = 1;
  cases.push_back(roundTripCase("start session", startSession, sameSession));
  KZMG::UpdateMediaSessionMessage updateSession;
  updateSession.sessionId = 4;
  updateSession.arxMute = 1;
  cases.push_back(roundTripCase("update session", updateSession, sameSession));
  KZMG::StopMediaSessionMessage stopSession;
  stopSession.sessionId = 9;
  cases.push_back(
      roundTripCase("stop session", stopSession, [](const auto& a, const auto& b) { return a.sessionId == b.sessionId; }));

  KZMG::SetSessionResourceMessage resource;
  // 0xF0000006 uses the top byte of its field, and two stream ids check that the value after the
  // list is found behind both.
  resource.resource = {1, 2, 3, 4, 5, 0xF0000006, {0x11223344, 8}, 0x55667788};
  cases.push_back(
      roundTripCase("session resource", resource, [](const auto& a, const auto& b) { return a.resource == b.resource; }));

  // The mode is left at its default and must be read back as 0, the full list. Such a body fills
  // only added, so changed and removed have to come back empty.
  KZMG::BulkRosterMessage fullList;
  fullList.value = 0x0102;
  fullList.total = 40;
  fullList.added = {rosterInfo(5, "a", "g"), rosterInfo(6, "b", "")};
  cases.push_back(roundTripCase("bulk roster full", fullList, [](const auto& a, const auto& b) {
    return b.mode == 0 && a.value == b.value && a.total == b.total && a.added == b.added && b.changed.empty() &&
           b.removed.empty();
  }));

  KZMG::BulkRosterMessage changes;
  changes.mode = 1;
  changes.total = 41;
  changes.added = {rosterInfo(7, "c", "")};
  changes.changed = {rosterInfo(8, "d", "mg"), rosterInfo(9, "", "")};
  changes.removed = {10, 11};
  cases.push_back(roundTripCase("bulk roster changes", changes, [](const auto& a, const auto& b) {
    return b.mode == 1 && a.added == b.added && a.changed == b.changed && a.removed == b.removed;
  }));
  return cases;
}

// The comparisons happen inside everyType(); the count guards against a case being dropped. It is
// 22 cases for 21 types, as the bulk roster appears once per mode.
TEST(ControlMessages, EveryTypeRoundTrips) {
  const std::vector<MessageCase> cases = everyType();
  EXPECT_EQ(cases.size(), 22u);
}

TEST(ControlMessages, EveryTruncationFailsWithItsText) {
  for (const MessageCase& c : everyType()) {
    for (size_t length = 0; length < c.body.size(); ++length) {
      // A broadcast without its trailing byte is what older senders send.
      if (c.name == "broadcast" && length == c.body.size() - 1) continue;
      // Created anew for each length, so a line logged for one truncation cannot satisfy the check
      // for the next.
      KZPLAT::LogCapture capture;
      EXPECT_EQ(c.read(c.body, length), -1) << c.name << " at " << length;
      if (c.logsEveryFailure) {
        EXPECT_FALSE(capture.lines().empty()) << c.name << " at " << length;
      }
    }
  }
}

TEST(ControlMessages, EveryShortRoomFailsTheWrite) {
  for (const MessageCase& c : everyType()) {
    for (size_t room = 0; room < c.body.size(); ++room) {
      EXPECT_EQ(c.writeWithRoom(room), -1) << c.name << " with room " << room;
    }
    // The same message copy has just failed at each shorter room, so this also shows that failed
    // writes leave it able to write its full body.
    EXPECT_EQ(c.writeWithRoom(c.body.size()), static_cast<int>(c.body.size())) << c.name;
  }
}

// The datagram holds the id 0x1234, fragment index 5, a byte packing type and flags, a three-byte
// extension and one payload byte. The extension's length byte 0x03 counts itself, so the header is
// 4 + 3 = 7 bytes and 0x99 is not part of it.
TEST(ControlMessages, FragmentHeader) {
  const Bytes datagram = {0x12, 0x34, 0x05, 0x0B, 0x03, 0xAA, 0xBB, 0x99};
  KZMG::UdpMsgHeader header;
  EXPECT_EQ(header.read(datagram.data(), datagram.size()), 7);
  EXPECT_EQ(header.type, KZMG::kUdpMsgForceLayout);
  EXPECT_EQ(header.msgId, 0x1234);
  EXPECT_EQ(header.fragIndex, 5);
  EXPECT_TRUE(header.lastFragment);
  EXPECT_FALSE(header.ack);
  EXPECT_EQ(header.headerLength(), 7);

  // An extension running past the datagram is a short header.
  {
    KZPLAT::LogCapture capture;
    KZMG::UdpMsgHeader shortOne;
    // Six bytes hold the fixed part but cut the extension; three bytes cut the fixed part itself.
    // Both log the same text, hence the count of 2.
    EXPECT_EQ(shortOne.read(datagram.data(), 6), -1);
    EXPECT_EQ(shortOne.read(datagram.data(), 3), -1);
    EXPECT_EQ(capture.count("udp msg read header fail"), 2u);
  }

  Bytes out(4);
  header.ack = true;
  // The extension that was read is not written back, so four bytes are enough. The packed byte
  // goes from 0x0B to 0x0E: bit 0, the extension bit, is cleared and bit 2, the ack, is set.
  EXPECT_EQ(header.write(out.data(), out.size()), 4);
  EXPECT_EQ(out, (Bytes{0x12, 0x34, 0x05, 0x0E}));  // no extension bit
  KZPLAT::LogCapture capture;
  EXPECT_EQ(header.write(out.data(), 3), -1);
  EXPECT_TRUE(capture.contains("udp msg write header fail"));
}

TEST(ControlMessages, BodyPrefix) {
  KZMG::StopMediaSessionMessage msg;
  const uint8_t zero = 0x00;
  EXPECT_EQ(msg.readPrefix(&zero, 1), 1);
  KZPLAT::LogCapture capture;
  const uint8_t extension = 0x01;
  // The extension bit promises a length byte that one byte of input cannot hold. With no input at
  // all, below, a different text is logged.
  EXPECT_EQ(msg.readPrefix(&extension, 1), -1);
  EXPECT_TRUE(capture.contains("parse udp msg ext len error"));
  EXPECT_EQ(msg.readPrefix(&extension, 0), -1);
  EXPECT_TRUE(capture.contains("parse udp msg error"));

  // A body extension is stepped over where the type expects it.
  const Bytes withExtension = {0x01, 0x02, 0x07, 0xEE, 0xEE};
  // The extension's length 0x02 follows the prefix, but its two bytes come after the session id
  // 0x07: 1 + 1 + 1 + 2 = 5 bytes consumed. Unlike in the datagram header, this length does not
  // count itself.
  EXPECT_EQ(decodeMessage(msg, withExtension, withExtension.size()), 5);
  EXPECT_EQ(msg.sessionId, 7);
  EXPECT_EQ(msg._extLen, 2);
}

// Roster entry bytes: the 9 fixed bytes, then the given texts.
Bytes rosterEntry(uint32_t pid, uint16_t entrySize, const std::vector<std::string>& texts) {
  // entrySize is written as given and not computed from the texts, so a test can declare more or
  // less than the entry really holds. Pid and size go high byte first. Texts must stay under 256
  // characters for the one-byte length.
  Bytes entry = {static_cast<uint8_t>(pid >> 24), static_cast<uint8_t>(pid >> 16), static_cast<uint8_t>(pid >> 8),
                 static_cast<uint8_t>(pid), static_cast<uint8_t>(entrySize >> 8), static_cast<uint8_t>(entrySize),
                 0x42, 0x5F, 0x3F};
  for (const std::string& text : texts) {
    entry.push_back(static_cast<uint8_t>(text.size()));
    entry.insert(entry.end(), text.begin(), text.end());
  }
  return entry;
}

TEST(ControlMessages, RosterEntrySizes) {
  // The sum is 9 fixed bytes, 6 length bytes and 8 characters; the empty text still costs its
  // length byte.
  const std::vector<std::string> six = {"pc", "e", "dn", "", "h", "al"};  // 9 + 6 + 8 = 23 bytes
  // Prefix, entry count 3, then the total 9 in four bytes. The total is independent of how many
  // entries the body carries.
  Bytes body = {0x00, 0x03, 0x00, 0x00, 0x00, 0x09};
  // Without multiGroupInfo; then with two spare bytes after it; then a plain
  // one that shows the spare bytes were stepped over.
  Bytes first = rosterEntry(1, 23, six);
  std::vector<std::string> seven = six;
  seven.push_back("mg");
  // "mg" adds a length byte and two characters, and the declared size also covers the two spare
  // bytes appended next: 28 in all.
  Bytes second = rosterEntry(2, 23 + 3 + 2, seven);
  second.insert(second.end(), {0xEE, 0xEE});
  Bytes third = rosterEntry(3, 23, six);
  for (const Bytes* entry : {&first, &second, &third}) body.insert(body.end(), entry->begin(), entry->end());

  KZMG::RosterMessage roster;
  ASSERT_EQ(decodeMessage(roster, body, body.size()), static_cast<int>(body.size()));
  ASSERT_EQ(roster.rosters.size(), 3u);
  EXPECT_EQ(roster.total, 9u);
  EXPECT_EQ(roster.entriesSize, 23u + 28u + 23u);
  const KZME::RosterInfo& info = roster.rosters[0];
  EXPECT_EQ(info.pid, 1u);
  EXPECT_EQ(info.deviceType, "pc");
  EXPECT_EQ(info.alias, "al");
  EXPECT_EQ(info.multiGroupInfo, "");
  EXPECT_EQ(roster.rosters[1].multiGroupInfo, "mg");
  EXPECT_EQ(roster.rosters[2].pid, 3u);
  // 0x42 is the 8-bit value; 0x5F holds level 0xF and flags 0, 4; 0x3F flags
  // 6, 7, 9, 8, 2 and 3.
  EXPECT_EQ(info.code, 0x42);
  EXPECT_EQ(info.level4, 0x0F);
  // Ordered by flag number so that one loop can compare them; only flags 1 and 5 are expected
  // clear.
  const uint8_t flags[10] = {info.flag0, info.flag1, info.flag2, info.flag3, info.flag4,
                             info.flag5, info.flag6, info.flag7, info.flag8, info.flag9};
  const uint8_t expected[10] = {1, 0, 1, 1, 1, 0, 1, 1, 1, 1};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(flags[i], expected[i]) << "flag " << i;

  // Texts that run past the entry's size.
  Bytes tooSmall = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  // The six texts need 23 bytes but the entry declares 22, so the last one ends a byte too far.
  // The zero appended below leaves a byte behind the texts, so the failure comes from the entry's
  // size and not from the end of the body.
  Bytes entry = rosterEntry(4, 22, six);
  tooSmall.insert(tooSmall.end(), entry.begin(), entry.end());
  tooSmall.push_back(0);
  KZPLAT::LogCapture capture;
  EXPECT_EQ(decodeMessage(roster, tooSmall, tooSmall.size()), -1);
  EXPECT_TRUE(capture.contains("read roster parse > read"));
}

TEST(ControlMessages, BulkRosterChanges) {
  const std::vector<std::string> texts = {"pc", "e", "dn", "", "h", "al", ""};
  // The total is 0x20, the 0x0004 announces four items and the last byte is mode 1. In this mode a
  // command byte precedes each item: 1 adds, 3 changes and 2 removes.
  Bytes body = {0x00, 10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x04, 0x01};
  // 24 is the 23 bytes of the six texts plus the length byte of an empty seventh.
  Bytes added = rosterEntry(1, 24, texts);
  Bytes changed = rosterEntry(2, 24, texts);
  Bytes other = rosterEntry(3, 24, texts);
  body.push_back(1);
  body.insert(body.end(), added.begin(), added.end());
  body.push_back(3);
  body.insert(body.end(), changed.begin(), changed.end());
  // A removal carries only a four-byte pid, here 0x00000102, instead of a roster entry.
  body.insert(body.end(), {2, 0x00, 0x00, 0x01, 0x02});
  body.push_back(5);  // unknown commands are changes
  body.insert(body.end(), other.begin(), other.end());

  KZMG::BulkRosterMessage bulk;
  ASSERT_EQ(decodeMessage(bulk, body, body.size()), static_cast<int>(body.size()));
  EXPECT_EQ(bulk.mode, 1u);
  EXPECT_EQ(bulk.total, 0x20u);
  ASSERT_EQ(bulk.added.size(), 1u);
  EXPECT_EQ(bulk.added[0].pid, 1u);
  ASSERT_EQ(bulk.changed.size(), 2u);
  EXPECT_EQ(bulk.changed[0].pid, 2u);
  EXPECT_EQ(bulk.changed[1].pid, 3u);
  EXPECT_EQ(bulk.removed, (std::vector<uint32_t>{0x0102}));
}

TEST(ControlMessages, BodyVectors) {
  KZMG::BroadcastMessage broadcast;
  // Preset so that the test can tell an untouched value from one reset by the reader: without the
  // trailing byte it must still be 7 after the read.
  broadcast.value = 7;
  const Bytes noTrailingByte = {0x00, 0x00, 0x02, 'h', 'i'};
  EXPECT_EQ(decodeMessage(broadcast, noTrailingByte, noTrailingByte.size()), 5);
  EXPECT_EQ(broadcast.msg, "hi");
  EXPECT_EQ(broadcast.value, 7);

  KZMG::ResetMsgSeqMessage reset;
  reset.value = 1;
  EXPECT_EQ(encodeMessage(reset), (Bytes{0x00, 6, 0, 0, 0, 0, 1}));

  KZMG::ForceLayoutMessage layout;
  // An empty list still takes two bytes, the prefix and a count of 0.
  EXPECT_EQ(encodeMessage(layout), (Bytes{0x00, 0x00}));

  KZMG::VideoRequestMessage request;
  request.requests.resize(1);
  // The prefix, then four bytes of message header and 12 for an entry without levels. A layout
  // without mixers adds 8 more below.
  EXPECT_EQ(request.size(), 1 + 16);
  EXPECT_EQ(encodeMessage(request).size(), 17u);
  request.hasLayout = true;
  EXPECT_EQ(request.size(), 1 + 16 + 8);
  EXPECT_EQ(encodeMessage(request)[2], 2);  // the kind

  // The entry's fixed part ends with 0x03, and three two-byte levels follow. In 0x53, 106 the low
  // half of the first byte gives 3, the high half 5, and the second byte is 106.
  const Bytes threeFormats = {0x00, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0x01, 0x00, 0x01, 0x03,
                              0x53, 106, 0x10, 98, 0x64, 106};
  ASSERT_EQ(decodeMessage(request, threeFormats, threeFormats.size()), static_cast<int>(threeFormats.size()));
  ASSERT_EQ(request.requests.size(), 1u);
  // The layout flag was still set from the writes above. Kind 1 in this body must clear it, and
  // the old request must be replaced, not added to.
  EXPECT_FALSE(request.hasLayout);
  const KZSERVICE::StreamRequest& entry = request.requests[0];
  EXPECT_EQ(entry.ssrc, 1u);
  EXPECT_EQ(entry.pid, 2u);
  EXPECT_TRUE(entry.anyCapability);
  EXPECT_FALSE(entry.reserved1);
  ASSERT_EQ(entry.levels.size(), 3u);
  EXPECT_EQ(entry.levels[0], (KZSERVICE::StreamRequest::Level{3, 5, 106}));

  KZMG::MCUVideoRequestMessage mcu;
  // 0x0A packs both counts: 2 formats in the low three bits and 1 pair above them (1 * 8 + 2). The
  // pair 0x03E8, 0x0002 prints as bandwidth 1000 and weight 2.
  const Bytes formatsAndPair = {0x00, 1, 1, 0, 0, 0, 0, 0, 5, 0x02, 0x0A, 0x42, 106, 0x53, 98, 0x03, 0xE8, 0x00, 0x02};
  ASSERT_EQ(decodeMessage(mcu, formatsAndPair, formatsAndPair.size()), static_cast<int>(formatsAndPair.size()));
  ASSERT_EQ(mcu.requests.size(), 1u);
  EXPECT_EQ(mcu.requests[0].toString(), "mask:2[res:2,fr:4,pt:106] [res:3,fr:5,pt:98] [bw:1000,wt:2] ");

  KZMG::SetSessionResourceMessage resource;
  resource.resource = {1, 2, 3, 4, 5, 6, {0x0A0B0C0D}, 0x01020304};
  const Bytes resourceBody = encodeMessage(resource);
  // Byte order differs within this body: the first six numbers go low byte first, while the stream
  // ids and the last value go high byte first. The 1 between them is the id count.
  const Bytes expected = {0x00, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0,
                          1,    0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(resourceBody, expected);

  KZMG::AudioRequestMessage audio;
  const Bytes audioBody = encodeMessage(audio);
  // The offsets are written as the prefix byte plus the position after it. With no items, these
  // two bytes come from the message's defaults.
  EXPECT_EQ(audioBody[1 + 1], 1);
  EXPECT_EQ(audioBody[1 + 4], 99);
}

TEST(ControlMessages, OverlongTextsAndListsFailTheWrite) {
  struct Case {
    std::string name;
    std::function<int()> write;
    std::string text;
  };
  // One megabyte is more than any of these messages needs (65536 removals at 5 bytes each take
  // 327680), so a failed write comes from a length or count limit and not from lack of room.
  auto writeInto = [](auto& msg) {
    Bytes buffer(1 << 20);
    return msg.write(buffer.data(), buffer.size());
  };
  const std::vector<Case> cases = {
      {"roster text",
       [&] {
         KZMG::RosterMessage m;
         // 256 is the first length that one byte cannot hold; cut down, it would read as 0.
         m.rosters = {rosterInfo(1, std::string(256, 'a'), "")};
         return writeInto(m);
       },
       "write roster alias fail"},
      {"roster count",
       [&] {
         KZMG::RosterMessage m;
         m.rosters.resize(256);
         return writeInto(m);
       },
       "write roster command fail"},
      {"layout ids",
       [&] {
         KZMG::ForceLayoutMessage m;
         m.pids.resize(256);
         return writeInto(m);
       },
       "write fix layout Message fail"},
      {"forced roster epid",
       [&] {
         KZMG::ForcedRosterMessage m;
         m.epids = {std::string(256, 'e')};
         return writeInto(m);
       },
       "write force roster epid fail"},
      {"broadcast text",
       [&] {
         KZMG::BroadcastMessage m;
         // The first length beyond a two-byte field, which would wrap to 0.
         m.msg.assign(65536, 'b');
         return writeInto(m);
       },
       "write BroadcastMessage len fail"},
      {"statistics start text",
       [&] {
         KZMG::StatisticsStartToMcu m;
         // Cut to one byte, 300 would turn into 44 and the rest of the text would be read as the
         // fields after it.
         m.param.machineType.assign(300, 'm');
         return writeInto(m);
       },
       "write start data machineType fail"},
      {"stream request levels",
       [&] {
         KZMG::VideoRequestMessage m;
         m.requests.resize(1);
         m.requests[0].levels.resize(8);
         return writeInto(m);
       },
       "write StreamRequest Message fail 3"},
      {"mcu pairs",
       [&] {
         KZMG::MCUVideoRequestMessage m;
         m.requests.resize(1);
         // The pair count has the upper five bits of the shared count byte, so 31 is the most it
         // can express.
         m.requests[0].bandwidths.resize(32);
         return writeInto(m);
       },
       "write StreamRequest Message fail 3"},
      {"bulk roster items",
       [&] {
         KZMG::BulkRosterMessage m;
         // Removals belong to the change mode, so the mode must be 1 for the list to matter. 65536
         // is one more than the two-byte item count can hold.
         m.mode = 1;
         m.removed.resize(65536);
         return writeInto(m);
       },
       "write rosterEx command fail3"},
      {"session ids",
       [&] {
         KZMG::SetSessionResourceMessage m;
         m.resource.streamSsrcs.resize(256);
         return writeInto(m);
       },
       "write set group resource Command fail"},
      {"audio items",
       [&] {
         KZMG::AudioRequestMessage m;
         m.items.resize(256);
         return writeInto(m);
       },
       "write AudioRequestMessage Message fail 1 "},
  };
  for (const Case& c : cases) {
    // Opened before the write and closed with each case. Two cases expect the same text, so a
    // shared capture would let one pass on the line of the other.
    KZPLAT::LogCapture capture;
    EXPECT_EQ(c.write(), -1) << c.name;
    EXPECT_TRUE(capture.contains(c.text)) << c.name;
  }
}

}  // namespace
