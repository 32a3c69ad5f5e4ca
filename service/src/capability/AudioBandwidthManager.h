#pragma once

// Turns the bandwidth that adaptation gives one media session's audio into
// audio send and receive parameters (encoder bitrate, redundancy, packet
// time, whole-packet repetition), answers how much bandwidth the session's
// audio takes each way, and follows the peer's SFR figure and audio
// redundancy requests. Created, used and destroyed on "KZSRV_PROC".

#include <cstdint>

#include "kzplat/src/Event.h"
#include "kzplat/src/EvtArgument.h"
#include "kzplat/src/NoCopy.h"
#include "service/src/common/ParticipantInfo.h"
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {

class KZMessageProcessor;

// Runs on "KZSRV_PROC", inside the manager operation that causes it. The
// parameter records stay the manager's.
class AudioBandwidthManagerCallback {
 public:
  virtual ~AudioBandwidthManagerCallback() = default;
  virtual void onAudioSendBandwidthChanged(int32_t session) = 0;
  virtual void onAudioRecvBandwidthChanged(int32_t session) = 0;
  virtual void onAudioSendParamChanged(int32_t session, const AudioSendParamEx* param) = 0;
  virtual void onAudioRecvParamChanged(int32_t session, const AudioRecvParamEx* param) = 0;
};

class AudioBandwidthManager : public KZPLAT::NoCopy {
 public:
  // type 1 (content) puts both directions into music mode. Subscribes to
  // "kMsgSFRReceived" and "kMsgSendARR". processor and callback are not
  // owned and outlive the manager.
  AudioBandwidthManager(int32_t session, int32_t type, KZMessageProcessor* processor,
                        AudioBandwidthManagerCallback* callback);
  // Unsubscribes and drops its queued tasks.
  ~AudioBandwidthManager();

  void updateUplinkeBandwidthFromDBA(uint32_t bandwidth);
  void updateDownlinkBandwidthFromDBA(uint32_t bandwidth);
  void updateUplinkeRepeats(uint32_t bandwidth, uint16_t number);
  // true selects the larger per-packet overhead.
  void setAudioMode(bool on);
  void setMaxAudioNum(uint32_t num);

  uint32_t getSendAudioBandwidth() const;
  // Logs the figure.
  uint32_t getRecvAudioBandwidth() const;
  uint32_t getRecvEncBitrate() const;
  uint32_t getSendEncBitrate() const;
  uint32_t getSendRedundantPayload() const;
  uint32_t getRecvRedundantPayload() const;

  // The chain's record takes the bandwidth decision (the send record also
  // the repeat block, all but its secondary switch); the manager then adopts
  // the whole record.
  void mergeRecvParam(AudioRecvParamEx& param);
  void mergeSendParam(AudioSendParamEx& param);
  void setEPMap(const ParticipantMap& map);

  const AudioSendParamEx& sendParam() const { return _sendParam; }
  const AudioRecvParamEx& recvParam() const { return _recvParam; }
  const ParticipantMap& epMap() const { return _epMap; }
  // N: the received audio streams counted from the endpoint map.
  uint32_t recvStreamCount() const;
  // The endpoint map's unmuted speakers, not held to the maximum N counts.
  uint32_t unmutedStreamCount() const;

  // One choice of the uplink or downlink table.
  struct Choice {
    uint32_t enc;
    uint32_t red;
    uint32_t maxRedundant;
    uint32_t ptime;
    bool redundancyOn;
  };
  Choice uplinkChoice(uint32_t bandwidth, bool music) const;
  Choice downlinkChoice(uint32_t bandwidth, uint32_t streams, bool music) const;

 private:
  void onSFRReceived(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void onSendARR(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void storeSendChoice(const Choice& choice, uint32_t allowed, uint16_t repeatNum);
  // The downlink table's choice, speech held to the redundancy levels at
  // which every unmuted speaker's stream with its copies and packet overhead
  // takes at most a third of the link.
  Choice recvChoice(uint32_t bandwidth) const;

  KZMessageProcessor* _processor;
  AudioBandwidthManagerCallback* _callback;
  // The redundancy levels the receivers last asked for (0: none).
  uint32_t _sfrCount = 0;
  AudioSendParamEx _sendParam;
  uint32_t _arrNum = 1;
  uint32_t _arrRepeat = 0;
  AudioRecvParamEx _recvParam;
  ParticipantMap _epMap;
  uint32_t _defaultEncBitrate = 24000;
  bool _uplinkMusicMode = false;
  bool _downlinkMusicMode = false;
  uint32_t _maxAudioNum = 3;
  bool _lowBwMode = false;
  int32_t _session;
  int32_t _type;
  bool _audioMode = false;
  uint32_t _overhead = 22400;
};

}  // namespace KZSERVICE
