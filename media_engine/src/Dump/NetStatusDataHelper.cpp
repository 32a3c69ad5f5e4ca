/*
 * Collects timing values from received RTP packets and reads them out as compact text.
 * netStatusDataOf pulls the values from one packet, dumpDumpData appends them to the series of
 * their SSRC, and fillStatus encodes every series, mostly as steps between neighbouring packets.
 * Reading out leaves the series as they are; emptying them is left to reset.
 */
#include "media_engine/src/Dump/NetStatusDataHelper.h"

#include <climits>
#include <string>

#include "Dump/DumpData.pb.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/Utils.h"
#include "media_engine/src/Dump/DumpPacketFields.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/PktParser.h"

namespace KZME {
namespace {

constexpr int32_t kNetStatusAudioPayloadType = 99;

// Each value is the step from the one before, cut to 16 bits and read as
// signed: small steps and wraps stay small on the wire.
template <class List>
void nsAddDeltas(const List& values, google::protobuf::RepeatedPtrField<audioDumpStat::Statistics>* out) {
  using Value = typename List::value_type;
  out->Reserve(static_cast<int>(values.size()));
  bool firstValue = true;
  Value previous = 0;
  for (Value value : values) {
    // The first entry is written as 0, so the output shows how the values move but not where they
    // started.
    const Value step = firstValue ? Value(0) : static_cast<Value>(value - previous);
    // For 16-bit values, 65535 followed by 0 gives step 1, and 10 followed by 9 gives 65535,
    // stored as -1. A 32-bit step outside -32768..32767 loses its upper bits: 40000 comes out as
    // -25536.
    out->Add()->set_data(static_cast<int16_t>(static_cast<uint16_t>(step)));
    previous = value;
    firstValue = false;
  }
}

}  // namespace

NetStatusDataHelperData netStatusDataOf(const std::shared_ptr<KZPLAT::Sample>& packet) {
  NetStatusDataHelperData data;
  data.oriTs = KZNW::PktParser::getTimestamp(packet);
  data.ssrc = KZNW::PktParser::getSsrc(packet);
  data.seq = KZNW::PktParser::getSequenceNumber(packet);
  data.payloadType = KZNW::PktParser::getPayloadType(packet);
  if (packet) {
    // A missing param, or one of another type, leaves recvTs at 0.
    if (const auto* received = dynamic_cast<const KZPLAT::RTCSocket::RtpBufferParam*>(packet->getParam())) {
      data.recvTs = static_cast<uint32_t>(received->recvTime);
    }
  }
  // Fields the packet does not carry stay 0 and false.
  if (dumpExtensionCovers(packet, kDumpExtProbeEnd)) data.isProbe = KZNW::PktParser::isProbe(packet);
  if (data.payloadType == kNetStatusAudioPayloadType) {
    if (dumpExtensionCovers(packet, kDumpAudioSendTimeEnd)) data.sendTs = KZNW::AudioPktParser::getSendTime(packet);
    if (dumpExtensionCovers(packet, kDumpAudioOriSeqEnd)) data.oriSeq = KZNW::AudioPktParser::getOriSeq(packet);
  }
  return data;
}

void NetStatusDataHelper::dumpDumpData(NetStatusDataHelperData data) {
  auto found = _series.find(data.ssrc);
  if (found == _series.end()) {
    found = _series.emplace(data.ssrc, NetStatusSeries()).first;
    found->second.payloadType = data.payloadType;
  }
  NetStatusSeries& series = found->second;
  // All six lists grow here and are trimmed together below, so one index means the same packet in
  // each.
  series.seq.push_back(data.seq);
  series.oriSeq.push_back(data.oriSeq);
  series.sendTs.push_back(data.sendTs);
  series.recvTs.push_back(data.recvTs);
  series.isProbe.push_back(data.isProbe ? 1 : 0);
  series.oriTs.push_back(data.oriTs);
  // Stops at INT_MAX because signed overflow is undefined.
  if (series.packetCount < INT_MAX) ++series.packetCount;
  // Trimmed by length, so a count that saturates cannot let the lists grow.
  if (series.seq.size() > kMaxPackets) {
    // Each call adds one packet, so removing one is enough: 3001 entries go back to 3000.
    series.seq.pop_front();
    series.oriSeq.pop_front();
    series.sendTs.pop_front();
    series.recvTs.pop_front();
    series.isProbe.pop_front();
    series.oriTs.pop_front();
  }
}

void NetStatusDataHelper::fillStatus(KZPLAT::GenericMap* map) {
  if (map == nullptr) return;
  audioDumpStat::Content content;
  for (const auto& entry : _series) {
    const NetStatusSeries& series = entry.second;
    audioDumpStat::Data* data = content.add_contentdata();
    data->set_pyloadtype(series.payloadType);
    nsAddDeltas(series.seq, data->mutable_seq());
    nsAddDeltas(series.oriSeq, data->mutable_oriseq());
    nsAddDeltas(series.sendTs, data->mutable_sendts());
    nsAddDeltas(series.recvTs, data->mutable_recvts());
    nsAddDeltas(series.oriTs, data->mutable_orits());
    // Flags are written as they are, not as steps.
    for (uint8_t flag : series.isProbe) data->add_isprobe()->set_data(flag ? 1 : 0);
  }
  std::string bytes;
  content.SerializeToString(&bytes);
  // The serialized message is binary and can hold zero bytes, so it is stored as base64 text.
  map->setString("data", KZPLAT::base64Encode(bytes.data(), bytes.size()));
}

void NetStatusDataHelper::reset() { _series.clear(); }

}  // namespace KZME
