#pragma once
// The entry point of the adaptive jitter buffer: one adaptor per received
// audio stream group. Packets go in on the network thread (putData); the
// playout thread pulls one 20 ms frame of 48 kHz mono 16-bit PCM at a time
// (getData), decoded, concealed, time-stretched and mixed over every SSRC.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"
#include "media_engine/src/ana/AnaLogger.h"
#include "media_engine/src/ana/PacketPreProcessor.h"
#include "media_engine/src/ana/PacketQueue.h"

struct WavFileIO;

namespace KZPLAT {
class Sample;
}

namespace ANA {

class AudioProcess;
class PacketParam;

// Three 32-bit words as the configuration record's head holds them.
struct ControlParam {
  int32_t comM = 0;  // minimum target delay, ms
  int32_t comF = 0;  // delay compensation added to the target, ms
  uint8_t mode = 0;  // 0 or 1: decision variant and margins
  uint8_t flag = 0;  // non-zero: +30 ms on the target, proportional margins
  uint8_t reserved[2] = {0, 0};
};

struct NetAdaptorParam {
  int32_t comM = 0;
  int32_t comF = 0;
  uint8_t mode = 0;
  uint8_t flag = 0;
  uint8_t reserved[2] = {0, 0};
  // Becomes the process-wide ANA logger; the caller keeps it alive while
  // any adaptor exists.
  Logger* logger = nullptr;
  bool actionDump = false;  // per-stream action WAV files
  bool statusDump = false;  // per-stream status text files
  bool outDump = false;     // WAV file of the mixed output
  std::string dumpDir;
  std::string dumpName = "ana_status";

  ControlParam controlParam() const {
    ControlParam c;
    c.comM = comM;
    c.comF = comF;
    c.mode = mode;
    c.flag = flag;
    return c;
  }
};

// Per-stream statistics, counted from the creation of the stream's process.
// Filled by the stream's audio process on the getData thread and published
// once per frame.
struct ProcessStatistics {
  uint32_t ssrc = 0;
  uint64_t decodedSamples = 0;     // samples played of each segment type
  uint64_t stretchedSamples = 0;
  uint64_t compressedSamples = 0;
  uint64_t concealedSamples = 0;
  uint64_t expandedSamples = 0;
  uint64_t cngSamples = 0;
  uint64_t mergedSamples = 0;      // the cross-fades from an expansion into the next packet
  uint64_t droppedSamples = 0;     // reported by the data dropper and by the PCM buffer's cap
  uint64_t sizeSum = 0;            // sum of the packets' size field
  uint64_t packets = 0;            // packets handed to the stream
  uint64_t getDataCalls = 0;       // frames requested from the stream
  uint64_t targetSum = 0;          // estimator target (ms), once per frame
  uint64_t levelSum = 0;           // buffer level (ms), once per frame
  uint64_t probePackets = 0;
  uint64_t rdtPackets = 0;
  uint64_t rdtStored = 0;          // the jitter buffer's redundant copies, after every frame
  uint64_t csrcDuplicates = 0;     // copies of packets already taken, refused under another CSRC
  int32_t comF = 0;                // control parameters last applied
  int32_t comM = 0;
};

class INetAdaptor : public KZPLAT::NoCopy {
 public:
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr uint32_t kFrameSamples = 960;
  static constexpr uint32_t kFrameBytes = 1920;

  virtual ~INetAdaptor() = default;
  // Network receive thread (one producer). The sample must hold a
  // PacketParam. False when the packet queue is full: the packet is lost.
  virtual bool putData(const std::shared_ptr<KZPLAT::Sample>& packet) = 0;
  // Playout thread (one consumer). The frame sample needs room for
  // getFrameBytes() bytes; its PacketParam, when it has one, receives csrc,
  // timestamp, netRecvTimestamp and seq. False only for a frame sample too
  // small to hold a frame.
  virtual bool getData(KZPLAT::Sample& frame) = 0;
  // Any thread: a copy of the list published at the last getData.
  virtual std::vector<ProcessStatistics> getStatistics() = 0;
  // Any thread: the play timestamp last published for the CSRC; absent when
  // the CSRC is unknown or its value is 0.
  virtual std::optional<uint32_t> getPlayTimestamp(uint32_t csrc) = 0;
  virtual uint32_t getSampleRate() = 0;
  virtual uint32_t getFrameBytes() = 0;
  // Any thread: applied to the SSRC's stream at the next getData.
  virtual void updateContorlParam(uint32_t ssrc, const ControlParam& param) = 0;
};

// Sets the process-wide logger from the record; null when memory is
// exhausted.
std::unique_ptr<INetAdaptor> createNetAdaptor(const NetAdaptorParam& param);

class NetAdaptor : public INetAdaptor {
 public:
  // Streams kept at once: a peer inventing SSRCs cannot grow the map past
  // this; packets of a further SSRC are dropped until one retires.
  static constexpr size_t kMaxProcesses = 64;

  explicit NetAdaptor(const NetAdaptorParam& param);
  ~NetAdaptor() override;

  bool putData(const std::shared_ptr<KZPLAT::Sample>& packet) override;
  bool getData(KZPLAT::Sample& frame) override;
  std::vector<ProcessStatistics> getStatistics() override;
  std::optional<uint32_t> getPlayTimestamp(uint32_t csrc) override;
  uint32_t getSampleRate() override { return kSampleRate; }
  uint32_t getFrameBytes() override { return kFrameBytes; }
  void updateContorlParam(uint32_t ssrc, const ControlParam& param) override;

  // Packets refused before reaching a stream: payload types without a
  // decoder, and new SSRCs past kMaxProcesses. Any thread.
  uint64_t refusedPackets() const { return _refusedPackets.load(std::memory_order_relaxed); }
  size_t processCount() const { return _processes.size(); }  // getData thread

 private:
  struct CsrcEntry {
    uint32_t csrc;
    uint32_t timestamp;
  };

  void retireIdleProcesses();
  void publishStatistics();
  void drainPackets();
  void applyPendingControl();
  void noteCsrc(const PacketParam* param);
  void writeOutDump(const uint8_t* pcm);

  NetAdaptorParam _param;
  std::map<uint32_t, std::unique_ptr<AudioProcess>> _processes;
  PacketQueue _queue;

  KZPLAT::Mutex _statisticsMutex;
  std::vector<ProcessStatistics> _statistics;
  // Built outside the lock and swapped in: both keep their capacity.
  std::vector<ProcessStatistics> _statisticsBuild;

  KZPLAT::Mutex _csrcMutex;
  std::vector<CsrcEntry> _csrcMap;  // sorted by csrc; keeps its capacity when cleared

  KZPLAT::Mutex _controlMutex;
  std::map<uint32_t, ControlParam> _pendingControl;
  std::map<uint32_t, ControlParam> _takenControl;

  // putData and process retirement both use the pre-processor.
  KZPLAT::Mutex _preMutex;
  PacketPreProcessor _pre;

  WavFileIO* _outWav = nullptr;
  uint64_t _frameCounter = 0;
  std::atomic<uint64_t> _packetCounter{0};
  std::atomic<uint64_t> _refusedPackets{0};
  std::shared_ptr<KZPLAT::Sample> _mixFrame;  // one stream's frame before it is mixed in
};

}  // namespace ANA
