#pragma once

#include <cstdint>

namespace KZSERVICE {

class IKZServiceListener;
class KZMessageProcessor;

// The call's network quality level for the host. So far it keeps what the
// call tells it; the statistics work adds the level computation and its
// report. Runs on "KZSRV_PROC".
class NetworkIndicator {
 public:
  // What the call last handed over.
  struct Inputs {
    int32_t callMode = 0;
    uint32_t otherParticipants = 0;
    bool onHold = false;
    uint32_t audioRecvTotal = 0;
    uint32_t audioSendTotal = 0;
    uint32_t recvBandwidth = 0;
    uint32_t sendBandwidth = 0;
    uint32_t expectedRecvBandwidth = 0;
    uint32_t expectedSendBandwidth = 0;
    uint32_t rxJitter = 0;
    uint32_t txJitter = 0;
    uint32_t txLost = 0;
    uint64_t lostPackets = 0;
    uint64_t recvPackets = 0;
    uint32_t updates = 0;
  };

  // Neither is owned.
  NetworkIndicator(KZMessageProcessor* msgProcessor, IKZServiceListener* listener)
      : _msgProcessor(msgProcessor), _listener(listener) {}
  NetworkIndicator(const NetworkIndicator&) = delete;
  NetworkIndicator& operator=(const NetworkIndicator&) = delete;

  void setCallMode(int32_t mode) { _inputs.callMode = mode; }
  void setOtherParticipants(uint32_t n) { _inputs.otherParticipants = n; }
  void setOnHold(bool onHold) { _inputs.onHold = onHold; }
  void setAudioRecvTotal(uint32_t bitrate) { _inputs.audioRecvTotal = bitrate; }
  void setAudioSendTotal(uint32_t bitrate) { _inputs.audioSendTotal = bitrate; }
  void setRecvBandwidth(uint32_t bitrate) { _inputs.recvBandwidth = bitrate; }
  void setSendBandwidth(uint32_t bitrate) { _inputs.sendBandwidth = bitrate; }
  void setExpectedRecvBandwidth(uint32_t bitrate) { _inputs.expectedRecvBandwidth = bitrate; }
  void setExpectedSendBandwidth(uint32_t bitrate) { _inputs.expectedSendBandwidth = bitrate; }
  // One statistics step of the call.
  void update(uint32_t rxJitter, uint32_t txJitter, uint32_t txLost, uint64_t lostPackets, uint64_t recvPackets) {
    _inputs.rxJitter = rxJitter;
    _inputs.txJitter = txJitter;
    _inputs.txLost = txLost;
    _inputs.lostPackets = lostPackets;
    _inputs.recvPackets = recvPackets;
    ++_inputs.updates;
  }
  const Inputs& inputs() const { return _inputs; }

 private:
  // Not owned; the level report will use them.
  [[maybe_unused]] KZMessageProcessor* _msgProcessor;
  [[maybe_unused]] IKZServiceListener* _listener;
  Inputs _inputs;
};

}  // namespace KZSERVICE
