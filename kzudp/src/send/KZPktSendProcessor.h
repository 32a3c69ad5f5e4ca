#pragma once

#include <cstdint>
#include <memory>

#include "kzudp/src/KZProcessor.h"

namespace KZUDP {

// "pkt_send": numbers media packets and puts the KZUDP header in front of
// every packet not yet framed. Runs on "kzNetWork".
class KZPktSendProcessor : public KZProcessor {
 public:
  KZPktSendProcessor(const KZPktProcessorParam& param, IKZUDPCallback* callback, KZUDPStatistics* statistics);

  // A message goes on the channel of the last media packet sent; while
  // none was sent, on the channel media last arrived on (a client that only
  // receives still asks for what it lost); with neither it is dropped.
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;
  void setReceiveChannel(uint16_t channelId) { _receiveChannel = channelId; }
  bool hasMessageChannel() const { return _lastMediaChannel != 0 || _receiveChannel != 0; }

 private:
  KZPktProcessorParam _param;
  uint16_t _mediaSeq = 1;
  uint16_t _lastMediaChannel = 0;
  uint16_t _receiveChannel = 0;
};

}  // namespace KZUDP
