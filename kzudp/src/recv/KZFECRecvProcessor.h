#pragma once

#include <cstdint>
#include <memory>

#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/fec/NewFec.h"

namespace KZUDP {

// "fec_recv": the last receive stage. Runs the grouped FEC decoder over
// packets that carry the FEC bit and hands every packet, decoded or plain, to
// the socket's dispatcher. Runs on "kzNetWork"; the decoder calls back
// during decodePacket.
class KZFECRecvProcessor : public KZProcessor, public NEW_FEC::IFecDecoderCallback {
 public:
  // The dispatcher is the socket's and outlives the stage.
  KZFECRecvProcessor(const KZFECProcessorParam& param, bool fecEnable, IKZUDPCallback* callback,
                     KZUDPStatistics* statistics, IKZDataReceiver* dispatcher);
  ~KZFECRecvProcessor() override;
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;
  // Logs the recovered count when it grew, at most every 2 s.
  void onTimer(uint64_t nowMs) override;

  // The decoder's output. A group mixes the socket's channels, so each packet
  // takes the channel its own slices came on, which the decoder keeps as the
  // multiplex id.
  bool onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char* remoteAddress, uint16_t remotePort,
                         uint64_t receiveTimeMs, uint64_t senderTimeMs, uint16_t multiplexId) override;
  void onFecError(const char* text) override;

  uint64_t getDecodedCount() const { return _decoded; }

 private:
  const bool _fecEnable;
  const uint8_t _windowSize = 0;
  IKZDataReceiver* const _dispatcher;
  KZBufferParam _lastParam;
  uint64_t _decoded = 0;
  // The decoder's rebuilt count already added to the socket's record.
  uint64_t _countedRecovered = 0;
  uint64_t _countedLost = 0;
  uint64_t _countedStale = 0;
  static constexpr uint64_t kRecoveredLogIntervalMs = 2000;
  uint64_t _loggedRecovered = 0;
  uint64_t _lastLogMs = 0;
  std::unique_ptr<NEW_FEC::IFecDecoder> _decoder;
};

}  // namespace KZUDP
