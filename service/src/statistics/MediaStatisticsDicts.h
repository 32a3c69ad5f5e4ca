#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "media_engine/include/MEStatistics.h"

namespace KZSERVICE {

struct MediaStatisticsSnapshot;
class MediaStatistics;
struct SDKLayoutElement;

// Ten 32-bit counters over values of one width: a value v lands in bucket
// v / width, capped at 9; a value with any of its upper 32 bits set (2^32 or
// more, or a negative 32-bit value widened with its sign) lands in bucket 9.
// Bucket i is written under the key (i + 1) * width.
class StatisticsHistogram {
 public:
  explicit StatisticsHistogram(uint32_t width) : _width(width) {}
  void add(uint64_t value);
  static uint32_t bucketOf(uint64_t value, uint32_t width);
  void reset() { _counts.fill(0); }
  KZPLAT::GenericMap toMap() const;
  const std::array<uint32_t, 10>& counts() const { return _counts; }

 private:
  uint32_t _width;
  std::array<uint32_t, 10> _counts{};
};

// Large byte counts are kept to a few significant bits before they are
// bucketed, so neighbouring periods compare as equal.
uint64_t coarsenByteCount(uint64_t value);

// Values that repeat collapse into one element with a count.
class RunLengthList {
 public:
  void append(int64_t value);
  void clear() { _runs.clear(); }
  // Array of one-entry maps {"<count>": value}.
  std::vector<KZPLAT::GenericMap> toMaps() const;
  const std::vector<std::pair<uint32_t, int64_t>>& runs() const { return _runs; }

 private:
  std::vector<std::pair<uint32_t, int64_t>> _runs;  // (count, value)
};

// One section of the call-long media statistics. Fed from the service thread
// only; not copyable (the container owns it through a pointer).
class BaseDict {
 public:
  BaseDict(std::string name, MediaStatistics* owner) : _name(std::move(name)), _owner(owner) {}
  BaseDict(const BaseDict&) = delete;
  BaseDict& operator=(const BaseDict&) = delete;
  virtual ~BaseDict() = default;

  // Writes the accumulated values into the output map; leaves it empty when
  // nothing was fed since the last reset.
  virtual void buildMap() = 0;
  // Subclasses do their own work, then call the base last.
  virtual void update(const MediaStatisticsSnapshot& snapshot);
  virtual void reset();
  // The layout cell whose participant the receive-side figures follow.
  virtual void setTarget(const SDKLayoutElement& target) { (void)target; }

  const KZPLAT::GenericMap& map() const { return _map; }
  const std::string& name() const { return _name; }
  int32_t updateCount() const { return _updateCount; }

 protected:
  bool _updated = false;
  KZPLAT::GenericMap _map;
  std::string _name = "anonymous";
  MediaStatistics* _owner;  // not owned
  int32_t _updateCount = 0;
};

// A receive stream follows the target when its csrc, without the six low
// bits that number a participant's streams, is the target's id.
bool isTargetStream(uint32_t csrc, uint32_t targetId);

class NetworkDict : public BaseDict {
 public:
  explicit NetworkDict(MediaStatistics* owner);
  void buildMap() override;
  void update(const MediaStatisticsSnapshot& snapshot) override;
  void reset() override;

 private:
  StatisticsHistogram _vRecvPackets{50}, _vRetransPackets{5}, _vLostPackets{5};
  StatisticsHistogram _vRecvBytes{50}, _vRetransBytes{5}, _vProbeBytes{5};
  StatisticsHistogram _aRecvPackets{50}, _aLostPackets{5};
  StatisticsHistogram _aRecvBytes{50}, _aProbeBytes{5};
  uint64_t _missOrder = 0;
  uint64_t _duplicated = 0;
  KZME::NetLostPattern _lostDown;
  KZME::NetLostPattern _lostUp;
  uint64_t _sentVideoBytes = 0, _sentAudioBytes = 0;
  uint64_t _sentVideoPackets = 0, _sentAudioPackets = 0;
  uint64_t _sentVideoFails = 0, _sentAudioFails = 0;
  std::vector<std::string> _vupOneHop;
  std::array<RunLengthList, 6> _bandwidth;  // aup t, p, r; adown t, p, r
};

class AudioDict : public BaseDict {
 public:
  explicit AudioDict(MediaStatistics* owner);
  void buildMap() override;
  void update(const MediaStatisticsSnapshot& snapshot) override;
  void reset() override;
  void setTarget(const SDKLayoutElement& target) override;

 private:
  void updateReceive(const MediaStatisticsSnapshot& snapshot);
  void updateSend(const MediaStatisticsSnapshot& snapshot);

  uint32_t _target = 0;
  std::array<uint32_t, 7> _lipsync{};  // p500 p300 p100 m0 n100 n300 n500
  StatisticsHistogram _stretch{1000}, _compress{1000}, _drop{5}, _cng{10}, _conceal{10}, _expand{10};
  StatisticsHistogram _len{1000}, _usedRdt{1};
  StatisticsHistogram _vad{5};
  std::vector<KZME::AudioFlowControlProcChainStatistics> _lastFlowControl;
  std::optional<KZME::AudioEncoderStatistics> _lastEncoder;
  uint64_t _howlings = 0, _firstHowlingTime = 0, _echoDetected = 0, _txGlitch = 0;
  uint64_t _atxDelay = 0, _atxDelayNum = 0;
  uint64_t _rxGlitch = 0, _arxDelay = 0, _arxDelayNum = 0;
};

class VideoDict : public BaseDict {
 public:
  explicit VideoDict(MediaStatistics* owner);
  void buildMap() override;
  void update(const MediaStatisticsSnapshot& snapshot) override;
  void reset() override;
  void setTarget(const SDKLayoutElement& target) override;

  enum Counter {
    encIn, encOut, dropAsIdrSend, dropAsDelaySend, dropAsIdrRecv, dropAsLostRecv, dropAsDepRecv,
    dropAsTimeoutRecv, decIn, retransReq, retransRecv, retransWork, totalSend, totalSendRetrans, counterCount
  };

 private:
  uint32_t _target = 0;
  bool _targetChanged = false;
  std::array<uint32_t, 4> _resolution{};  // 1080P 720P 360P 180P
  std::array<uint32_t, 5> _framerate{};   // 13f 9f 5f 1f 0f
  std::array<uint64_t, counterCount> _counters{};
};

}  // namespace KZSERVICE
