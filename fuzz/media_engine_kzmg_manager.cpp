// A sequence of received control datagrams through one receive session of
// the control message manager, inline. Input: one byte choosing the
// session's message type (modulo 26), then records of a 16-bit big-endian
// length and that many bytes (fewer at the end of the input), each handed to
// the session as one datagram; the length 0xFFFF instead marks the session
// fresh, as a reset of the receive status does. Every datagram sits in a
// sample sized to it. A message can only be delivered by a datagram that
// carries the last-fragment bit.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kzplat/src/Log.h"
#include "media_engine/src/Message/IUDPMessageManagerCallback.h"
#include "media_engine/src/Message/UDPMessageManager.h"
#include "media_engine/src/Message/UDPMsgMessage.h"

namespace {

class ManagerFuzzOwner : public KZMG::IUDPMessageManagerCallback {
 public:
  void onSendData(const std::shared_ptr<KZPLAT::Sample>&) override { std::abort(); }  // a session never sends
  void onRosterReceived(const KZMG::RosterMessage&) override { ++deliveries; }
  void onBulkRosterReceived(const KZMG::BulkRosterMessage&) override { ++deliveries; }
  void receiveMcuStreamRequest(const KZMG::MCUVideoRequestMessage&) override { ++deliveries; }
  void onConfParamReceived(const KZMG::ConfParamNotifMessage&) override { ++deliveries; }
  void onBroadcastReceived(const KZMG::BroadcastMessage&) override { ++deliveries; }
  void onSetSessionResourceReceived(const KZMG::SetSessionResourceMessage&) override { ++deliveries; }
  void onUnicastReceived(const KZMG::UnicastMessage&) override { ++deliveries; }
  void onResetMsgSeqReceived(const KZMG::ResetMsgSeqMessage&) override { ++deliveries; }

  int deliveries = 0;
};

constexpr uint16_t kManagerFuzzMarkFresh = 0xFFFF;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every fragment logs a line at information level; formatting them would
  // take most of a short run.
  KZPLAT::setLogLevel(KZPLAT::kLogError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ManagerFuzzOwner owner;
  KZMG::UDPMessageManager::RecvMsgSession session(&owner, data[0] % KZMG::UDPMessageManager::kSessionCount);
  int lastFragments = 0;
  size_t pos = 1;
  while (size - pos >= 2) {
    const uint16_t declared = static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    if (declared == kManagerFuzzMarkFresh) {
      session.markFresh();
      continue;
    }
    const uint32_t length = static_cast<uint32_t>(declared < size - pos ? declared : size - pos);
    std::shared_ptr<KZPLAT::Sample> datagram = std::make_shared<KZPLAT::Sample>(length, 0, 0);
    if (length > 0 && !datagram->writeData(0, data + pos, length)) std::abort();
    pos += length;
    KZMG::UdpMsgHeader header;
    if (header.read(datagram->getData(), datagram->getUsedSize()) >= 0 && header.lastFragment) ++lastFragments;
    session.onFragment(datagram);
    if (owner.deliveries > lastFragments) std::abort();
  }
  return 0;
}
