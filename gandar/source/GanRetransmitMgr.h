#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "gandar/source/GanMsg.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/WorkQueue.h"

namespace KZPLAT {
class GenericMap;
}

namespace Gandar {

class IGanDeliveryController;
class UserInfo;

// Reliable delivery of signalling over the host channel. Outgoing, requests
// that need an acknowledgement (while the switch is on) are stamped, at most
// one unacknowledged request per call id is in flight, what follows it waits
// in a queue, and the request in flight is resent on a repeating timer until
// its ACK arrives or the retries run out (then the call is dropped).
// Incoming, frames are parsed, ACKs consumed, requests that ask for it
// acknowledged, old and repeated requests dropped by sequence number, and
// requests that arrive while an own request awaits its ACK held until then
// (at most 64 per call id; past that the oldest is dropped unacknowledged,
// so the far end sends it again). The retry count a configuration sets is
// clamped to 0..100. What it admits goes to the call manager through the
// controller.
//
// Threading: every entry (sends, received frames, configuration, network
// changes, timer ticks) runs on the controller's host work queue; nothing is
// locked. The process-wide switch and table are written and read only there.
class GanRetransmitMgr : public KZPLAT::NoCopy {
 public:
  // Retransmission of one message type.
  struct RetransCfg {
    int32_t interval = 8000;  // ms
    int32_t retryCnt = 4;
  };

  // `controller` (not owned) outlives the manager.
  explicit GanRetransmitMgr(IGanDeliveryController* controller);
  // Stops every retransmission timer, then releases the queued and held messages.
  ~GanRetransmitMgr();

  // The outbound entry: `msg` stays the caller's (queued messages are
  // copied). Returns 0, or -1 for a null message.
  int32_t sendMsg(int32_t callIndex, GanInnerMsg* msg, int32_t sigMode, uint8_t protoFlag);
  // The inbound entry with the payload and the protocol flag of a frame:
  // 0 when handled, -1 when it does not parse.
  int32_t receiveMsg(const uint8_t* data, size_t length, uint8_t protoFlag);
  int32_t receiveMsg(const GanBuffer& payload, uint8_t protoFlag) {
    return receiveMsg(payload.data(), payload.length(), protoFlag);
  }
  // Applies the "RemoteSDKConfig" text of the server configuration.
  void updateCfg(const KZPLAT::GenericMap& cfg);
  // An empty new address: the network is lost. Otherwise the stack is
  // started (first address) or updated, and every call recovered.
  void networkChanged(const std::string& oldAddress, const std::string& newAddress, UserInfo* userInfo);

  // The process-wide switch and retransmission table.
  static bool isRetransmitEnabled();
  static RetransCfg getRetransCfg(int32_t msgType);
  // Test seam: the switch off and the table at its defaults.
  static void resetConfigForTest();

  // Observation of one call id (tests and diagnostics).
  bool hasCallInfo(const std::string& callId) const { return _callInfos.count(callId) != 0; }
  size_t getQueuedCount(const std::string& callId) const;
  size_t getHeldCount(const std::string& callId) const;
  int32_t getExpectAckSeq(const std::string& callId) const;
  int32_t getMaxRecvReqSeq(const std::string& callId) const;
  int32_t getRetryCount(const std::string& callId) const;
  bool isChannelUp() const { return _channelUp; }

 private:
  struct SendEntry {
    int32_t callIndex = 0;
    std::unique_ptr<GanInnerMsg> msg;
    int32_t sigMode = 0;
    uint8_t protoFlag = 1;
  };
  struct HeldReq {
    std::unique_ptr<GanInnerMsg> msg;
    uint8_t protoFlag = 1;
  };
  struct CallInfo {
    int32_t maxRecvReqSeq = 0;
    int32_t expectAckSeq = 0;
    KZPLAT::WorkQueue::TimerId timer = nullptr;
    KZPLAT::WorkQueue* timerQueue = nullptr;
    int32_t retryCnt = 0;
    std::deque<SendEntry> sendMsgList;
    std::deque<HeldReq> held;
  };

  int32_t singleSendMsg(int32_t callIndex, GanInnerMsg* msg, int32_t sigMode, uint8_t protoFlag);
  // Starts the repeating timer of `callId` for a request of that kind.
  bool startTimer(const std::string& callId, CallInfo& info, GanMethod method, GanSubType subType);
  void stopTimer(CallInfo& info);
  // A tick of the repeating timer of `callId`.
  void timerOutCallback(std::string callId);
  void notifyCallMsgFailed(const std::string& callId);
  // Stops the timer and drops the queued and held messages of the call id.
  void clearCallInfo(const std::string& callId);
  std::unique_ptr<GanInnerMsg> parseProtoMsg(const uint8_t* data, size_t length, uint8_t protoFlag);
  int32_t procAckMsg(const GanInnerMsg& ack);
  // Sends queued entries from the head on after an acknowledgement: entries
  // that need none go out at once, the first that needs one stays in flight.
  void sendQueuedHead(const std::string& callId);
  void processHeld(const std::string& callId);
  int32_t saveRevMsg(std::unique_ptr<GanInnerMsg> msg, uint8_t protoFlag);
  int32_t procReqMsg(GanInnerMsg* msg, uint8_t protoFlag);
  int32_t getProcType(GanInnerMsg* msg, uint8_t protoFlag);
  int32_t getMaxReqSeq(GanInnerMsg* msg);
  void updateMaxRecvReqSeq(GanInnerMsg* msg);
  int32_t ackAndProcessMsg(GanInnerMsg* msg, uint8_t protoFlag);
  // Hands an admitted request to the call manager.
  int32_t processMsg(GanInnerMsg* msg, uint8_t protoFlag);
  int32_t sendAckMsg(GanInnerMsg* request, uint8_t protoFlag);
  std::unique_ptr<GanMsg> makeAck(const GanInnerMsg& request);
  void parseSingleCfg(const KZPLAT::GenericMap& entry);

  IGanDeliveryController* _controller;
  bool _channelUp = false;
  std::map<std::string, CallInfo> _callInfos;
};

}  // namespace Gandar
