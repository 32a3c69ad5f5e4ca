#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "media_engine/include/NetLostPattern.h"
#include "media_engine/include/ValueSummary.h"

namespace KZPLAT {
class Sample;
}

namespace KZME {

class AudioSampleParam;

// Statistics records of the media stages and of the RTP streams, and the
// per-stream aggregates the chains assemble from them.
//
// Every record is a plain value type: no lock, no thread, copied freely.
// A stage updates its own record on its own processing thread; whoever copies
// a record for another thread serialises with the stage (the chains read on
// their own queue or under a lock of their own). Counters start at zero,
// times are milliseconds of KZPLAT::currentTimeMs with 0 meaning "not yet".

// --- Base of every stage record ---------------------------------------------

class ProcessorStatistics {
 public:
  struct ProcessStep {
    uint64_t beginTime = 0;
    uint64_t endTime = 0;
  };
  // One input as the stage that fills the history sees it: its media time
  // (the frame's pts) and the time it arrived at the stage.
  struct InputStep {
    uint64_t mediaTime = 0;
    uint64_t arrivalTime = 0;
  };
  static constexpr uint32_t kProcessHistorySize = 5;
  // A ranked maximum older than this gives way to the second largest step.
  static constexpr uint64_t kMaxIntervalLifeMs = 5000;

  ProcessorStatistics() = default;
  ProcessorStatistics(const ProcessorStatistics&) = default;
  ProcessorStatistics& operator=(const ProcessorStatistics&) = default;
  virtual ~ProcessorStatistics();
  // Writes the base lines to the log (tag "ME", info). Stage records add
  // their header, print-mask test and own lines with the text reports.
  virtual void print() const;
  // JSON text of {sectionName: the base counters}; the histories are left
  // out. Any thread that may read the record.
  std::string toKeyValues(const std::string& sectionName) const;

  // The update operations run on the owning stage's thread and never fail.
  // Stamps startTime at the first input, then counts it.
  void increaseInputCount();
  void increaseOutputCount() { ++outputCount; }
  void increaseProcessCount() { ++processCount; }
  void addProcessTime(uint64_t ms) { totalProcessTime += ms; }
  void markProcessStart();
  // Ends the step begun by markProcessStart: keeps it in the history, ranks
  // it against the two largest steps of the window and returns its duration.
  uint32_t markProcessEnd();

  uint64_t taskQueueLen = 0;
  uint64_t inputCount = 0;
  uint64_t outputCount = 0;
  uint64_t dropCount = 0;
  uint64_t processCount = 0;
  uint64_t totalProcessTime = 0;
  uint64_t startTime = 0;
  uint64_t processBeginTime = 0;
  uint32_t maxProcessInterval = 0;
  uint64_t timeOfMaxProcessInterval = 0;
  uint32_t secondProcessInterval = 0;
  uint64_t timeOfSecondProcessInterval = 0;
  ProcessStep processHistory[kProcessHistorySize] = {};  // oldest first
  uint32_t processHistoryCount = 0;
  // The last five inputs, oldest first; filled by the video codec stages
  // and read by the codec load check of the service.
  InputStep inputHistory[kProcessHistorySize] = {};
  uint32_t inputHistoryCount = 0;
};

// Second base of the video codec records: frames by kind and size.
class FrameStatistics {
 public:
  FrameStatistics() = default;
  FrameStatistics(const FrameStatistics&) = default;
  FrameStatistics& operator=(const FrameStatistics&) = default;
  virtual ~FrameStatistics();

  // Counts a coded frame: by kind when it carries a VideoSampleParam, and
  // always by its payload length. A null sample counts nothing.
  void countFrame(const std::shared_ptr<KZPLAT::Sample>& sample);

