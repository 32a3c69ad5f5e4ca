// Arbitrary bytes as a received control datagram: its fragment header, then
// the same bytes as the body of every message type. The bytes sit in an
// exact-size heap block, so AddressSanitizer reports any read past them. A
// body that reads successfully must write back to exactly size() bytes that
// read back and write again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "media_engine/src/Message/Fields/StatisticsData.h"
#include "media_engine/src/Message/StreamMessages.h"
#include "media_engine/src/Message/UdpMessages.h"

namespace {

void kzmgFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

// Writers accept only the modes they define; any other mode reads as mode 0.
void normaliseForWrite(KZMG::BulkRosterMessage& msg) {
  if (msg.mode != 1) msg.mode = 0;
}
template <typename M>
void normaliseForWrite(M&) {}

template <typename M>
std::vector<uint8_t> kzmgFuzzWrite(M& msg) {
  std::vector<uint8_t> out(static_cast<size_t>(msg.size()));
  const int written = msg.write(out.data(), out.size());
  kzmgFuzzCheck(written == msg.size());
  return out;
}

template <typename M>
void kzmgFuzzRoundTrip(const uint8_t* body, size_t length) {
  M msg;
  const int consumed = msg.read(body, length);
  if (consumed < 0) return;
  kzmgFuzzCheck(static_cast<size_t>(consumed) <= length);
  normaliseForWrite(msg);
  const std::vector<uint8_t> first = kzmgFuzzWrite(msg);
  M again;
  kzmgFuzzCheck(again.read(first.data(), first.size()) >= 0);
  kzmgFuzzCheck(kzmgFuzzWrite(again) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  const uint8_t* bytes = exact.get();

  KZMG::UdpMsgHeader header;
  const int headerLength = header.read(bytes, size);
  kzmgFuzzCheck(headerLength < 0 || (headerLength >= 4 && static_cast<size_t>(headerLength) <= size));

  kzmgFuzzRoundTrip<KZMG::RosterMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::ForceLayoutMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::LayoutPollingMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::ResetMsgSeqMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::FecReqMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::StatisticsStartToMcu>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::VideoAssignmentMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::VideoRequestMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::MCUVideoRequestMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::ConfParamNotifMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::ForcedRosterMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::EvnetReportMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::StatisticsMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::BroadcastMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::UnicastMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::AudioRequestMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::StartMediaSessionMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::UpdateMediaSessionMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::StopMediaSessionMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::SetSessionResourceMessage>(bytes, size);
  kzmgFuzzRoundTrip<KZMG::BulkRosterMessage>(bytes, size);
  // Past a header, as the message manager would see the body.
  if (headerLength > 0) kzmgFuzzRoundTrip<KZMG::RosterMessage>(bytes + headerLength, size - headerLength);
  return 0;
}
