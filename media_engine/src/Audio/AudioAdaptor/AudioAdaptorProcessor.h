#pragma once

// The network-adaptation stage of the audio receive chain: every received
// audio packet goes into the adaptive jitter buffer (ANA), and each playout
// pull takes one mixed 20 ms frame of 48 kHz mono out of it. Around that it
// keeps what the rest of the call asks for: the heard CSRCs and their play
// times (lip sync with video), the active speaker, the playout delay targets
// per participant, and the redundancy requests to the senders.
//
// Threads: onProcessData on the packet path (the nearest threaded stage
// upstream, serialised by the stage's processing lock); outputData on the
// playout thread; getTimeStamp, getAudioCSRC and getAudioWallClocks on the
// video jitter thread; the setters and resetStreamReceived on the session
// thread. The jitter buffer is held by shared reference and replaced under a
// lock, so every call keeps the buffer it started with.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Audio/AudioAdaptor/RedundantProcessor.h"
#include "media_engine/src/Common/TimestampConverter.h"
#include "media_engine/src/ana/AnaLogger.h"
#include "media_engine/src/ana/NetAdaptor.h"

namespace KZAF {

// What the stage tells the receive chain. Called on the packet path.
class AudioAdaptorCallback : public RedundantProcessorCallback {
 public:
  virtual void onPayloadChanged(int32_t payloadType) = 0;
  // 0: nobody is the active speaker any more.
  virtual void onActiveSpeakerChanged(uint32_t csrc) = 0;
  // The first packet since the stage (re)started.
  virtual void onStreamReceived() = 0;
};

// The logger the jitter buffer library writes through: one per process.
// Messages are dropped; a flush request is handed to the engine's shared
// queue, so the playout thread never waits for it.
class StdLogger : public ANA::Logger {
 public:
  static StdLogger& instance();

  void log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void flush() override;

 private:
  StdLogger() = default;
  void flushLog() {}

  struct Entry {
    int level = 0;
    char text[128] = {};
  };
  static constexpr size_t kRingSize = 30;
  Entry _ring[kRingSize];
};

class AudioAdaptorProcessor : public KZME::NoneThreadProcessor {
 public:
  // Participants' delays: CSRCs that differ only in these bits are one.
  static constexpr uint32_t kParticipantMask = ~0x3Fu;
  static constexpr int32_t kMaxVideoDelayMs = 300;
  // SSRCs whose compensation is remembered at once; a peer inventing SSRCs
  // makes the stage forget them all and send each one's values again.
  static constexpr size_t kMaxCompensationEntries = 64;
  // CSRCs kept as heard at once (a conference's talkers); a new one beyond
  // them takes the place of the one heard longest ago.
  static constexpr size_t kMaxHeardCsrcs = 32;
  // A CSRC not heard for this long (ms) no longer gives the video side a
  // clock: its talker left or went quiet.
  static constexpr int64_t kHeardCsrcForgetMs = 2000;

  AudioAdaptorProcessor(int32_t sessionId, bool music, uint8_t option, AudioAdaptorCallback* callback,
                        std::string name);
  ~AudioAdaptorProcessor() override;

  // One received packet (an audio sample). False for a packet that is not
  // audio or has no audio parameters.
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // One 20 ms frame pulled from the jitter buffer and delivered downstream,
  // whose first sample is heard heardAfterMs after it leaves (what the output
  // stage and the device hold ahead of it). False without a jitter buffer.
  bool outputData(uint32_t heardAfterMs = 0);
  // A new jitter buffer; forgets the compensation, the extra delay and the
  // stream-received mark. Called at every start of the chain.
  void resetStreamReceived();

  void send(int32_t extraDelayMs);
  void enableLocalAS(bool on);
  void enableSsrcCheck(bool on);
  void enableTsConvert(bool on);
  void updateParameter(uint32_t mainBw, uint32_t rdtBw, uint32_t max, uint32_t ptime, bool mute, bool music,
                       uint16_t repeatCap, uint8_t option);
  void setVideoDelay(uint32_t csrc, int32_t ms);
  void setLipSyncDelay(uint32_t csrc, int32_t ms);