  uint64_t idrCount = 0;
  uint64_t p0Count = 0;
  uint64_t p1Count = 0;
  uint64_t p2Count = 0;
  uint64_t maxFrameSize = 0;
  uint64_t totalBytes = 0;
};

// --- Stage records -----------------------------------------------------------

class VideoCaptureStatistics : public ProcessorStatistics {
 public:
  void print() const override;
};
class VideoResampleStatistics : public ProcessorStatistics {
 public:
  void print() const override;
};
class VideoRenderStatistics : public ProcessorStatistics {
 public:
  void print() const override;
};
class AudioCaptureStatistics : public ProcessorStatistics {
 public:
  void print() const override;
};
class AudioPlayStatistics : public ProcessorStatistics {
 public:
  void print() const override;
};

class VideoEncoderStatistics : public ProcessorStatistics, public FrameStatistics {
 public:
  void print() const override;
  uint64_t responderIDRCount = 0;  // key frames produced in answer to requests
  uint64_t responderBackpressure = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t algorithmType = 0;
};

// Filled by the video decoding stage (KZVF::DecoderProcessor): the counters,
// both histories, csrc, size, payload type, key-frame requests, frame kinds
// and the freeze figures; badFrameCount has no producer in that stage.
class VideoDecoderStatistics : public ProcessorStatistics, public FrameStatistics {
 public:
  void print() const override;
  static constexpr uint32_t kFreezeWindow = 30;

  VideoDecoderStatistics();

  // Per decoded output, before it is counted: the first output only stamps
  // lastGoodFrameTS; later ones add the gap since the previous output to
  // the freeze summary and refresh the freeze figures from it.
  void updateFreezeTime();

  uint32_t csrc = 0;
  uint64_t dropCountForIDR = 0;
  uint64_t badFrameCount = 0;
  uint64_t failureFrameCount = 0;
  uint64_t IDRRequestCount = 0;
  uint64_t maxFreezeTime = 0;  // largest gap among the summary's window
  uint32_t freezeStdVar = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t videoType = -1;
  uint64_t lastGoodFrameTS = 0;  // time of the last decoded output
  ValueSummary<unsigned> freezeTimeVector;
  uint32_t averageFreeze = 0;
};

class VideoJitterStatistics : public ProcessorStatistics {
 public:
  void print() const override;
  VideoJitterStatistics();

  // Per output of the jitter buffer: the queue-length summary takes the
  // buffer's current limit as its window, then the length.
  void addQueueLength(uint32_t window, uint32_t length);

  uint64_t releaseJitterSum = 0;
  uint64_t missSyncDuration = 0;
  uint64_t misssSyncTotal = 0;
  uint64_t syncReleaseCount = 0;
  uint32_t forceAudioDelay = 0;
  uint32_t processDelay = 0;
  uint32_t idrAudioDelay = 0;
  ValueSummary<unsigned> queueLengthVector;
  ValueSummary<int> missSyncVector;
  ValueSummary<unsigned> delayVector;
  double averageQueueLength = 0.0;
};

class AudioEnhancementStatistics : public ProcessorStatistics {
 public:
  void print() const override;
  // The text summary of the speaker or the microphone side (the audio send
  // report's micText and spkText). Reads the record without a lock.
  std::string formatSide(bool isSpeaker) const;
  AudioEnhancementStatistics();

  // Counts a microphone (isSpeaker false) or speaker reference buffer and
  // feeds that side's interval summary with the gap between presentation
  // times. A sample without audio parameters is counted only.
  void countInput(const std::shared_ptr<KZPLAT::Sample>& sample, bool isSpeaker);
  void addEnergy(int micEnergyValue, int spkEnergyValue) {
    micEnergy.add(micEnergyValue);
    spkEnergy.add(spkEnergyValue);
  }
  void addInputEnergy(unsigned energy) { inputEnergy.add(energy); }
  // Called on every change of the howling state, including its end. The end
  // report of the first howling stamps firstHowlingTime again; the alarm
  // side reads it as the time the first howling was last reported.
  void countHowling(bool micHowling, bool spkHowling);
  void increaseEchoDetected() { ++numEchoDetected; }
  void markClipping();

  ValueSummary<int> mic;  // ms between consecutive microphone buffers
  ValueSummary<int> spk;  // ms between consecutive speaker reference buffers
  ValueSummary<int> micEnergy;
  ValueSummary<int> spkEnergy;
  ValueSummary<unsigned> inputEnergy;
  uint64_t glitchCount = 0;
  uint64_t speakerInputCount = 0;
  uint64_t microphoneInputCount = 0;
  uint32_t numHowlingsReported = 0;
  uint64_t firstHowlingTime = 0;
  uint32_t numEchoDetected = 0;
  uint64_t lastMicTimestamp = 0;
  uint64_t lastSpeakerTimestamp = 0;
  uint32_t micSampleRate = 0;
  uint32_t speakerSampleRate = 0;
  uint64_t lastClippingTime = 0;
};

class AudioEncoderStatistics : public ProcessorStatistics {
 public:
  void print() const override;
  static constexpr int kRedundancyLevels = 5;

