#pragma once

// The private UDP transport as its owner (the network processor) sees it:
// logical sockets multiplexed over one raw datagram sender, each with its own
// receive and send chain, plus the transport's bandwidth-adaptation endpoint.
//
// Threading: every operation except getStatistics and getDbaStatus runs on
// the owner's queue; those two may be called from any thread and return a
// consistent copy.

#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"
#include "kzudp/include/DBARecords.h"
#include "kzudp/src/KZUDPInterfaces.h"
#include "kzudp/src/KZUDPStatistics.h"

namespace KZUDP {

using KZUDPDBAParam = KZME::DBAParam;

struct KZUDPCreateParam {
  IKZRawDataSender* rawSender = nullptr;  // not owned
  IKZUDPCallback* callback = nullptr;     // not owned
  std::vector<uint8_t> authKey;
  int32_t authMode = 1;  // 1 SHA-1, 2 SM3
};

// The settings of one logical socket.
struct KZUDPSocketParam {
  bool fecEnable = false;
  bool retransEnable = false;
  bool flowCtrlEnable = false;
  bool pacingEnable = false;
  int32_t type = 0;  // adaptation messages leave on the first socket of type 1
};

class IKZUDP {
 public:
  // The owner deletes each socket before the transport.
  virtual ~IKZUDP() = default;
  virtual void onTimer(uint64_t nowMs) = 0;
  // A datagram as the socket received it, channel trailer included.
  virtual void onRecvData(const std::shared_ptr<KZPLAT::Sample>& datagram, uint64_t receiveTimeMs, const char* ip,
                          uint16_t port) = 0;
  virtual int32_t createSocket(const KZUDPSocketParam* param) = 0;
  virtual void deleteSocket(int32_t socketId) = 0;
  virtual void sendData(int32_t socketId, const std::shared_ptr<KZPLAT::Sample>& packet, uint16_t channelId,
                        uint16_t priority) = 0;
  virtual void registerReceiver(int32_t socketId, IKZDataReceiver* receiver, uint16_t channelId) = 0;
  virtual void unRegisterReceiver(int32_t socketId, IKZDataReceiver* receiver, uint16_t channelId) = 0;
  virtual void setAuthMode(const std::vector<uint8_t>& key, const int32_t* mode) = 0;
  virtual void resetRecvProcChain() = 0;
  // False when no socket has the id.
  virtual bool getStatistics(int32_t socketId, KZUDPStatistics* statistics) = 0;
  virtual void updateDbaParam(KZUDPDBAParam param) = 0;
  virtual void onDbaTimer(const KZUDPDBAInput* input) = 0;
  virtual void getDbaStatus(KZSERVICE::DBAStatusEx* status) = 0;
  virtual void setBitrate(int32_t socketId, uint32_t bitrate) = 0;
  virtual void setFecNum(int32_t socketId, uint16_t fecNum) = 0;
};

// A new transport, or null when memory runs out.
IKZUDP* createKZUDP(const KZUDPCreateParam* param);

}  // namespace KZUDP
