// A session manager fed arbitrary packet sequences: the input is a run of
// [1-byte time step][2-byte length][datagram] records. Screened packets go
// to the session of their SSRC and kind as the receive processor routes
// them; every output sample is intact, and expiry, resets and removal in
// between leave the manager consistent and bounded.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/PacketReceiveSessionManager.h"

namespace {

void sessionsCheck(bool ok) {
  if (!ok) std::abort();
}

struct CountingCallback : KZNW::PacketReceiveSessionCallback {
  void onRequestIDR(uint32_t) override {}
  void onRequestRetrans(uint32_t, const std::vector<uint16_t>& seqs) override {
    sessionsCheck(!seqs.empty() && seqs.size() <= KZNW::RetransReceiver::kQueueLength);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace KZNW;
  if (size > 65536) return 0;
  CountingCallback callback;
  PacketReceiveSessionManager manager(&callback);
  KZNW::SampleList frames;
  uint64_t now = 1000;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t step = data[pos];
    size_t length = (size_t(data[pos + 1]) << 8) | data[pos + 2];
    pos += 3;
    if (length > size - pos) length = size - pos;
    now += step;
    if (length == 0) {
      // Empty records drive the manager's housekeeping.
      if (step & 1) manager.resetSeq();
      if (step & 2) manager.eraseExpired();
      if (step & 4) manager.remove(0);
      continue;
    }
    auto packet = std::make_shared<KZPLAT::Sample>(static_cast<uint32_t>(length), KZPLAT::RTCSocket::kRtcRecvParamSize, 0);
    packet->emplaceParam<KZPLAT::RTCSocket::RtpBufferParam>()->recvTime = now;
    packet->writeData(0, data + pos, static_cast<uint32_t>(length));
    pos += length;
    if (!PktParser::screenRtp(packet)) continue;
    const int kind = PktParser::getPayloadMediaType(PktParser::getPayloadType(packet));
    PacketReceiveSessionInit init;
    init.retransEnable = (step & 0x80) != 0;
    auto session = manager.getOrCreate(PktParser::getSsrc(packet), kind, nullptr, init);
    if (!session) continue;
    frames.clear();
    session->process(packet, now, frames);
    for (const auto& frame : frames) sessionsCheck(frame && frame->isCheckWordIntact());
    PacketReceiveSessionStatus status;
    session->fillStatus(status);
    sessionsCheck(status.packetsReceived <= status.bytesReceived);
  }
  // Bounded whatever SSRCs the input invents, and each found by its SSRC.
  sessionsCheck(manager.sessions().size() <= PacketReceiveSessionManager::kMaxSessions);
  for (const auto& session : manager.sessions()) {
    sessionsCheck(session != nullptr && manager.find(session->getSsrc()) == session.get());
  }
  return 0;
}