  // Adds the sample's payload length to totalByte.
  void addTotalByte(const std::shared_ptr<KZPLAT::Sample>& sample);
  // A redundancy request of level 0..4 from the far end; others are ignored.
  void increaseRedundantPackageReq(int level);
  // Counts voiced input; logNow writes the count to the log.
  void countInputVad(bool isVad, bool logNow);

  uint64_t totalByte = 0;
  uint64_t sendRedundantPackages = 0;
  uint64_t receivedRedundantPackageReq0 = 0;
  uint64_t receivedRedundantPackageReq1 = 0;
  uint64_t receivedRedundantPackageReq2 = 0;
  uint64_t receivedRedundantPackageReq3 = 0;
  uint64_t receivedRedundantPackageReq4 = 0;
  uint64_t sendResponseCount = 0;
  int32_t audioType = 99;
  uint64_t inputVadCnt = 0;  // input buffers with voice activity
};

// One received SSRC of the audio decode stage.
class AudioDecoderProcChainStatistics : public ProcessorStatistics {
 public:
  uint32_t ssrc = 0;
  uint32_t csrc = 0;
  uint32_t payloadType = 99;  // `type` of the last decoded sample
  uint32_t sampleRate = 0;
  // Answer of the decoder's optional statistics query; 0 until it answers.
  uint32_t decodeInfo0 = 0;
  uint32_t decodeInfo1 = 0;
  uint32_t decodeInfo2 = 0;
};

// One received SSRC of the audio jitter buffer, copied by the audio adaptor
// stage from the buffer's per-stream status (ANA::ProcessStatistics). Fields
// without a note carry the buffer's field of the same name; csrc stays 0.
class AudioFlowControlProcChainStatistics : public ProcessorStatistics {
 public:
  uint32_t ssrc = 0;
  uint32_t csrc = 0;
  uint64_t decodedSamples = 0;
  uint64_t stretchAmount = 0;   // stretchedSamples
  uint64_t compressAmount = 0;  // compressedSamples
  uint64_t concealedSamples = 0;
  uint64_t expandedSamples = 0;
  uint64_t cngSamples = 0;
  uint64_t dropAmount = 0;  // droppedSamples
  uint64_t sizeSum = 0;
  uint64_t packets = 0;
  uint64_t jitterSum = 0;       // targetSum: the estimator's target, ms per frame
  uint64_t delaySum = 0;        // levelSum: the buffer level, ms per frame
  uint64_t delayCount = 0;      // getDataCalls: measurements summed in jitterSum and delaySum
  uint64_t probeCount = 0;      // probePackets
  uint64_t redundantCount = 0;  // rdtPackets
  uint64_t rdtStored = 0;
  uint64_t csrcDuplicates = 0;
  // Delays in ms, signed as the report fields they feed.
  int32_t ex = 0;    // the stage's extra delay
  int32_t vex = 0;   // the participant's video delay
  int32_t lipS = 0;  // the participant's lip-sync delay
  int32_t fixD = 0;  // comF: delay compensation last applied by the buffer
  int32_t merD = 0;  // comM: minimum target delay last applied by the buffer
};

class AudioDecoderStatistics : public ProcessorStatistics {
 public:
  void print() const override;
  static constexpr uint8_t kRedundancyLevels = 5;
  // SSRCs with an entry at once, as many as the decode stage keeps decoders
  // for: a peer inventing SSRCs cannot grow the record past it.
  static constexpr size_t kMaxChainEntries = 32;

  // Counts one input on the entry of the parameters' SSRC (appended at its
  // first appearance; past kMaxChainEntries the entry counted least recently
  // gives way) and refreshes the entry's identity and format. Constant time
  // for a known SSRC.
  void countChainInput(const AudioSampleParam& param);
  // Stores the decoder's three figures on the entry of `ssrc`, if there is one.
  void setDecoderValues(uint32_t ssrc, uint32_t a, uint32_t b, uint32_t c);
  // A redundancy request of level 0..4 sent to the far end; others are ignored.
  void increaseRedundantPackageReq(uint8_t level);

