#pragma once

// The per-source buffer of the audio decision stage: holds a capture
// source's 20 ms frames until the stage's 20 ms tick takes them, places
// them on a common timeline (silence fills gaps so that several sources stay
// aligned), drops early frames and overflow, trims a standing backlog, and
// keeps the energy window and per-channel speaking counts the stage decides
// by. Used only on the decision stage's queue: no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/CircularQueue.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/AudioDeviceSource.h"

namespace KZAF {

// The dump record of the decision stage and its streams. Writing audio out
// is not wanted on this path: enabling and writing do nothing.
class AudioDump {
 public:
  explicit AudioDump(std::string name = std::string()) : _name(std::move(name)) {}
  ~AudioDump();
  AudioDump(const AudioDump&) = delete;
  AudioDump& operator=(const AudioDump&) = delete;

  void setName(const std::string& name) { _name = name; }
  const std::string& name() const { return _name; }
  void enable(bool enabled, int mode, int unused);
  void write(const std::shared_ptr<KZPLAT::Sample>& sample, bool bestChoice);
  int mode() const { return _mode; }

 private:
  std::string _name;
  int _fileIndex = 0;
  int _mode = 2;
};

class AudioInputStream {
 public:
  static constexpr int kFrameMs = 20;
  static constexpr uint32_t kSilenceFrameBytes = 1920;
  static constexpr int kLagReads = 50;
  static constexpr int kDelayWindow = 50;

  AudioInputStream(const KZME::AudioDeviceSource& source, int capacity, bool dumpFlag, int dumpMode,
                   const std::string& dumpName);
  virtual ~AudioInputStream();

  void putBuf(const std::shared_ptr<KZPLAT::Sample>& frame, int64_t referenceFirstTime);
  std::shared_ptr<KZPLAT::Sample> getBuf(bool lagCounting);
  int availableCount() const;
  int updateEnergy(int voice, int energy);

  bool empty() const { return _queue.isEmpty(); }
  int queueCount() const { return static_cast<int>(_queue.size()); }
  int averageEnergy() const { return _averageEnergy; }
  int lastVoice() const { return _lastVoice; }
  int channel() const { return _channel; }
  int weight() const { return _source.weight; }
  int et() const { return _source.et; }
  int priorityHold() const { return _priorityHold; }
  void setPriorityHold(int hold) { _priorityHold = hold; }
  const KZME::AudioDeviceSource& source() const { return _source; }
  int silenceFrames() const { return _silenceFrames; }
  int64_t averageDelay() const { return _averageDelay; }

  void updateParam(const KZME::AudioDeviceSource& source);
  void setChannel(int channel);
  void setLocalReserve(int frames);
  void setEnergyWindow(int frames) { _energyWindow = frames > 0 ? frames : 1; }
  void setSilenceFilling(bool on) { _silenceFilling = on; }
  bool silenceFilling() const { return _silenceFilling; }
  void setDump(bool flag, int mode);

  void countChannelFrame(int channel, int voice, int energy);
  // False when no channel was counted. speakingCount: channels whose valid
  // count * 8 reaches the window (at most 1 unless the source is an array).
  bool getActiveBestChoiceChannelInfo(int window, int* bestChannel, int* validCount, int* frames,
                                      int* speakingCount) const;
  void clearChannelActivity();

 private:
  // Counts only: the entries stay in place when cleared, so that counting
  // allocates nothing once every channel has been seen.
  struct ChannelActivity {
    int valid = 0;
    int frames = 0;
  };
  void clampSource();
  void pushSilence(int64_t timestamp);
  void logPut(const char* what, int64_t timestamp, int64_t reference) const;

  KZME::AudioDeviceSource _source;
  bool _dumpFlag;
  int _dumpMode;
  AudioDump _dump;
  KZPLAT::CircularQueue<std::shared_ptr<KZPLAT::Sample>> _queue;
  int _energyWindow = 10;
  int _energySum = 0;
  int _averageEnergy = -90;
  int _lastVoice = 0;
  int _channel = 0;
  int64_t _putSuccess = 0;
  int64_t _putFailure = 0;
  int64_t _getSuccess = 0;
  int64_t _getAbandoned = 0;
  int64_t _getEmpty = 0;
  // The window's energies, oldest first, as a ring.
  std::vector<int> _energyHistory;
  size_t _energyHead = 0;
  size_t _energyCount = 0;
  int _silenceFrames = 0;
  bool _bestChoice = false;
  int _priorityHold = 0;
  bool _hasLastPut = false;
  int64_t _lastPutTimestamp = 0;
  int _localReserve = 0;
  int64_t _averageDelay = 0;
  int64_t _delaySum = 0;
  int _delayCount = 0;
  int _lagCount = 0;
  bool _silenceFilling = true;
  std::map<int, ChannelActivity> _channelActivity;
};

}  // namespace KZAF
