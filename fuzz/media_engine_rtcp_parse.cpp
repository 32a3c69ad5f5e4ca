// Arbitrary bytes as a received RTCP datagram, in an exactly sized buffer.
// Every parser is run on it, and then the datagram is walked as the RTCP
// session does: header, the parser of the packet's type, format and
// subtype, and on by the bytes it consumed. A parser never consumes more
// than the datagram holds (nor, for the length-checked kinds, more than the
// packet declares); what it parsed writes back and parses again to the same
// bytes consumed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "media_engine/src/Network/RtcpPacket.h"

namespace {

using namespace KZNW;

void rtcpFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

// Parses, checks the bounds, writes the record back and parses that again.
template <class Record, class Write>
int rtcpFuzzOne(const uint8_t* data, size_t size, bool withinDeclared, Write write) {
  Record record;
  const int consumed = record.parse(data, size);
  if (consumed < 0) return consumed;
  rtcpFuzzCheck(consumed > 0 && static_cast<size_t>(consumed) <= size);
  if (withinDeclared) rtcpFuzzCheck(static_cast<uint32_t>(consumed) <= record.header.length);
  std::vector<uint8_t> out;
  const int written = write(record, out);
  if (written > 0) {
    Record again;
    rtcpFuzzCheck(again.parse(out.data(), out.size()) == written);
  }
  return consumed;
}

int rtcpFuzzParse(uint8_t type, uint8_t format, uint8_t subType, const uint8_t* data, size_t size) {
  auto serialize = [](auto& record, std::vector<uint8_t>& out) { return record.serialize(out); };
  auto write = [](auto& record, std::vector<uint8_t>& out) { return record.write(out); };
  switch (type) {
    case kRtcpSr:
      return rtcpFuzzOne<SenderReportMessagePacket>(data, size, true, serialize);
    case kRtcpRr:
      return rtcpFuzzOne<ReceiverReportMessagePacket>(data, size, true, serialize);
    case kRtcpSdes:
      return rtcpFuzzOne<SourceDescriptionMessagePacket>(data, size, false, serialize);
    case kRtcpBye:
      return rtcpFuzzOne<ByeMessagePacket>(data, size, true, serialize);
    case kRtcpRtpFb:
      if (format == kRtcpFmtNack) return rtcpFuzzOne<GenericNACKMessagePacket>(data, size, true, serialize);
      if (format == kRtcpFmtTmmbr) return rtcpFuzzOne<TMMBRMessagePacket>(data, size, true, serialize);
      if (format == kRtcpFmtTmmbn) return rtcpFuzzOne<TMMBNMessagePacket>(data, size, true, serialize);
      return 0;
    case kRtcpPsFb:
      if (format == kRtcpFmtFir) return rtcpFuzzOne<FIRMessagePacket>(data, size, true, write);
      if (format != kRtcpFmtAppFeedback) return 0;
      switch (subType) {
        case kAppFeedbackArrRequest:
          return rtcpFuzzOne<ARRRequestFeedbackPacket>(data, size, true, write);
        case kAppFeedbackArrAck:
          return rtcpFuzzOne<ARRAckFeedbackPacket>(data, size, true, write);
        case kAppFeedbackDbr:
          return rtcpFuzzOne<DBRFeedbackPacket>(data, size, true, write);
        case kAppFeedbackTimeSync:
          return rtcpFuzzOne<TimeSyncFeedbackPacket>(data, size, true, write);
        case kAppFeedbackRetransReq:
          return rtcpFuzzOne<RetransReqFeedbackPacket>(data, size, true, write);
        case kAppFeedbackMediaSync:
          return rtcpFuzzOne<MediaSyncFeedbackPacket>(data, size, true, write);
        default:
          return -1;
      }
    default:
      return 0;  // skipped by its declared length
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size > 8192) return 0;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(exact.get(), input, size);
  const uint8_t* data = exact.get();

  // Every parser on the whole datagram, whatever its type byte says.
  const uint8_t subType = size > 12 ? data[12] : 0;
  for (uint8_t type = kRtcpSr; type <= kRtcpPsFb; ++type) {
    for (uint8_t format : {1, 3, 4, 15}) rtcpFuzzParse(type, format, subType, data, size);
  }
  for (uint8_t sub = 0; sub < 6; ++sub) rtcpFuzzParse(kRtcpPsFb, kRtcpFmtAppFeedback, sub, data, size);

  // The session's walk.
  size_t pos = 0;
  while (pos < size) {
    RTCPHeader header;
    if (header.parse(data + pos, size - pos) < 0) break;
    const uint8_t sub = size - pos > 12 ? data[pos + 12] : 0;
    int consumed = rtcpFuzzParse(header.packetType, header.count, sub, data + pos, size - pos);
    if (consumed == 0) {
      if (header.length > size - pos) break;
      consumed = static_cast<int>(header.length);
    }
    if (consumed < 0) break;
    rtcpFuzzCheck(static_cast<size_t>(consumed) <= size - pos);
    pos += static_cast<size_t>(consumed);
  }
  return 0;
}
