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

  // A message before the first media packet has no channel to go on and is dropped.
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;

 private:
  KZPktProcessorParam _param;
  uint16_t _mediaSeq = 1;
  uint16_t _lastMediaChannel = 0;
};

}  // namespace KZUDP