  // Arrival order, at most kMaxChainEntries; change it only through the
  // operations above (they keep an index into it).
  std::vector<AudioDecoderProcChainStatistics> chainStatistics;
  uint64_t totalSize = 0;
  uint64_t failNum = 0;
  uint64_t outNum = 0;
  uint64_t lostNum = 0;
  uint64_t sentRedundantPackageReq0 = 0;
  uint64_t sentRedundantPackageReq1 = 0;
  uint64_t sentRedundantPackageReq2 = 0;
  uint64_t sentRedundantPackageReq3 = 0;
  uint64_t sentRedundantPackageReq4 = 0;
  uint64_t rdtNum = 0;  // redundant packets received

 private:
  AudioDecoderProcChainStatistics* chainEntry(uint32_t ssrc);
  void evictLeastRecentEntry();

  std::unordered_map<uint32_t, size_t> _chainIndex;  // ssrc -> position in chainStatistics
  std::vector<uint64_t> _chainLastUse;               // beside chainStatistics: input stamp
  uint64_t _chainInputs = 0;
};

// The audio network adaptor (audio jitter buffer).
class ANAStatistics : public ProcessorStatistics {
 public:
  void print() const override;
  std::vector<AudioFlowControlProcChainStatistics> flowControl;  // one per received SSRC
};

class AudioOutputStatistics : public ProcessorStatistics {
 public:
  void print() const override;
  AudioOutputStatistics();

  void addOutputEnergy(unsigned energy) { outputEnergy.add(energy); }

