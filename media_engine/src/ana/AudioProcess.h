#pragma once
// The per-SSRC playout machinery of the adaptive jitter buffer: the packet
// jitter buffer, the decoded PCM buffer, the decoder chosen by payload type
// and the module slots that carry the playout decisions out.
// One per SSRC inside the net adaptor, which hands it packets (putPacket)
// and asks it for one frame per playout pull (getData).
// Used on the getData thread only.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/NoCopy.h"
#include "media_engine/src/ana/Decoder.h"
#include "media_engine/src/ana/JitterBuffer.h"
#include "media_engine/src/ana/LogicController.h"
#include "media_engine/src/ana/MergeHandler.h"
#include "media_engine/src/ana/Modules.h"
#include "media_engine/src/ana/NetAdaptor.h"
#include "media_engine/src/ana/PcmBuffer.h"

struct WavFileIO;

namespace ANA {

class AudioProcess : public KZPLAT::NoCopy {
 public:
  static constexpr uint32_t kPcmLiveCapacity = 240000;
  static constexpr uint32_t kPcmHistoryReserve = 480000;

  // Decisions one getData may take without producing a frame; past it the
  // frame is silence and the decisions are logged.
  static constexpr int32_t kMaxDecisionsPerFrame = 64;
  // Frames of comfort noise in a row after which the adaptor retires the
  // process.
  static constexpr int32_t kRetireCngStreak = 250;

  explicit AudioProcess(uint32_t ssrc);
  // Dump files are opened here when enabled and dumpDir is not empty.
  AudioProcess(uint32_t ssrc, bool actionDump, bool statusDump, const std::string& dumpDir,
               const std::string& dumpName);
  ~AudioProcess();

  // A decoder exists for the payload type (99 Opus, 0 PCMU, 8 PCMA).
  static bool hasDecoderFor(int32_t payloadType);

  // Takes one packet from the adaptor's queue; the first packets of a
  // stream or of a new CSRC run wait until more than 20 ms have come.
  // Packets of a payload type without a decoder are refused (false).
  bool putPacket(const PacketRef& packet);
  // Writes one 20 ms frame (1920 bytes) into the sample, which must have
  // room for it, and fills its PacketParam when it has one.
  void getData(KZPLAT::Sample& frame);
  void applyControl(const ControlParam& control);

  const ProcessStatistics& statistics() const { return _statistics; }
  int32_t cngStreak() const { return _cngStreak; }
  int32_t lastStatus() const { return _lastStatus; }
  bool fresh() const { return _fresh; }
  LogicController& controller() { return _controller; }

  enum DecodeResult { kDecodeGap = 0, kDecodeDone = 1, kDecodeFailed = 2 };
  // Pops the expected packet and decodes it into the PCM buffer; a packet
  // that fails to decode is replaced by one frame of comfort noise. A gap
  // decodes nothing.
  DecodeResult decodeOneFrame();

  // Makes the decoder of the type the current one, with the modules it
  // supplies for the concealment and expand slots, starting from a fresh
  // state. Each type's decoder is made at its first use and kept: a stream
  // whose payload type alternates packet by packet switches between kept
  // decoders, allocating nothing. False (no decoder) for an unknown type.
  bool createDecoder(int32_t decoderType);
  // As createDecoder, and starts afresh the module slots that never come
  // from a decoder (the data dropper and the transition module among them).
  bool createDecoderAndModules(int32_t decoderType);
  // Decoders made since the process was created.
  uint32_t decodersMade() const { return _decodersMade; }

