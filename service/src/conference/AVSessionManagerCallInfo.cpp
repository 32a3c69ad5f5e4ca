// The call information text for statistics requests: every session's
// stream statistics as JSON, with the labels of resolutions, codecs and
// encryption algorithms. Built on "KZSRV_PROC" when asked for.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "service/src/conference/AVSessionManager.h"

namespace KZSERVICE {
namespace {

// Builds the JSON text that describes a running call. For each session, getCallInfo pulls the
// stream statistics and passes them to addSessionStreams, which turns every kept record into a map
// entry under the people or the content object. The video records first go through
// callInfoStreamOf, so sending and receiving share the same helpers for rates, loss and labels.
// Names and URIs come from the participant maps kept by updateEPMap, and the encryption labels
// collect in a member map that is added to the text last. The resource line is separate and takes
// its figures from the caller.
constexpr char callInfoLogTag[] = "KZSRV";

struct ResolutionRow {
  unsigned width;
  int heights[3];  // 0 ends the list
  const char* name;
};
// Several rows may share a width, so the height decides: 704 wide is 4CIF at 576, 4SIF at 480 and
// 2CIF at 288. No width and height pair occurs twice, so the order of the rows doesn't affect the
// result; keep it so when adding one.
constexpr ResolutionRow resolutionRows[] = {
    {1920, {1072, 1080, 1088}, "1080P"}, {1280, {1024, 0, 0}, "SXGA"}, {1280, {720, 0, 0}, "720P"},
    {1024, {768, 0, 0}, "XGA"},          {960, {540, 0, 0}, "540P"},   {704, {576, 0, 0}, "4CIF"},
    {704, {480, 0, 0}, "4SIF"},          {704, {288, 0, 0}, "2CIF"},   {640, {352, 360, 368}, "360P"},
    {640, {480, 0, 0}, "VGA"},           {480, {270, 0, 0}, "270P"},   {352, {576, 0, 0}, "ICIF"},
    {352, {288, 0, 0}, "CIF"},           {352, {240, 0, 0}, "SIF"},    {320, {176, 180, 192}, "180P"},
    {320, {240, 0, 0}, "QVGA"},          {176, {144, 0, 0}, "QCIF"},   {176, {120, 0, 0}, "QSIF"},
    {160, {90, 0, 0}, "90P"},            {128, {96, 0, 0}, "SQCIF"},
};

// One stream's figures as the call information reads them.
struct CallInfoStream {
  uint32_t ssrc = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t payloadType = 0;
  // One rate per layer, taken from t0, t1 and t2; callInfoFrameRate adds them up.
  uint32_t frameRates[3] = {0, 0, 0};
  uint32_t bitrate = 0;  // bit/s
  uint64_t packets = 0;
  uint64_t lost = 0;
  // This and oriRecv are filled from received video only and stay 0 for the other streams.
  uint64_t oriLost = 0;
  uint64_t oriRecv = 0;
  uint32_t jitter = 0;
  // Shown as a plain count, while lost goes into the percentage; the builders give both the same
  // value.
  uint64_t totalLost = 0;
};

// Clears the low six bits, so up to 64 stream numbers map to one participant: 0x4C5 and 0x4C1 both
// give 0x4C0. The result is the key for the participant maps.
uint32_t callInfoParticipantId(uint32_t ssrc) { return ssrc & ~0x3fu; }

// The sum of the layers' rates; a sum above 80 cannot be real and the
// first layer's rate modulo 30 is shown instead.
int64_t callInfoFrameRate(const CallInfoStream& s) {
  // Rates of 15, 15 and 30 give 60. Rates of 40, 30 and 20 add up to 90, so 40 % 30 = 10 is
  // returned.
  const uint32_t sum = s.frameRates[0] + s.frameRates[1] + s.frameRates[2];
  return sum < 81 ? sum : s.frameRates[0] % 30;
}

// Whole percent of lost against lost plus arrived, rounded down: 5 lost and 95 packets give 5,
// while 1 lost and 199 packets give 0. With both counts at 0 the result is 0, which also avoids
// the division by zero.
int64_t callInfoLostRate(uint64_t lost, uint64_t packets) {
  return lost + packets == 0 ? 0 : static_cast<int64_t>(lost * 100 / (lost + packets));
}

// logFormat must hold exactly one %d, which receives the payload type. A type other than 98 and
// 106 is logged and still labelled H264SVCHigh.
std::string callInfoVideoCodec(int32_t payloadType, const char* logFormat) {
  if (payloadType == 98) return "H265SVC";
  if (payloadType != 106) KZPLAT::log(callInfoLogTag, KZPLAT::kLogInfo, logFormat, payloadType);
  return "H264SVCHigh";
}

std::string callInfoAudioCodec(int32_t payloadType) { return payloadType == 99 ? "Opus" : "UNKNOWN"; }

CallInfoStream callInfoStreamOf(const KZME::ReportVideoTxStatistics& r) {
  CallInfoStream s;
  s.ssrc = r.ssrc;
  s.width = r.width;
  s.height = r.height;
  s.payloadType = r.payloadType;
  s.frameRates[0] = r.t0;
  s.frameRates[1] = r.t1;
  s.frameRates[2] = r.t2;
  // What the stream sent (headers, retransmissions and probes with it): the
  // rate the network carries, where the encoder's own rate leaves a tenth out.
  s.bitrate = r.bw;
  s.packets = r.totalNum;
  s.lost = r.lost;
  s.jitter = r.jitter;
  s.totalLost = r.lost;
  return s;
}

// Unlike the overload for sent video, this one takes the bitrate from bitRate and the packet count
// from recvNum, and also carries the second pair of loss counters that becomes "oriLost".
CallInfoStream callInfoStreamOf(const KZME::ReportVideoRxStatistics& r) {
  CallInfoStream s;
  s.ssrc = r.ssrc;
  s.width = r.width;
  s.height = r.height;
  s.payloadType = r.payloadType;
  s.frameRates[0] = r.t0;
  s.frameRates[1] = r.t1;
  s.frameRates[2] = r.t2;
  s.bitrate = r.bitRate;
  s.packets = r.recvNum;
  s.lost = r.lost;
  s.oriLost = r.oriLost;
  s.oriRecv = r.oriRecv;
  s.jitter = r.jitter;
  s.totalLost = r.lost;
  return s;
}

}  // namespace

// Equal non-zero sides are answered before the table is searched. A size without a row is spelled
// out, so 800 by 600 gives "800*600" and 0 by 0 gives "0*0".
std::string AVSessionManager::resolutionName(unsigned width, int height) {
  if (width != 0 && static_cast<int64_t>(width) == height) return "SQVGA";
  for (const ResolutionRow& row : resolutionRows) {
    if (row.width != width) continue;
    for (int h : row.heights) {
      // The zero test keeps the padding in a row from matching a height of 0; without it 1280 by 0
      // would be named SXGA.
      if (h != 0 && h == height) return row.name;
    }
  }
  return std::to_string(width) + "*" + std::to_string(height);
}

// Searches the most recently accepted endpoint map from front to back and returns an empty string
// when the pid isn't in it.
std::string AVSessionManager::getParticipantUri(int32_t pid) {
  for (const ParticipantInfo& entry : _epMap.entries) {
    if (static_cast<int32_t>(entry.pid) == pid) return entry.deviceId;
  }
  return std::string();
}

// Writes one session's streams into target and records the encryption labels in _encryptType.
// Session type 0 reads the first participant map and any other type the second.
void AVSessionManager::addSessionStreams(KZPLAT::GenericMap& target, int32_t sType,
                                         const ProcChainReportStatistics& streams,
                                         const KZME::ReportKZUDPStatistics& audioSummary) {
  const ParticipantMap& participants = _partMap[sType != 0 ? 1 : 0];
  // A participant who isn't in the map adds neither key, so a reader must expect entries without
  // "disName". The name is base64 encoded, which keeps arbitrary bytes out of the JSON.
  auto addParticipant = [&](KZPLAT::GenericMap& item, uint32_t pid) {
    const auto it = participants.find(pid);
    if (it == participants.end()) return;
    const std::string& name = it->second.displayName;
    item.setString("disName", KZPLAT::base64Encode(name.data(), name.size()));
    item.setInteger("participantId", pid);
  };
  auto addCommon = [&](KZPLAT::GenericMap& item, const CallInfoStream& s, uint64_t packets) {
    item.setInteger("packageLost", static_cast<int64_t>(s.totalLost));
    item.setInteger("lostRate", callInfoLostRate(s.lost, packets));
  };
  auto addTail = [&](KZPLAT::GenericMap& item, const CallInfoStream& s) {
    item.setInteger("jitter", s.jitter);
    item.setBoolean("encrypt", true);
    item.setString("encryptAlgorithm", _encryptAlgorithm);
    // The URI is looked up by the participant part of the ssrc and is left out altogether with the
    // new transport.
    if (!_enableNewRtp) item.setString("callUri", getParticipantUri(static_cast<int32_t>(callInfoParticipantId(s.ssrc))));
  };

  std::vector<KZPLAT::GenericMap> videoTx;
  for (const KZME::ReportVideoTxStatistics& record : streams.videoSend) {
    const CallInfoStream s = callInfoStreamOf(record);
    // Only a stream with both sides 0 is skipped; one with a single 0 is still listed. Received
    // video has no such filter.
    if (s.width == 0 && s.height == 0) {
      KZPLAT::log(callInfoLogTag, KZPLAT::kLogInfo, "AVSessionManager skip video tx stream %ux%u", s.width,
                  s.height);
      continue;
    }
    KZPLAT::GenericMap item;
    item.setString("resolution", resolutionName(s.width, static_cast<int>(s.height)));
    item.setInteger("frameRate", callInfoFrameRate(s));
    // Whole units of 1024 bit/s, rounded down: 1500000 becomes 1464.
    item.setInteger("actBw", s.bitrate / 1024);
    item.setString("codecType", callInfoVideoCodec(s.payloadType, "AVSessionManager encoder_videoType =%d"));
    addCommon(item, s, s.packets);
    addTail(item, s);
    videoTx.push_back(item);
  }
  std::vector<KZPLAT::GenericMap> videoRx;
  for (const KZME::ReportVideoRxStatistics& record : streams.videoRecv) {
    const CallInfoStream s = callInfoStreamOf(record);
    KZPLAT::GenericMap item;
    addParticipant(item, callInfoParticipantId(s.ssrc));
    item.setString("resolution", resolutionName(s.width, static_cast<int>(s.height)));
    item.setInteger("frameRate", callInfoFrameRate(s));
    item.setInteger("actBw", s.bitrate / 1024);
    item.setString("codecType", callInfoVideoCodec(s.payloadType, "AVSessionManager decoder_videotype =%d"));
    addCommon(item, s, s.packets);
    // The same percentage as lostRate, worked out from the oriLost and oriRecv counters.
    item.setInteger("oriLost", callInfoLostRate(s.oriLost, s.oriRecv));
    addTail(item, s);
    videoRx.push_back(item);
  }
  target.setObjectArray("videoTxInfo", videoTx);
  target.setObjectArray("videoRxInfo", videoRx);

  if (_enableNewRtp) {
    // The private transport reports one audio summary for the call.
    KZPLAT::GenericMap tx;
    tx.setInteger("actBw", audioSummary.sendBitrate / 1024);
    tx.setString("disName", "kzudptx");
    tx.setString("codecType", "Opus");
    tx.setInteger("jitter", audioSummary.jitter);
    tx.setBoolean("encrypt", true);
    tx.setString("encryptAlgorithm", _encryptAlgorithm);
    KZPLAT::GenericMap rx;
    rx.setInteger("actBw", audioSummary.recvBitrate / 1024);
    rx.setString("disName", "kzudprx");
    rx.setString("codecType", "Opus");
    rx.setInteger("jitter", audioSummary.jitter);
    rx.setBoolean("encrypt", true);
    rx.setString("encryptAlgorithm", _encryptAlgorithm);
    // In this mode the audio keys hold a single object, whereas the per-stream path below stores
    // arrays under the same names. The return that follows also skips the _encryptType update.
    target.setObject("audioTxInfo", tx);
    target.setObject("audioRxInfo", rx);
    return;
  }

  std::vector<KZPLAT::GenericMap> audioTx;
  for (const KZME::ReportAudioTxStatistics& record : streams.audioSend) {
    // Only the fields that addTail and the bitrate need are filled; the loss values are written
    // directly below.
    CallInfoStream s;
    s.ssrc = record.ssrc;
    s.bitrate = record.bitRate;
    s.jitter = record.jitter;
    KZPLAT::GenericMap item;
    item.setInteger("actBw", s.bitrate / 1024);
    item.setString("codecType", callInfoAudioCodec(record.codec));
    item.setInteger("packageLost", 0);
    // The audio send chain reports its loss only as a rate.
    item.setInteger("lostRate", record.lostRate);
    addTail(item, s);
    audioTx.push_back(item);
  }
  std::vector<KZPLAT::GenericMap> audioRx;
  for (const KZME::ReportAudioRxStatistics& record : streams.audioRecv) {
    CallInfoStream s;
    s.ssrc = record.ssrc;
    s.bitrate = record.bitRate;
    s.packets = record.packets;
    s.lost = record.lost;
    s.totalLost = record.lost;
    s.jitter = record.jitter;
    KZPLAT::GenericMap item;
    item.setInteger("actBw", s.bitrate / 1024);
    addParticipant(item, callInfoParticipantId(s.ssrc));
    // addParticipant sets the name and the id together, but an audio entry keeps only the name.
    item.remove("participantId");
    item.setString("codecType", callInfoAudioCodec(static_cast<int32_t>(record.payloadType)));
    addCommon(item, s, s.packets);
    addTail(item, s);
    audioRx.push_back(item);
  }
  target.setObjectArray("audioTxInfo", audioTx);
  target.setObjectArray("audioRxInfo", audioRx);

  const bool people = sType == 0;
  if (!streams.videoSend.empty() || !streams.videoRecv.empty()) {
    // The key starts with p for session type 0 and with c for the others. It is set only when the
    // session has video records, and nothing in this method removes it afterwards.
    _encryptType.setString(people ? "pVEncrypt" : "cVEncrypt", _encryptAlgorithm);
  }
  if (!streams.audioSend.empty() || !streams.audioRecv.empty()) {
    _encryptType.setString(people ? "pAEncrypt" : "cAEncrypt", _encryptAlgorithm);
  }
  // No line of its own: the session's part is in the whole statistics text,
  // which is logged once where the SDK hands it to the host.
}

// Formats CPU and memory figures as one text line; a key that is absent counts as 0.
std::string AVSessionManager::resourceLine(const KZPLAT::GenericMap& figures) {
  auto figure = [&](const char* key) -> int64_t { return figures.hasKey(key) ? figures.getInteger(key) : 0; };
  const int64_t memory = figure("memory");
  int64_t procCpu = figure("procCpu");
  int64_t totalCpu = figure("totalCpu");
  const int64_t samples = figure("sampleCount");
  // The CPU figures are treated as sums over the samples: 6 over 40 samples gives 6 * 100 / 40 =
  // 15 percent. With no samples they are printed as they came, which avoids dividing by zero.
  if (samples != 0) {
    procCpu = procCpu * 100 / samples;
    totalCpu = totalCpu * 100 / samples;
  }
  char line[128];
  const int n = std::snprintf(line, sizeof(line), "ProcCPU:%" PRId64 "%%, TotalCPU:%" PRId64 "%%, Mem:%" PRId64 "M\n\n",
                              procCpu, totalCpu, memory);
  // snprintf returns the length it wanted to write, which can exceed the buffer, so the length is
  // capped at 127. A negative result gives an empty string.
  return std::string(line, n > 0 ? std::min(static_cast<size_t>(n), sizeof(line) - 1) : 0);
}

// Replaces out with the base64 form of the resource line, including its two trailing newlines.
void AVSessionManager::getResourceInfo(std::string& out, const KZPLAT::GenericMap& figures) {
  const std::string line = resourceLine(figures);
  out = KZPLAT::base64Encode(line.data(), line.size());
}

// Replaces out with a JSON object of four parts: people, content, networkInfo and encryptType.
void AVSessionManager::getCallInfo(std::string& out) {
  KZPLAT::GenericMap people;
  KZPLAT::GenericMap content;
  for (auto& entry : _avSessions) {
    AVSession& session = *entry.second;
    const ProcChainReportStatistics streams = session.procChainManager().dumpStatistics();
    const SendReportStatistics send = session.procChainManager().getSendReportStatistics();
    addSessionStreams(session.getSessionType() == 0 ? people : content, session.getSessionType(), streams,
                      send.audio);
  }
  KZPLAT::GenericMap networkInfo = _dbaHandler.getDetectBandwidth();
  // With the new transport the detected bandwidths come from the manager's own uplink and downlink
  // values, divided by 1024, and are set over whatever the handler supplied.
  if (_enableNewRtp) {
    networkInfo.setInteger("txDetectBw", static_cast<int64_t>(_dbaUplink / 1024));
    networkInfo.setInteger("rxDetectBw", static_cast<int64_t>(_dbaDownlink / 1024));
  }
  KZPLAT::GenericMap top;
  top.setObject("people", people);
  top.setObject("content", content);
  top.setObject("networkInfo", networkInfo);
  // Must come after the session loop, because addSessionStreams fills this map along the way.
  top.setObject("encryptType", _encryptType);
  out = KZPLAT::genericMapToJson(top);
}

}  // namespace KZSERVICE
