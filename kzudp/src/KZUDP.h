#pragma once

// The private UDP transport object behind IKZUDP. Tests and benchmarks build
// it directly to script the adaptation core and reach the sockets.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "kzudp/src/IKZUDP.h"
#include "kzudp/src/KZUDPSocket.h"
#include "kzudp/src/dba/DBAHandler.h"
#include "kzudp/src/send/KZProbeBuilder.h"
#include "kzudp/src/send/KZProbeCollector.h"

namespace KZUDP {

// Every operation runs on the owner's queue ("kzNetWork"), except
// getStatistics and getDbaStatus, which any thread may call: they read
// copies that the queue publishes, under a lock of their own, at the end of
// each operation that changes them. Nothing else is called under that lock.
class KZUDP : public IKZUDP, public IKZDBAHandlerCallBack, public IKZSocketCallBack {
 public:
  // The core comes from createCore (the real one unless a test scripts it).
  explicit KZUDP(const KZUDPCreateParam& param, const DBAHandler::CoreFactory& createCore = DBA::createDBA);
  // Sockets the owner left go first, then the probe builder, the collector,
  // the adaptation endpoint and the key.
  ~KZUDP() override;

  void onTimer(uint64_t nowMs) override;
  void onRecvData(const std::shared_ptr<KZPLAT::Sample>& datagram, uint64_t receiveTimeMs, const char* ip,
                  uint16_t port) override;
  int32_t createSocket(const KZUDPSocketParam* param) override;
  void deleteSocket(int32_t socketId) override;
  void sendData(int32_t socketId, const std::shared_ptr<KZPLAT::Sample>& packet, uint16_t channelId,
                uint16_t priority) override;
  void registerReceiver(int32_t socketId, IKZDataReceiver* receiver, uint16_t channelId) override;
  void unRegisterReceiver(int32_t socketId, IKZDataReceiver* receiver, uint16_t channelId) override;
  void setAuthMode(const std::vector<uint8_t>& key, const int32_t* mode) override;
  void resetRecvProcChain() override;
  bool getStatistics(int32_t socketId, KZUDPStatistics* statistics) override;
  void updateDbaParam(KZUDPDBAParam param) override;
  void onDbaTimer(const KZUDPDBAInput* input) override;
  void getDbaStatus(KZSERVICE::DBAStatusEx* status) override;
  void setBitrate(int32_t socketId, uint32_t bitrate) override;
  void setFecNum(int32_t socketId, uint16_t fecNum) override;

  // IKZDBAHandlerCallBack.
  void sendDbaMessage(const KZUDPMessage& message) override;
  void enableProbe(uint32_t bitrate, uint32_t durationMs, uint32_t packed) override;
  void disableProbe() override;

  // IKZSocketCallBack.
  void onSocketMessage(const KZUDPMessage& message) override;

  // The socket with the id, or null. Owner's queue only.
  KZUDPSocket* getSocket(int32_t socketId);
  DBAHandler& dbaHandler() { return _dbaHandler; }
  KZProbeBuilder& probeBuilder() { return _probeBuilder; }

 private:
  // Copies every socket's counters and the adaptation status for readers on
  // other threads.
  void publish();
  KZSERVICE::DBAStatusEx dbaStatusNow() const;

  class SilentCallback;

  std::unique_ptr<SilentCallback> _silent;
  KZUDPCreateParam _param;
  IKZUDPCallback* const _callback;
  int32_t _nextSocketId = 1;
  DBAHandler _dbaHandler;
  KZProbeCollector _probeCollector;
  KZProbeBuilder _probeBuilder;
  // The core's statistics of the last adaptation step.
  DBA::DBAStatus _dbaSnapshot;
  std::map<int32_t, std::unique_ptr<KZUDPSocket>> _sockets;

  std::mutex _publishMutex;
  // Same keys as _sockets.
  std::map<int32_t, KZUDPStatistics> _publishedStatistics;
  KZSERVICE::DBAStatusEx _publishedDbaStatus;
};

}  // namespace KZUDP