  std::optional<uint32_t> getAudioCSRC(uint32_t videoCsrc, bool log);
  // The sender's time of the participant's sound heard now, for lip sync:
  // the last frame's start, less what waits after this stage, moved on by
  // the time since (up to that frame's end).
  std::optional<uint32_t> getTimeStamp(uint32_t videoCsrc, bool log);
  std::map<uint32_t, int32_t> getAudioWallClocks();
  KZME::ANAStatistics getStatistics();

  void handleSetRedundantMessagePacketsResponse(uint32_t ssrc, uint8_t num) {
    _redundant.handleSetRedundantMessagePacketsResponse(ssrc, num);
  }

  // For tests.
  std::shared_ptr<ANA::INetAdaptor> adaptorForTest() { return adaptor(); }
  std::optional<uint32_t> activeSpeakerForTest() const { return _activeSpeaker; }
  RedundantProcessor& redundantForTest() { return _redundant; }

 private:
  struct Compensation {
    int32_t comM = -1;
    int32_t comF = 0;
    uint8_t mode = 0;
    uint8_t flag = 0;
    uint32_t time = 0;  // pts of the SSRC's last packet (ms, low 32 bits)
    // The participant the SSRC's last packet came from: a relay forwards
    // every participant's sound under an SSRC of its own, and the delays
    // are kept by participant.
    uint32_t csrc = 0;
  };
  struct Delays {
    int32_t video = 0;
    int32_t lipSync = 0;
  };
  // What the stage reads of a packet's audio parameters before the
  // parameter area becomes the jitter buffer's record.
  struct PacketView {
    int32_t type;
    uint64_t pts;
    uint32_t ssrc;
    uint32_t csrc;
    uint32_t rxTs;
    bool probe;
    int32_t session;
    uint16_t oriSeq;
    uint16_t seq;
    bool speakerMark;
    int32_t flagInt;
    int32_t valueInt;
    int32_t redundancy;
    bool isRdt;
    bool extendedDelay;
  };

  std::shared_ptr<ANA::INetAdaptor> adaptor();
  void trackActiveSpeaker(const PacketView& p);
  void compensate(const PacketView& p, ANA::INetAdaptor* adaptor);
  void updateCsrcSet(uint32_t csrc, bool putFailed);

  KZPLAT::Mutex _adaptorLock;
  std::shared_ptr<ANA::INetAdaptor> _adaptor;

  struct HeardCsrc {
    uint32_t csrc;
    uint64_t heardMs;  // local time of its last accepted packet
  };
  // The CSRCs heard within kHeardCsrcForgetMs at the given time, sorted.
  template <class Fn>
  void forEachHeardCsrc(uint64_t nowMs, Fn fn) const;

  KZPLAT::Mutex _csrcLock;
  std::vector<HeardCsrc> _csrcSet;  // sorted by CSRC; made once at kMaxHeardCsrcs

  std::atomic<bool> _mute{false};
  std::atomic<bool> _music;
  AudioAdaptorCallback* const _callback;
  std::atomic<bool> _streamReceived{false};
  std::optional<uint32_t> _activeSpeaker;
  RedundantProcessor _redundant;
  std::atomic<uint32_t> _packetCount{0};
  uint32_t _outputCount = 0;

  KZPLAT::Mutex _compensationLock;
  std::map<uint32_t, Compensation> _compensation;

  std::atomic<int32_t> _extraDelay{0};

  KZPLAT::Mutex _delaysLock;
  std::map<uint32_t, Delays> _delays;

  std::optional<int32_t> _lastPt;
  KZPLAT::Mutex _tsLock;  // the converter: rate set on the packet path, used on the video thread
  KZME::TimestampConverter _tsConverter;
  std::atomic<bool> _tsConvert{false};
  // The last frame given out: when (ms) and how long until its start is heard.
  std::atomic<uint64_t> _lastOutputMs{0};
  std::atomic<uint32_t> _heardAfterMs{0};
  std::atomic<bool> _localAS{false};
  std::atomic<bool> _ssrcCheck{true};
  const int32_t _sessionId;
  std::atomic<uint64_t> _tsCallCount{0};
  std::atomic<uint64_t> _tsCheckPacketCount{0};
  // Arrival stamps (ms, 32 bits, wrapping) of the last speaker mark and of
  // the last speaker change.
  uint32_t _lastMarkTime = 0;
  bool _markSeen = false;
  uint32_t _lastSpeakerChange = 0;
  std::atomic<uint8_t> _option;
};

}  // namespace KZAF
