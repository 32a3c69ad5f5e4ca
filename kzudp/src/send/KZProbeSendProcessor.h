#pragma once

#include <cstdint>
#include <memory>

#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/send/KZProbeBuilder.h"

namespace KZUDP {

// "probe_send": marks outgoing packets as probe traffic while the builder
// asks for it, feeds the builder's history with the framed media datagrams
// that the socket stage hands back, and sends the builder's probe copies.
// Runs on "kzNetWork".
class KZProbeSendProcessor : public KZProcessor, public IProberSender {
 public:
  // Registers with the builder, which must outlive the stage.
  KZProbeSendProcessor(const KZProbeProcessorParam& param, IKZUDPCallback* callback, KZUDPStatistics* statistics,
                       KZProbeBuilder* builder);
  // Unregisters from the builder.
  ~KZProbeSendProcessor() override;

  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;
  void sendProbeCopy(const std::shared_ptr<KZPLAT::Sample>& datagram, bool flag) override;
  KZUDPStatistics* getStatistics() override { return _statistics; }

 private:
  KZProbeProcessorParam _param;
  KZProbeBuilder* const _builder;
};

}  // namespace KZUDP
