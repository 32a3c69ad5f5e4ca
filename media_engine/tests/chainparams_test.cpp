/*
 * Pins down the parameter records of the media chains: what they default to, which fields their
 * equality looks at, how they print as text, and how a send record finds, measures and sorts its
 * streams. Small helpers carry most of the work. One turns a list of fields into a line of text to
 * compare with an expected line, another applies one change to a fresh record and compares it with
 * an untouched one. Expected texts are matched in full, apart from one substring search, so a
 * change to a record's defaults, its equality or its text usually needs a matching change here.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/include/AudioDeviceSource.h"
#include "media_engine/include/ChainParams.h"

namespace KZME {
namespace {

// One row of an equality table: a change to the second record, and whether
// the records must still compare equal after it.
template <class R>
struct CpEqualityRow {
  // A free label printed when the row fails. Nothing looks it up, so it can also describe a
  // situation, as in "ssrc set on one side".
  const char* field;
  // Must move the field away from its default. A row that expects inequality fails otherwise, and
  // a row that expects equality would prove nothing.
  std::function<void(R&)> change;
  // True marks a field that the record's equality leaves out. Adding that field to the comparison
  // means turning its row to false.
  bool stillEqual;
};

// Builds two default records for each row, changes only the second and compares them. R therefore
// needs a default constructor, and the result depends on that one change alone.
template <class R>
void cpCheckEquality(const std::vector<CpEqualityRow<R>>& rows) {
  for (const auto& row : rows) {
    // Both records are created inside the loop so that changes don't pile up from row to row. With
    // shared records, the first unequal row would make each later "still equal" row fail.
    R a;
    R b;
    row.change(b);
    EXPECT_EQ(row.stillEqual, a == b) << row.field;
    // The inequality operator is checked on its own, because a hand-written one can drift from the
    // equality operator when a field is added to just one of them.
    EXPECT_EQ(!row.stillEqual, a != b) << row.field;
  }
}

// Builds a stream with one layer for each given rate. Each layer gets bitrate 100, so the total is
// 100 times the number of rates: {7.5, 15} gives 200. Without rates the stream has no layers at
// all.
VideoSendStreamParam cpStream(int id, uint16_t width, uint16_t height, std::vector<float> rates = {}) {
  VideoSendStreamParam stream;
  stream.streamId = id;
  stream.width = width;
  stream.height = height;
  for (float rate : rates) stream.layers.push_back({rate, 100});
  return stream;
}

// The fields of a record in declaration order as one text, so a table row
// reads like the record's list of defaults: numbers as numbers, flags as
// 0/1, texts quoted, pointers "null" or "set", containers by their size.
std::string cpText(bool v) { return v ? "1" : "0"; }
// A string also has size(), so the container template below fits it too. This plain function wins
// over a template that matches equally well, which is why texts come out quoted and not as "size
// n".
std::string cpText(const std::string& v) { return "\"" + v + "\""; }
// Default stream formatting drops trailing zeros, so 0.0f gives "0" and float fields can stand in
// a row beside integers.
std::string cpText(float v) {
  std::ostringstream out;
  out << v;
  return out.str();
}
// Addresses differ from run to run, so only null or not null is shown. Without this overload a raw
// pointer would convert to bool and print as 0 or 1.
template <class T>
std::string cpText(T* v) {
  return v ? "set" : "null";
}
// The smart pointer needs its own overload because its conversion to bool is explicit, so it would
// not reach the bool version by itself.
template <class T>
std::string cpText(const std::shared_ptr<T>& v) {
  return v ? "set" : "null";
}
// The value is read only after isEmpty() has said there is one. An unset field gives "empty",
// which keeps it distinct from a field set to 0.
std::string cpText(const KZPLAT::Nullable<unsigned>& v) { return v.isEmpty() ? "empty" : std::to_string(v.value()); }
// Restricted to integral types, so floats, pointers and containers go to their own overloads.
template <class T, class = std::enable_if_t<std::is_integral<T>::value>>
std::string cpText(T v) {
  // Widening to long long keeps the full range of 32-bit unsigned values: 4000000000 prints as
  // itself and not as a negative number.
  return std::to_string(static_cast<long long>(v));
}
// Takes part only for types that have size(). Just the element count is shown, which is enough to
// tell that a default container is empty.
template <class C, class = decltype(std::declval<const C&>().size())>
std::string cpText(const C& v, int = 0) {
  return "size " + std::to_string(v.size());
}

// Joins the texts of the fields with single spaces. A braced list is evaluated from left to right,
// so the output follows the order of the arguments. At least one field is needed, since the type
// of an empty braced list can't be deduced.
template <class... T>
std::string cpFields(const T&... fields) {
  std::string out;
  // The separator is left out only while the output is still empty. That works because no overload
  // returns an empty text; even an empty string yields its two quotes.
  for (const std::string& text : {cpText(fields)...}) out += (out.empty() ? "" : " ") + text;
  return out;
}

// Compares the defaults of each record, field by field, with a written-out list. The records are
// const objects without an initialiser, which compiles only if the type itself takes care of
// initialising its members.
TEST(ChainParamsTest, ConstructorDefaults) {
  const BasicParam b;
  const AudioCodecParam codec;
  const SendControlParam send;
  const AudioDeviceInfo device;
  const AudioRecvParam ar;
  const AudioSendParam at;
  const VideoRecvParam vr;
  const VideoRecvSubParam sub;
  const VideoSendParam vt;
  const VideoSendStreamParam stream;
  const VideoSendLayerParam layer;
  const H224Param h;
  const VideoSendParamEx ex;
  struct Row {
    const char* record;
    std::string fields;
    const char* expected;
  };
  // Values are matched by position, so a new field has to go into the argument list and the
  // expected text at the same place. In the BasicParam row, for example, the two 1s before 500
  // belong to ptCheck and cidEnable. Nested records appear as the result of a comparison with a
  // default one, where 1 means equal. That covers only the fields their equality looks at; a
  // changed default for basic.name would not show in the AudioRecvParam row.
  const Row rows[] = {
      {"BasicParam",
       cpFields(b.dumpSideExternal, b.sessionID, b.name, b.localIp, b.localPort, b.localRtcpPort, b.socketOption,
                b.localRtpChannelId, b.localRtcpChannelId, b.localPayloadType, b.remoteIp, b.remotePort,
                b.remoteRtpChannelId, b.remoteRtcpPort, b.remoteRtcpChannelId, b.remotePayloadType, b.ptCheck,
                b.encryptionMode, b.encryptionKey, b.txAuthKey, b.rxAuthKey, b.ice, b.cidEnable, b.enableNat,
                b.enableCBR, b.newRtp, b.rtpSampleRate, b.enableFullRetrans, b.maxPacketSendingQueueLen, b.fecNum,
                b.fecOnRetrans, b.enableProbeMeasure, b.dscp, b.extension),
       "0 0 \"\" \"\" 0 0 0 0 0 0 \"\" 0 0 0 0 0 1 0 size 0 size 0 size 0 0 1 0 0 0 0 0 500 0 1 0 0 null"},
      {"AudioCodecParam",
       cpFields(codec.ssrc, codec.value2, codec.bitrate, codec.maxRedundant, codec.redundantBitrate, codec.value6,
                codec.ptime, codec.encMode),
       "0 0 24000 4 12000 1 0 0"},
      {"SendControlParam",
       cpFields(send.repeatNum, send.allowedRepeats, send.changed, send.sfrValue, send.ptime, send.redundancyOn,
                send.bandwidth, send.secondaryEnable, send.value9),
       "0 2 1 0 20 1 0 1 0"},
      {"AudioDeviceInfo",
       cpFields(device.name, device.deviceId, device.type, device.analogVolumeSupport, device.endpointLevelMin,
                device.endpointLevelMax, device.endpointLevelStep, device.boostLevelMin, device.boostLevelMax,
                device.boostLevelStep),
       "\"unknown\" \"00000000-0000-0000-0000-000000000000\" 0 0 0 0 0 0 0 0"},
      {"AudioRecvParam",
       cpFields(ar.basic == b, ar.audioCodec == codec, ar.recvStreamCount, ar.firstStreamSsrc, ar.flags,
                ar.localSendMute, ar.extraDelay, ar.renderSource, ar.tsConvert, ar.localActiveSpeaker, ar.ssrcCheck,
                ar.enableKeepAlive, ar.keepAlivePt, ar.keepAliveInterval, ar.allowedRepeats, ar.recordingPath,
                ar.testEnhance),
       "1 1 0 0 139 0 0 null 0 0 1 0 -1 5 2 \"\" 0"},
      {"AudioSendParam",
       cpFields(at.basic == b, at.sendControl == send, at.audioCodec == codec, at.flags, at.mute, at.dtmfMode,
                at.captureSink, at.micDevice == device, at.speakerDevice == device, at.bypassAE,
                at.externalAudioHost, at.audioDeviceSources),
       "1 1 1 71 0 0 null 1 1 0 null size 0"},
      {"VideoRecvParam",
       cpFields(vr.basic == b, vr.flags, vr.subParams, vr.renderSource, vr.pushDataToRender, vr.rtpSessionParam,
                vr.enableKeepAlive, vr.keepAlivePt, vr.keepAliveInterval, vr.option1, vr.option2,
                vr.recordingContent, vr.recordingSourceId),
       "1 87 size 0 null 0 0 0 -1 5 0 0 0 \"\""},
      {"VideoRecvSubParam",
       cpFields(sub.ssrc, sub.pid, sub.width, sub.height, sub.bitrate, sub.surface, sub.lipSync, sub.isrequesting,
                sub.deviceId, sub.idrInterval),
       "empty 0 0 0 0 null 1 1 \"\" 0"},
      {"VideoSendParam",
       cpFields(vt.basic == b, vt.sendControl == send, vt.singleCallFlow, vt.streamsValue, vt.streams,
                vt.recordingStream, vt.enableHighQualityVbr, vt.enableHighBw, vt.flags, vt.captureSink,
                vt.extraValue),
       "1 1 0 0 size 0 0 0 0 55 null 0"},
      {"VideoSendStreamParam",
       cpFields(stream.encoderType, stream.hosts, stream.streamId, stream.secondId, stream.width, stream.height,
                stream.frameRate, stream.bitrate, stream.layers, stream.noPacing, stream.packMode,
                stream.contentStream, stream.sceneMode, stream.codec, stream.codecOption,
                stream.arbitraryResolution, stream.sourceId, stream.sourceNumber, stream.intraPeriod),
       "5 size 0 0 0 0 0 0 0 size 0 0 1 0 2 0 0 0 \"\" 0 0"},
      {"VideoSendLayerParam", cpFields(layer.frameRate, layer.bitrate), "0 0"},
      {"H224Param",
       cpFields(h.basic == b, h.sendControl == send, h.enableKeepAlive, h.keepAlivePt, h.keepAliveInterval,
                h.rtpRetrans, h.standardFecc, h.standardFeccRecv, h.hdlcFraming),
       "1 1 0 -1 5 0 0 0 0"},
      {"VideoSendParamEx", cpFields(ex.value, ex.kind), "0 0"},
  };
  // One side is a std::string, so this compares characters and not the address of the expected
  // literal.
  for (const Row& row : rows) EXPECT_EQ(row.expected, row.fields) << row.record;
}

// Checks the whole text twice, first with the defaults and then with the printed fields changed.
// Together the two texts show each printed flag in both states.
TEST(ChainParamsTest, BasicParamText) {
  BasicParam basic;
  // An empty address leaves nothing between "ip:" and " port". Some flags print as YES or NO and
  // others, such as ptCheck, as 1 or 0, so the style has to be kept for each line.
  EXPECT_EQ(
      "----- BasicParam\n"
      "sessionID: 0\n"
      "local ip: port:0 pt: 0\n"
      "remote ip: port:0 pt: 0 ptCheck: 1\n"
      "cid enable: YES\n"
      "cid rtp remote:0 local:0\n"
      "cid rtcp remote:0 local:0\n"
      "encryption mode: 0\n"
      "ice: NO\n"
      "enable nat: NO\n"
      "enable CBR: NO\n"
      "rtp sample rate: 0\n"
      "enable full retrans: 0\n"
      "max packet sending queue len: 500\n"
      "fec num: 0\n"
      "fec on retrans: 1\n",
      basic.toString());

  // Local and remote values differ throughout, so a swapped pair shows up in the text.
  basic.sessionID = 7;
  basic.localIp = "10.0.0.1";
  basic.localPort = 5000;
  basic.localPayloadType = 99;
  basic.remoteIp = "10.0.0.2";
  basic.remotePort = 6000;
  basic.remotePayloadType = 98;
  // ptCheck, cidEnable and fecOnRetrans start out true, so they are switched off here while the
  // other printed flags are switched on.
  basic.ptCheck = false;
  basic.cidEnable = false;
  // Four different channel numbers, because the text puts remote before local: 12 then 11 for rtp,
  // 14 then 13 for rtcp.
  basic.localRtpChannelId = 11;
  basic.remoteRtpChannelId = 12;
  basic.localRtcpChannelId = 13;
  basic.remoteRtcpChannelId = 14;
  basic.encryptionMode = 4;
  basic.ice = true;
  basic.enableNat = true;
  basic.enableCBR = true;
  basic.rtpSampleRate = 48000;
  basic.enableFullRetrans = true;
  basic.maxPacketSendingQueueLen = 100;
  basic.fecNum = 3;
  basic.fecOnRetrans = false;
  EXPECT_EQ(
      "----- BasicParam\n"
      "sessionID: 7\n"
      "local ip:10.0.0.1 port:5000 pt: 99\n"
      "remote ip:10.0.0.2 port:6000 pt: 98 ptCheck: 0\n"
      "cid enable: NO\n"
      "cid rtp remote:12 local:11\n"
      "cid rtcp remote:14 local:13\n"
      "encryption mode: 4\n"
      "ice: YES\n"
      "enable nat: YES\n"
      "enable CBR: YES\n"
      "rtp sample rate: 48000\n"
      "enable full retrans: 1\n"
      "max packet sending queue len: 100\n"
      "fec num: 3\n"
      "fec on retrans: 0\n",
      basic.toString());
}

// Six fields are left out of the comparison: dumpSideExternal, name, newRtp, enableProbeMeasure,
// dscp and extension. Code that uses equality to find out whether a record has changed will not
// notice a change to these alone.
TEST(ChainParamsTest, BasicParamEqualitySeesTransportChangesOnly) {
  using Row = CpEqualityRow<BasicParam>;
  // The extension row needs only some non-null address, so it casts the record's own and never
  // reads through it. Fields that default to true are set to false, since setting them to true
  // would change nothing.
  cpCheckEquality<BasicParam>({
      Row{"dumpSideExternal", [](BasicParam& p) { p.dumpSideExternal = 1; }, true},
      Row{"name", [](BasicParam& p) { p.name = "npAT"; }, true},
      Row{"newRtp", [](BasicParam& p) { p.newRtp = true; }, true},
      Row{"enableProbeMeasure", [](BasicParam& p) { p.enableProbeMeasure = true; }, true},
      Row{"dscp", [](BasicParam& p) { p.dscp = 192; }, true},
      Row{"extension", [](BasicParam& p) { p.extension = reinterpret_cast<KZPLAT::RTCSocket::RTCSocket*>(&p); }, true},
      Row{"sessionID", [](BasicParam& p) { p.sessionID = 1; }, false},
      Row{"localIp", [](BasicParam& p) { p.localIp = "1.2.3.4"; }, false},
      Row{"localPort", [](BasicParam& p) { p.localPort = 1; }, false},
      Row{"localRtcpPort", [](BasicParam& p) { p.localRtcpPort = 1; }, false},
      Row{"socketOption", [](BasicParam& p) { p.socketOption = true; }, false},
      Row{"localRtpChannelId", [](BasicParam& p) { p.localRtpChannelId = 1; }, false},
      Row{"localRtcpChannelId", [](BasicParam& p) { p.localRtcpChannelId = 1; }, false},
      Row{"localPayloadType", [](BasicParam& p) { p.localPayloadType = 1; }, false},
      Row{"remoteIp", [](BasicParam& p) { p.remoteIp = "1.2.3.4"; }, false},
      Row{"remotePort", [](BasicParam& p) { p.remotePort = 1; }, false},
      Row{"remoteRtpChannelId", [](BasicParam& p) { p.remoteRtpChannelId = 1; }, false},
      Row{"remoteRtcpPort", [](BasicParam& p) { p.remoteRtcpPort = 1; }, false},
      Row{"remoteRtcpChannelId", [](BasicParam& p) { p.remoteRtcpChannelId = 1; }, false},
      Row{"remotePayloadType", [](BasicParam& p) { p.remotePayloadType = 1; }, false},
      Row{"ptCheck", [](BasicParam& p) { p.ptCheck = false; }, false},
      Row{"encryptionMode", [](BasicParam& p) { p.encryptionMode = 1; }, false},
      Row{"encryptionKey", [](BasicParam& p) { p.encryptionKey = {1}; }, false},
      Row{"txAuthKey", [](BasicParam& p) { p.txAuthKey = {1}; }, false},
      Row{"rxAuthKey", [](BasicParam& p) { p.rxAuthKey = {1}; }, false},
      Row{"ice", [](BasicParam& p) { p.ice = true; }, false},
      Row{"cidEnable", [](BasicParam& p) { p.cidEnable = false; }, false},
      Row{"enableNat", [](BasicParam& p) { p.enableNat = true; }, false},
      Row{"enableCBR", [](BasicParam& p) { p.enableCBR = true; }, false},
      Row{"rtpSampleRate", [](BasicParam& p) { p.rtpSampleRate = 1; }, false},
      Row{"enableFullRetrans", [](BasicParam& p) { p.enableFullRetrans = true; }, false},
      Row{"maxPacketSendingQueueLen", [](BasicParam& p) { p.maxPacketSendingQueueLen = 1; }, false},
      Row{"fecNum", [](BasicParam& p) { p.fecNum = 1; }, false},
      Row{"fecOnRetrans", [](BasicParam& p) { p.fecOnRetrans = false; }, false},
  });
}

// The codec takes part only partly here: ssrc, value2, bitrate, maxRedundant and redundantBitrate
// count, while value6, ptime and encMode don't. The keep-alive switch and payload type are ignored
// as well, unlike in VideoRecvParam.
TEST(ChainParamsTest, AudioRecvParamEquality) {
  using Row = CpEqualityRow<AudioRecvParam>;
  // The flags row sets a bit that the default leaves clear: 139 is 0x8B, and with 0x10 added it
  // becomes 155. Choosing a bit that is already set would leave the records equal and fail the
  // row.
  cpCheckEquality<AudioRecvParam>({
      Row{"basic", [](AudioRecvParam& p) { p.basic.remotePort = 1; }, false},
      Row{"ssrc", [](AudioRecvParam& p) { p.audioCodec.ssrc = 1; }, false},
      Row{"value2", [](AudioRecvParam& p) { p.audioCodec.value2 = 1; }, false},
      Row{"bitrate", [](AudioRecvParam& p) { p.audioCodec.bitrate = 48000; }, false},
      Row{"maxRedundant", [](AudioRecvParam& p) { p.audioCodec.maxRedundant = 1; }, false},
      Row{"redundantBitrate", [](AudioRecvParam& p) { p.audioCodec.redundantBitrate = 1; }, false},
      Row{"value6", [](AudioRecvParam& p) { p.audioCodec.value6 = 0; }, true},
      Row{"ptime", [](AudioRecvParam& p) { p.audioCodec.ptime = 40; }, true},
      Row{"encMode", [](AudioRecvParam& p) { p.audioCodec.encMode = 1; }, true},
      Row{"recvStreamCount", [](AudioRecvParam& p) { p.recvStreamCount = 2; }, false},
      Row{"firstStreamSsrc", [](AudioRecvParam& p) { p.firstStreamSsrc = 2; }, false},
      Row{"flags", [](AudioRecvParam& p) { p.flags |= 0x10; }, false},
      Row{"localSendMute", [](AudioRecvParam& p) { p.localSendMute = true; }, false},
      Row{"allowedRepeats", [](AudioRecvParam& p) { p.allowedRepeats = 0; }, false},
      Row{"recordingPath", [](AudioRecvParam& p) { p.recordingPath = "x"; }, false},
      Row{"type", [](AudioRecvParam& p) { p.type = 1; }, true},
      Row{"extraDelay", [](AudioRecvParam& p) { p.extraDelay = 5; }, true},
      Row{"renderSource", [](AudioRecvParam& p) { p.renderSource = reinterpret_cast<AudioRenderSource*>(&p); },
          true},
      Row{"tsConvert", [](AudioRecvParam& p) { p.tsConvert = true; }, true},
      Row{"localActiveSpeaker", [](AudioRecvParam& p) { p.localActiveSpeaker = true; }, true},
      Row{"ssrcCheck", [](AudioRecvParam& p) { p.ssrcCheck = false; }, true},
      Row{"keepAlive", [](AudioRecvParam& p) { p.enableKeepAlive = true; p.keepAlivePt = 0; }, true},
      Row{"testEnhance", [](AudioRecvParam& p) { p.testEnhance = true; }, true},
  });
}

// In this record the listed fields all count. The ssrc can also be unset, which makes "not set" a
// state of its own beside its numbers.
TEST(ChainParamsTest, VideoRecvSubParamEquality) {
  using Row = CpEqualityRow<VideoRecvSubParam>;
  // The row that changes nothing shows that two unset ssrc values compare equal; the next one
  // shows that unset and 5 differ.
  cpCheckEquality<VideoRecvSubParam>({
      Row{"nothing", [](VideoRecvSubParam&) {}, true},
      Row{"ssrc set on one side", [](VideoRecvSubParam& p) { p.ssrc = 5u; }, false},
      Row{"pid", [](VideoRecvSubParam& p) { p.pid = 1; }, false},
      Row{"width", [](VideoRecvSubParam& p) { p.width = 1; }, false},
      Row{"height", [](VideoRecvSubParam& p) { p.height = 1; }, false},
      Row{"bitrate", [](VideoRecvSubParam& p) { p.bitrate = 1; }, false},
      Row{"surface", [](VideoRecvSubParam& p) { p.surface = &p; }, false},
      Row{"lipSync", [](VideoRecvSubParam& p) { p.lipSync = false; }, false},
      Row{"isrequesting", [](VideoRecvSubParam& p) { p.isrequesting = false; }, false},
      Row{"deviceId", [](VideoRecvSubParam& p) { p.deviceId = "d"; }, false},
      Row{"idrInterval", [](VideoRecvSubParam& p) { p.idrInterval = 3; }, false},
  });
  // The table changes just one side, so the case where both sides have an ssrc needs its own
  // records: 5 and 5 are equal, 5 and 6 are not.
  VideoRecvSubParam a;
  VideoRecvSubParam b;
  a.ssrc = 5u;
  b.ssrc = 5u;
  EXPECT_EQ(a, b);
  b.ssrc = 6u;
  EXPECT_NE(a, b);
}

// Of the keep-alive fields the switch and the payload type count but the interval does not. The
// two options and recordingContent are ignored too, and one row changes all three at once.
TEST(ChainParamsTest, VideoRecvParamEqualityAndText) {
  using Row = CpEqualityRow<VideoRecvParam>;
  cpCheckEquality<VideoRecvParam>({
      Row{"basic", [](VideoRecvParam& p) { p.basic.localPort = 1; }, false},
      Row{"flags", [](VideoRecvParam& p) { p.flags = 0x4F; }, false},
      Row{"renderSource", [](VideoRecvParam& p) { p.renderSource = reinterpret_cast<VideoRenderSource*>(&p); },
          false},
      Row{"pushDataToRender", [](VideoRecvParam& p) { p.pushDataToRender = true; }, false},
      Row{"rtpSessionParam", [](VideoRecvParam& p) { p.rtpSessionParam = 1; }, false},
      Row{"enableKeepAlive", [](VideoRecvParam& p) { p.enableKeepAlive = true; }, false},
      Row{"keepAlivePt", [](VideoRecvParam& p) { p.keepAlivePt = 100; }, false},
      Row{"recordingSourceId", [](VideoRecvParam& p) { p.recordingSourceId = "r"; }, false},
      Row{"one more sub", [](VideoRecvParam& p) { p.subParams.emplace_back(); }, false},
      Row{"keepAliveInterval", [](VideoRecvParam& p) { p.keepAliveInterval = 9; }, true},
      Row{"options", [](VideoRecvParam& p) { p.option1 = p.option2 = p.recordingContent = true; }, true},
  });
  // The lists are compared element by element and not just by size. The last of the two entries is
  // the one changed, so a comparison that stopped after the first would be caught.
  VideoRecvParam a;
  a.subParams.resize(2);
  VideoRecvParam b = a;
  EXPECT_EQ(a, b);
  b.subParams[1].pid = 9;
  EXPECT_NE(a, b);

  // One sub record has its fields filled in and the other leaves its ssrc unset, so both ways of
  // printing an ssrc appear in one text.
  VideoRecvParam param;
  param.basic.sessionID = 1;
  param.keepAlivePt = 100;
  param.subParams.resize(2);
  param.subParams[0].ssrc = 5u;
  param.subParams[0].pid = 3;
  param.subParams[0].width = 640;
  param.subParams[0].height = 360;
  param.subParams[0].bitrate = 512000;
  param.subParams[1].isrequesting = false;
  // The session number follows the title directly, giving "Video Recv Param1". The basic part is
  // taken from its own toString(), so its format is pinned only in BasicParamText. lipSync,
  // deviceId and idrInterval count for equality but don't appear in this text.
  EXPECT_EQ("Video Recv Param1\n"
            "enalbe keep alive = 0\n"
            "keep alive pt = 100\n"
            "pushDataToRender = 0\n" +
                param.basic.toString() +
                "sub param:\n"
                "Video Recv Sub Param\n"
                "\tssrc: 5\n"
                "\tpid: 3\n"
                "\twidth: 640\n"
                "\theight: 360\n"
                "\tbitrate: 512000\n"
                "\tsurface: 0\n"
                "\tisrequesting: 1\n"
                "Video Recv Sub Param\n"
                "\tssrc: empty\n"
                "\tpid: 0\n"
                "\twidth: 0\n"
                "\theight: 0\n"
                "\tbitrate: 0\n"
                "\tsurface: 0\n"
                "\tisrequesting: 0\n",
            param.toString());
}

// A stream's own frameRate, bitrate, packMode, contentStream, sceneMode, codec and intraPeriod are
// ignored, while its layers count. A new rate is therefore noticed when it is set in a layer, but
// not when it is set on the stream alone.
TEST(ChainParamsTest, VideoSendParamEquality) {
  using Row = CpEqualityRow<VideoSendParam>;
  // Turns a change to one stream into a change to a whole send record, so stream rows fit in the
  // same table as the others.
  const auto inStream = [](std::function<void(VideoSendStreamParam&)> change) {
    // Captures the change by copy, because the returned function is stored in the table and runs
    // long after this parameter is gone.
    return [change](VideoSendParam& p) {
      // front() on an empty vector is undefined, so a record without streams first gets one.
      if (p.streams.empty()) p.streams.emplace_back();
      change(p.streams.front());
    };
  };
  // Both records carry one default stream, so the stream rows compare streams.
  std::vector<Row> rows = {
      Row{"basic", [](VideoSendParam& p) { p.basic.fecNum = 2; }, false},
      Row{"sendControl", [](VideoSendParam& p) { p.sendControl.ptime = 40; }, false},
      Row{"singleCallFlow", [](VideoSendParam& p) { p.singleCallFlow = 1; }, false},
      Row{"streamsValue", [](VideoSendParam& p) { p.streamsValue = 1; }, false},
      Row{"recordingStream", [](VideoSendParam& p) { p.recordingStream = true; }, false},
      Row{"enableHighQualityVbr", [](VideoSendParam& p) { p.enableHighQualityVbr = true; }, false},
      Row{"enableHighBw", [](VideoSendParam& p) { p.enableHighBw = true; }, false},
      Row{"flags", [](VideoSendParam& p) { p.flags ^= 0x10; }, false},
      Row{"captureSink", [](VideoSendParam& p) { p.captureSink = reinterpret_cast<VideoCaptureSink*>(&p); },
          false},
      Row{"extraValue", [](VideoSendParam& p) { p.extraValue = 1; }, true},
      Row{"one more stream", [](VideoSendParam& p) { p.streams.emplace_back(); }, false},
      Row{"encoderType", inStream([](VideoSendStreamParam& s) { s.encoderType = 2; }), false},
      Row{"hosts", inStream([](VideoSendStreamParam& s) { s.hosts.emplace_back(); }), false},
      Row{"streamId", inStream([](VideoSendStreamParam& s) { s.streamId = 1; }), false},
      Row{"secondId", inStream([](VideoSendStreamParam& s) { s.secondId = 1; }), false},
      Row{"width", inStream([](VideoSendStreamParam& s) { s.width = 1; }), false},
      Row{"height", inStream([](VideoSendStreamParam& s) { s.height = 1; }), false},
      Row{"layers", inStream([](VideoSendStreamParam& s) { s.layers.push_back({15.0f, 1}); }), false},
      Row{"noPacing", inStream([](VideoSendStreamParam& s) { s.noPacing = true; }), false},
      Row{"codecOption", inStream([](VideoSendStreamParam& s) { s.codecOption = 1; }), false},
      Row{"arbitraryResolution", inStream([](VideoSendStreamParam& s) { s.arbitraryResolution = true; }), false},
      Row{"sourceId", inStream([](VideoSendStreamParam& s) { s.sourceId = "x"; }), false},
      Row{"sourceNumber", inStream([](VideoSendStreamParam& s) { s.sourceNumber = 1; }), false},
      Row{"frameRate", inStream([](VideoSendStreamParam& s) { s.frameRate = 30; }), true},
      Row{"bitrate", inStream([](VideoSendStreamParam& s) { s.bitrate = 1; }), true},
      Row{"packMode", inStream([](VideoSendStreamParam& s) { s.packMode = 0; }), true},
      Row{"contentStream", inStream([](VideoSendStreamParam& s) { s.contentStream = true; }), true},
      Row{"sceneMode", inStream([](VideoSendStreamParam& s) { s.sceneMode = 0; }), true},
      Row{"codec", inStream([](VideoSendStreamParam& s) { s.codec = 265; }), true},
      Row{"intraPeriod", inStream([](VideoSendStreamParam& s) { s.intraPeriod = 2; }), true},
  };
  // Does its own comparing because cpCheckEquality starts from records without streams. The
  // changed record would then have one stream against none, so each stream row would come out
  // unequal whatever field it touched.
  for (const Row& row : rows) {
    VideoSendParam a;
    VideoSendParam b;
    a.streams.emplace_back();
    b.streams.emplace_back();
    // Only the second record changes. The flags row, for instance, clears a bit that the default
    // has set, taking 55 to 39.
    row.change(b);
    EXPECT_EQ(row.stillEqual, a == b) << row.field;
  }
  VideoSendLayerParam layer{15.0f, 100};
  // The extra parentheses keep the comma inside the braces from being read as a separator of macro
  // arguments. The three checks show that rate and bitrate both count.
  EXPECT_EQ(layer, (VideoSendLayerParam{15.0f, 100}));
  EXPECT_NE(layer, (VideoSendLayerParam{15.0f, 101}));
  EXPECT_NE(layer, (VideoSendLayerParam{30.0f, 100}));
}

// Covers lookup by stream id, the highest frame rate of a stream and of the whole record, and the
// sum of the layer bitrates, each with nothing to work on as well.
TEST(ChainParamsTest, VideoSendParamQueries) {
  VideoSendParam param;
  // Without streams, lookup gives null and the highest rate is 0, so callers must test the pointer
  // before using it.
  EXPECT_EQ(nullptr, param.findStream(0));
  EXPECT_EQ(0.0f, param.getMaxFrameRate());

  // The highest rate comes last in this stream and first in the next, so neither taking the first
  // layer nor taking the last would pass. The third stream has no layers.
  param.streams.push_back(cpStream(100, 320, 180, {7.5f, 15.0f}));
  param.streams.push_back(cpStream(200, 640, 360, {30.0f, 15.0f}));
  param.streams.push_back(cpStream(300, 1280, 720));
  ASSERT_NE(nullptr, param.findStream(200));
  EXPECT_EQ(640, param.findStream(200)->width);
  EXPECT_EQ(nullptr, param.findStream(400));
  const VideoSendParam& constParam = param;
  // Compares addresses: the const lookup must return the stream inside the record and not a copy.
  EXPECT_EQ(param.findStream(300), constParam.findStream(300));

  // The streams' own maxima are 15, 30 and 0, so the record gives 30.
  EXPECT_EQ(30.0f, param.getMaxFrameRate());
  EXPECT_EQ(15.0f, param.findStream(100)->getMaxFrameRate());
  EXPECT_EQ(0.0f, param.findStream(300)->getMaxFrameRate());
  // Two layers of 100 each add up to 200, and a stream without layers adds up to 0.
  EXPECT_EQ(200u, param.findStream(100)->getTotalBitrate());
  EXPECT_EQ(0u, param.findStream(300)->getTotalBitrate());
}

// Layers come out by rising frame rate, with duplicates kept and rates that are not numbers placed
// last.
TEST(ChainParamsTest, SortLayersOrdersLayersByFrameRate) {
  // NaN compares false with everything, so a plain "less than" is not a valid ordering for
  // std::sort once one is present. sortLayers has to treat it separately.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> in;
    std::vector<float> out;  // NaN written as -1
  };
  const std::vector<Case> cases = {
      {{30.0f, 7.5f, 15.0f}, {7.5f, 15.0f, 30.0f}},
      {{15.0f, 15.0f, 7.5f}, {7.5f, 15.0f, 15.0f}},
      {{nan, 30.0f, nan, 7.5f}, {7.5f, 30.0f, -1.0f, -1.0f}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    VideoSendParam param;
    // A single stream, so only the order of its layers can change.
    param.streams.push_back(cpStream(1, 640, 360, c.in));
    param.sortLayers();
    std::vector<float> got;
    for (const VideoSendLayerParam& layer : param.streams.front().layers) {
      got.push_back(std::isnan(layer.frameRate) ? -1.0f : layer.frameRate);
    }
    EXPECT_EQ(c.out, got);
  }
}

// One size counts as smaller only if both its width and its height are smaller. Since (5,0) is
// neither smaller nor larger than (1,1) or (2,2), although those two are ordered, this is not the
// strict weak ordering std::sort requires, and sortLayers must work without relying on one.
TEST(ChainParamsTest, SortLayersOrdersStreamsEvenWithIncomparableSizes) {
  // (1,1) < (2,2) while (5,0) is incomparable with both: the streams that can
  // be compared must still come out in order, and none may be lost.
  const std::vector<std::vector<std::pair<uint16_t, uint16_t>>> inputs = {
      {{2, 2}, {5, 0}, {1, 1}},
      {{1, 1}, {5, 0}, {2, 2}},
      {{5, 0}, {2, 2}, {1, 1}},
      {{1, 1}, {3, 3}, {5, 0}, {2, 2}},  // a merge sort on the bare relation keeps (3,3) first
      {{1920, 1080}, {320, 180}, {1080, 1920}, {640, 360}, {1280, 720}, {360, 640}},
  };
  for (const auto& sizes : inputs) {
    VideoSendParam param;
    int id = 0;
    // The id is the position in the input, which lets the check below recognise each stream after
    // sorting.
    for (const auto& size : sizes) param.streams.push_back(cpStream(id++, size.first, size.second));
    param.sortLayers();
    // Stops the test here if the count is wrong, because the checks that follow take it as given.
    ASSERT_EQ(sizes.size(), param.streams.size());
    std::vector<const VideoSendStreamParam*> order;
    // Pointers into the vector stay valid because the streams aren't touched again after the sort.
    for (const VideoSendStreamParam& s : param.streams) order.push_back(&s);
    std::vector<int> ids;
    for (const auto* s : order) ids.push_back(s->streamId);
    // Sorts only the copied ids, not the streams. They must then read 0, 1, 2 and so on, which
    // shows that no stream was lost or doubled.
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < static_cast<int>(ids.size()); ++i) EXPECT_EQ(i, ids[i]);
    for (size_t i = 0; i < order.size(); ++i) {
      // Looks at all pairs and not just neighbours. In the order 2x2, 5x0, 1x1 each neighbouring
      // pair is acceptable, yet 1x1 still comes after 2x2, and only the wider check finds that.
      for (size_t j = i + 1; j < order.size(); ++j) {
        const bool laterIsSmaller = order[j]->width < order[i]->width && order[j]->height < order[i]->height;
        EXPECT_FALSE(laterIsSmaller) << order[j]->width << "x" << order[j]->height << " after "
                                     << order[i]->width << "x" << order[i]->height;
      }
    }
  }

  // Equal sizes keep their order.
  VideoSendParam param;
  // Streams 1 and 3 share a size and stream 2 is smaller, so the result must be 2, 1, 3. An
  // unstable sort could return 2, 3, 1.
  param.streams.push_back(cpStream(1, 640, 360));
  param.streams.push_back(cpStream(2, 320, 180));
  param.streams.push_back(cpStream(3, 640, 360));
  param.sortLayers();
  std::vector<int> ids;
  for (const VideoSendStreamParam& s : param.streams) ids.push_back(s.streamId);
  EXPECT_EQ((std::vector<int>{2, 1, 3}), ids);
}

// Only 99 is accepted. The neighbours 98 and 100 rule out a range, -99 rules out ignoring the
// sign, and 355, which is 99 + 256, rules out comparing just the low byte.
TEST(ChainParamsTest, OpusPayloadType) {
  const std::vector<std::pair<int, bool>> cases = {{99, true}, {98, false}, {100, false},
                                                   {0, false}, {-99, false}, {355, false}};
  for (const auto& c : cases) EXPECT_EQ(c.second, isOpusPayloadType(c.first)) << c.first;
}

// Checks the printed defaults of the three analysis records. Whole-number rates print without a
// fraction, so 1.0 appears as 1.
TEST(ChainParamsTest, AnalysisParamText) {
  EXPECT_EQ(
      "===== AIFaceDetectParam =====\n"
      "width = 640\n"
      "height = 360\n"
      "frame rate = 1\n"
      "min face size = 50\n"
      "scaleFactor = 0.5\n"
      "preciseMode = 1\n"
      "threshold = [0.9,0.7,0.7]\n",
      AIFaceDetectParam().toString());
  EXPECT_EQ(
      "===== AIFaceTrackParam =====\n"
      "width = 640\n"
      "height = 360\n"
      "frame rate = 1\n",
      AIFaceTrackParam().toString());
  // Constructing from a text does more than store it: the size becomes 1920x1080 where the default
  // constructor gives 640x360, while the frame rate is 1 in both.
  const AIFaceTrackParam fullHd("sip:room@example");
  EXPECT_EQ(1920, fullHd.width);
  EXPECT_EQ(1080, fullHd.height);
  EXPECT_EQ(1.0f, fullHd.frameRate);
  EXPECT_EQ("sip:room@example", fullHd.extraText);
  EXPECT_EQ(
      "===== AIVideoMotionParam =====\n"
      "width = 320\n"
      "height = 180\n"
      "frame rate = 5\n"
      "min face size = 40\n"
      "feature mask = 0\n",
      AIVideoMotionParam().toString());
}

// Covers text and equality of a video request, then the text of a preview record, including
// numbers too large for a signed type.
TEST(ChainParamsTest, ExStreamRecords) {
  ExStreamVideoRequest request;
  request.width = 640;
  request.height = 360;
  request.layers = 2;
  request.bitrate = 500000;
  request.framerate = 30.0f;
  EXPECT_EQ("{640x360,2layer,500000bps,30fps,0arbitraryResolution: 0}", request.toString());
  // A rate with a fraction keeps it, as 12.5fps, while 30.0 above prints as 30fps.
  request.framerate = 12.5f;
  request.arbitraryResolution = true;
  request.isPreview = true;
  EXPECT_EQ("{640x360,2layer,500000bps,12.5fps,1arbitraryResolution: 1}", request.toString());

  using Row = CpEqualityRow<ExStreamVideoRequest>;
  // Each field listed counts here, isPreview included, so a preview request never equals an
  // ordinary one with the same numbers.
  cpCheckEquality<ExStreamVideoRequest>({
      Row{"isPreview", [](ExStreamVideoRequest& r) { r.isPreview = true; }, false},
      Row{"width", [](ExStreamVideoRequest& r) { r.width = 1; }, false},
      Row{"height", [](ExStreamVideoRequest& r) { r.height = 1; }, false},
      Row{"bitrate", [](ExStreamVideoRequest& r) { r.bitrate = 1; }, false},
      Row{"layers", [](ExStreamVideoRequest& r) { r.layers = 1; }, false},
      Row{"framerate", [](ExStreamVideoRequest& r) { r.framerate = 1.0f; }, false},
      Row{"arbitraryResolution", [](ExStreamVideoRequest& r) { r.arbitraryResolution = true; }, false},
  });

  // Null pointers print as 0, and an empty host leaves nothing after its colon.
  ExStreamVideoPreviewParam preview;
  EXPECT_EQ(
      "===== ExStreamVideoPreviewParam ======\n"
      "width:0\n"
      "height:0\n"
      "layers:0\n"
      "bitrate:0\n"
      "framerate:0\n"
      "host:\n"
      "surface:0\n"
      "renderSource:0\n",
      preview.toString());

  // Sizes and rates are unsigned: values past the signed range print as set.
  preview.width = 1920;
  preview.height = 1080;
  preview.layers = 3;
  // Above the signed 32-bit maximum of 2147483647. Printed through a signed int it would typically
  // come out as -294967296.
  preview.bitrate = 4000000000u;
  const std::string text = preview.toString();
  // Searches for the four lines as one piece. The newline in front makes "width" start a line, and
  // the one at the end makes sure no further digits follow the bitrate.
  EXPECT_NE(std::string::npos, text.find("\nwidth:1920\nheight:1080\nlayers:3\nbitrate:4000000000\n")) << text;
  // Checked by the compiler, so changing the field to a signed type stops the build before any
  // test runs.
  static_assert(std::is_same<decltype(preview.bitrate), uint32_t>::value, "bitrate is unsigned");
}

// Sends one record through copy construction, assignment and move, then compares both results with
// the source, which is itself never moved from.
TEST(ChainParamsTest, AudioSendParamCopiesEveryField) {
  AudioSendParam param;
  param.basic.name = "npAT";
  param.audioCodec.ssrc = 1234;
  // The default is 1, so 0 is the value that reveals a copy which leaves sendControl out.
  param.sendControl.secondaryEnable = 0;
  param.micDevice.name = "mic";
  param.speakerDevice.endpointLevelMax = 6.0f;
  AudioDeviceSource source;
  source.di = "usb-mic";
  source.cid = 2;
  param.audioDeviceSources.push_back(source);

  AudioSendParam copy(param);
  AudioSendParam assigned;
  // Has to come before the move below, which may leave the copy with its contents gone.
  assigned = copy;
  const AudioSendParam moved(std::move(copy));
  // A braced list in a loop needs one common type. One object is const and the other isn't, so the
  // first pointer is cast to match.
  for (const AudioSendParam* p : {static_cast<const AudioSendParam*>(&assigned), &moved}) {
    EXPECT_EQ(param.basic, p->basic);
    EXPECT_EQ(param.audioCodec, p->audioCodec);
    EXPECT_EQ(param.sendControl, p->sendControl);
    EXPECT_EQ(param.micDevice, p->micDevice);
    EXPECT_EQ(param.speakerDevice, p->speakerDevice);
    EXPECT_EQ(param.audioDeviceSources, p->audioDeviceSources);
  }
  // Shows that micDevice really differs from a default device; otherwise the comparison in the
  // loop could succeed without anything having been copied.
  EXPECT_NE(AudioDeviceInfo(), param.micDevice);
  // Only di and cid were set above, so the values between them are the source's defaults.
  EXPECT_EQ("di:usb-mic,local:1,aeCase:1,dt:1,et:0,weight:1,cid:2", source.toString());
}

}  // namespace
}  // namespace KZME