  ValueSummary<unsigned> outputEnergy;
  uint64_t totalDelayTime = 0;
  uint64_t totalDelayClcNum = 0;  // measurements summed in totalDelayTime
};

// One RTP stream, sent (s_ fields) or received (r_ fields). The RTP paths
// and the RTCP session fill it directly.
class RTPStreamStatistics : public ProcessorStatistics {
 public:
  void print() const override;
  bool isSender = false;
  std::string cname = "unknown";
  uint32_t ssrc = 0;
  uint32_t csrc = 0;
  uint64_t s_bytes = 0;
  uint64_t s_packets = 0;
  uint64_t s_bytesProbe = 0;
  uint64_t s_packetsProbe = 0;
  uint64_t s_retrans_bytes = 0;
  uint64_t s_retrans_packets = 0;
  uint32_t s_rtpTimestamp = 0;
  uint64_t s_ntpTimestamp = 0;
  // Sent streams: the RTP clock in kHz. With it the RTCP session moves the
  // sender report's two times (taken together when the statistics were
  // read) to the moment the report is written to the socket; 0 sends them
  // as they were taken.
  uint32_t s_rtpClockKhz = 0;
  uint32_t s_roundTripTime = 0;
  uint64_t s_totalDelay = 0;
  uint64_t s_totalFrameNum = 0;
  uint64_t s_totalSendFailNum = 0;
  uint64_t s_totalDropAsIdr = 0;
  uint64_t s_totalDropAsDelay = 0;
  // Sent streams: the running total of FEC bytes sent, filled by the video
  // send sub-chain from its chain's FEC stage (0 without one) and, on the
  // private path, by the network processor's statistics.
  uint64_t s_fecBytes = 0;
  // Sent streams: the last byte of the sender's send status, filled by the
  // video send sub-chain.
  bool s_senderStatus = false;
  uint64_t r_bytes = 0;
  uint64_t r_packets = 0;
  uint64_t r_bytesProbe = 0;
  uint64_t r_packetsProbe = 0;
  // Probe bandwidth measured on the received stream, bit/s: the network
  // processor's statistics fill it on the private path; on the RTP path the
  // receive chains (audio and video) copy the receive status's
  // probeBandwidth.
  uint64_t r_packetsExtra = 0;
  uint64_t r_payloadtype = 126;
  uint32_t r_primarylen = 0;
  uint32_t r_blocknum = 0;
  uint32_t r_ptime = 0;
  int16_t r_repeats = 0;
  uint64_t r_lostPackets = 0;
  uint64_t r_totalRetrans = 0;
  uint64_t r_totalRetransBytes = 0;
  uint64_t r_totalPr0 = 0;
  uint32_t r_fractionLost = 0;
  uint32_t r_jitter = 0;
  uint32_t r_maxSeq = 0;
  uint64_t r_ntpTimestamp = 0;
  uint32_t r_lastFirSeq = 0;
  // Queueing delay of the received packets, ms, summed, and the number of
  // samples summed in it. On the RTP path the receive stage's per-SSRC status
  // fills them (the receive chains copy it); on the private path the network
  // processor's statistics copy the transport's jitter accumulator and its
  // sample count. The ordinary-mode bandwidth adaptation reads them as its
  // queueing delay.
  uint64_t r_totalQueueTime = 0;
  uint64_t r_totalQueueCount = 0;
  uint64_t r_queueFigure = 0;
  uint64_t r_fecPkgNum = 0;
  uint64_t r_fecPkgLostNum = 0;
  uint64_t r_fecClcNum = 0;
  uint64_t r_fecRdtNum = 0;
  uint64_t r_fecLeftLost = 0;
  // Bytes received: on the private path the FEC bytes of the transport (the
  // network processor's statistics); on the RTP path the receive chains
  // (audio and video) copy the receive status's processorBytesReceived.
  uint64_t r_fecExtra = 0;
  uint64_t r_networkTotalLost = 0;
  uint64_t r_networkPr0Lost = 0;
  uint64_t r_logicTotalLost = 0;
  uint64_t r_logicPr0Lost = 0;
  uint64_t r_lostCausedIDRNumber = 0;
  uint64_t r_timeoutNumber = 0;
  uint64_t r_repeatPkgNumber = 0;
  uint32_t r_firstValidateOutputInterval = 0;
  NetLostPattern downLinkePattern;
  NetLostPattern uplinkPattern;
  uint64_t r_netDuplicated = 0;
  uint64_t r_netMissOrder = 0;
  uint64_t r_uplinkTotalLost = 0;
  uint64_t r_uplinkTotalPkg = 0;
  uint64_t r_dropFrameAsIdr = 0;
  uint64_t r_dropFrameAsLost = 0;
  uint64_t r_dropFrameAsDep = 0;
  uint64_t r_dropFrameAsTimeout = 0;
  uint64_t r_retransReqNum = 0;
  uint64_t r_retransPktNum = 0;
  uint64_t r_retransWorkNum = 0;
  // Frame delay summary of the receive session and its companions.
  uint32_t r_delayMin = 0;
  uint32_t r_delayMax = 0;
  uint32_t r_delayAverage = 0;
  uint32_t r_delayStdVar = 0;
  uint32_t r_frameFigure = 0;
  bool r_flag0 = false;
  bool r_flag1 = false;
};

// --- Per-stream aggregates: whole copies of the stage records of one SSRC --
// Value types held in maps by SSRC; never deleted through a base pointer.

class AudioRxStreamStatistics final {
 public:
  // Prints the RTP, decoder, ANA and output records, then the glitch count.
  virtual void print() const;

  RTPStreamStatistics rtp;
  AudioDecoderStatistics decoder;
  ANAStatistics flowControl;
  AudioOutputStatistics output;
  AudioPlayStatistics play;
  uint64_t glitchCount = 0;
};

class AudioTxStreamStatistics final {
 public:
  // Prints the enhancement, encoder and RTP records.
  virtual void print() const;

  AudioCaptureStatistics capture;
  AudioEnhancementStatistics ec;
  AudioEncoderStatistics encoder;
  RTPStreamStatistics rtp;
};

class VideoRxStreamStatistics final {
 public:
  virtual void print() const;

  RTPStreamStatistics rtp;
  VideoDecoderStatistics decoder;
  VideoJitterStatistics jitter;
  VideoRenderStatistics render;
};

class VideoTxStreamStatistics final {
 public:
  virtual void print() const;

  VideoCaptureStatistics capture;
  VideoResampleStatistics resample;
  VideoEncoderStatistics encoder;
  RTPStreamStatistics rtp;
  uint64_t checkCount = 0;  // the statistics collector's alarm checks of this stream
  // The stream's configured total bitrate (sum of its layers), bits per
  // second; filled by the video send sub-chain.
  uint32_t configuredBitrate = 0;
};

}  // namespace KZME
