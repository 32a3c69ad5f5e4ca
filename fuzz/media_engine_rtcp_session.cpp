// Arbitrary bytes as a datagram on the receive road of an RTCP session that
// has no socket: tag check, keepalive, the compound walk with every
// handler, the observer events and the answers the session builds (which
// it cannot send). The first byte picks the session with the tag check
// (bit 0), whether the rest first gets a correct tag (bit 1, so that the
// walk runs behind the check too) and whether an observer listens (bit 2).
// The statistics are reset after each datagram so that state stays small.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/CryptoUtil.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/RTCPSession.h"

namespace {

const std::vector<uint8_t> kSessionFuzzToken = {0x42, 0x17, 0x99, 0x03, 0xC4, 0x5D, 0x6E, 0x7F};

KZNW::RTCPSession* sessionFuzzSession(bool tagged) {
  static KZNW::RTCPSession* sessions[2] = {nullptr, nullptr};
  if (sessions[tagged] == nullptr) {
    KZNW::RTCPSessionParam param;
    param.name = tagged ? "fuzz-tagged" : "fuzz";
    param.keepaliveInterval = 0;
    param.channelIdEnabled = false;
    if (tagged) param.rxToken = kSessionFuzzToken;
    // No local address: no socket. Kept for the whole run.
    sessions[tagged] = new KZNW::RTCPSession(param, false);
    sessions[tagged]->open(param);
  }
  return sessions[tagged];
}

// Listens to every event (the empty default bodies).
KZNW::IRTCPSessionObserver sessionFuzzObserver;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  static const bool quiet = (KZPLAT::setLogLevel(-1), true);
  (void)quiet;
  const uint8_t selector = data[0];
  const bool tagged = (selector & 1) != 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (selector & 2) {
    KZPLAT::IncrementalSha1 hasher;
    hasher.update(bytes.data(), static_cast<int32_t>(bytes.size()));
    hasher.update(kSessionFuzzToken.data(), static_cast<int32_t>(kSessionFuzzToken.size()));
    const uint32_t tag = hasher.finish();
    bytes.insert(bytes.end(), {uint8_t(tag >> 24), uint8_t(tag >> 16), uint8_t(tag >> 8), uint8_t(tag)});
  }
  if (bytes.empty()) return 0;

  KZNW::RTCPSession* session = sessionFuzzSession(tagged);
  const bool listening = (selector & 4) != 0;
  if (listening) session->addObserver(&sessionFuzzObserver);
  // Exactly sized, so that any read past the datagram is caught.
  auto datagram = std::make_shared<KZPLAT::Sample>(static_cast<uint32_t>(bytes.size()), 0, 0);
  datagram->writeData(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  session->onDataReadyImpl(datagram, "127.0.0.1", 5000);
  if (listening) session->removeObserver(&sessionFuzzObserver);
  session->resetStat();
  return 0;
}