  uint32_t ssrc() const { return _ssrc; }
  uint32_t csrc() const { return _csrc; }
  void setCsrc(uint32_t csrc) { _csrc = csrc; }
  uint64_t frameCounter() const { return _frameCounter; }
  // Called once per output frame; the modules rate-limit by it.
  void countFrame() { ++_frameCounter; }
  JitterBuffer& jitterBuffer() { return _jitterBuffer; }
  PcmBuffer& pcmBuffer() { return _pcm; }
  IDecoder* decoder() { return _decoder; }
  IConcealmentModule* concealmentModule() { return _concealment; }
  IExpandModule* expandModule() { return _expand; }
  ICNGModule* cngModule() { return _cng.get(); }
  IStretchModule* stretchModule() { return _stretch.get(); }
  ICompressModule* compressModule() { return _compress.get(); }
  IDataDropperModule* dataDropperModule() { return _dropper.get(); }
  ITransitionModule* transitionModule() { return _transition.get(); }
  MergeHandler& mergeHandler() { return _mergeHandler; }

 private:
  class StatusDump;

  void processPacket(const PacketRef& packet);
  void consumeOldStream();
  void takeCsrc(uint32_t csrc);
  // A copy (same number and sender stamp) of a packet waiting in the
  // start-up ring or taken among the recent numbers.
  bool isCopy(const PacketParam& param) const;
  void countCsrcDuplicate(const PacketParam& param);
  bool outputFrame(KZPLAT::Sample& frame);
  void logStatusList() const;
  void writeSilence(KZPLAT::Sample& frame, uint32_t csrc);

  uint32_t _ssrc;
  uint32_t _csrc = 0;
  uint64_t _frameCounter = 0;
  JitterBuffer _jitterBuffer;
  RecentSequences _recentSeqs;
  // The numbers whose arrival times reached the delay estimate.
  RecentSequences _timedSeqs;
  PcmBuffer _pcm{kPcmLiveCapacity, kPcmHistoryReserve, PcmBuffer::Overflow::kDropOldest};
  uint64_t _pcmOverflowCounted = 0;
  // Slots filled from the decoders point into them; they are released after
  // them. One per decoder type (Opus, mu-law, A-law).
  static constexpr int kDecoderKinds = 3;
  std::unique_ptr<IDecoder> _decoders[kDecoderKinds];
  IDecoder* _decoder = nullptr;
  uint32_t _decodersMade = 0;
  IConcealmentModule* _concealment = nullptr;
  IExpandModule* _expand = nullptr;
  std::unique_ptr<CNGModule> _cng;
  std::unique_ptr<StretchModule> _stretch;
  std::unique_ptr<CompressModule> _compress;
  std::unique_ptr<DataDropperModule> _dropper;
  std::unique_ptr<TransitionModule> _transition;
  // The generic modules of the concealment and expand slots, made when a
  // decoder has none of its own.
  std::unique_ptr<ConcealmentModule> _genericConcealment;
  std::unique_ptr<ExpandModule> _genericExpand;
  MergeHandler _mergeHandler{_pcm};
  ProcessBufferView _view{_jitterBuffer, _pcm};
  LogicController _controller{_view};

  int32_t _lastStatus = 0;
  int32_t _payloadType = -1;
  bool _fresh = true;
  uint32_t _currentCsrc = 0;
  bool _noCsrc = true;
  // The start-up wait.
  static constexpr int kWaitSlots = 10;
  uint32_t _waitCsrc = 0;
  bool _firstPacket = true;
  bool _waiting = false;
  PacketRef _waitRing[kWaitSlots];
  int _waitCount = 0;

  ProcessStatistics _statistics;
  int32_t _cngStreak = 0;
  int32_t _nonDecodeStreak = 0;

  std::string _dumpDir;
  std::string _dumpName;
  WavFileIO* _actionWav = nullptr;
  std::unique_ptr<StatusDump> _statusDump;

  uint64_t _playClockMs = 0;
  bool _tooMuchBuffer = false;
  uint32_t _lastOutputTimestamp = 0;

  int32_t _statusList[kMaxDecisionsPerFrame] = {};
  int32_t _statusCount = 0;
  std::vector<Segment> _segments;
  int16_t _frame[960] = {};
  int16_t _consumeScratch[IDecoder::kMaxFrameSamples] = {};
};

}  // namespace ANA
