#pragma once

#include <cstdint>
#include <string>

#include "kzplat/src/WorkQueue.h"

namespace KZSERVICE {

class IKZServiceListener;
class KZMessageProcessor;

// The call's network quality level for the host, 1 (worst) to 4 (best),
// reported to the service listener's onNetworkIndicatorLevel on every
// change. Two modes, chosen at construction from the setting
// "enableNetIndictorMode" (statistics mode when absent): the statistics mode
// grades jitter and packet loss on every statistics cycle; the bandwidth
// mode grades the actual bandwidths against the expected ones on every
// bandwidth change.
//
// Created and destroyed by the call's AV session manager on "KZSRV_PROC";
// every operation and the 30 s timer run there, so there is no lock.
class NetworkIndicator {
 public:
  // What the call last handed over, under the manager's names (a view for
  // the manager's tests).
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

  // Neither is owned; msgProcessor must outlive the indicator and runs its
  // one-shot 30 s timer; listener may be null (the level is then only kept).
  NetworkIndicator(KZMessageProcessor* msgProcessor, IKZServiceListener* listener);
  // Cancels the 30 s timer when it has not fired.
  ~NetworkIndicator();
  NetworkIndicator(const NetworkIndicator&) = delete;
  NetworkIndicator& operator=(const NetworkIndicator&) = delete;

  // The timer task: the first 30 seconds of the call are over.
  void meeting30sCheck();

  // Each stores its value and recomputes the bandwidth-mode level.
  void setCallMode(int32_t mode);
  void setAudioActualUpLinkBw(uint32_t bw);
  void setAudioActualDownLinkBw(uint32_t bw);
  void setVideoActualUpLinkBw(uint32_t bw);
  void setVideoActualDownLinkBw(uint32_t bw);
  void setVideoExpectedUpLinkBw(uint32_t bw);
  void setVideoExpectedDownLinkBw(uint32_t bw);
  void setOnholdModel(uint8_t onhold);
  // The other endpoints of the call; stored only.
  void setParticipants(uint32_t count);
  // One statistics cycle: jitters as the call's statistics give them, tx loss
  // in percent, and the cumulative received-side lost and received packets.
  void updateNetworkStatistics(uint32_t rxJitter, uint32_t txJitter, uint32_t txLost, uint64_t lostPackets,
                               uint64_t recvPackets);

  int32_t level() const { return _level; }
  uint8_t networkMode() const { return _networkMode; }
  bool inFirst30Seconds() const { return _first30s; }
  // The expected audio down-link for the current participant count.
  uint32_t audioExpectedDownLinkBw() const;
  // The ten-line text the bandwidth mode logs with every computation.
  std::string dump() const;
  Inputs inputs() const;

 private:
  void computeLevel();
  // Stores a new level, logs it and tells the listener; false when unchanged.
  bool reportLevel(int32_t level);

  KZMessageProcessor* _msgProcessor;  // not owned
  IKZServiceListener* _listener;      // not owned, may be null
  int32_t _level = 0;
  uint32_t _participants = 0;
  uint32_t _audioActualUpLinkBw = 70400;
  uint32_t _audioActualDownLinkBw = 82400;
  uint32_t _audioExpectedUpLinkBw = 70000;
  uint32_t _audioExpectedDownLinkBase = 58000;
  uint32_t _videoActualUpLinkBw = 1;
  uint32_t _videoActualDownLinkBw = 1;
  uint32_t _videoExpectedUpLinkBw = 1;
  uint32_t _videoExpectedDownLinkBw = 1;
  uint8_t _onholdmodel = 0;
  KZPLAT::WorkQueue::TimerId _timerId{};
  bool _first30s = true;
  uint64_t _prevLost = 0;
  uint64_t _prevReceived = 0;
  uint8_t _networkMode = 1;
  int32_t _callMode = 0;
  // The last statistics cycle as handed over, for the test view.
  Inputs _lastStatistics;
};

}  // namespace KZSERVICE
