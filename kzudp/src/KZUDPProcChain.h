#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"
#include "kzudp/src/IKZUDP.h"
#include "kzudp/src/KZProcessor.h"

namespace KZUDP {

class KZAuthRecvProcessor;
class KZAuthSendProcessor;
class KZFECRecvProcessor;
class KZFECSendProcessor;
class KZFlowControlProcessor;
class KZMsgRecvProcessor;
class KZMsgSendProcessor;
class KZPktRecvProcessor;
class KZPktSendProcessor;
class KZProbeBuilder;
class KZProbeCollector;
class KZProbeRecvProcessor;
class KZProbeSendProcessor;
class KZRetransRecvProcessor;
class KZRetransSendProcessor;
class KZSendSocketProcessor;
class KZSocketRecvProcessor;
class IKZRecvSocket;

// What a chain is built from: the socket's settings, where datagrams go, the
// owner callback, the authentication key and mode, and the socket id.
struct KZProcChainParam {
  KZUDPSocketParam socket;
  IKZRawDataSender* rawSender = nullptr;
  IKZUDPCallback* callback = nullptr;
  std::string key;
  uint32_t mode = 0;
  uint32_t socketId = 0;
};

// Base of both chains: an ordered list of owned stages wired as they are
// added. Used on the network processor's queue only.
class IKZProcChain : public KZPLAT::NoCopy {
 public:
  // The statistics record is the socket's and outlives the chain.
  IKZProcChain(const KZProcChainParam& param, KZUDPStatistics* statistics);
  virtual ~IKZProcChain();
  // onTimer of every listed stage, in creation order.
  virtual void onTimer(uint64_t nowMs);
  // The new stage delivers to the current front of the list, then becomes
  // the front: data enters a chain at the stage added last.
  template <class Stage>
  Stage* addProcessor(std::unique_ptr<Stage> stage) {
    Stage* raw = stage.get();
    if (!_stages.empty()) raw->addDownstream(_stages.back().get());
    _stages.push_back(std::move(stage));
    return raw;
  }
  // Hands a packet to the chain's front.
  void enter(const std::shared_ptr<KZPLAT::Sample>& packet);

 protected:
  const KZProcChainParam _param;
  KZUDPStatistics* const _statistics;
  std::vector<std::unique_ptr<KZProcessor>> _stages;
};

// auth_recv -> socket_recv -> pkt_recv -> probe_recv -> {msg_recv,
// retrans_recv -> fec_recv -> the socket's dispatcher}.
class KZUDPRecvProcChain : public IKZProcChain {
 public:
  // socket, dispatcher and collector outlive the chain.
  KZUDPRecvProcChain(const KZProcChainParam& param, KZUDPStatistics* statistics, IKZRecvSocket* socket,
                     IKZDataReceiver* dispatcher, KZProbeCollector* collector);
  ~KZUDPRecvProcChain() override;
  // The listed stages, then msg_recv.
  void onTimer(uint64_t nowMs) override;
  void setAuthMode(const std::string& key, uint32_t mode);

  KZSocketRecvProcessor* socketStage() const { return _socketStage; }
  KZAuthRecvProcessor* authStage() const { return _authStage; }
  KZPktRecvProcessor* pktStage() const { return _pktStage; }
  KZProbeRecvProcessor* probeStage() const { return _probeStage; }
  KZMsgRecvProcessor* msgStage() const { return _msgStage.get(); }
  KZRetransRecvProcessor* retransStage() const { return _retransStage; }
  KZFECRecvProcessor* fecStage() const { return _fecStage; }

 private:
  std::unique_ptr<KZMsgRecvProcessor> _msgStage;
  KZFECRecvProcessor* _fecStage = nullptr;
  KZRetransRecvProcessor* _retransStage = nullptr;
  KZProbeRecvProcessor* _probeStage = nullptr;
  KZPktRecvProcessor* _pktStage = nullptr;
  KZAuthRecvProcessor* _authStage = nullptr;
  KZSocketRecvProcessor* _socketStage = nullptr;
};

// fec_send -> probe_send -> flow_send -> pkt_send -> auth_send -> skt_send ->
// the raw sender; skt_send hands sent media back to retrans_send and
// probe_send; msg_send enters at probe_send.
class KZUDPSenderProcChain : public IKZProcChain {
 public:
  // The probe builder is the transport's and outlives the chain.
  KZUDPSenderProcChain(const KZProcChainParam& param, KZUDPStatistics* statistics, KZProbeBuilder* builder);
  // The pacing queue stops first, while every stage it reaches is alive.
  ~KZUDPSenderProcChain() override;
  // The listed stages, then msg_send.
  void onTimer(uint64_t nowMs) override;
  // Hands a received message to the stage registered for its type
  // (retransmission requests to retrans_send); other types go nowhere.
  void handleMessage(const KZUDPMessage& message);
  void setAuthMode(const std::string& key, uint32_t mode);
  void setBitrate(uint32_t bitrate);
  void setFecNum(uint16_t fecNum);

  KZRetransSendProcessor* retransStage() const { return _retransStage; }
  KZSendSocketProcessor* socketStage() const { return _socketStage; }
  KZAuthSendProcessor* authStage() const { return _authStage; }
  KZPktSendProcessor* pktStage() const { return _pktStage; }
  KZFlowControlProcessor* flowStage() const { return _flowStage; }
  KZProbeSendProcessor* probeStage() const { return _probeStage; }
  KZFECSendProcessor* fecStage() const { return _fecStage; }
  KZMsgSendProcessor* msgStage() const { return _msgStage.get(); }

 private:
  std::unique_ptr<KZMsgSendProcessor> _msgStage;
  KZRetransSendProcessor* _retransStage = nullptr;
  KZSendSocketProcessor* _socketStage = nullptr;
  KZAuthSendProcessor* _authStage = nullptr;
  KZPktSendProcessor* _pktStage = nullptr;
  KZFlowControlProcessor* _flowStage = nullptr;
  KZProbeSendProcessor* _probeStage = nullptr;
  KZFECSendProcessor* _fecStage = nullptr;
};

}  // namespace KZUDP
