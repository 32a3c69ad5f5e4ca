#pragma once

// The call's bandwidth manager: divides each direction's link bandwidth
// between the sessions' audio and the video, turns the two bandwidth
// calculators' reports into video bitrates, FEC counts and expected
// bitrates, and runs the per-interval statistics step. One per call, owned
// by the AV session manager; every operation, its two delayed-change timers
// included, runs on "KZSRV_PROC".

#include <cstdint>
#include <map>
#include <memory>

#include "dba/include/IBwCalculator.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/AudioBandwidthManager.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/common/ParticipantInfo.h"
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {

class KZMessageProcessor;

// The statistics sample of one step, built by the AV session manager.
struct BandwidthStatistics {
  uint64_t audioRxBytes = 0;  // cumulative
  uint64_t audioRxLost = 0;
  uint64_t audioRxPackets = 0;
  uint64_t videoRxLost = 0;     // cumulative
  uint64_t videoRxPackets = 0;  // cumulative
  uint64_t qt = 0;              // the adaptation's delay figure, ms
  uint32_t downLinkProtectCeilingRate = 0;  // bit/s
  uint32_t upLinkProtectCeilingRate = 0;    // bit/s
  uint32_t crtt = 0;         // long-run round-trip level, ms (0 until learned)
  uint32_t rtt = 0;          // latest mean round trip of the send streams' receiver reports, ms
  uint32_t audioTxLoss = 0;  // percent
  uint32_t videoTxLoss = 0;  // percent
  uint32_t txJitter = 0;
  uint32_t videoRxFigure1 = 0;
  uint32_t videoRxFigure2 = 0;
  uint32_t videoRxFigure3 = 0;
};

// One direction's calculator input and its expected-bitrate bookkeeping.
struct BwcChannel {
  uint32_t bitrate = 0;      // kbit/s; 0: nothing fed yet
  uint32_t rateValue = 0;    // 0: the same as bitrate
  uint32_t e = 0;
  double loss = 0;           // fraction
  uint32_t expectedRate = 0;  // bit/s
  uint32_t minBitrate = 182272;  // bit/s
  uint32_t rtt = 0;
  uint32_t ceilingRate = 0;  // bit/s: bound of the expected bitrate
  uint32_t f1 = 0;
  uint32_t f2 = 0;
  uint32_t f3 = 0;  // the delay deviation ("stdDelay")
  int32_t effectiveBitrate = 0;  // kbit/s, the calculator's last report
  int32_t fecNum = 0;            // the calculator's last report
  uint32_t notifiedExpected = 0;
  uint32_t notifiedMin = 0;
  // The layout's own wish (bit/s, before the audio is added) and the audio
  // the expectation was last worked out with; wanted is false until the
  // layout has told one.
  bool wanted = false;
  uint32_t wantedMax = 0;
  uint32_t wantedMin = 0;
  uint32_t wantedAudio = 0;
  bool armed = true;  // no link bandwidth has reached the calculator yet
  std::unique_ptr<DBA::IBwCalculator> calculator;

  // Nothing while bitrate is 0; otherwise disarms and updates the calculator.
  void feed();
};

// Runs on "KZSRV_PROC", inside the manager operation that causes it.
class IBandwidthManagerCallback {
 public:
  virtual ~IBandwidthManagerCallback() = default;
  virtual void onSendBandwidthChanged(uint32_t bitrate) = 0;  // video send bitrate
  virtual void onRecvBandwidthChanged(uint32_t bitrate) = 0;  // video receive bitrate
  virtual void onAudioSendFiguresChanged(int32_t session, const AudioSendParamEx* param) = 0;
  virtual void onAudioRecvFiguresChanged(int32_t session, const AudioRecvParamEx* param) = 0;
  virtual void onFecSendParam(int32_t channel, uint16_t fecNum, int32_t reserved) = 0;
  virtual void onExpectedBitrateChanged(int32_t channel, uint32_t expected, uint32_t expectedMin) = 0;
  // direction 0 send, 1 receive: what is left for video after audio.
  virtual void onVideoBandwidthChanged(int32_t direction, uint32_t bitrate) = 0;
};

class BandwidthManager : public AudioBandwidthManagerCallback, public DBA::IBWCCallback, public KZPLAT::NoCopy {
 public:
  // callback is required; processor and callback are not owned and outlive
  // the manager. Creates the audio managers of sessions 0 and 1 and both
  // calculators.
  BandwidthManager(KZMessageProcessor* processor, IBandwidthManagerCallback* callback);
  // Drops its timers and queued tasks before the audio managers and the
  // calculators go.
  ~BandwidthManager() override;

  void addAudioSession(const SessionMuteState& session);
  void removeAudioSession(int32_t session);
  // send true: the uplink flag, else the downlink flag.
  void setSessionFlag(int32_t session, bool send, bool counted);
  void setAudioMode(bool on);

  void onUplinkBandwidthChanged(uint32_t bitrate);
  void onDownlinkBandwidthChanged(uint32_t bitrate);
  void setUplinkExpectedBitrate(uint32_t bitrate);
  void setDownlinkExpectedBitrate(uint32_t maximum, uint32_t minimum);

  void onStatistics(const BandwidthStatistics& sample);
  void updateAudioSendParam(int32_t session, AudioSendParamEx& param);
  void updateAudioRecvParam(int32_t session, AudioRecvParamEx& param);
  void updateAudioEPMap(int32_t session, const ParticipantMap& map);

  // 0 for a session without an audio manager.
  uint32_t getAudioSendCodecBitrate(int32_t session) const;
  uint32_t getAudioSendPayloadBitrate(int32_t session) const;
  uint32_t getAudioSendBandwidth(int32_t session) const;  // 0 unless send-flagged
  uint32_t getAudioRecvCodecBitrate(int32_t session) const;
  uint32_t getAudioRecvPayloadBitrate(int32_t session) const;
  uint32_t getAudioRecvBandwidth(int32_t session) const;  // 0 unless receive-flagged

  // Read-only views for the owner's diagnostics and for tests.
  const BwcChannel& channel(int index) const { return _bwc[index]; }
  uint64_t smoothedRecvRate() const { return _smoothedRate; }
  uint16_t audioRepeats() const { return _repeatLevel; }
  AudioBandwidthManager* audioManager(int32_t session) const;

  // The video bitrate the encoder or decoder gets for an effective bandwidth.
  static uint32_t videoBitrateOfEffect(uint32_t effect);

  // AudioBandwidthManagerCallback
  void onAudioSendBandwidthChanged(int32_t session) override;
  void onAudioRecvBandwidthChanged(int32_t session) override;
  void onAudioSendParamChanged(int32_t session, const AudioSendParamEx* param) override;
  void onAudioRecvParamChanged(int32_t session, const AudioRecvParamEx* param) override;
  // DBA::IBWCCallback
  void onBwcStatistics(int32_t index, int32_t fecNum, int32_t bitrate) override;

 private:
  void redistributeUplink(uint32_t bandwidth);
  void redistributeDownlink(uint32_t bandwidth);
  void updateAudioRecvRate(uint64_t bytes, double lossRatio);
  void updateAudioRepeats(uint32_t bandwidth, uint16_t lossPercent);
  uint16_t decideAudioRepeats(uint16_t lossPercent);
  void setVideoEffect(int direction, uint32_t effect);
  void applyVideoEffect(int direction, uint32_t effect);
  void changeVideoUplinkBitrate(uint32_t effect);
  void changeVideoDownlinkBitrate(uint32_t effect);
  void updateExpectedBitrate(int index);
  uint32_t flaggedAudioSum(bool send) const;
  // The receive audio as the downlink split grants it.
  uint32_t grantedRecvAudio() const;
  void applyDownlinkExpectation(uint32_t audio);
  void cancelTimer(KZPLAT::WorkQueue::TimerId* id);

  std::map<int32_t, std::unique_ptr<AudioBandwidthManager>> _audioManagers;
  uint64_t _lastUplinkChange = 0;
  uint64_t _lastDownlinkChange = 0;
  KZPLAT::WorkQueue::TimerId _uplinkTimer = 0;
  KZPLAT::WorkQueue::TimerId _downlinkTimer = 0;
  KZMessageProcessor* _processor;
  IBandwidthManagerCallback* _callback;
  uint32_t _downlinkVideoEffect = 0;
  uint32_t _uplinkVideoEffect = 0;
  uint32_t _downlinkBandwidth = 0;
  uint32_t _uplinkBandwidth = 0;
  uint16_t _repeatLevel = 0;
  uint16_t _lossWindow[6] = {0, 0, 0, 0, 0, 0};
  std::map<int32_t, bool> _sendFlags;
  std::map<int32_t, bool> _recvFlags;
  uint64_t _lastRxBytes = 0;
  uint64_t _smoothedRate = 0;
  uint64_t _lastRxTime = 0;
  BandwidthStatistics _lastSample;
  BwcChannel _bwc[2];
  bool _audioMode = false;
};

}  // namespace KZSERVICE
